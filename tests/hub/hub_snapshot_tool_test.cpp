#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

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

TEST(HubSnapshotToolTest, MirrorsThenWorksOfflineAndReportsFailures) {
  HubEmulator& hub = HubEmulator::shared();
  hub.setRules("[]");
  hub.addFile("models/owner/tool/config.json", "{}");
  hub.addFile("models/owner/tool/weights.bin", "w");
  TemporaryFolder folder;
  const std::string base = (folder.path() / "base").string();
  const auto expected = folder.path() / "base/models/owner/tool";

  auto online = runTool("--endpoint " + hub.endpoint() + " --base " + base + " owner/tool '*.json'",
                        folder.path());
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(online.out, expected.string() + "\n");
  EXPECT_TRUE(std::filesystem::exists(expected / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(expected / "weights.bin"));

  auto offline = runTool("--offline --base " + base + " owner/tool", folder.path());
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, expected.string() + "\n");

  auto missing =
      runTool("--endpoint " + hub.endpoint() + " --base " + base + " owner/nothing", folder.path());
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

// Each glob must match a file of the repository: one that matches none is an error that says
// so, before anything is fetched.
TEST(HubSnapshotToolTest, AGlobThatMatchesNoFileIsAnError) {
  HubEmulator& hub = HubEmulator::shared();
  hub.setRules("[]");
  hub.addFile("models/owner/globs/config.json", "{}");
  TemporaryFolder folder;
  const std::string base = (folder.path() / "base").string();
  const auto outcome = runTool(
      "--endpoint " + hub.endpoint() + " --base " + base + " owner/globs '*.json' '*tiny*/*'",
      folder.path());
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
TEST(HubSnapshotToolTest, RefusesADownloadThatDoesNotHashToItsTag) {
  HubEmulator& hub = HubEmulator::shared();
  const std::string served(5000, 'd');
  hub.addFile("models/owner/mismatch/data.bin", served);
  const std::string stated = quillo_test::sha256Hex("other content");
  hub.setRules(R"([{"match": "/resolve/", "headers": {"ETag": "\")" + stated + R"(\""}}])");
  TemporaryFolder folder;
  const std::string base = (folder.path() / "base").string();
  const auto online = [&] {
    return runTool("--endpoint " + hub.endpoint() + " --base " + base + " owner/mismatch",
                   folder.path());
  };
  const std::string refusal =
      "File integrity check failed: Hash mismatch for data.bin: the hub "
      "states SHA-256 " +
      stated + ", the downloaded bytes hash to " + quillo_test::sha256Hex(served);
  for (int run = 0; run < 2; ++run) {
    const auto outcome = online();
    EXPECT_EQ(outcome.status, 1) << run;
    EXPECT_EQ(outcome.out, "") << run;
    EXPECT_NE(outcome.err.find(refusal), std::string::npos) << run << ": " << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "base/models/owner/mismatch/data.bin"));
  }
  hub.setRules("[]");
}

}  // namespace
}  // namespace hub
