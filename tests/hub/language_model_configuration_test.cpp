/*
 * Loads model folders through LanguageModelConfigurationFromHub and checks which configuration
 * comes out when files are missing, malformed or in competition. A test writes its files into the
 * fixture's scratch folder, calls load(), then reads the result through the getters. The tokenizer
 * configuration is the intricate part: it can combine the downloaded file, a fallback from the
 * hub's bundle chosen by the model type, and a separate chat template file. Files therefore have
 * to be written before load() is called.
 */
#include "hub/language_model_configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "hub/config_json.h"
#include "hub/resource_bundle.h"
#include "hub_test_support.h"

namespace hub {
namespace {

using testing::TemporaryFolder;
using testing::writeFile;

// The least a folder needs: without tokenizer.json the getters throw, whatever other files there
// are.
constexpr const char* kTokenizer = R"({"model": {"type": "BPE"}})";

// A fallback configuration in the hub's bundle under a model type no real model has,
// removed afterwards.
class FallbackFile {
 public:
  // The process id keeps test processes running at once from sharing a file: process 123 writes
  // quillotest123_tokenizer_config.json. Two objects alive in one process would share it, so a
  // test makes only one.
  explicit FallbackFile(const std::string& content)
      : type_("quillotest" + std::to_string(::getpid())),
        path_(Bundle::module().directory() / (type_ + "_tokenizer_config.json")) {
    writeFile(path_, content);
  }
  ~FallbackFile() { std::filesystem::remove(path_); }
  const std::string& type() const { return type_; }

 private:
  // Declared before `path_`, whose initializer reads it; members are initialized in declaration
  // order.
  std::string type_;
  std::filesystem::path path_;
};

class FolderLoadingTest : public ::testing::Test {
 protected:
  // Makes a new object per call, so a test that wants to observe repeated readings has to keep the
  // result. The download base is the scratch folder too, which keeps the user's documents folder
  // out of the test.
  LanguageModelConfigurationFromHub load() const {
    return LanguageModelConfigurationFromHub(folder.path(),
                                             HubApi({.downloadBase = folder.path()}));
  }
  void write(const std::string& name, const std::string& content) const {
    writeFile(folder.path() / name, content);
  }
  // The type is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  void writeModelType(const std::string& type) const {
    write("config.json", R"({"model_type": ")" + type + R"("})");
  }

  TemporaryFolder folder;
};

TEST_F(FolderLoadingTest, OnlyTokenizerDataLeavesTheRestAbsent) {
  write("tokenizer.json", kTokenizer);
  const auto loaded = load();
  EXPECT_EQ(loaded.tokenizerData()["model"]["type"].string(), "BPE");
  EXPECT_FALSE(loaded.modelConfig());
  EXPECT_FALSE(loaded.modelType());
  EXPECT_FALSE(loaded.tokenizerConfig());
}

// config.json is present and valid, yet modelConfig() throws as well: the getters share one load,
// and a file missing from it fails them together. The second round shows that a failed load does
// not turn into an empty result later.
TEST_F(FolderLoadingTest, MissingTokenizerDataFailsEveryReadingEveryTime) {
  write("config.json", "{}");
  const auto loaded = load();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      loaded.tokenizerData();
      FAIL();
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), HubClientError::Kind::configurationMissing);
      EXPECT_STREQ(error.what(), "Required configuration file missing: tokenizer.json");
    }
    EXPECT_THROW(loaded.modelConfig(), HubClientError);
    EXPECT_THROW(loaded.tokenizerConfig(), HubClientError);
  }
}

TEST_F(FolderLoadingTest, MalformedJsonIsTheJsonSerializationError) {
  // The brace is byte 1 and the "o" byte 2, where a quoted key had to start; this gives the "byte
  // 2" and the '{o' in the expected message.
  write("tokenizer.json", "{oops");
  try {
    load().tokenizerData();
    FAIL();
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::jsonSerialization);
    // A local file: what is wrong with it, not a hint about tokens.
    EXPECT_EQ(error.what(), "JSON Serialization failed for file://" +
                                (folder.path() / "tokenizer.json").string() +
                                ": parse error at byte 2: syntax error while parsing object key - "
                                "invalid literal; last read: '{o'; expected string literal");
  }
}

TEST_F(FolderLoadingTest, UnreadableFileIsAFileSystemError) {
  write("tokenizer.json", kTokenizer);
  // The path exists, so it does not count as an absent optional file. The error reaches
  // tokenizerData() although tokenizer.json itself is fine.
  std::filesystem::create_directory(folder.path() / "config.json");  // a folder, not a file
  try {
    load().tokenizerData();
    FAIL();
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::fileSystemError);
  }
}

// A class named in the downloaded file settles the matter, and the fallback is not merged in.
TEST_F(FolderLoadingTest, ANamedTokenizerClassIsKeptEvenWithAFallback) {
  FallbackFile fallback(R"({"tokenizer_class": "FromFallback"})");
  write("tokenizer.json", kTokenizer);
  writeModelType(fallback.type());
  write("tokenizer_config.json", R"({"tokenizer_class": "Mine", "x": 1})");
  const auto config = load().tokenizerConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["tokenizer_class"].string(), "Mine");
}

// With no class in the downloaded file the two are merged key by key: the fallback's bos_token
// replaces the downloaded one, and only_mine survives because the fallback lacks it.
TEST_F(FolderLoadingTest, FallbackEntriesWinAndDownloadedOnesStay) {
  FallbackFile fallback(R"({"bos_token": "<fallback>", "tokenizer_class": "Fb"})");
  write("tokenizer.json", kTokenizer);
  writeModelType(fallback.type());
  write("tokenizer_config.json", R"({"bos_token": "<mine>", "only_mine": true})");
  const auto config = load().tokenizerConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["bos_token"].string(), "<fallback>");
  EXPECT_EQ((*config)["tokenizer_class"].string(), "Fb");
  // A JSON true reads as the integer 1.
  EXPECT_EQ((*config)["only_mine"].integer(), 1);
}

TEST_F(FolderLoadingTest, AFallbackThatIsNoObjectIsReportedEveryReading) {
  FallbackFile fallback("[1, 2]");
  write("tokenizer.json", kTokenizer);
  writeModelType(fallback.type());
  const auto loaded = load();
  // Starts engaged, so the check for no value below proves that the getter returned none.
  std::optional<Config> config = Config();
  const std::string printed = testing::captureStdout([&] {
    config = loaded.tokenizerConfig();
    config = loaded.tokenizerConfig();
  });
  EXPECT_FALSE(config);
  const std::string line =
      "Error loading fallback tokenizer config: Parse error: Failed to parse fallback tokenizer "
      "config\n";
  EXPECT_EQ(printed, line + line);
}

// The class name is the model type with its first letter in upper case and "Tokenizer" appended:
// "gemma" gives "GemmaTokenizer". The other downloaded entries stay.
TEST_F(FolderLoadingTest, WithoutAFallbackTheClassIsMadeFromTheModelType) {
  write("tokenizer.json", kTokenizer);
  writeModelType("gemma");
  write("tokenizer_config.json", R"({"a": 1})");
  const auto config = load().tokenizerConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["tokenizer_class"].string(), "GemmaTokenizer");
  EXPECT_EQ((*config)["a"].integer(), 1);
}

// A model type from a downloaded config.json that is a path, not a name: a settings file
// planted where the path leads must never be read as the fallback.
TEST_F(FolderLoadingTest, AModelTypeThatIsNoPlainNameHasNoFallback) {
  TemporaryFolder planted;
  writeFile(planted.path() / "x_tokenizer_config.json",
            R"({"tokenizer_class": "Planted", "chat_template": "planted"})");
  const auto bundle = Bundle::module().directory();
  std::string upwards;
  // One step up per path component, the root included: a bundle at /a/b gives "../../../", one
  // more than needed, which is harmless because the parent of the root is the root. The planted
  // path then follows without its leading slash.
  for (auto part = bundle.begin(); part != bundle.end(); ++part) upwards += "../";
  const std::string toPlanted = upwards + planted.path().relative_path().string() + "/x";
  // Covers a relative path, an absolute one, which would replace the bundle's folder when joined
  // to it, and the two special folder names.
  const std::vector<std::string> types = {toPlanted, (planted.path() / "x").string(), "..", "."};
  write("tokenizer.json", kTokenizer);
  for (const std::string& type : types) {
    writeModelType(type);
    EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig(type)) << type;
    EXPECT_FALSE(Bundle::module().url(type + "_tokenizer_config", "json")) << type;
    // Without a downloaded tokenizer configuration there is nothing to fall back to.
    EXPECT_FALSE(load().tokenizerConfig()) << type;
  }
}

// Only chat_template is replaced, here "old" by the text file's content; the other entries of the
// downloaded configuration stay.
TEST_F(FolderLoadingTest, TheTextTemplateWinsOverTheJsonOne) {
  write("tokenizer.json", kTokenizer);
  write("tokenizer_config.json", R"({"chat_template": "old", "k": 2})");
  write("chat_template.tmpl", "{{ text }}");
  write("chat_template.json", R"({"chat_template": "from json"})");
  const auto config = load().tokenizerConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["chat_template"].string(), "{{ text }}");
  EXPECT_EQ((*config)["k"].integer(), 2);
}

TEST_F(FolderLoadingTest, AJsonTemplateWithoutConfigMakesAConfigOfItsOwn) {
  write("tokenizer.json", kTokenizer);
  write("chat_template.json", R"({"chat_template": "from json"})");
  const auto config = load().tokenizerConfig();
  ASSERT_TRUE(config);
  // Exactly one entry: there is no config.json, hence no model type from which a tokenizer class
  // could be made.
  ASSERT_EQ(config->dictionary()->size(), 1u);
  EXPECT_EQ((*config)["chat_template"].string(), "from json");
}

TEST_F(FolderLoadingTest, TemplatesThatCannotBeUsedAreIgnored) {
  // A list instead of a string, malformed JSON, and bytes that are not UTF-8. Unlike a malformed
  // tokenizer.json, a bad template does not fail the load.
  const std::pair<std::string, std::string> cases[] = {
      {"chat_template.json", R"({"chat_template": [{"name": "a", "template": "t"}]})"},
      {"chat_template.json", "{not json"},
      {"chat_template.tmpl", "\xff\xfe not UTF-8"},
  };
  for (const auto& [name, content] : cases) {
    // Removes the template of the round before, so that only the current case is tested; removing
    // a file that is not there is no error.
    std::filesystem::remove(folder.path() / "chat_template.json");
    std::filesystem::remove(folder.path() / "chat_template.tmpl");
    write("tokenizer.json", kTokenizer);
    write(name, content);
    const auto loaded = load();
    EXPECT_FALSE(loaded.tokenizerConfig()) << name << ": " << content;
  }
}

TEST_F(FolderLoadingTest, ManyReadersShareOneLoad) {
  write("tokenizer.json", kTokenizer);
  const auto loaded = load();
  // Declared after `loaded`, which the threads use by reference: the jthreads are destroyed first
  // and join as they go, so the object outlives its readers.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back(
        [&] { EXPECT_EQ(loaded.tokenizerData()["model"]["type"].string(), "BPE"); });
  }
}

}  // namespace
}  // namespace hub
