#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// Runs the driver with `arguments` (already quoted for the shell), through `runner` (shell
// words that run a command) when one is given.
Outcome runTool(const std::string& arguments, const std::filesystem::path& scratch,
                const std::string& runner = "") {
  const auto errPath = scratch / "stderr.txt";
  // The machine's own network state must not send the driver offline.
  const std::string command = "CI_DISABLE_NETWORK_MONITOR=1 " + runner + " " +
                              std::string(QUILLO_HUB_SNAPSHOT) + " " + arguments + " 2>" +
                              errPath.string();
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

// Shell words that run a command with `folder` read-only to it (bound over itself read-only in
// a mount namespace of its own; without root, as root of a user namespace too), or nullopt
// where this process may not mount.
std::optional<std::string> readOnlyRunner(const std::filesystem::path& folder) {
  const std::string runner = std::string(::geteuid() == 0 ? "unshare -m" : "unshare -rm") +
                             " sh -c 'mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"' " +
                             folder.string();
  const std::string probe =
      runner + " sh -c '! touch \"$0/.probe\"' " + folder.string() + " >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) return std::nullopt;
  return runner;
}

// A progress line of the driver and when it came, in seconds since the start.
struct TimedLine {
  double seconds;
  std::string text;
};

// Each test's own base folder, and the driver run against the shared hub with it.
class HubSnapshotToolTest : public ::testing::Test {
 protected:
  // Runs the driver online with `arguments` (already quoted for the shell).
  Outcome online(const std::string& arguments) {
    return runTool("--endpoint " + hub.endpoint() + " --base " + base + " " + arguments,
                   folder.path());
  }

  // Runs the driver online with `arguments`, keeping its progress lines as they come; its exit
  // status goes to `status` (-1 when it did not exit).
  std::vector<TimedLine> progressLines(const std::string& arguments, int& status) {
    const std::string command = "CI_DISABLE_NETWORK_MONITOR=1 " + std::string(QUILLO_HUB_SNAPSHOT) +
                                " --endpoint " + hub.endpoint() + " --base " + base + " " +
                                arguments + " 2>&1 >" + (folder.path() / "out.txt").string();
    std::vector<TimedLine> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    const auto start = std::chrono::steady_clock::now();
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
      std::string text(buffer);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      // The client's own notes (no token) come first.
      if (text.starts_with("Downloading ")) lines.push_back({since.count(), text});
    }
    const int exit = ::pclose(pipe);
    status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
    return lines;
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
  int status = -1;
  const auto lines = progressLines("owner/slowtool", status);
  hub.setRules("[]");
  ASSERT_EQ(status, 0);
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

// A resumed file that the hub sends whole again (it ignores the range) catches up with the
// figures already shown, which stand still meanwhile: lines still come about once a second.
TEST_F(HubSnapshotToolTest, ProgressGoesOnWhileARestartedFileCatchesUp) {
  const std::string content(2'500'000, 'c');
  hub.addFile("models/owner/restarted/weights.bin", content);
  testing::writeFile(folder.path() / "base/models/owner/restarted/.cache/modelhub/download" /
                         ("weights.bin." + quillo_test::sha256Hex(content) + ".incomplete"),
                     content.substr(0, 2'000'000));
  // Four seconds to fetch the two megabytes there were again.
  hub.setRules(R"([{"match": "/restarted/resolve/main/weights", "method": "GET",
                    "ignore_range": true, "rate": 500000}])");
  int status = -1;
  const auto lines = progressLines("owner/restarted", status);
  hub.setRules("[]");
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(lines.empty());
  const std::string held = "Downloading owner/restarted: 80% (2.0 of 2.5 MB) of 1 file";
  int heldLines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.starts_with(held)) ++heldLines;
    if (i > 0) {
      EXPECT_LE(lines[i].seconds - lines[i - 1].seconds, 2.0) << lines[i].text;
    }
  }
  EXPECT_GE(heldLines, 3);
  EXPECT_TRUE(
      lines.back().text.starts_with("Downloading owner/restarted: 100% (2.5 of 2.5 MB) of 1 file"))
      << lines.back().text;
}

// A mirror on a disk it cannot write: a copy found current takes no lock, so a complete mirror
// is checked online as offline; a copy that was not stamped as checked stays so, and what has
// to be written (a record, a file) fails, naming it.
TEST_F(HubSnapshotToolTest, AReadOnlyMirrorIsCheckedWithoutWriting) {
  hub.setRules("[]");
  hub.addFile("models/owner/readonly/config.json", "{}");
  hub.addFile("models/owner/readonly/weights.bin", std::string(5000, 'w'));
  ASSERT_EQ(online("owner/readonly").status, 0);
  const auto runner = readOnlyRunner(base);
  if (!runner) GTEST_SKIP() << "this process cannot make a read-only bind mount (unshare, mount)";
  const auto repoFolder = folder.path() / "base/models/owner/readonly";
  const auto records = repoFolder / ".cache/modelhub/download";
  const auto readOnly = [&](const std::string& arguments) {
    return runTool(arguments + " --base " + base + " owner/readonly", folder.path(), *runner);
  };
  const std::string onHub = "--endpoint " + hub.endpoint();
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
      names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  for (const std::string& arguments : {onHub, std::string("--offline")}) {
    const auto checked = readOnly(arguments);
    EXPECT_EQ(checked.status, 0) << arguments << ": " << checked.err;
    EXPECT_EQ(checked.out, repoFolder.string() + "\n") << arguments;
  }
  const auto complete = readOnly(onHub);
  EXPECT_TRUE(
      complete.err.ends_with("Downloading owner/readonly: 100% (5.0 of 5.0 kB) of 2 files\n"))
      << complete.err;

  // A copy whose time no longer shows that it was checked is hashed again, and would be stamped.
  const auto weights = repoFolder / "weights.bin";
  const auto touched = std::filesystem::last_write_time(weights) - std::chrono::hours(1);
  std::filesystem::last_write_time(weights, touched);
  const auto unstamped = readOnly(onHub);
  EXPECT_EQ(unstamped.status, 0) << unstamped.err;
  EXPECT_EQ(unstamped.out, repoFolder.string() + "\n");
  EXPECT_EQ(std::filesystem::last_write_time(weights), touched);

  // A record of another commit is to be rewritten: it cannot be.
  const auto record = records / "config.json.metadata";
  std::string text = testing::readFile(record);
  text.replace(0, text.find('\n'), std::string(40, 'e'));
  testing::writeFile(record, text);
  const auto refreshed = readOnly(onHub);
  EXPECT_EQ(refreshed.status, 1);
  EXPECT_EQ(refreshed.out, "");
  EXPECT_TRUE(refreshed.err.ends_with("Failed to write metadata to " + record.string() +
                                      ": cannot open " + (records / ".config.json.lock").string() +
                                      ": Read-only file system\n"))
      << refreshed.err;
  EXPECT_EQ(testing::readFile(record), text);
  EXPECT_EQ(listing(), before);
}

// A run killed while it writes a record (by the file-size limit, at the record's first byte)
// leaves the record's temporary, and its lock; the next run removes them wherever they are, and
// the partial files of earlier tags in the folders it mirrors whole, as a model load does.
// Partial files of files it was not asked for stay.
TEST_F(HubSnapshotToolTest, WhatARunKilledWhileItWroteARecordLeftGoesWithTheNextRun) {
  hub.setRules("[]");
  hub.addFile("models/owner/killed/config.json", "{}");
  hub.addFile("models/owner/killed/sub/weights.bin", std::string(5000, 'w'));
  const std::string stale = "sub/weights.bin." + quillo_test::sha256Hex("earlier") + ".incomplete";
  const struct {
    std::string globs;  // of the next run
    bool staleStays;
  } cases[] = {{"", false}, {"'sub/*'", false}, {"'*.json'", true}};
  // At the first byte written to a file.
  const std::string killedWhileWriting =
      "sh -c 'ulimit -c 0 && ulimit -f 0 && exec \"$0\" \"$@\" 2>&1'";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].globs);
    const auto caseBase = folder.path() / ("base" + std::to_string(i));
    const auto records = caseBase / "models/owner/killed/.cache/modelhub/download";
    const std::string arguments =
        "--endpoint " + hub.endpoint() + " --base " + caseBase.string() + " owner/killed";
    ASSERT_EQ(runTool(arguments, folder.path()).status, 0);
    testing::writeFile(records / stale, "earl");
    // A record of another commit: the next run rewrites it, and writes nothing else.
    const auto record = records / "config.json.metadata";
    std::string text = testing::readFile(record);
    text.replace(0, text.find('\n'), std::string(40, 'e'));
    testing::writeFile(record, text);

    const auto killed = runTool(arguments, folder.path(), killedWhileWriting);
    EXPECT_NE(killed.status, 0) << killed.out;
    const auto left = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(records)) {
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(records));
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto afterKill = left();
    ASSERT_TRUE(std::any_of(
        afterKill.begin(), afterKill.end(),
        [](const std::string& name) { return name.starts_with(".config.json.metadata."); }))
        << "the run was not killed while it wrote the record: " << killed.out;

    const auto next = runTool(arguments + " " + cases[i].globs, folder.path());
    EXPECT_EQ(next.status, 0) << next.err;
    std::vector<std::string> expected = {"config.json.metadata", "sub/weights.bin.metadata"};
    if (cases[i].staleStays) expected.push_back(stale);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left(), expected);
  }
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
