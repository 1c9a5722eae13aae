/*
 * Checks what a HubApi settles on when it is made: the token, the endpoint and the download
 * folder, taken from arguments, environment variables and files under HOME. The last tests cover
 * the texts of the client's errors and the JSON form of Repo. The fixture first clears the token
 * variables, then a test lays its own ScopedEnvironment objects over them. These change the
 * environment of the whole process and undo themselves in reverse order, so the tests must not run
 * side by side in threads of one process.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/hub_api.h"
#include "hub/hub_errors.h"
#include "hub/repo.h"
#include "hub_test_support.h"

namespace hub {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::writeFile;

// Every token source cleared, HOME pointing at a scratch folder.
class TokenLookupTest : public ::testing::Test {
 protected:
  // Must stay the first member: `home` reads its path while being constructed. Destruction runs
  // backwards, so HOME is restored before the folder is removed.
  TemporaryFolder folder;
  ScopedEnvironment home{"HOME", folder.path().string()};
  ScopedEnvironment token{"MH_TOKEN", std::nullopt};
  ScopedEnvironment hubToken{"MODELHUB_HUB_TOKEN", std::nullopt};
  ScopedEnvironment tokenPath{"MH_TOKEN_PATH", std::nullopt};
  ScopedEnvironment mhHome{"MH_HOME", std::nullopt};
  // A value inherited from the machine could switch on the diagnostic line that some tests
  // capture.
  ScopedEnvironment monitor{"CI_DISABLE_NETWORK_MONITOR", std::nullopt};
};

// Sources are added from the weakest to the strongest and the earlier ones stay in place, so each
// new answer shows that the added source beats those below it. Adding them in the other order
// would prove nothing, as the first would win throughout.
TEST_F(TokenLookupTest, SourcesAreTriedInOrderAndEmptyOnesPassedOver) {
  writeFile(folder.path() / ".modelhub/token", "six");
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "six");
  writeFile(folder.path() / ".cache/modelhub/token", "five");
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "five");
  writeFile(folder.path() / "mh/token", "four");
  ScopedEnvironment home4("MH_HOME", (folder.path() / "mh").string());
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "four");
  writeFile(folder.path() / "three.txt", "three");
  ScopedEnvironment path3("MH_TOKEN_PATH", (folder.path() / "three.txt").string());
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "three");
  ScopedEnvironment second("MODELHUB_HUB_TOKEN", "two");
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "two");
  // Set but empty counts as absent: the answer stays "two" and does not become an empty token.
  ScopedEnvironment emptyFirst("MH_TOKEN", "");
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "two");
  ScopedEnvironment first("MH_TOKEN", "one");
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "one");
}

TEST_F(TokenLookupTest, MissingTokenPathFallsThroughToHomeFolder) {
  ScopedEnvironment path("MH_TOKEN_PATH", (folder.path() / "nope").string());
  writeFile(folder.path() / "mh/token", "from-home");
  ScopedEnvironment mh("MH_HOME", (folder.path() / "mh").string());
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "from-home");
}

// No shell expands the value set here, so the client itself has to resolve the tilde against HOME,
// which is the scratch folder.
TEST_F(TokenLookupTest, TildeIsTheHomeFolder) {
  writeFile(folder.path() / "tilde/token", "tilde");
  ScopedEnvironment mh("MH_HOME", "~/tilde");
  EXPECT_EQ(HubApi::hubTokenFromEnv(), "tilde");
}

TEST_F(TokenLookupTest, FileLineEndsAreDroppedAndControlCharactersRefused) {
  const auto file = folder.path() / ".modelhub/token";
  struct Case {
    std::string content;
    std::optional<std::string> token;
  };
  // Only line ends at the end of the file are dropped: "abc\r\n" gives "abc", while "a\nb" is
  // refused as a whole and not cut to "a". A lone "\n" leaves nothing, which is no token. Spaces
  // are kept, and bytes that are not UTF-8 are refused.
  const Case cases[] = {
      {"abc\n", "abc"},         {"abc\r\n", "abc"},     {"\n", std::nullopt},
      {"a\nb", std::nullopt},   {"a\tb", std::nullopt}, {"\xff\xfe", std::nullopt},
      {" spaced ", " spaced "},
  };
  for (const Case& c : cases) {
    writeFile(file, c.content);
    EXPECT_EQ(HubApi::hubTokenFromEnv(), c.token) << "content: " << c.content;
  }
}

TEST_F(TokenLookupTest, NoSourceGivesNoTokenAndTheDiagnosticSaysSo) {
  ScopedEnvironment on("CI_DISABLE_NETWORK_MONITOR", "1");
  // Starts with a value so that nullopt can only come from the assignment inside the lambda.
  std::optional<std::string> token = "unset";
  const std::string printed = testing::captureStdout([&] { token = HubApi().hubToken; });
  EXPECT_EQ(token, std::nullopt);
  EXPECT_EQ(printed, "🔴 NO TOKEN **\n");
}

// An optional holding "" differs from nullopt: it is taken as given. MH_TOKEN is set to show that
// the lookup is skipped, since otherwise the result would be "env".
TEST_F(TokenLookupTest, AGivenEmptyTokenSkipsTheLookupAndCountsAsAToken) {
  ScopedEnvironment first("MH_TOKEN", "env");
  ScopedEnvironment on("CI_DISABLE_NETWORK_MONITOR", "1");
  std::optional<std::string> token;
  const std::string printed =
      testing::captureStdout([&] { token = HubApi({.hubToken = ""}).hubToken; });
  EXPECT_EQ(token, "");
  EXPECT_EQ(printed, "✅ got token\n");
}

TEST_F(TokenLookupTest, TheDiagnosticNeedsExactlyOne) {
  // The value is compared as text, without trimming or reading it as a number, so "01" and "1 "
  // leave the diagnostic off.
  for (const char* value : {"true", "01", "1 ", " 1", "yes", ""}) {
    ScopedEnvironment switchValue("CI_DISABLE_NETWORK_MONITOR", value);
    EXPECT_EQ(testing::captureStdout([] { HubApi api; }), "") << value;
  }
}

TEST_F(TokenLookupTest, EndpointComesFromArgumentThenEnvironmentThenDefault) {
  {
    // The fixture does not clear MH_ENDPOINT, so the test does it here; the block ends this
    // override before the next one starts.
    ScopedEnvironment unset("MH_ENDPOINT", std::nullopt);
    EXPECT_EQ(HubApi().endpoint, HubApi::kDefaultEndpoint);
  }
  ScopedEnvironment empty("MH_ENDPOINT", "");
  EXPECT_EQ(HubApi().endpoint, HubApi::kDefaultEndpoint) << "an empty value names no hub";
  ScopedEnvironment mirror("MH_ENDPOINT", "http://mirror.test");
  EXPECT_EQ(HubApi().endpoint, "http://mirror.test");
  // MH_ENDPOINT still names the mirror here, so this shows that the argument wins.
  EXPECT_EQ(HubApi({.endpoint = "http://given.test"}).endpoint, "http://given.test");
}

TEST_F(TokenLookupTest, DefaultBaseIsModelhubInDocuments) {
  // Cleared so that the documents folder is the one under the scratch HOME.
  ScopedEnvironment documents("XDG_DOCUMENTS_DIR", std::nullopt);
  HubApi api;
  EXPECT_EQ(api.downloadBase, folder.path() / "Documents/modelhub");
  // The type's plural name becomes a folder between the base and the id, and the slash in the id
  // makes two levels, so a model and a dataset with the same id do not collide.
  EXPECT_EQ(api.localRepoLocation({"dadudevid/zedavevove-coreml", RepoType::models}),
            folder.path() / "Documents/modelhub/models/dadudevid/zedavevove-coreml");
  EXPECT_EQ(api.localRepoLocation({"owner/name", RepoType::datasets}),
            folder.path() / "Documents/modelhub/datasets/owner/name");
}

TEST(HubErrorsTest, DescriptionsAreFixedTexts) {
  // The pairs hold strings, not the pointers from what(), because the error objects are
  // temporaries that are gone before the loop compares them.
  const std::pair<std::string, std::string> cases[] = {
      {HubClientError::httpStatusCode(404).what(), "HTTP error with status code: 404"},
      {HubClientError::httpStatusCode(-3).what(), "HTTP error with status code: -3"},
      {HubClientError::jsonSerialization("/x", "").what(), ""},
      {HubClientError::jsonSerialization("/x", "exactly this").what(), "exactly this"},
      {HubClientError::downloadError("").what(), "Download failed: "},
      {HubClientError::fileNotFound("a.json").what(), "File not found: a.json"},
      {HubClientError::networkError(URLError(URLError::Code::timedOut)).what(),
       "Network error: The request timed out."},
      {HubClientError::resourceNotFound("m").what(), "Resource not found: m"},
      {HubClientError::configurationMissing("tokenizer.json").what(),
       "Required configuration file missing: tokenizer.json"},
      {HubClientError::fileSystemError(std::runtime_error("disk")).what(),
       "File system error: disk"},
      {HubClientError::parseError("p").what(), "Parse error: p"},
      {HubClientError::authorizationRequired().what(),
       "Authentication required. Please provide a valid Modelhub token."},
      {HubClientError::parse().what(), "Failed to parse server response."},
      {HubClientError::unexpectedError().what(), "An unexpected error occurred."},
      {EnvironmentError::invalidMetadataError("m").what(), "Invalid metadata: m"},
      {EnvironmentError::offlineModeError("m").what(), "Offline mode error: m"},
      {EnvironmentError::fileIntegrityError("m").what(), "File integrity check failed: m"},
      {EnvironmentError::fileWriteError("m").what(), "Failed to write file: m"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Matching is case-sensitive and accepts only the plural form; other text gives nullopt instead of
// a default type.
TEST(RepoTest, TypesReadOnlyTheirExactTexts) {
  EXPECT_EQ(repoTypeFromRawValue("spaces"), RepoType::spaces);
  EXPECT_EQ(repoTypeFromRawValue("Models"), std::nullopt);
  EXPECT_EQ(repoTypeFromRawValue("model"), std::nullopt);
}

TEST(RepoTest, CodesAsIdAndType) {
  const nlohmann::json json = Repo{"a/b", RepoType::datasets};
  EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"a/b","type":"datasets"})"));
  const Repo back = json.get<Repo>();
  EXPECT_EQ(back.id, "a/b");
  EXPECT_EQ(back.type, RepoType::datasets);
  // The text is valid JSON, so the exception comes from the conversion to Repo: an unknown type
  // must not turn silently into some other type, nor a missing one be filled in.
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"id":"a/b","type":"dataset"})").get<Repo>());
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"id":"a/b"})").get<Repo>());
}

}  // namespace
}  // namespace hub
