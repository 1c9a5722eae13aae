#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include <sys/statvfs.h>

#include "base/files.h"
#include "hub/hub.h"
#include "hub/hub_api.h"
#include "hub/hub_file_downloader.h"
#include "hub/language_model_configuration.h"
#include "hub/partial_downloads.h"
#include "hub_emulator.h"
#include "hub_test_support.h"
#include "support/sha256.h"

namespace hub {
namespace {

using quillo_test::sha256Hex;
using testing::HubEmulator;
using testing::readFile;
using testing::TemporaryFolder;
using testing::writeFile;

// A rule's header value that the emulator sends as exactly these bytes: it writes header
// fields in Latin-1, so each byte travels as the code point of the same number.
std::string headerBytes(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return nlohmann::json(text).dump();
}

// Snapshots and per-file downloads of the test's own repository on the emulator.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    hub.setRules("[]");
    hub.clearLog();
  }
  ~SnapshotTest() override { hub.setRules("[]"); }

  HubApi client(std::optional<bool> offline = false) const {
    HubApiOptions options;
    options.downloadBase = folder.path();
    options.endpoint = hub.endpoint();
    options.useOfflineMode = offline;
    return HubApi(options);
  }
  std::string repoId() const {
    return std::string("owner/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  Repo repo() const { return Repo{repoId(), RepoType::models}; }
  void add(const std::string& name, const std::string& content) const {
    hub.addFile("models/" + repoId() + "/" + name, content);
  }
  std::filesystem::path repoFolder() const { return folder.path() / "models" / repoId(); }
  std::filesystem::path local(const std::string& name) const {
    return folder.path() / "models" / repoId() / name;
  }
  std::filesystem::path metadata(const std::string& name) const {
    return folder.path() / "models" / repoId() / ".cache/modelhub/download" / (name + ".metadata");
  }
  HubApi::HubFileDownloader fileDownloader(const std::string& name) const {
    const auto api = client();
    return {api,
            repo(),
            "main",
            api.localRepoLocation(repo()),
            api.metadataFolder(repo()),
            name,
            std::nullopt,
            hub.endpoint(),
            false};
  }
  // The GET requests that fetched file bodies.
  std::size_t bodyRequests() const {
    std::size_t count = 0;
    for (const auto& request : hub.requests("/resolve/")) count += request["method"] == "GET";
    return count;
  }

  HubEmulator& hub = HubEmulator::shared();
  TemporaryFolder folder;
  testing::ScopedEnvironment noToken{"MH_TOKEN", std::nullopt};
};

TEST_F(SnapshotTest, MirrorsTheRepositoryThenOnlyAsksOnTheNextRun) {
  add("config.json", R"({"model_type": "gemma"})");
  add("tokenizer.json", R"({"model": {}})");
  add("weights/model.bin", std::string(1000, 'w'));
  const auto folderPath = client().snapshot(repo(), "main", std::vector<std::string>{});
  EXPECT_EQ(folderPath, repoFolder());
  EXPECT_EQ(readFile(local("weights/model.bin")), std::string(1000, 'w'));
  for (const char* name : {"config.json", "tokenizer.json", "weights/model.bin"}) {
    const auto record = client().readDownloadMetadata(metadata(name));
    ASSERT_TRUE(record) << name;
    EXPECT_EQ(record->etag, HubApi::computeFileHash(local(name)));
  }

  hub.clearLog();
  client().snapshot(repo(), "main", std::vector<std::string>{});
  const auto log = hub.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_NE(log[0]["path"].get<std::string>().find("/api/models/"), std::string::npos);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i]["method"], "HEAD");
}

// A record's time from a skewed clock is kept while the clock can hold it; one it cannot hold
// (or a far-off one) makes the record invalid, never a broken comparison, and the copy is
// checked against the hub again.
TEST_F(SnapshotTest, RecordTimesFromASkewedClockAreKeptOrDroppedNeverOverflow) {
  add("f.bin", std::string(3000, 'f'));
  const std::string tag = sha256Hex(std::string(3000, 'f'));
  struct Case {
    const char* time;
    bool kept;
  };
  for (const Case& each : {Case{"7258118400.25", true}, Case{"-9100000000", true},
                           Case{"9300000000", false}, Case{"1e20", false}, Case{"-1e20", false}}) {
    SCOPED_TRACE(each.time);
    client().snapshot(repo(), "main", std::vector<std::string>{});
    writeFile(metadata("f.bin"), "c\n" + tag + "\n" + each.time + "\n");
    EXPECT_EQ(client().readDownloadMetadata(metadata("f.bin")).has_value(), each.kept);
    EXPECT_NO_THROW(client().snapshot(repo(), "main", std::vector<std::string>{}));
    EXPECT_EQ(readFile(local("f.bin")), std::string(3000, 'f'));
  }
}

TEST_F(SnapshotTest, ProgressCountsOneUnitPerFile) {
  add("a.bin", "a");
  add("b.bin", "b");
  std::vector<double> fractions;
  std::shared_ptr<base::Progress> last;
  client().snapshot(repo(), "main", std::vector<std::string>{"*.bin"},
                    [&](const std::shared_ptr<base::Progress>& progress) {
                      fractions.push_back(progress->fractionCompleted());
                      last = progress;
                    });
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(last->totalUnitCount(), 2);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_DOUBLE_EQ(fractions.front(), 0.0);  // the first file's first report
}

// Beside one unit per file, the progress object counts the bytes of all selected files: the
// files passed and what the current file holds on disk, a resumed partial file included.
TEST_F(SnapshotTest, ProgressCountsTheBytesOfAllFiles) {
  const std::string second(3000, 'b');
  add("a.bin", std::string(1000, 'a'));
  add("b.bin", second);
  const auto tag = HubApi::computeFileHash(hub.root() / "models" / repoId() / "b.bin");
  writeFile(metadata("b.bin").parent_path() / ("b.bin." + tag + ".incomplete"),
            second.substr(0, 1000));
  std::vector<base::Progress::ByteCounts> counts;
  client().snapshot(repo(), "main", std::vector<std::string>{"*.bin"},
                    [&](const std::shared_ptr<base::Progress>& progress) {
                      const auto bytes = progress->byteCounts();
                      ASSERT_TRUE(bytes);
                      counts.push_back(*bytes);
                    });
  using Bytes = base::Progress::ByteCounts;
  EXPECT_EQ(counts, (std::vector<Bytes>{Bytes{0, 4000}, Bytes{2000, 4000}, Bytes{4000, 4000}}));

  // A run that fetches nothing counts the files it keeps.
  counts.clear();
  client().snapshot(repo(), "main", std::vector<std::string>{"*.bin"},
                    [&](const std::shared_ptr<base::Progress>& progress) {
                      counts.push_back(progress->byteCounts().value_or(Bytes{-1, -1}));
                    });
  EXPECT_EQ(counts, (std::vector<Bytes>{Bytes{4000, 4000}}));
}

// A resumed file that starts over (the server ignores the range) counts fewer bytes on disk
// for a while: the progress stays where it had got until they pass it, and ends whole.
TEST_F(SnapshotTest, ProgressNeverGoesBackWhenAFileStartsOver) {
  const std::string content(600'000, 'r');
  add("r.bin", content);
  const auto tag = HubApi::computeFileHash(hub.root() / "models" / repoId() / "r.bin");
  writeFile(metadata("r.bin").parent_path() / ("r.bin." + tag + ".incomplete"),
            content.substr(0, 400'000));
  hub.setRules(R"([{"match": "/r\\.bin", "method": "GET", "ignore_range": true,
                    "rate": 400000}])");
  std::vector<std::int64_t> bytes;
  std::vector<double> fractions;
  client().snapshot(
      repo(), "main", std::vector<std::string>{},
      [&](const std::shared_ptr<base::Progress>& progress) {
        bytes.push_back(progress->byteCounts().value_or(base::Progress::ByteCounts{}).completed);
        fractions.push_back(progress->fractionCompleted());
      });
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.front(), 400'000);  // the resumed part, before the server's answer
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end())) << ::testing::PrintToString(bytes);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()))
      << ::testing::PrintToString(fractions);
  EXPECT_EQ(bytes.back(), 600'000);
  EXPECT_EQ(readFile(local("r.bin")), content);
}

TEST_F(SnapshotTest, NothingSelectedStillCallsTheHandlerOnce) {
  add("a.bin", "a");
  int calls = 0;
  std::int64_t total = -1;
  const auto result = client().snapshot(
      repo(), "main", "*.none",
      [&](const std::shared_ptr<base::Progress>& progress, std::optional<double> speed) {
        ++calls;
        total = progress->totalUnitCount();
        EXPECT_FALSE(speed);
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(result, repoFolder());
}

TEST_F(SnapshotTest, OfflineChecksEveryVisibleFile) {
  const auto api = client(true);
  try {
    api.snapshot(repo(), "main", std::vector<std::string>{});
    FAIL();
  } catch (const EnvironmentError& error) {
    EXPECT_STREQ(error.what(), "Offline mode error: Repository not available locally");
  }
  std::filesystem::create_directories(local(".cache"));
  try {
    api.snapshot(repo(), "main", std::vector<std::string>{});
    FAIL();
  } catch (const EnvironmentError& error) {
    EXPECT_STREQ(error.what(),
                 "Offline mode error: No files available locally for this repository");
  }

  add("model.bin", "original");
  add("notes.txt", "text");
  client().snapshot(repo(), "main", std::vector<std::string>{});
  hub.clearLog();
  EXPECT_EQ(api.snapshot(repo(), "main", std::vector<std::string>{"nothing"}), repoFolder());
  EXPECT_TRUE(hub.log().empty());

  writeFile(local("model.bin"), "modified");
  try {
    api.snapshot(repo(), "main", std::vector<std::string>{});
    FAIL();
  } catch (const EnvironmentError& error) {
    EXPECT_STREQ(error.what(), "File integrity check failed: Hash mismatch for model.bin");
  }
  writeFile(local("model.bin"), "original");
  writeFile(local("extra.bin"), "no metadata");
  try {
    api.snapshot(repo(), "main", std::vector<std::string>{"model.bin"});
    FAIL();
  } catch (const EnvironmentError& error) {
    EXPECT_STREQ(error.what(), "Offline mode error: Metadata not available for extra.bin");
  }
}

TEST_F(SnapshotTest, OfflineDoesNotCompareContentWithACommitStyleTag) {
  add("model.bin", "original");
  client().snapshot(repo(), "main", std::vector<std::string>{});
  client().writeDownloadMetadata(std::string(40, 'c'), std::string(40, 'd'), metadata("model.bin"));
  writeFile(local("model.bin"), "changed");
  EXPECT_EQ(client(true).snapshot(repo(), "main", std::vector<std::string>{}), repoFolder());
}

TEST_F(SnapshotTest, TheFakeMonitorDecidesWhenTheClientHasNoSetting) {
  testing::ScopedEnvironment monitorSwitch("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  auto fake = std::make_shared<platform::FakeNetworkPathMonitor>();
  NetworkMonitor::shared().setPathMonitor(fake);
  add("model.bin", "x");
  platform::NetworkPath down;
  down.status = platform::NetworkPath::Status::unsatisfied;
  fake->deliver(down);
  const auto undecided = client(std::nullopt);
  try {
    undecided.snapshot(repo(), "main", std::vector<std::string>{});
    ADD_FAILURE() << "nothing thrown";
  } catch (const EnvironmentError& error) {
    // Offline by the network's state, not by choice: the hub left unasked is named.
    EXPECT_EQ(std::string(error.what()),
              "Offline mode error: Repository not available locally (no network connection, so "
              "the hub " +
                  hub.endpoint() + " was not asked)");
  }
  EXPECT_TRUE(hub.log().empty());
  {
    testing::ScopedEnvironment off("CI_DISABLE_NETWORK_MONITOR", "1");
    EXPECT_EQ(undecided.snapshot(repo(), "main", std::vector<std::string>{}), repoFolder());
  }
  EXPECT_EQ(client(false).snapshot(repo(), "main", std::vector<std::string>{}), repoFolder());
  NetworkMonitor::shared().setPathMonitor(std::make_shared<platform::FakeNetworkPathMonitor>());
}

TEST_F(SnapshotTest, ListingFailuresLeaveNothingOnDisk) {
  hub.setRules(R"([{"match": "/api/", "status": 404}])");
  EXPECT_THROW(client().snapshot(repo(), "main", std::vector<std::string>{}), HubClientError);
  EXPECT_FALSE(std::filesystem::exists(repoFolder()));
}

TEST_F(SnapshotTest, UnsafeListedNamesAreRefusedBeforeAnythingIsWritten) {
  add("good.bin", "g");
  for (const char* name : {"../escape.bin", "/abs.bin", "a/../../b", "a//b", "", "./x"}) {
    const std::string body = R"({"siblings": [{"rfilename": "good.bin"}, {"rfilename": ")" +
                             std::string(name) + R"("}]})";
    hub.setRules(R"([{"match": "/api/", "body": )" + nlohmann::json(body).dump() + "}]");
    try {
      client().snapshot(repo(), "main", std::vector<std::string>{});
      FAIL() << name;
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), HubClientError::Kind::parseError) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(local("good.bin")));
  }
}

// Control characters, backslashes and DEL make a name unsafe too; the message shows it
// escaped, so that it cannot drive the terminal it is printed on.
TEST_F(SnapshotTest, NamesWithControlCharactersAreRefusedAndShownEscaped) {
  add("good.bin", "g");
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a\nb.bin", R"("a\nb.bin")"},
      {"a\rb.bin", R"("a\rb.bin")"},
      {"a\tb.bin", R"("a\tb.bin")"},
      {"a\x1b[2Jb.bin", R"("a\x1b[2Jb.bin")"},
      {"a\x7f.bin", R"("a\x7f.bin")"},
      {"dir\\b.bin", R"("dir\\b.bin")"},
      {"../\xc2\x9b"
       "2J.bin",
       R"("../\u009b2J.bin")"},
      // C1 controls and the line and paragraph separators, as tags refuse them.
      {"a\xc2\x85"
       "b.bin",
       R"("a\u0085b.bin")"},
      {"a\xc2\x9b"
       "2Jb.bin",
       R"("a\u009b2Jb.bin")"},
      {"a\xe2\x80\xa8"
       "b.bin",
       R"("a\u2028b.bin")"},
      {"dir\xe2\x80\xa9/b.bin", R"("dir\u2029/b.bin")"},
  };
  for (const Case& c : cases) {
    const nlohmann::json body = {
        {"siblings", {{{"rfilename", "good.bin"}}, {{"rfilename", c.name}}}}};
    hub.setRules(R"([{"match": "/api/", "body": )" + nlohmann::json(body.dump()).dump() + "}]");
    try {
      client().snapshot(repo(), "main", std::vector<std::string>{});
      ADD_FAILURE() << c.shown;
    } catch (const HubClientError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Parse error: Unsafe file name in repository listing: " + c.shown);
    }
    EXPECT_FALSE(std::filesystem::exists(local("good.bin"))) << c.shown;
  }
}

// Hidden names are never mirrored: a repository cannot write into this client's metadata
// folder or a ".git" folder, and ".gitattributes" does not stop a snapshot.
TEST_F(SnapshotTest, HiddenListedNamesAreNotMirrored) {
  add("config.json", "{}");
  add(".cache/modelhub/download/config.json.metadata", "forged\nforged\n0\n");
  add(".git/hooks/post-checkout", "#!/bin/sh");
  add(".gitattributes", "*.bin filter=lfs");
  add("sub/.hidden", "h");
  EXPECT_EQ(client().snapshot(repo(), "main", std::vector<std::string>{}), repoFolder());
  EXPECT_EQ(readFile(local("config.json")), "{}");
  const auto record = client().readDownloadMetadata(metadata("config.json"));
  ASSERT_TRUE(record);
  EXPECT_NE(record->commitHash, "forged");
  EXPECT_FALSE(std::filesystem::exists(local(".git")));
  EXPECT_FALSE(std::filesystem::exists(local(".gitattributes")));
  EXPECT_FALSE(std::filesystem::exists(local("sub/.hidden")));
  EXPECT_EQ(hub.requests("/resolve/main/.").size(), 0u);
  // The mirror still passes the offline check.
  EXPECT_EQ(client(true).snapshot(repo(), "main", std::vector<std::string>{}), repoFolder());
}

// The client's low-speed limit reaches its file transfers: a file that trickles in ends the
// snapshot with the file's URL, at the limit set in the options.
TEST_F(SnapshotTest, TheClientsLowSpeedLimitEndsATrickle) {
  add("slow.bin", std::string(1000, 's'));
  hub.setRules(R"([{"match": "/resolve/", "method": "GET", "trickle": 2}])");
  HubApiOptions options;
  options.downloadBase = folder.path();
  options.endpoint = hub.endpoint();
  options.useOfflineMode = false;
  options.lowSpeedLimit = {1024, 1};
  try {
    HubApi(options).snapshot(repo(), "main", std::vector<std::string>{});
    ADD_FAILURE() << "nothing thrown";
  } catch (const URLError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The answer from " + hub.endpoint() + "/" + repoId() +
                  "/resolve/main/slow.bin was refused: it came slower than 1 KiB/s for 1 s, the "
                  "slowest this client waits for");
  }
  EXPECT_FALSE(std::filesystem::exists(local("slow.bin")));
}

TEST_F(SnapshotTest, ACancelledSnapshotThrows) {
  add("a.bin", "a");
  add("b.bin", "b");
  base::CancellationSource source;
  std::vector<std::string> done;
  EXPECT_THROW(
      client().snapshot(
          repo(), "main", std::vector<std::string>{},
          [&](const std::shared_ptr<base::Progress>&) { source.cancel(); }, source.token()),
      base::CancellationError);
  EXPECT_FALSE(std::filesystem::exists(local("b.bin")));
}

TEST_F(SnapshotTest, ACancelledFileDownloadWritesNoMetadataAndKeepsItsPartialFile) {
  add("f.bin", std::string(100000, 'p'));
  hub.setRules(
      R"([{"match": "/resolve/", "method": "GET", "stall_after": 5000, "stall_seconds": 5}])");
  base::CancellationSource source;
  std::jthread canceller([&] {
    while (hub.requests("/resolve/").size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.cancel();
  });
  EXPECT_THROW(fileDownloader("f.bin").download({}, source.token()), base::CancellationError);
  EXPECT_FALSE(std::filesystem::exists(metadata("f.bin")));
  EXPECT_FALSE(std::filesystem::exists(local("f.bin")));
  const auto tag = HubApi::computeFileHash(hub.root() / "models" / repoId() / "f.bin");
  EXPECT_TRUE(
      std::filesystem::exists(metadata("f.bin").parent_path() / ("f.bin." + tag + ".incomplete")));
}

TEST_F(SnapshotTest, FileDownloadTakesCurrentCopiesWithoutTransfer) {
  add("f.bin", "content");
  auto file = fileDownloader("f.bin");
  EXPECT_EQ(file.download(), local("f.bin"));
  EXPECT_EQ(bodyRequests(), 1u);

  // Same commit: nothing written, even without an entity tag or size.
  const auto before = readFile(metadata("f.bin"));
  hub.setRules(
      R"([{"match": "/resolve/", "method": "HEAD", "headers": {"ETag": null, "Content-Length": null}}])");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(file.download(), local("f.bin"));
  EXPECT_EQ(readFile(metadata("f.bin")), before);

  // Another commit, same entity tag: metadata rewritten, no transfer.
  hub.setRules(
      R"([{"match": "/resolve/", "method": "HEAD", "headers": {"X-Repo-Commit": "ABC"}}])");
  file.download();
  EXPECT_EQ(client().readDownloadMetadata(metadata("f.bin"))->commitHash, "ABC");

  // No metadata, SHA-256 tag equal to the file: metadata written, no transfer.
  std::filesystem::remove(metadata("f.bin"));
  file.download();
  EXPECT_TRUE(std::filesystem::exists(metadata("f.bin")));
  EXPECT_EQ(bodyRequests(), 1u);

  // No metadata and a tag that is no SHA-256: downloaded again.
  std::filesystem::remove(metadata("f.bin"));
  hub.setRules(R"([{"match": "/resolve/", "method": "HEAD", "headers": {"ETag": "\")" +
               std::string(40, 'e') + R"(\""}}])");
  file.download();
  EXPECT_EQ(bodyRequests(), 2u);
}

TEST_F(SnapshotTest, FileDownloadReplacesAChangedFile) {
  add("f.bin", "new content");
  auto file = fileDownloader("f.bin");
  writeFile(local("f.bin"), "old");
  EXPECT_EQ(file.download(), local("f.bin"));
  EXPECT_EQ(readFile(local("f.bin")), "new content");
}

TEST_F(SnapshotTest, FileDownloadNeedsCompleteRemoteFacts) {
  add("f.bin", "x");
  for (const char* rules : {R"([{"match": "/resolve/", "headers": {"Content-Length": null}}])",
                            R"([{"match": "/resolve/", "headers": {"X-Repo-Commit": null}}])",
                            R"([{"match": "/resolve/", "headers": {"ETag": null}}])",
                            R"([{"match": "/resolve/", "headers": {"X-Linked-Size": "-1"}}])"}) {
    hub.setRules(rules);
    try {
      fileDownloader("f.bin").download();
      FAIL() << rules;
    } catch (const EnvironmentError& error) {
      EXPECT_STREQ(error.what(),
                   "Invalid metadata: File metadata must have been retrieved from server");
    }
  }
  EXPECT_EQ(bodyRequests(), 0u);
}

TEST_F(SnapshotTest, UnsafeEntityTagsAreRefused) {
  add("f.bin", "x");
  for (const char* tag : {"a/b", "..", "\"\""}) {
    hub.setRules(R"([{"match": "/resolve/", "headers": {"ETag": )" + nlohmann::json(tag).dump() +
                 "}}]");
    EXPECT_THROW(fileDownloader("f.bin").download(), EnvironmentError) << tag;
  }
  EXPECT_EQ(bodyRequests(), 0u);
}

// A hub whose answer does not hash to the SHA-256 it states for it: the bytes never take the
// file's name, no metadata vouches for them, and the partial file is gone, so that the next
// run fetches afresh instead of resuming the bad bytes.
TEST_F(SnapshotTest, ADownloadThatDoesNotHashToItsTagIsRefused) {
  const std::string served(5000, 'o');
  add("data.bin", served);
  const std::string stated = sha256Hex("other content");
  const std::string quoted = R"("\")" + stated + R"(\"")";
  // The tag as the file's own, and as the linked tag of a redirect to a storage host.
  for (const std::string& rules :
       {R"([{"match": "/resolve/", "headers": {"ETag": )" + quoted + "}}]",
        R"([{"match": "/resolve/", "redirect": "absolute", "headers": {"X-Linked-Etag": )" +
            quoted + "}}]"}) {
    hub.setRules(rules);
    try {
      client().snapshot(repo(), "main", std::vector<std::string>{});
      ADD_FAILURE() << rules;
    } catch (const EnvironmentError& error) {
      EXPECT_EQ(error.kind(), EnvironmentError::Kind::fileIntegrityError);
      EXPECT_EQ(std::string(error.what()),
                "File integrity check failed: Hash mismatch for data.bin: the hub states "
                "SHA-256 " +
                    stated + ", the downloaded bytes hash to " + sha256Hex(served))
          << rules;
    }
    EXPECT_FALSE(std::filesystem::exists(local("data.bin"))) << rules;
    EXPECT_FALSE(std::filesystem::exists(metadata("data.bin"))) << rules;
    EXPECT_FALSE(std::filesystem::exists(metadata("data.bin").parent_path() /
                                         ("data.bin." + stated + ".incomplete")))
        << rules;
  }

  hub.setRules("[]");
  client().snapshot(repo(), "main", std::vector<std::string>{});
  EXPECT_EQ(readFile(local("data.bin")), served);
  EXPECT_EQ(client(true).snapshot(repo(), "main", std::vector<std::string>{}), repoFolder());
}

// A partial file whose bytes are not the file's (left by a hub that changed them, or damaged
// on disk) fails the check once it is whole, whether it was resumed or was already whole.
TEST_F(SnapshotTest, AResumedPartialFileThatEndsWrongIsRefusedAndStartsOver) {
  const std::string content(3000, 'z');
  add("f.bin", content);
  const std::string tag = sha256Hex(content);
  const auto partial = metadata("f.bin").parent_path() / ("f.bin." + tag + ".incomplete");
  for (const std::string& left : {std::string(1000, 'X'), std::string(3000, 'X')}) {
    writeFile(partial, left);
    try {
      fileDownloader("f.bin").download();
      ADD_FAILURE() << left.size();
    } catch (const EnvironmentError& error) {
      EXPECT_EQ(error.kind(), EnvironmentError::Kind::fileIntegrityError) << left.size();
    }
    EXPECT_FALSE(std::filesystem::exists(local("f.bin"))) << left.size();
    EXPECT_FALSE(std::filesystem::exists(partial)) << left.size();
  }
  fileDownloader("f.bin").download();
  EXPECT_EQ(readFile(local("f.bin")), content);
}

// A local copy of another size than the hub states is not trusted by its record: fetched again.
TEST_F(SnapshotTest, ALocalCopyOfAnotherSizeIsFetchedAgain) {
  add("f.bin", "the hub's content");
  client().snapshot(repo(), "main", std::vector<std::string>{});
  for (const std::string& local_ : {std::string("cut"), std::string("the hub's content, grown")}) {
    writeFile(local("f.bin"), local_);
    hub.clearLog();
    client().snapshot(repo(), "main", std::vector<std::string>{});
    EXPECT_EQ(readFile(local("f.bin")), "the hub's content") << local_;
    EXPECT_EQ(bodyRequests(), 1u) << local_;
  }
}

// A copy left by an older client, which kept downloads without checking them, is hashed on
// the next online run although its record matches: a wrong one is fetched again. A copy this
// client has checked carries its record's time as its modification time and is taken
// without hashing on later runs.
TEST_F(SnapshotTest, AnUncheckedCopyIsHashedOnceThenTrusted) {
  const std::string content = "the hub's content";
  add("f.bin", content);
  client().snapshot(repo(), "main", std::vector<std::string>{});
  const auto record = client().readDownloadMetadata(metadata("f.bin"));
  ASSERT_TRUE(record);

  // As an older client left it: wrong bytes of the right size, then a record vouching for them.
  writeFile(local("f.bin"), "the hub's CONTENT");
  client().writeDownloadMetadata(record->commitHash, record->etag, metadata("f.bin"));
  hub.clearLog();
  client().snapshot(repo(), "main", std::vector<std::string>{});
  EXPECT_EQ(readFile(local("f.bin")), content);
  EXPECT_EQ(bodyRequests(), 1u);

  // Checked and stamped: bytes changed behind the stamp's back are not looked at again.
  const auto stamped = std::filesystem::last_write_time(local("f.bin"));
  writeFile(local("f.bin"), "the hub's CONTENT");
  std::filesystem::last_write_time(local("f.bin"), stamped);
  hub.clearLog();
  client().snapshot(repo(), "main", std::vector<std::string>{});
  EXPECT_EQ(readFile(local("f.bin")), "the hub's CONTENT");
  EXPECT_EQ(bodyRequests(), 0u);
}

// Files that each fit on the disk but together do not are refused before the first byte.
TEST_F(SnapshotTest, TheFreeDiskIsCheckedForAllFilesToFetchAtOnce) {
  add("a.bin", "a");
  add("b.bin", "b");
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(folder.path().c_str(), &disk), 0);
  const auto free = static_cast<std::int64_t>(disk.f_bavail * disk.f_frsize);
  // Each takes three fifths of the free space: alone it fits, both do not.
  const std::int64_t each = free / 5 * 3;
  hub.setRules(R"([{"match": "/resolve/", "method": "HEAD", "headers": {"Content-Length": ")" +
               std::to_string(each) + R"("}}])");
  try {
    client().snapshot(repo(), "main", std::vector<std::string>{});
    ADD_FAILURE() << "nothing thrown";
  } catch (const DownloadError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("The snapshot of " + repoId() +
                                " (2 files to fetch) was refused: not enough free space on " +
                                client().metadataFolder(repo()).string() + ": " +
                                std::to_string(2 * each) + " bytes needed, ",
                            0),
              0u)
        << message;
  }
  EXPECT_EQ(bodyRequests(), 0u);
}

// Entity tags are kept as a line of the metadata file and as part of a file name: control
// characters and newlines (Unicode's too, which the metadata reader splits at) are refused
// and shown escaped, and nothing is fetched or written.
TEST_F(SnapshotTest, EntityTagsWithControlCharactersAreRefused) {
  add("f.bin", "x");
  struct Case {
    std::string tag;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a\rb", R"("a\rb")"},
      {"a\x1b[2Jb", R"("a\x1b[2Jb")"},
      {"a\x7f", R"("a\x7f")"},
      {"a\xc2\x9b"
       "b",
       R"("a\u009bb")"},
      {"a\xc2\x85"
       "b",
       R"("a\u0085b")"},
      {"a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},
      {"a\xff", R"("a\xff")"},
      {" a", R"(" a")"},
  };
  for (const Case& c : cases) {
    hub.setRules(R"([{"match": "/resolve/", "headers": {"ETag": )" +
                 headerBytes("\"" + c.tag + "\"") + "}}]");
    try {
      fileDownloader("f.bin").download();
      ADD_FAILURE() << c.shown;
    } catch (const EnvironmentError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Invalid metadata: Unsafe entity tag for f.bin: " + c.shown);
    }
    EXPECT_FALSE(std::filesystem::exists(metadata("f.bin"))) << c.shown;
  }
  EXPECT_EQ(bodyRequests(), 0u);
}

// The commit is kept as a line of the metadata file too.
TEST_F(SnapshotTest, CommitHashesWithControlCharactersAreRefused) {
  add("f.bin", "x");
  hub.setRules(R"([{"match": "/resolve/", "headers": {"X-Repo-Commit": "abc\r\u001b[2Jdef"}}])");
  try {
    fileDownloader("f.bin").download();
    ADD_FAILURE() << "nothing thrown";
  } catch (const EnvironmentError& error) {
    EXPECT_EQ(std::string(error.what()),
              R"(Invalid metadata: Unsafe commit hash for f.bin: "abc\r\x1b[2Jdef")");
  }
  EXPECT_FALSE(std::filesystem::exists(metadata("f.bin")));
  EXPECT_EQ(bodyRequests(), 0u);
}

// A name or tag too long for the file system is refused naming it (cut short) and its length,
// before anything is fetched or written.
TEST_F(SnapshotTest, NamesAndTagsTooLongForTheFileSystemAreRefused) {
  add("f.bin", "x");
  const std::string longTag(400, 'e');
  hub.setRules(R"([{"match": "/resolve/", "headers": {"ETag": ")" + longTag + R"("}}])");
  try {
    fileDownloader("f.bin").download();
    ADD_FAILURE() << "nothing thrown";
  } catch (const EnvironmentError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid metadata: Entity tag too long for a partial file of f.bin: \"" +
                  std::string(64, 'e') +
                  "\"... (400 bytes) would make a name of 417 bytes, more than the 255 a file "
                  "name may have");
  }
  EXPECT_EQ(bodyRequests(), 0u);

  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  deep += "f.bin";
  struct Case {
    std::string name;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {std::string(5000, 'a'), "a name of 5000 bytes, more than the 255 a file name may have"},
      {deep, "a path of " + std::to_string(local(deep).string().size()) +
                 " bytes, more than the 4095 a path may have"},
  };
  for (const Case& c : cases) {
    const nlohmann::json body = {{"siblings", {{{"rfilename", "f.bin"}}, {{"rfilename", c.name}}}}};
    hub.setRules(R"([{"match": "/api/", "body": )" + nlohmann::json(body.dump()).dump() + "}]");
    hub.clearLog();
    try {
      client().snapshot(repo(), "main", std::vector<std::string>{});
      ADD_FAILURE() << c.problem;
    } catch (const HubClientError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Parse error: File name too long: \"" + c.name.substr(0, 64) + "\"... (" +
                    std::to_string(c.name.size()) + " bytes) would make " + c.problem);
    }
    EXPECT_TRUE(hub.requests("/resolve/").empty()) << c.problem;
    EXPECT_FALSE(std::filesystem::exists(repoFolder())) << c.problem;
  }
}

TEST_F(SnapshotTest, FilesInSubfoldersKeepTheirLayout) {
  add("a/b.bin", "nested");
  auto file = fileDownloader("a/b.bin");
  EXPECT_EQ(file.source(), hub.endpoint() + "/" + repoId() + "/resolve/main/a/b.bin");
  file.download();
  EXPECT_EQ(readFile(local("a/b.bin")), "nested");
  EXPECT_TRUE(std::filesystem::exists(metadata("a/b.bin")));
  auto dataset = file;
  dataset.repo.type = RepoType::datasets;
  EXPECT_EQ(dataset.source(), hub.endpoint() + "/datasets/" + repoId() + "/resolve/main/a/b.bin");
}

TEST_F(SnapshotTest, APartialFileOfTheSameTagIsResumed) {
  const std::string content(3000, 'z');
  add("f.bin", content);
  const auto tag = HubApi::computeFileHash(hub.root() / "models" / repoId() / "f.bin");
  writeFile(metadata("f.bin").parent_path() / ("f.bin." + tag + ".incomplete"),
            content.substr(0, 1000));
  fileDownloader("f.bin").download();
  EXPECT_EQ(readFile(local("f.bin")), content);
  const auto gets = hub.requests("/resolve/");
  EXPECT_EQ(gets.back()["headers"]["Range"], "bytes=1000-");
}

TEST_F(SnapshotTest, ConfigurationByNameComesThroughASnapshot) {
  add("config.json", R"({"model_type": "llama"})");
  add("tokenizer.json", R"({"model": {"type": "BPE"}})");
  add("tokenizer_config.json", R"({"bos_token": "<s>"})");
  add("weights.bin", "not fetched");
  LanguageModelConfigurationFromHub loaded(repoId(), "main", client());
  EXPECT_EQ(loaded.modelType(), "llama");
  EXPECT_EQ(loaded.tokenizerConfig().value()["tokenizer_class"].string(), "LlamaTokenizer");
  EXPECT_FALSE(std::filesystem::exists(local("weights.bin")));

  LanguageModelConfigurationFromHub offline("owner/absent", "main", client(true));
  try {
    offline.tokenizerData();
    FAIL();
  } catch (const EnvironmentError& error) {
    EXPECT_STREQ(error.what(), "Offline mode error: Repository not available locally");
  }
}

TEST_F(SnapshotTest, StaticEntryPointsUseTheSharedClient) {
  add("config.json", "{}");
  HubApi::setShared(client());
  EXPECT_EQ(Hub::getFilenames(repoId(), "*.json"),
            client().getFilenames(repo(), "main", std::vector<std::string>{"*.json"}));
  EXPECT_EQ(Hub::snapshot(repoId(), "*.json"), repoFolder());
  EXPECT_EQ(Hub::getFileMetadata(repoId(), "*.json").size(), 1u);
  HubApi::setShared(HubApi());
}

// Another process's transfer of the same file, as two processes sharing one cache run them.
// A transfer that waits for the partial file another holds uses the file that one brings; a
// transfer planned while another ran, and begun after it finished, finds the file current
// under the partial file's lock; neither fetches the file again or leaves a partial file.
TEST_F(SnapshotTest, TransfersOfOneFileInTwoProcessesFetchItOnce) {
  const std::string content(3 << 20, 'm');
  add("model.bin", content);
  hub.setRules(R"([{"match": "/resolve/", "method": "GET", "rate": 6000000}])");
  const auto first = fileDownloader("model.bin");
  const auto second = fileDownloader("model.bin");
  const auto cache = folder.path() / "models" / repoId() / ".cache";
  const auto startAndWait = [&](const HubApi::HubFileDownloader& downloader) {
    hub.clearLog();
    std::thread transfer([&] { downloader.download(); });
    while (bodyRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return transfer;
  };

  std::thread running = startAndWait(first);
  EXPECT_EQ(second.download(), local("model.bin"));  // waits for the partial file
  running.join();
  EXPECT_EQ(bodyRequests(), 1u);
  EXPECT_TRUE(readFile(local("model.bin")) == content);
  EXPECT_TRUE(partialDownloads(cache).empty());

  std::filesystem::remove_all(repoFolder());
  running = startAndWait(first);
  const auto plan = second.plan();
  EXPECT_EQ(plan.action, HubApi::HubFileDownloader::Plan::Action::fetch);
  running.join();
  EXPECT_EQ(second.carryOut(plan), local("model.bin"));
  EXPECT_EQ(bodyRequests(), 1u);
  EXPECT_TRUE(readFile(local("model.bin")) == content);
  EXPECT_TRUE(partialDownloads(cache).empty());
}

// The transfer moves, hashes and removes only the file it holds: when the partial file's path
// is taken by another file while it runs (as a process that made its partial file by
// replacement would), the whole download still lands, and the other file stays.
TEST_F(SnapshotTest, ATransferMovesTheFileItHoldsWhateverItsPathNamesNow) {
  const std::string content(1 << 20, 'h');
  add("data.bin", content);
  const std::string commitStyle = "0123456789abcdef0123456789abcdef01234567";
  for (const bool sha256Tag : {true, false}) {
    std::string rule = R"({"match": "/resolve/", "rate": 2000000)";
    if (!sha256Tag) rule += R"(, "headers": {"ETag": "\")" + commitStyle + R"(\""})";
    hub.setRules("[" + rule + "}]");
    hub.clearLog();
    std::filesystem::remove_all(repoFolder());
    const auto downloader = fileDownloader("data.bin");
    const auto partial = downloader.incompletePath(sha256Tag ? sha256Hex(content) : commitStyle);
    std::string failed;
    std::thread transfer([&] {
      try {
        downloader.download();
      } catch (const std::exception& error) {
        failed = error.what();
      }
    });
    while (bodyRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    base::writeFileAtomically(partial, "");
    transfer.join();
    EXPECT_EQ(failed, "") << sha256Tag;
    EXPECT_TRUE(readFile(local("data.bin")) == content) << sha256Tag;
    EXPECT_TRUE(std::filesystem::exists(partial)) << sha256Tag;
  }
}

}  // namespace
}  // namespace hub
