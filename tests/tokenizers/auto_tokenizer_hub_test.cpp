// AutoTokenizer by repository name, served by the local hub emulator: the files are fetched
// into the client's folder and the tokenizer class named by the configuration is built.

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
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
  // The emulator is shared between tests, so the rules are set to an empty list before this one
  // relies on plain answers.
  emulator.setRules("[]");
  emulator.addFile("models/" + repository + "/tokenizer_config.json",
                   testing::llamaConfig().dump());
  emulator.addFile("models/" + repository + "/tokenizer.json", testing::llamaDefinition().dump());
  emulator.addFile("models/" + repository + "/config.json", R"({"model_type": "llama"})");
  // The folder is new, so the files must be fetched and can't be left over from an earlier run. It
  // is declared before the client that writes into it and therefore outlives it.
  const TemporaryFolder base;
  const hub::HubApi api(hub::HubApiOptions{
      .downloadBase = base.path(), .endpoint = emulator.endpoint(), .useOfflineMode = false});

  const auto tokenizer = AutoTokenizer::from(repository, api, true);
  // The factory returns a pointer to a base type, so only the cast shows which class was built.
  // The null check has to be an ASSERT because the next line dereferences the result.
  const auto* llama = dynamic_cast<const LlamaPreTrainedTokenizer*>(tokenizer.get());
  ASSERT_NE(llama, nullptr);
  EXPECT_TRUE(llama->isLegacy());
  // U+2581 marks a space. The first word gets one too, although no space precedes it in the text,
  // and decoding below takes it away again.
  EXPECT_EQ(tokenizer->tokenize("Hello world"),
            (std::vector<std::string>{"\u2581Hello", "\u2581world"}));
  const auto ids = tokenizer->encode("Hello world");
  ASSERT_FALSE(ids.empty());
  // Encoding puts id 1 in front of the text's own ids; decoding with true as its second argument
  // leaves no trace of it.
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(tokenizer->decode(ids, true), "Hello world");
  // The files are kept where the client mirrors the repository.
  EXPECT_TRUE(std::filesystem::exists(base.path() / "models" / repository / "tokenizer.json"));
}

// The repository has a tokenizer.json but neither of the configuration files, so nothing names a
// class to build. The caller must see this as missingConfig and not as a failed download.
TEST(AutoTokenizerFromHub, RepositoryWithoutConfigurationFailsWithMissingConfig) {
  const HubEmulator& emulator = HubEmulator::shared();
  const std::string repository = "quillo-tests/no-config";
  emulator.setRules("[]");
  emulator.addFile("models/" + repository + "/tokenizer.json", testing::llamaDefinition().dump());
  const TemporaryFolder base;
  const hub::HubApi api(hub::HubApiOptions{
      .downloadBase = base.path(), .endpoint = emulator.endpoint(), .useOfflineMode = false});
  // A plain try block is used because the error's kind is checked as well as its type. An
  // exception of another type passes the handler and fails the test.
  try {
    AutoTokenizer::from(repository, api, true);
    ADD_FAILURE() << "built";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::missingConfig);
  }
}

// A broken tokenizer.json in a local folder is reported by what is wrong with the file, in
// the error kinds of the loader, and never by a hint about tokens or servers.
TEST(AutoTokenizerFromFolder, ABrokenTokenizerFileSaysWhatIsWrongWithIt) {
  // Each piece opens an object and an array, so the text nests 10,000 levels and closes none of
  // them. The expected error is the nesting one, so the limit must stop the reader before it gets
  // to the unexpected end.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"type": "Sequence", "normalizers": [)";
  struct Case {
    const char* what;
    std::string text;
    hub::HubClientError::Kind kind;
    std::string problem;  // follows the file's URL
  };
  // Byte positions count from 1. In {"a": NaN} the N is byte 7, and the text that is cut short has
  // 27 bytes, so its end is reported at byte 28.
  const Case cases[] = {
      {"nested 5,000 deep", R"({"normalizer": )" + deep,
       hub::HubClientError::Kind::jsonSerialization, ": JSON nesting deeper than 512 levels"},
      {"a NaN literal", R"({"a": NaN})", hub::HubClientError::Kind::jsonSerialization,
       ": parse error at byte 7: syntax error while parsing value - invalid literal; last read: "
       "'\"a\": N'"},
      {"cut short", R"({"model": {"vocab": {"a": 0)", hub::HubClientError::Kind::jsonSerialization,
       ": parse error at byte 28: syntax error while parsing object - unexpected end of input; "
       "expected '}'"},
      {"an array", "[]", hub::HubClientError::Kind::parse,
       " is not a JSON object: its top level is an array"},
  };
  for (const Case& c : cases) {
    const TemporaryFolder folder;
    // The configuration is valid in each case, which leaves tokenizer.json as the only file to
    // blame.
    hub::testing::writeFile(folder.path() / "tokenizer_config.json",
                            R"({"tokenizer_class": "GPT2Tokenizer"})");
    hub::testing::writeFile(folder.path() / "tokenizer.json", c.text);
    const hub::HubApi api(hub::HubApiOptions{.downloadBase = folder.path()});
    try {
      AutoTokenizer::from(folder.path(), api, true);
      ADD_FAILURE() << c.what << ": built";
    } catch (const hub::HubClientError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.what;
      const std::string url = base::fileUrl(folder.path() / "tokenizer.json");
      // An array at the top level is well-formed JSON of the wrong shape, so its message starts
      // with the file's URL. Text that can't be read as JSON at all gets the serialization prefix
      // first.
      const std::string expected = c.kind == hub::HubClientError::Kind::parse
                                       ? url + c.problem
                                       : "JSON Serialization failed for " + url + c.problem;
      EXPECT_EQ(error.what(), expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace tokenizers
