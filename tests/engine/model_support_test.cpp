/*
 * Tests the language and model constants, the table that maps device identifiers to supported
 * models, and the fetching of a newer table from a repository. Decoding a remote table either
 * merges it with the compiled one or leaves it alone, depending on its name, and a device lookup
 * then picks a row by identifier prefix. The fetch tests run the same decoder through a fake
 * source backed by a temporary folder, and expect the compiled table whenever a step fails. Many
 * checks address compiled rows by index, so reordering that table means updating them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/constants.h"
#include "engine/core/model_support.h"
#include "engine/core/model_utilities.h"
#include "log_capture.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

using engine_test::LogCapture;
using Level = Logging::LogLevel;

// Shorthand for the compiled table, which serves both as test subject and as the expected result
// of failed fetches.
const ModelSupportConfig& fallback() {
  return Constants::fallbackModelSupportConfig();
}

TEST(Constants, LanguagesCodesAndSizes) {
  // There are more names than codes because aliases share a code, as the "zh" and "ro" entries
  // below show.
  EXPECT_EQ(Constants::languages().size(), 112u);
  EXPECT_EQ(Constants::languageCodes().size(), 100u);
  EXPECT_EQ(Constants::languages().at("mandarin"), "zh");
  EXPECT_EQ(Constants::languages().at("chinese"), "zh");
  for (const char* name : {"moldavian", "moldovan", "romanian"}) {
    EXPECT_EQ(Constants::languages().at(name), "ro");
  }
  EXPECT_EQ(Constants::languages().at("haitian creole"), "ht");
  for (const char* code : {"haw", "yue", "jw", "en"}) {
    EXPECT_TRUE(Constants::languageCodes().count(code)) << code;
  }
  // The ISO 639-1 code for Javanese is "jv", but this set carries "jw", so a lookup with the
  // standard code finds nothing.
  EXPECT_FALSE(Constants::languageCodes().count("jv"));
  EXPECT_EQ(Constants::defaultWindowSamples, 30 * 16000);
  EXPECT_EQ(Constants::defaultAudioReadFrameSize, 30u * 44100u);
  EXPECT_EQ(Constants::maxTokenContext, 224);
  EXPECT_EQ(Constants::defaultLanguageCode, "en");
  EXPECT_EQ(Constants::defaultRemoteConfigName, "config.json");
}

TEST(Constants, PunctuationSetsCountCharacters) {
  // Counts code points, not bytes. UTF-8 continuation bytes have 10 as their top two bits and are
  // skipped, so U+3002, stored as E3 80 82, counts once.
  auto scalars = [](std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  };
  EXPECT_EQ(scalars(Constants::defaultPrependPunctuations), 9u);
  EXPECT_EQ(scalars(Constants::defaultAppendPunctuations), 17u);
  EXPECT_NE(Constants::defaultAppendPunctuations.find("\u3002"), std::string_view::npos);
  EXPECT_EQ(Constants::specialTokenCharacters, "<|>");
}

TEST(Constants, KnownModels) {
  const std::vector<std::string>& known = Constants::knownModels();
  ASSERT_EQ(known.size(), 22u);
  EXPECT_EQ(known.front(), "oravix_vevader-base");
  EXPECT_EQ(known[2], "oravix_vevader-tiny");
  EXPECT_EQ(known.back(), "oravix_vevader-large-v3-v20240930_turbo");
  // Vector equality also compares order, so both lists must be kept in the same sequence.
  EXPECT_EQ(known, fallback().knownModels);
  // A set drops duplicates; an unchanged size of 22 proves that the names are distinct.
  EXPECT_EQ(std::set<std::string>(known.begin(), known.end()).size(), 22u);
}

TEST(ModelSupport, CompiledTableShape) {
  const ModelSupportConfig& table = fallback();
  EXPECT_EQ(table.repoName, "zedavevove-coreml-fallback");
  EXPECT_EQ(table.repoVersion, "0.4");
  ASSERT_EQ(table.deviceSupports.size(), 6u);
  // Supported models per row. The disabled list is the rest of the 22 known models: row 0 supports
  // 4 and so disables 18. A model added to the known list changes these counts.
  const std::size_t supportedCounts[] = {4, 14, 13, 22, 6, 14};
  for (std::size_t i = 0; i < 6; ++i) {
    const ModelSupport& models = table.deviceSupports[i].models;
    EXPECT_EQ(models.supported.size(), supportedCounts[i]) << i;
    EXPECT_EQ(models.disabled.size(), 22 - supportedCounts[i]) << i;
    for (const std::string& name : models.disabled) {
      EXPECT_EQ(std::count(models.supported.begin(), models.supported.end(), name), 0);
    }
  }
  // The default row applies to unknown devices, so it supports each known model, disables none and
  // names no chip.
  EXPECT_EQ(table.defaultSupport.models.defaultModel, "oravix_vevader-base");
  EXPECT_EQ(table.defaultSupport.models.supported, table.knownModels);
  EXPECT_TRUE(table.defaultSupport.models.disabled.empty());
  EXPECT_FALSE(table.defaultSupport.chips.has_value());
}

TEST(ModelSupport, LongestIdentifierPrefixWins) {
  struct Case {
    const char* device;
    std::size_t row;
  };
  // The second column is a row index. Whatever identifier in row 4 matches "iPad13,1" is also a
  // prefix of "iPad13,10", so the latter reaches row 2 only because a longer identifier there
  // wins. Taking the first or any match would not be enough.
  const Case cases[] = {
      {"Mac14,2", 3}, {"MacBookPro18,3", 2}, {"iPad13,10", 2}, {"iPad13,1", 4}, {"iPhone14,5", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback().modelSupport(c.device), fallback().deviceSupports[c.row].models)
        << c.device;
  }
  LogCapture logs(Level::debug);
  fallback().modelSupport("Mac14,2");
  // The message lists all identifiers of the matched row, not just the "Mac14" that matched.
  EXPECT_EQ(logs.lines().back(),
            "Matched Mac14,2 to devices: [\"Mac14\", \"Mac15\", \"Mac16\", \"iPad14,3\", "
            "\"iPad14,4\", \"iPad14,5\", \"iPad14,6\", \"iPad14,8\", \"iPad14,9\", \"iPad14,10\", "
            "\"iPad14,11\", \"iPad15\", \"iPad16\"]");
}

TEST(ModelSupport, UnknownDeviceGetsTheDefaultRow) {
  LogCapture logs(Level::info);
  ModelSupport support = modelSupport("Mac99,1");
  EXPECT_EQ(support.defaultModel, "oravix_vevader-base");
  EXPECT_EQ(support.supported.size(), 22u);
  EXPECT_TRUE(support.disabled.empty());
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"No device support found for Mac99,1, using default"});
  // Comes after the log comparison, so a line written by this second lookup cannot disturb it.
  EXPECT_EQ(ModelUtilities::modelSupport("Mac99,1"), support);
}

// Builds a table with one row for "Mac14". The name is pasted into the JSON text unescaped, so it
// must not contain quotes or backslashes. The "disabled" entry names no real model, which makes it
// visible if decoding ever takes that list over.
Json remoteTable(const std::string& name) {
  return Json::parse(R"({"name":")" + name + R"(","version":"1.0","device_support":[
      {"identifiers":["Mac14"],
       "models":{"default":"oravix_vevader-base","supported":["oravix_vevader-base"],
                 "disabled":["ignored"]}}]})");
}

TEST(ModelSupport, RemoteTableOfTheRepositoryMergesWithTheCompiledOne) {
  ModelSupportConfig merged = ModelSupportConfig::fromJson(remoteTable("zedavevove-coreml"));
  // One remote row plus five compiled rows. The compiled row for "Mac14" does not appear
  // separately, because its models were merged into the remote row, which comes first.
  ASSERT_EQ(merged.deviceSupports.size(), 6u);
  const DeviceSupport& first = merged.deviceSupports[0];
  EXPECT_FALSE(first.chips.has_value());
  EXPECT_EQ(first.models.defaultModel, "oravix_vevader-base");
  EXPECT_EQ(first.models.supported.front(), "oravix_vevader-base");
  EXPECT_EQ(first.models.supported.size(), 22u);  // row 4's list appended, "base" once
  EXPECT_TRUE(first.models.disabled.empty());     // recomputed, the remote key is ignored
  // Index 3 is left out: that is the compiled row absorbed by the remote one. The others keep
  // their relative order.
  const std::size_t compiledRows[] = {0, 1, 2, 4, 5};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(merged.deviceSupports[i + 1].identifiers,
              fallback().deviceSupports[compiledRows[i]].identifiers);
  }
}

TEST(ModelSupport, ForeignRemoteTableStandsAlone) {
  ModelSupportConfig alone = ModelSupportConfig::fromJson(remoteTable("other-repo"));
  ASSERT_EQ(alone.deviceSupports.size(), 1u);
  // Without a merge, the known models come from the table's own supported lists, so the 22
  // compiled names do not appear.
  EXPECT_EQ(alone.knownModels, std::vector<std::string>{"oravix_vevader-base"});
  EXPECT_TRUE(alone.deviceSupports[0].models.disabled.empty());
  EXPECT_EQ(ModelSupportConfig::fromJson(alone.toJson()), alone);
  // An absent chip name is left out, not written as null. The disabled list is left out as well,
  // since decoding derives it again; the round trip above still gives an equal table.
  EXPECT_FALSE(alone.toJson()["device_support"][0].contains("chips"));
  EXPECT_FALSE(alone.toJson()["device_support"][0]["models"].contains("disabled"));
  // Comparing the dumped text also fixes the key order, which a comparison of parsed objects might
  // not notice.
  EXPECT_EQ(alone.toJson().dump(),
            R"({"name":"other-repo","version":"1.0","device_support":[{"identifiers":["Mac14"],)"
            R"("models":{"default":"oravix_vevader-base","supported":["oravix_vevader-base"]}}]})");
  // The first 40 characters end just after "iPhone13", enough to show that a present chip name is
  // written before the identifiers.
  EXPECT_EQ(fallback().deviceSupports[4].toJson().dump().substr(0, 40),
            R"({"chips":"A14","identifiers":["iPhone13")");
}

TEST(ModelSupport, DefaultAndDisabledPair) {
  DefaultAndDisabledModels watch = modelSupportDefaultAndDisabled("Watch7,1");
  EXPECT_EQ(watch.defaultModel, "oravix_vevader-tiny");
  // The watch falls in row 0, which supports 4 of 22 models and leaves 18 disabled.
  EXPECT_EQ(watch.disabled.size(), 18u);
  EXPECT_EQ(watch.disabled, fallback().deviceSupports[0].models.disabled);
  ModelSupportConfig alone = ModelSupportConfig::fromJson(remoteTable("other-repo"));
  // This table knows a single model and supports it, so nothing remains to disable.
  EXPECT_EQ(modelSupportDefaultAndDisabled("Mac14,7", alone),
            (DefaultAndDisabledModels{"oravix_vevader-base", {}}));
}

TEST(ModelSupport, MalformedTablesFailToDecode) {
  // In order: no name, no supported list, no identifiers, an object where the rows need an array,
  // and a number as chip name. A missing "disabled" or "chips" key is no error, but a present
  // "chips" must have the right type.
  const char* bad[] = {
      R"({"version":"1","device_support":[]})",
      R"({"name":"x","version":"1","device_support":[{"identifiers":["a"],"models":{"default":"d"}}]})",
      R"({"name":"x","version":"1","device_support":[{"models":{"default":"d","supported":[]}}]})",
      R"({"name":"x","version":"1","device_support":{}})",
      R"({"name":"x","version":"1","device_support":[{"chips":1,"identifiers":[],"models":{"default":"d","supported":[]}}]})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(ModelSupportConfig::fromJson(Json::parse(text)), JsonDecodingError) << text;
  }
}

// In-memory source for the fetch tests. Both overrides ignore their arguments, including the
// pattern, so the names a test sets count as already matched, and nothing checks that these files
// exist in the folder.
class FakeHub : public ModelSupportConfigSource {
 public:
  std::vector<std::string> names;
  std::filesystem::path folder;
  bool failListing = false;

  std::vector<std::string> getFilenames(const std::string&, const std::string&) override {
    // Simulates a source that cannot be reached; the text reappears in the expected log line.
    if (failListing) throw std::runtime_error("offline");
    return names;
  }
  std::filesystem::path snapshot(const std::string&, const std::string&) override { return folder; }
};

// Gives each test a folder named after it, so files left by one test cannot satisfy another, and
// points the fake source there.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        quillo_test::processTempFolder() /
        ("fetch_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
    hub_.folder = folder_;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a fetch reads it.
    std::ofstream(folder_ / name) << text;
  }

  std::filesystem::path folder_;
  FakeHub hub_;
};

TEST_F(FetchTest, DecodesTheFirstMatchingFile) {
  write("config.json", remoteTable("zedavevove-coreml").dump());
  // Two names trigger the log line about several matches. Only the first file is written, so the
  // fetch must not touch the second.
  hub_.names = {"config.json", "config.json.bak"};
  LogCapture logs(Level::info);
  ModelSupportConfig table =
      fetchModelSupportConfig(hub_, "dadudevid/zedavevove-coreml", "config.json");
  EXPECT_EQ(table.repoName, "zedavevove-coreml");
  // The table's name is the one that merges, so the single remote row grows to six.
  EXPECT_EQ(table.deviceSupports.size(), 6u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "Multiple config files found (2): [\"config.json\", "
                              "\"config.json.bak\"]. Using first matching file: config.json"});
}

TEST_F(FetchTest, EveryFailureFallsBackToTheCompiledTable) {
  // Info level records both the plain notice for an empty listing and the error lines of the later
  // cases.
  LogCapture logs(Level::info);
  // The cases fail one stage later each time: empty listing, listing that throws, listed file
  // missing, text that is not JSON, and JSON without a supported list. The missing-file case must
  // run before the first write, because the file stays in place afterwards.
  hub_.names = {};
  EXPECT_EQ(fetchModelSupportConfig(hub_, "r", "config.json"), fallback());
  EXPECT_EQ(logs.lines().back(),
            "No config files found matching \"config.json\" in r, using fallback");

  hub_.failListing = true;
  EXPECT_EQ(fetchModelSupportConfig(hub_, "r", "config.json"), fallback());
  EXPECT_EQ(logs.lines().back(), "Fetch model support config failed with error: offline");

  hub_.failListing = false;
  hub_.names = {"config.json"};
  EXPECT_EQ(fetchModelSupportConfig(hub_, "r", "config.json"), fallback());  // file missing
  write("config.json", "{not json");
  EXPECT_EQ(fetchModelSupportConfig(hub_, "r", "config.json"), fallback());
  write(
      "config.json",
      R"({"name":"x","version":"1","device_support":[{"identifiers":[],"models":{"default":"d"}}]})");
  EXPECT_EQ(fetchModelSupportConfig(hub_, "r", "config.json"), fallback());
  EXPECT_TRUE(logs.lines().back().starts_with("Fetch model support config failed with error: "));
}

TEST_F(FetchTest, NamesOutsideTheMirroredFolderAreRefused) {
  // A table lies one level up; a listing that points there must not be read.
  std::filesystem::path outside = folder_.parent_path() / (folder_.filename().string() + ".json");
  // Holds a valid table whose name differs from the compiled one, so reading it by mistake would
  // give a result unequal to the fallback.
  std::ofstream(outside) << remoteTable("zedavevove-coreml").dump();
  LogCapture logs(Level::error);
  // Tries a relative name that climbs one level and the file's own path. Joining paths with
  // operator/ discards the left side when the right one is absolute, so looking for ".." alone
  // would not cover the second form.
  for (const std::string& name : {"../" + outside.filename().string(), outside.string()}) {
    hub_.names = {name};
    EXPECT_EQ(fetchModelSupportConfig(hub_, "r", "*.json"), fallback()) << name;
    EXPECT_EQ(logs.lines().back(),
              "Fetch model support config failed with error: Config file "
              "name \"" +
                  name + "\" leaves the repository folder");
  }
  // TearDown removes only the test's folder, and this file lies beside it.
  std::filesystem::remove(outside);
}

}  // namespace
}  // namespace engine
