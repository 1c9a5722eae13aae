// Where the engine finds its tokenizer: the hub mirror, the caller's folder, the extra search
// paths, in that order; broken local files fall through to the hub.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "engine/core/model_utilities.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/text_decoding.h"
#include "engine/zedavev_ove.h"
#include "engine_test_models.h"
#include "hub/hub_emulator.h"
#include "hub/hub_test_support.h"
#include "hub/network_monitor.h"
#include "log_capture.h"
#include "ml/test_model.h"
#include "platform/network_path_monitor.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using hub::testing::ScopedEnvironment;
using hub::testing::TemporaryFolder;

// Where a hub client rooted at `base` mirrors the variant's tokenizer repository.
fs::path mirror(const fs::path& base, ModelVariant variant) {
  return base / "models" / ModelUtilities::tokenizerNameForVariant(variant);
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Nothing below may reach a real hub: the default folders live in the test's own folder, and
// the hub address is a local port nobody listens on.
class TokenizerLoading : public ::testing::Test {
 protected:
  TemporaryFolder scratch;
  ScopedEnvironment documents{"XDG_DOCUMENTS_DIR", (scratch.path() / "documents").string()};
  ScopedEnvironment endpoint{"MH_ENDPOINT", "http://127.0.0.1:1"};
};

TEST_F(TokenizerLoading, HubMirrorWinsAndLaterFoldersAreNotTested) {
  const auto base = scratch.path() / "base";
  ml::writeTestTokenizer(mirror(base, ModelVariant::base), false);
  hub::testing::writeFile(base / "tokenizer.json", "never read");
  const engine_test::LogCapture logs(Logging::LogLevel::debug);

  const auto tokenizer = ModelUtilities::loadTokenizer(ModelVariant::base, base, {}, false);
  const auto* wrapper = dynamic_cast<const VevaderTokenizerWrapper*>(tokenizer.get());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->tokenizerFolder(), mirror(base, ModelVariant::base));
  EXPECT_EQ(wrapper->specialTokens().startOfTranscriptToken, 50258);
  const auto lines = logs.lines();
  EXPECT_EQ(lines.front(), "Checking for local tokenizer at " +
                               (mirror(base, ModelVariant::base) / "tokenizer.json").string() +
                               " - found");
  EXPECT_FALSE(contains(lines, (base / "tokenizer.json").string()));
}

TEST_F(TokenizerLoading, ExtraSearchPathsAreTestedInOrder) {
  const auto empty = scratch.path() / "empty";
  const auto english = scratch.path() / "english";
  fs::create_directories(empty);
  ml::writeTestTokenizer(english, true);
  const engine_test::LogCapture logs(Logging::LogLevel::debug);

  // No tokenizer folder: the mirror under the Documents folder comes first.
  const auto tokenizer =
      ModelUtilities::loadTokenizer(ModelVariant::tinyEn, std::nullopt, {empty, english}, false);
  const auto* wrapper = dynamic_cast<const VevaderTokenizerWrapper*>(tokenizer.get());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->tokenizerFolder(), english);
  EXPECT_EQ(wrapper->specialTokens().endToken, 50256) << "the English-only layout was read";
  const auto documentsMirror =
      mirror(scratch.path() / "documents" / "modelhub", ModelVariant::tinyEn);
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          "Checking for local tokenizer at " + (documentsMirror / "tokenizer.json").string() +
              " - not found",
          "Checking for local tokenizer at " + (empty / "tokenizer.json").string() + " - not found",
          "Checking for local tokenizer at " + (english / "tokenizer.json").string() + " - found",
          "Found local tokenizer at " + english.string(),
          "Loading tokenizer from " + english.string()}));
}

TEST_F(TokenizerLoading, UnusableLocalFilesFallBackToTheHub) {
  enum class Damage { definitionNotJson, definitionEmpty, noConfiguration, noDefinition };
  struct Case {
    const char* name;
    Damage damage;
    std::string logged;
    std::string named;  // what the error has to name, besides the hub's own failure
  };
  const auto in = [&](const char* name, const char* file) {
    return (scratch.path() / name / file).string();
  };
  const std::vector<Case> cases = {
      {"definition is not JSON", Damage::definitionNotJson, "Error loading local tokenizer: ",
       "the tokenizer in " + (scratch.path() / "definition is not JSON").string()},
      {"definition is empty", Damage::definitionEmpty, "Error loading local tokenizer: ",
       "the tokenizer in " + (scratch.path() / "definition is empty").string()},
      {"no tokenizer configuration", Damage::noConfiguration,
       "Tokenizer configuration not found in local config",
       in("no tokenizer configuration", "tokenizer_config.json") + " is missing"},
      {"no definition", Damage::noDefinition, "No tokenizer found in any local search paths",
       "tokenizer.json was found in none of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = scratch.path() / c.name;
    switch (c.damage) {
      case Damage::definitionNotJson:
        hub::testing::writeFile(folder / "tokenizer.json", "{ not json");
        break;
      case Damage::definitionEmpty:
        hub::testing::writeFile(folder / "tokenizer.json", "");
        break;
      case Damage::noConfiguration:
        ml::writeTestTokenizer(folder, false);
        fs::remove(folder / "tokenizer_config.json");
        break;
      case Damage::noDefinition:
        ml::writeTestTokenizer(folder, false);
        fs::remove(folder / "tokenizer.json");
        break;
    }
    const engine_test::LogCapture logs(Logging::LogLevel::debug);
    // The hub cannot be reached: the error names the local failure and then the hub's.
    try {
      ModelUtilities::loadTokenizer(ModelVariant::small, folder, {}, false);
      ADD_FAILURE() << "loaded";
    } catch (const VevaderError& error) {
      const std::string message = error.what();
      EXPECT_EQ(error.kind(), VevaderError::Kind::tokenizerUnavailable);
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
      EXPECT_NE(message.find("downloading oravix/vevader-small from the hub failed: "),
                std::string::npos)
          << message;
      if (c.damage == Damage::noDefinition) {
        EXPECT_NE(message.find(folder.string()), std::string::npos) << message;
      }
    }
    const auto lines = logs.lines();
    EXPECT_TRUE(contains(lines, c.logged));
    EXPECT_TRUE(contains(lines, "Downloading tokenizer from Hub at " +
                                    base::fileUrl(mirror(folder, ModelVariant::small))));
  }
}

// A model folder without tokenizer files of its own: the engine's second search path, the hub
// layout inside the model folder, holds them.
TEST_F(TokenizerLoading, EngineFindsTheTokenizerInTheModelFoldersHubLayout) {
  const auto folder = scratch.path() / "model";
  const auto options = engine_test::smallModelOptions(false, false);
  ml::writeTestModelFolder(folder, options);
  fs::remove(folder / "tokenizer.json");
  fs::remove(folder / "tokenizer_config.json");
  const auto variant = ModelUtilities::detectVariant(51865, options.width);
  ml::writeTestTokenizer(mirror(folder, variant), false);

  ZedavevOveConfig config;
  config.modelFolder = folder.string();
  config.download = false;
  config.verbose = false;
  const auto engine = ZedavevOve::create(config);
  const auto* wrapper = dynamic_cast<const VevaderTokenizerWrapper*>(engine->tokenizer().get());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->tokenizerFolder(), mirror(folder, variant));
}

// A model folder made by hand without tokenizer files: when the hub cannot supply the reference
// tokenizer either, the error names the folder and the files it lacks, and why the hub did not
// help, in the words of the other model-folder messages.
TEST_F(TokenizerLoading, AModelFolderWithoutTokenizerFilesIsNamedWithTheFilesItLacks) {
  enum class Hub { offline, nothingListens, answersWithoutIt };
  struct Case {
    const char* name;
    std::vector<const char*> removed;
    Hub hub;
    std::string lacks;
  };
  auto& emulator = hub::testing::HubEmulator::shared();
  const std::vector<Case> cases = {
      {"both files, offline",
       {"tokenizer.json", "tokenizer_config.json"},
       Hub::offline,
       "its tokenizer files tokenizer.json and tokenizer_config.json"},
      {"the configuration, nothing listens",
       {"tokenizer_config.json"},
       Hub::nothingListens,
       "its tokenizer file tokenizer_config.json"},
      {"the definition, the hub lacks the tokenizer",
       {"tokenizer.json"},
       Hub::answersWithoutIt,
       "its tokenizer file tokenizer.json"},
  };
  ScopedEnvironment monitorSwitch("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = scratch.path() / c.name;
    ml::writeTestModelFolder(folder, engine_test::smallModelOptions(false, false));
    for (const char* file : c.removed) fs::remove(folder / file);

    auto monitor = std::make_shared<platform::FakeNetworkPathMonitor>();
    hub::NetworkMonitor::shared().setPathMonitor(monitor);
    platform::NetworkPath path;
    if (c.hub == Hub::offline) path.status = platform::NetworkPath::Status::unsatisfied;
    monitor->deliver(path);
    const std::string endpoint =
        c.hub == Hub::answersWithoutIt ? emulator.endpoint() : "http://127.0.0.1:1";
    ScopedEnvironment hubAddress("MH_ENDPOINT", endpoint);
    emulator.setRules("[]");

    ZedavevOveConfig config;
    config.modelFolder = folder.string();
    config.download = false;
    config.verbose = false;
    try {
      ZedavevOve::create(config);
      ADD_FAILURE() << "loaded";
    } catch (const VevaderError& error) {
      const std::string message = error.what();
      EXPECT_EQ(error.kind(), VevaderError::Kind::tokenizerUnavailable);
      const std::string start = "The model folder " + folder.string() + " lacks " + c.lacks;
      const std::string end = ". Put " + std::string(c.removed.size() == 1 ? "it" : "them") +
                              " into the folder and load the model again.";
      switch (c.hub) {
        case Hub::offline:
          EXPECT_EQ(message, start + ", and the model hub " + endpoint +
                                 " cannot be reached to fetch them: this machine is offline" + end);
          break;
        case Hub::nothingListens:
          EXPECT_EQ(message, start + ", and the model hub " + endpoint +
                                 " cannot be reached to fetch them: nothing answers there" + end);
          break;
        case Hub::answersWithoutIt:
          EXPECT_EQ(
              message.rfind(
                  start + ", and fetching them from the model hub " + endpoint + " failed: ", 0),
              0u)
              << message;
          EXPECT_EQ(message.substr(message.size() - end.size()), end) << message;
          break;
      }
    }
  }
  hub::NetworkMonitor::shared().setPathMonitor(
      std::make_shared<platform::FakeNetworkPathMonitor>());
}

// The BPE model answers its unknown token's id ("<|endoftext|>" here) for any text outside the
// vocabulary; the engine must still see such text as absent, so a language or special token
// the tokenizer lacks gets its fallback instead of the end-of-text id.
TEST_F(TokenizerLoading, TextOutsideTheVocabularyIsAbsentNotTheUnknownToken) {
  const auto folder = scratch.path() / "no-nospeech";
  ml::writeTestTokenizer(folder, false);
  {
    // Drop "<|nospeech|>" from the written tokenizer.json: its id stays unassigned.
    nlohmann::json data = nlohmann::json::parse(std::ifstream(folder / "tokenizer.json"));
    data["model"]["vocab"].erase("<|nospeech|>");
    auto& added = data["added_tokens"];
    for (auto it = added.begin(); it != added.end(); ++it) {
      if ((*it)["content"] == "<|nospeech|>") {
        added.erase(it);
        break;
      }
    }
    std::ofstream(folder / "tokenizer.json", std::ios::trunc) << data.dump();
  }
  const auto tokenizer = ModelUtilities::loadTokenizer(ModelVariant::base, folder, {}, false);
  const auto* wrapper = dynamic_cast<const VevaderTokenizerWrapper*>(tokenizer.get());
  ASSERT_TRUE(wrapper);
  ASSERT_EQ(wrapper->tokenizerFolder(), folder);
  ASSERT_EQ(wrapper->tokenizer()->unknownTokenId(), 50257);  // the case this test is about

  const SpecialTokens& special = tokenizer->specialTokens();
  EXPECT_EQ(special.noSpeechToken, 50362);  // the fixed fallback, not the unknown id
  EXPECT_EQ(special.endToken, 50257);       // the unknown token itself is present
  EXPECT_EQ(special.englishToken, 50259);
  EXPECT_EQ(tokenizer->convertTokenToId("<|nospeech|>"), std::nullopt);
  EXPECT_EQ(tokenizer->convertTokenToId("<|xx|>"), std::nullopt);
  EXPECT_EQ(tokenizer->convertTokenToId("<|endoftext|>"), 50257);
  EXPECT_EQ(tokenizer->convertTokenToId("<|de|>"), 50261);
  EXPECT_FALSE(tokenizer->allLanguageTokens().contains(50257));

  // A language without a token is decoded as English.
  struct Case {
    const char* language;
    std::int64_t expected;
  };
  for (const Case& c :
       {Case{"xx", 50259}, Case{"english", 50259}, Case{"en", 50259}, Case{"de", 50261}}) {
    DecodingOptions options;
    options.language = c.language;
    const internal::DecodingPrompt prompt = internal::buildPrompt(*tokenizer, true, options);
    EXPECT_EQ(prompt.languageToken, c.expected) << c.language;
    EXPECT_EQ(prompt.tokens.at(1), c.expected) << c.language;
  }
}

}  // namespace
}  // namespace engine
