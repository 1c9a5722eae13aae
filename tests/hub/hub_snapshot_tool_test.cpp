#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "hub_emulator.h"
#include "hub_test_support.h"
#include "support/sha256.h"

namespace hub {
namespace {

using testing::HubEmulator;
using testing::TemporaryFolder;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the driver with `arguments` (already quoted for the shell).
Outcome runTool(const std::string& arguments, const std::filesystem::path& scratch) {
  const auto errPath = scratch / "stderr.txt";
  // The machine's own network state must not send the driver offline.
  const std::string command = "CI_DISABLE_NETWORK_MONITOR=1 " + std::string(QUILLO_HUB_SNAPSHOT) +
                              " " + arguments + " 2>" + errPath.string();
  Outcome outcome{};
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    outcome.out.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.err = testing::readFile(errPath);
  return outcome;
}

// Each test's own base folder, and the driver run against the shared hub with it.
class HubSnapshotToolTest : public ::testing::Test {
 protected:
  // Runs the driver online with `arguments` (already quoted for the shell).
  Outcome online(const std::string& arguments) {
    return runTool("--endpoint " + hub.endpoint() + " --base " + base + " " + arguments,
                   folder.path());
  }

  HubEmulator& hub = HubEmulator::shared();
  TemporaryFolder folder;
  const std::string base = (folder.path() / "base").string();
};

TEST_F(HubSnapshotToolTest, MirrorsThenWorksOfflineAndReportsFailures) {
  hub.setRules("[]");
  hub.addFile("models/owner/tool/config.json", "{}");
  hub.addFile("models/owner/tool/weights.bin", "w");
  const auto expected = folder.path() / "base/models/owner/tool";

  auto mirrored = online("owner/tool '*.json'");
  EXPECT_EQ(mirrored.status, 0) << mirrored.err;
  EXPECT_EQ(mirrored.out, expected.string() + "\n");
  EXPECT_TRUE(std::filesystem::exists(expected / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(expected / "weights.bin"));

  auto offline = runTool("--offline --base " + base + " owner/tool", folder.path());
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, expected.string() + "\n");

  auto missing = online("owner/nothing");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Resource not found: no repository owner/nothing (models, revision "
                             "main) on " +
                             hub.endpoint()),
            std::string::npos)
      << missing.err;

  // A hub that cannot be reached is named.
  auto unreachable =
      runTool("--endpoint http://127.0.0.1:1 --base " + base + " owner/tool", folder.path());
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("http://127.0.0.1:1/"), std::string::npos) << unreachable.err;

  EXPECT_EQ(runTool("", folder.path()).status, 1);
}

// An empty repository or revision is refused before the hub is asked: an empty repository
// would be mirrored into the folder of every repository.
TEST_F(HubSnapshotToolTest, AnEmptyRepositoryOrRevisionIsRefused) {
  hub.setRules("[]");
  hub.addFile("models/owner/tool/config.json", "{}");
  const struct {
    std::string arguments;
    std::string error;
  } cases[] = {
      {"''", "REPO_ID cannot be empty\n"},
      {"--revision '' owner/tool", "--revision cannot be empty\n"},
  };
  for (const auto& refused : cases) {
    const auto outcome = online(refused.arguments);
    EXPECT_EQ(outcome.status, 1) << refused.arguments;
    EXPECT_EQ(outcome.out, "") << refused.arguments;
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find("usage: ")), refused.error)
        << refused.arguments;
    EXPECT_FALSE(std::filesystem::exists(base)) << refused.arguments;
  }
}

// Each glob must match a file of the repository: one that matches none is an error that says
// so, before anything is fetched.
TEST_F(HubSnapshotToolTest, AGlobThatMatchesNoFileIsAnError) {
  hub.setRules("[]");
  hub.addFile("models/owner/globs/config.json", "{}");
  const auto outcome = online("owner/globs '*.json' '*tiny*/*'");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(
      outcome.err.find("The glob \"*tiny*/*\" matches no file of owner/globs (revision main)"),
      std::string::npos)
      << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "base/models/owner/globs/config.json"));
}

// A hub that states the SHA-256 of other content for the file it sends: the driver fails
// naming the file and both hashes, leaves nothing in place, and the next run does not take
// the refused bytes for the file.
TEST_F(HubSnapshotToolTest, RefusesADownloadThatDoesNotHashToItsTag) {
  const std::string served(5000, 'd');
  hub.addFile("models/owner/mismatch/data.bin", served);
  const std::string stated = quillo_test::sha256Hex("other content");
  hub.setRules(R"([{"match": "/resolve/", "headers": {"ETag": "\")" + stated + R"(\""}}])");
  const std::string refusal =
      "File integrity check failed: Hash mismatch for data.bin: the hub "
      "states SHA-256 " +
      stated + ", the downloaded bytes hash to " + quillo_test::sha256Hex(served);
  for (int run = 0; run < 2; ++run) {
    const auto outcome = online("owner/mismatch");
    EXPECT_EQ(outcome.status, 1) << run;
    EXPECT_EQ(outcome.out, "") << run;
    EXPECT_NE(outcome.err.find(refusal), std::string::npos) << run << ": " << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "base/models/owner/mismatch/data.bin"));
  }
  hub.setRules("[]");
}

// On a slow link the driver tells how far it got in lines about once a second, as the app
// logs them: the percentage of the bytes, never going back, ending at 100 %.
TEST_F(HubSnapshotToolTest, ProgressComesAboutOnceASecondOnASlowLink) {
  hub.addFile("models/owner/slowtool/config.json", "{}");
  hub.addFile("models/owner/slowtool/weights.bin", std::string(3'000'000, 'w'));
  // About three seconds for the weights, which fit in one chunk of the transfer.
  hub.setRules(
      R"([{"match": "/slowtool/resolve/main/weights", "method": "GET", "rate": 1000000}])");
  const std::string command = "CI_DISABLE_NETWORK_MONITOR=1 " + std::string(QUILLO_HUB_SNAPSHOT) +
                              " --endpoint " + hub.endpoint() + " --base " + base +
                              " owner/slowtool 2>&1 >" + (folder.path() / "out.txt").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  struct Line {
    double seconds;
    std::string text;
  };
  std::vector<Line> lines;
  const auto start = std::chrono::steady_clock::now();
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The client's own notes (no token) come first.
    if (text.starts_with("Downloading ")) lines.push_back({since.count(), text});
  }
  const int status = ::pclose(pipe);
  hub.setRules("[]");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::regex shape(
      R"(Downloading owner/slowtool: (\d+)% \(([0-9.]+) of 3\.0 MB\) of 2 files.*)");
  ASSERT_GE(lines.size(), 3u);
  int percent = 0;
  double megabytes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i].text, match, shape)) << lines[i].text;
    EXPECT_GE(std::stoi(match[1]), percent) << lines[i].text;
    EXPECT_GE(std::stod(match[2]), megabytes) << lines[i].text;
    percent = std::stoi(match[1]);
    megabytes = std::stod(match[2]);
    if (i > 0) {
      EXPECT_LE(lines[i].seconds - lines[i - 1].seconds, 2.0) << lines[i].text;
    }
  }
  EXPECT_EQ(
      lines.back().text.rfind("Downloading owner/slowtool: 100% (3.0 of 3.0 MB) of 2 files", 0), 0u)
      << lines.back().text;
}

// A folder no download wrote (by hand, or by make-test-model) has nothing to check offline:
// the driver names it and says so.
TEST_F(HubSnapshotToolTest, OfflineAFolderWithoutDownloadRecordsIsNamed) {
  const auto repoFolder = folder.path() / "base/models/owner/handmade";
  testing::writeFile(repoFolder / "model.json", "{}");
  const auto outcome = runTool("--offline --base " + base + " owner/handmade", folder.path());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.ends_with("\nOffline mode error: The folder " + repoFolder.string() +
                                    " has no download records to check: its files did not come "
                                    "from a download\n"))
      << outcome.err;
}

}  // namespace
}  // namespace hub
