// AutoTokenizer by repository name, served by the local hub emulator: the files are fetched
// into the client's folder and the tokenizer class named by the configuration is built.

#include <gtest/gtest.h>

#include <string>

#include "hub/hub_api.h"
#include "hub/hub_emulator.h"
#include "hub/hub_test_support.h"
#include "tokenizers/auto_tokenizer.h"
#include "tokenizers/llama_tokenizer.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"

namespace tokenizers {
namespace {

using hub::testing::HubEmulator;
using hub::testing::TemporaryFolder;

TEST(AutoTokenizerFromHub, LlamaRepositoryGivesTheLlamaTokenizer) {
  const HubEmulator& emulator = HubEmulator::shared();
  const std::string repository = "quillo-tests/tiny-llama";
  emulator.setRules("[]");
  emulator.addFile("models/" + repository + "/tokenizer_config.json",
                   testing::llamaConfig().dump());
  emulator.addFile("models/" + repository + "/tokenizer.json", testing::llamaDefinition().dump());
  emulator.addFile("models/" + repository + "/config.json", R"({"model_type": "llama"})");
  const TemporaryFolder base;
  const hub::HubApi api(hub::HubApiOptions{
      .downloadBase = base.path(), .endpoint = emulator.endpoint(), .useOfflineMode = false});

  const auto tokenizer = AutoTokenizer::from(repository, api, true);
  const auto* llama = dynamic_cast<const LlamaPreTrainedTokenizer*>(tokenizer.get());
  ASSERT_NE(llama, nullptr);
  EXPECT_TRUE(llama->isLegacy());
  EXPECT_EQ(tokenizer->tokenize("Hello world"),
            (std::vector<std::string>{"\u2581Hello", "\u2581world"}));
  const auto ids = tokenizer->encode("Hello world");
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(tokenizer->decode(ids, true), "Hello world");
  // The files are kept where the client mirrors the repository.
  EXPECT_TRUE(std::filesystem::exists(base.path() / "models" / repository / "tokenizer.json"));
}

TEST(AutoTokenizerFromHub, RepositoryWithoutConfigurationFailsWithMissingConfig) {
  const HubEmulator& emulator = HubEmulator::shared();
  const std::string repository = "quillo-tests/no-config";
  emulator.setRules("[]");
  emulator.addFile("models/" + repository + "/tokenizer.json", testing::llamaDefinition().dump());
  const TemporaryFolder base;
  const hub::HubApi api(hub::HubApiOptions{
      .downloadBase = base.path(), .endpoint = emulator.endpoint(), .useOfflineMode = false});
  try {
    AutoTokenizer::from(repository, api, true);
    ADD_FAILURE() << "built";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::missingConfig);
  }
}

}  // namespace
}  // namespace tokenizers
