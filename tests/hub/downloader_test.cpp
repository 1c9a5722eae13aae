/*
 * Runs Downloader against a local HTTP hub emulator and checks the states it streams, the bytes it
 * leaves on disk and the requests the hub logs. The fixture publishes a file under the running
 * test's name, sets rules that make the emulator misbehave, starts a download and drains its
 * stream to the end state. The emulator is shared by the whole test program, so rules and log are
 * reset around each test, while the scratch folder belongs to one test. Rules must be set before
 * the download starts, and the log is read afterwards to count requests and compare Range headers.
 * The later tests call the clean-up and move functions directly or run two transfers against each
 * other.
 */
#include "hub/downloader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/posix_file.h"
#include "hub/partial_downloads.h"
#include "hub_emulator.h"
#include "hub_test_support.h"
#include "support/sha256.h"

namespace hub {
namespace {

using testing::HubEmulator;
using testing::readFile;
using testing::TemporaryFolder;
using testing::writeFile;
using State = Downloader::DownloadState;
using Kind = State::Kind;

constexpr std::int64_t kMiB = 1024 * 1024;

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and
// platform. Each draw is cut to its low byte. Random content makes a chunk written at a wrong
// offset show up, which a repeated pattern could hide.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Downloads of files served by the emulator into a scratch folder.
class DownloaderTest : public ::testing::Test {
 protected:
  // Tests share one emulator process, so rules and log entries outlive a test. Clearing the log
  // here lets ranges() and request counts refer to this test alone.
  DownloaderTest() {
    hub.setRules("[]");
    hub.clearLog();
  }
  // Without this, a rule such as a 30-second stall would stay in force for whatever uses the
  // shared emulator next.
  ~DownloaderTest() override { hub.setRules("[]"); }

  // Serves `content` as the test's file and returns its URL.
  std::string serve(const std::string& content) const {
    // The test's name serves as the repository name, so files of different tests do not overwrite
    // each other under the emulator's shared root. Calling serve() twice in one test replaces the
    // file.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    hub.addFile("models/owner/" + name + "/file.bin", content);
    return hub.endpoint() + "/owner/" + name + "/resolve/main/file.bin";
  }
  std::filesystem::path destination() const { return folder.path() / "repo/file.bin"; }
  // Kept in a sibling folder of the destination, so the clean-up tests can sweep the cache folder
  // without touching the repo folder.
  std::filesystem::path partial() const { return folder.path() / "cache/file.bin.etag.incomplete"; }

  // Every state up to and including the first completed or failed one.
  static std::vector<State> drain(Downloader::Stream& stream) {
    // next() blocks until a state comes, so this returns only once the transfer has ended. The
    // result is never empty, its last element is the completed or failed state, and no earlier
    // element is either of those.
    std::vector<State> states;
    for (;;) {
      auto state = stream.next();
      states.push_back(*state);
      if (state->kind == Kind::completed || state->kind == Kind::failed) return states;
    }
  }
  std::vector<State> run(const std::string& url, std::optional<std::int64_t> expected,
                         int retries = 5) const {
    // The downloader lives only in this call. The return value is built before the locals are
    // destroyed, so the transfer has reached its end state by the time the downloader goes away.
    // The 10 is the time-out in seconds, and `retries` counts attempts after the first.
    Downloader downloader(destination(), partial());
    auto stream = downloader.download(url, std::nullopt, {}, expected, 10, retries);
    return drain(stream);
  }
  // As run(), but a transfer still going after `deadline` is cancelled, so an answer that
  // never ends fails the test instead of hanging it.
  std::vector<State> runWithin(std::chrono::seconds deadline, const std::string& url,
                               std::int64_t expected, LowSpeedLimit lowSpeed = {}) const {
    Downloader downloader(destination(), partial());
    auto stream = downloader.download(url, std::nullopt, {}, expected, 10, 5, lowSpeed);
    // Declared last, so it is destroyed first: its destructor requests a stop and joins while the
    // downloader it refers to still exists. Sleeping in 20 ms steps keeps that join short when the
    // transfer ends well before the deadline.
    std::jthread watchdog([&](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + deadline;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Asked again because the loop also ends when drain() has returned; only a passed deadline
      // may cancel.
      if (!stop.stop_requested()) downloader.cancel();
    });
    return drain(stream);
  }
  // Call it only on a failed state, since rethrowing a null exception_ptr is undefined. Uses such
  // as `<< failure(states.back())` after an assertion keep to this, because GoogleTest evaluates
  // the streamed text only when the assertion fails.
  static std::string failure(const State& state) {
    try {
      std::rethrow_exception(state.error);
    } catch (const std::exception& error) {
      return error.what();
    }
  }
  // Gives one entry per logged request, in log order, with an empty string where no Range header
  // was sent. Its size is therefore also the number of requests made for the file.
  std::vector<std::string> ranges() const {
    std::vector<std::string> found;
    for (const auto& request : hub.requests("/file.bin")) {
      found.push_back(request["headers"].value("Range", ""));
    }
    return found;
  }

  HubEmulator& hub = HubEmulator::shared();
  TemporaryFolder folder;
};

TEST_F(DownloaderTest, WritesTenMiBChunksAndReportsEachOne) {
  const std::string content = randomBytes(25 * kMiB, 1);
  const auto url = serve(content);
  writeFile(partial(), "");
  const auto states = run(url, 26214400);
  // The fewest states possible here are notStarted, downloading at 0.0, one for each of the two
  // full chunks, and completed.
  ASSERT_GE(states.size(), 5u);
  EXPECT_EQ(states[0].kind, Kind::notStarted);
  EXPECT_EQ(states[1].kind, Kind::downloading);
  EXPECT_EQ(states[1].fraction, 0.0);
  EXPECT_FALSE(states[1].speed);
  // Each chunk written is told; a slow machine may tell the bytes between them too.
  std::vector<double> fractions;
  // Starts after the two opening states and stops before the last one, so only the progress
  // reports are looked at.
  for (std::size_t i = 2; i + 1 < states.size(); ++i) {
    EXPECT_EQ(states[i].kind, Kind::downloading);
    EXPECT_TRUE(states[i].speed);
    fractions.push_back(states[i].fraction);
  }
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // 10 MiB of 25 MiB is 0.4 and 20 MiB is 0.8. Exact comparison works because the correctly
  // rounded quotient is the same double as the literal.
  EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.4), fractions.end());
  EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.8), fractions.end());
  EXPECT_EQ(states.back().kind, Kind::completed);
  EXPECT_EQ(states.back().destination, destination());
  EXPECT_EQ(readFile(destination()), content);
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

TEST_F(DownloaderTest, ResumesFromThePartialFilesEnd) {
  const std::string content = randomBytes(10 * kMiB, 2);
  const auto url = serve(content);
  writeFile(partial(), content.substr(0, 5 * kMiB));
  const auto states = run(url, 10 * kMiB);
  // Progress counts the bytes already on disk: 5 MiB of 10 MiB gives 0.5 before anything new
  // arrives.
  EXPECT_EQ(states[1].fraction, 0.5);
  EXPECT_EQ(states.back().kind, Kind::completed);
  // A single open-ended range starting at the partial file's size, 5 * 1048576 = 5242880.
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=5242880-"});
  EXPECT_EQ(readFile(destination()), content);
}

// The stated SHA-256 is checked over the whole file however it came together: in several
// chunks, after a resumed prefix, and after a server that ignored the range made the partial
// file start over. A mismatch fails before the move and removes the partial file.
TEST_F(DownloaderTest, AStatedSha256IsCheckedBeforeTheMove) {
  // At 12 MiB the file needs one full 10 MiB chunk and a 2 MiB rest, so the hash has to span more
  // than one write.
  const std::string content = randomBytes(12 * kMiB, 9);
  const auto url = serve(content);
  const std::string sha256 = quillo_test::sha256Hex(content);
  struct Case {
    const char* what;
    std::string partialBytes;
    const char* rules;
    std::string stated;
    bool passes;
  };
  // The two failing cases differ in where the fault lies. In "stated wrong" the bytes are right
  // and the digest is not; in "resumed wrong" the server's tail is right but the 5 MiB prefix on
  // disk is not, which only a hash over the prefix as well can find.
  const std::vector<Case> cases = {
      {"whole", "", "[]", sha256, true},
      {"resumed", content.substr(0, 5 * kMiB), "[]", sha256, true},
      {"restarted", content.substr(0, 5 * kMiB),
       R"([{"match": "/file.bin", "ignore_range": true}])", sha256, true},
      {"already whole", content, "[]", sha256, true},
      {"stated wrong", "", "[]", std::string(64, 'a'), false},
      {"resumed wrong", std::string(5 * kMiB, 'x'), "[]", sha256, false},
  };
  for (const Case& c : cases) {
    // An earlier case leaves its finished file here, which would break the later check that a
    // mismatch puts nothing in place.
    std::filesystem::remove(destination());
    writeFile(partial(), c.partialBytes);
    hub.setRules(c.rules);
    Downloader downloader(destination(), partial());
    auto stream = downloader.download(url, std::nullopt, {}, 12 * kMiB, 10, 5, {}, c.stated);
    const auto states = drain(stream);
    if (c.passes) {
      ASSERT_EQ(states.back().kind, Kind::completed) << c.what << ": " << failure(states.back());
      EXPECT_EQ(readFile(destination()), content) << c.what;
      continue;
    }
    ASSERT_EQ(states.back().kind, Kind::failed) << c.what;
    EXPECT_THROW(std::rethrow_exception(states.back().error), EnvironmentError) << c.what;
    // rfind with position 0 returns 0 only when the message starts with the given text. The digest
    // of the downloaded bytes follows that prefix and is left unchecked.
    EXPECT_EQ(
        failure(states.back())
            .rfind(
                "File integrity check failed: Hash mismatch for file.bin: the hub states SHA-256 " +
                    c.stated + ", the downloaded bytes hash to ",
                0),
        0u)
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(destination())) << c.what;
    EXPECT_FALSE(std::filesystem::exists(partial())) << c.what;
  }
}

// On a slow link a chunk takes long to fill: the bytes received are told while they come, the
// fraction rising and the speed known.
TEST_F(DownloaderTest, ASlowTransferReportsItsBytesAsTheyCome) {
  // 49152 bytes at 24000 a second take about 2.05 s, and the file is far below one 10 MiB chunk.
  // Any progress seen must therefore come from bytes received, not from chunks written.
  constexpr std::int64_t kSize = 48 * 1024;
  const auto url = serve(randomBytes(kSize, 11));
  hub.setRules(R"([{"match": "/file.bin", "rate": 24000}])");  // two seconds
  writeFile(partial(), "");
  const auto states = run(url, kSize);
  ASSERT_EQ(states.back().kind, Kind::completed) << failure(states.back());
  std::vector<double> fractions;
  for (std::size_t i = 2; i + 1 < states.size(); ++i) {
    ASSERT_EQ(states[i].kind, Kind::downloading);
    EXPECT_TRUE(states[i].speed);
    fractions.push_back(states[i].fraction);
  }
  // Four reports in about two seconds demand one at least every half second or so, without tying
  // the test to an exact interval.
  ASSERT_GE(fractions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_GT(fractions.front(), 0.0);
  EXPECT_LT(fractions.back(), 1.0);
}

TEST_F(DownloaderTest, AFileBelowOneChunkReportsNoProgressBetween) {
  const auto url = serve("small");
  writeFile(partial(), "");
  const auto states = run(url, 5);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].kind, Kind::downloading);
  EXPECT_EQ(states[2].kind, Kind::completed);
}

TEST_F(DownloaderTest, DropsResumeAfterTheLastWrittenChunkByteExact) {
  const std::string content = randomBytes(25 * kMiB, 3);
  const auto url = serve(content);
  writeFile(partial(), "");
  // Each of the first two answers breaks off after 12 MiB. The first fills one 10 MiB chunk and
  // loses 2 MiB, so the retry asks from 10485760. The second fills the chunk up to 20 MiB and
  // loses the rest, so the third asks from 20971520 and gets the last 5 MiB.
  hub.setRules(R"([{"match": "/file.bin", "drop_after": 12582912, "times": 2}])");
  const auto states = run(url, 25 * kMiB);
  EXPECT_EQ(states.back().kind, Kind::completed) << failure(states.back());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=10485760-", "bytes=20971520-"}));
  EXPECT_EQ(readFile(destination()), content);
}

TEST_F(DownloaderTest, SixConsecutiveDropsFailWithTheSixthError) {
  const std::string content = randomBytes(3 * kMiB, 4);
  const auto url = serve(content);
  writeFile(partial(), "");
  // With no "times" the rule hits every request. Each attempt brings 1 MiB, too little to fill a
  // chunk, so no attempt makes progress that a later one could resume from.
  hub.setRules(R"([{"match": "/file.bin", "drop_after": 1048576}])");
  const auto states = run(url, 3 * kMiB);
  ASSERT_EQ(states.back().kind, Kind::failed);
  // Only URLError is caught, so an error of another type leaves the test body and GoogleTest
  // reports it as a failure.
  try {
    std::rethrow_exception(states.back().error);
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::Code::networkConnectionLost);
  }
  // One first attempt and the five retries that run() allows by default.
  EXPECT_EQ(ranges().size(), 6u);
  EXPECT_EQ(std::filesystem::file_size(partial()), 0u);
}

TEST_F(DownloaderTest, AStallEndsInATimeOut) {
  const auto url = serve(randomBytes(kMiB, 5));
  writeFile(partial(), "");
  hub.setRules(R"([{"match": "/file.bin", "stall_after": 1000, "stall_seconds": 30}])");
  Downloader downloader(destination(), partial());
  // A time-out of 1 s against a stall of 30 s, with no retries, so the first time-out is the final
  // error.
  auto stream = downloader.download(url, std::nullopt, {}, kMiB, 1, 0);
  const auto states = drain(stream);
  ASSERT_EQ(states.back().kind, Kind::failed);
  try {
    std::rethrow_exception(states.back().error);
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::Code::timedOut);
  }
}

TEST_F(DownloaderTest, AWholeFileForARangeStartsThePartialFileOver) {
  const std::string content = randomBytes(12 * kMiB, 6);
  const auto url = serve(content);
  writeFile(partial(), std::string(3 * kMiB, 'x'));  // bytes that are not the file's
  hub.setRules(R"([{"match": "/file.bin", "ignore_range": true}])");
  const auto states = run(url, 12 * kMiB);
  ASSERT_EQ(states.back().kind, Kind::completed) << failure(states.back());
  // Appending the whole answer to the old bytes would give 15 MiB with a wrong beginning. Equality
  // shows that the 3 MiB were discarded first.
  EXPECT_EQ(readFile(destination()), content);
}

TEST_F(DownloaderTest, APartialFileAtFullSizeIsMovedWithoutARequest) {
  const auto url = serve("whole");
  writeFile(partial(), "whole");
  const auto states = run(url, 5);
  EXPECT_EQ(states.back().kind, Kind::completed);
  // The log holds no request for the file at all, not merely none with a Range header.
  EXPECT_TRUE(ranges().empty());
  EXPECT_EQ(readFile(destination()), "whole");
}

TEST_F(DownloaderTest, StatusesOutsideSuccessFailAtOnce) {
  const auto url = serve("x");
  writeFile(partial(), "");
  hub.setRules(R"([{"match": "/file.bin", "status": 404}])");
  const auto states = run(url, 1);
  ASSERT_EQ(states.back().kind, Kind::failed);
  EXPECT_THROW(std::rethrow_exception(states.back().error), DownloadError);
  EXPECT_EQ(failure(states.back()), "The download of " + url + " was answered with status 404");
  // Five retries were allowed, yet one request was made: a 404 is not treated like a lost
  // connection.
  EXPECT_EQ(ranges().size(), 1u);
}

// A body that never ends stops at the file's stated size, with a message that says so, and
// leaves no more than that size on disk.
TEST_F(DownloaderTest, AnEndlessBodyIsRefusedAtTheFileSize) {
  const auto url = serve("x");
  writeFile(partial(), "");
  hub.setRules(R"([{"match": "/file.bin", "endless": {"repeat": "endless"}}])");
  // The size passed here, not the one-byte file that was served, is the limit under test.
  const auto states = run(url, 3 * kMiB);
  ASSERT_EQ(states.back().kind, Kind::failed);
  try {
    std::rethrow_exception(states.back().error);
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::unexpectedError);
    EXPECT_EQ(std::string(error.what()), "The download of " + url +
                                             " was refused: the server sent more than the " +
                                             std::to_string(3 * kMiB) + " bytes of the file");
  }
  // An upper bound rather than an exact size, so it also holds if the partial file is gone, as
  // regularFileSize() gives 0 for a missing file.
  EXPECT_LE(Downloader::regularFileSize(partial()), 3 * kMiB);
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

// A redirect whose body never ends is followed at once: its body is not read.
TEST_F(DownloaderTest, ARedirectsEndlessBodyIsNotRead) {
  const std::string content = randomBytes(1000, 10);
  const auto url = serve(content);
  writeFile(partial(), "");
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The outer braces hold one element that is not a key and value pair, so nlohmann/json builds an
  // array with one object, the form setRules() takes. The Location path does not contain
  // "/resolve/", so the rule does not catch the followed request and the real file is served.
  const nlohmann::json rules = {
      {{"match", "/resolve/"},
       {"endless",
        {{"status", 302},
         {"headers", {{"Location", "/_storage/models/owner/" + name + "/file.bin"}}},
         {"chunked", true},
         {"repeat", "redirect body "}}}}};
  hub.setRules(rules.dump());
  const auto states = runWithin(std::chrono::seconds(20), url, 1000);
  ASSERT_EQ(states.back().kind, Kind::completed) << failure(states.back());
  EXPECT_EQ(readFile(destination()), content);
}

// A file that trickles in is refused by the low-speed limit, named by its URL, and not asked
// for again.
TEST_F(DownloaderTest, ATrickleIsRefusedAtTheLowSpeedLimit) {
  const auto url = serve(randomBytes(1000, 11));
  writeFile(partial(), "");
  hub.setRules(R"([{"match": "/file.bin", "trickle": 2}])");
  // The limit is 1024 bytes a second over 1 s, which the message renders as "1 KiB/s for 1 s". A
  // plain time-out carries the same error code, so the message is what tells the two refusals
  // apart.
  const auto states = runWithin(std::chrono::seconds(20), url, 1000, {1024, 1});
  ASSERT_EQ(states.back().kind, Kind::failed);
  try {
    std::rethrow_exception(states.back().error);
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::Code::timedOut);
    EXPECT_EQ(std::string(error.what()),
              "The answer from " + url +
                  " was refused: it came slower than 1 KiB/s for 1 s, the slowest this client "
                  "waits for");
  }
  EXPECT_EQ(ranges().size(), 1u);
}

// A stated size beyond the disk's free space is refused before any byte is asked for.
TEST_F(DownloaderTest, AFileLargerThanTheFreeDiskIsRefusedBeforeTheFirstByte) {
  const auto url = serve("x");
  writeFile(partial(), "");
  // The shifted 1 must already be 64 bits wide, as shifting an int by 62 is undefined.
  constexpr std::int64_t kHuge = std::int64_t{1} << 62;  // 4 EiB: no disk has that free
  const auto states = run(url, kHuge);
  ASSERT_EQ(states.back().kind, Kind::failed);
  EXPECT_THROW(std::rethrow_exception(states.back().error), NoRoomError);
  const std::string prefix = "The download of " + url + " was refused: not enough free space on " +
                             partial().parent_path().string() + ": " + std::to_string(kHuge) +
                             " bytes needed, ";
  // The number of free bytes differs between machines, so the message is checked at its beginning
  // and its end only.
  const std::string message = failure(states.back());
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" bytes free")) << message;
  EXPECT_TRUE(ranges().empty());
}

TEST_F(DownloaderTest, AShortTransferIsAnUnexpectedError) {
  const auto url = serve("four");
  writeFile(partial(), "");
  // The server's answer is complete in itself, with 4 bytes. Only the stated size of 10 reveals
  // that something is lacking, so this is a DownloadError and not a lost connection.
  const auto states = run(url, 10);
  ASSERT_EQ(states.back().kind, Kind::failed);
  EXPECT_THROW(std::rethrow_exception(states.back().error), DownloadError);
  EXPECT_EQ(failure(states.back()),
            "The download of " + url + " ended after 4 of the file's 10 bytes");
  EXPECT_EQ(readFile(partial()), "four");
}

// The transfer makes its partial file in the step that locks it: a partial file that clean-up
// removed before any transfer held it is made again, and clean-up leaves a held one alone.
TEST_F(DownloaderTest, ATransferMakesItsPartialFileAndCleanUpLeavesItWhileHeld) {
  // At 2000000 bytes a second 1 MiB takes about half a second, which leaves time to run the
  // clean-up during the transfer. No partial file is written beforehand, unlike in the other
  // tests, because its creation is what is tested.
  const std::string content = randomBytes(kMiB, 10);
  const auto url = serve(content);
  hub.setRules(R"([{"match": "/file.bin", "rate": 2000000}])");
  Downloader downloader(destination(), partial());
  auto stream = downloader.download(url, std::nullopt, {}, kMiB, 10, 5);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A logged request shows that the transfer is under way; sweeping earlier could run before there
  // was a partial file to hold. The 10 s limit keeps a transfer that never starts from hanging the
  // test.
  while (hub.requests("/file.bin").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  removeIdleDownloadLeftovers(partial().parent_path());
  EXPECT_TRUE(std::filesystem::exists(partial()));
  const auto states = drain(stream);
  ASSERT_EQ(states.back().kind, Kind::completed) << failure(states.back());
  EXPECT_EQ(readFile(destination()), content);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  // Idle now: clean-up takes it.
  writeFile(partial(), "left");
  removeIdleDownloadLeftovers(partial().parent_path());
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

// What killed writers leave (a metadata temporary under its hidden name, a destination's lock
// file, a partial file's moving name) goes with the partial files no process holds; one held
// stays.
TEST_F(DownloaderTest, CleanUpTakesIdleMetadataTemporariesAndLocks) {
  const auto cache = partial().parent_path();
  // Placed one folder down to show that the clean-up descends into subfolders. The folder itself
  // stays and is one of the four entries counted at the end.
  const auto temporary = cache / "sub" / ".model.json.metadata.Ab12Cd";
  const auto lock = cache / ".model.json.lock";
  const auto moving = cache / ".1234.moving";
  const auto held = cache / ".tokenizer.json.metadata.Xy34Zw";
  // Hidden like the others but matching none of their name forms, so it shows that a leading dot
  // alone does not get a file removed.
  const auto other = cache / ".hidden-file";
  for (const auto& path : {temporary, lock, moving, held, other}) writeFile(path, "");
  // An flock lock belongs to the open file description, so it conflicts with any other open of the
  // file even inside this process. The descriptor has to stay open until after the clean-up, since
  // closing it releases the lock.
  const base::FileDescriptor holder(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  removeIdleDownloadLeftovers(cache);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_FALSE(std::filesystem::exists(moving));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(other));
  // A metadata file is written through such a temporary, which does not stay.
  writeFileHeld(cache / "model.json.metadata", "record");
  EXPECT_EQ(readFile(cache / "model.json.metadata"), "record");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(cache)) ++entries;
  EXPECT_EQ(entries, 4u);  // sub, the held temporary, the other hidden file, the record
}

// Two transfers of one destination from two revisions (two partial files): the move and the
// record written after it are one step, so the last record describes the file in place.
TEST_F(DownloaderTest, AMoveAndItsRecordAreOneStepAgainstOtherWriters) {
  const std::string first = randomBytes(kMiB, 21);
  const std::string second = randomBytes(kMiB, 22);
  hub.addFile("models/owner/revisions/first.bin", first);
  hub.addFile("models/owner/revisions/second.bin", second);
  const auto url = [&](const char* name) {
    return hub.endpoint() + "/owner/revisions/resolve/main/" + name;
  };
  const auto record = folder.path() / "cache" / "file.bin.metadata";
  // Two one-shot signals fix the order: firstMoved tells the test that the first file is in place,
  // goOn lets the first hook write its record. Both are declared before the downloaders, so they
  // outlive the hooks that refer to them. A second set_value() would throw, so the hook must run
  // once.
  std::promise<void> firstMoved;
  std::promise<void> goOn;
  Downloader::Hooks firstHooks;
  firstHooks.inPlace = [&] {
    firstMoved.set_value();
    goOn.get_future().wait();  // a writer slow to write its record
    writeFile(record, "first");
  };
  Downloader one(destination(), folder.path() / "cache/file.bin.1.incomplete");
  auto oneStates =
      one.download(url("first.bin"), std::nullopt, {}, kMiB, 10, 5, {}, std::nullopt, firstHooks);
  // Starting the second transfer only now makes certain that the first one moved its file first,
  // so the final state has one right answer.
  firstMoved.get_future().wait();
  Downloader::Hooks secondHooks;
  secondHooks.inPlace = [&] { writeFile(record, "second"); };
  Downloader two(destination(), folder.path() / "cache/file.bin.2.incomplete");
  auto twoStates =
      two.download(url("second.bin"), std::nullopt, {}, kMiB, 10, 5, {}, std::nullopt, secondHooks);
  // The second transfer has its file and waits: the first's record is not written yet.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A full-size second partial file means that transfer has all its bytes and only its move is
  // left. If it moved early the file would be gone, its size would read 0, and the wait would run
  // to its limit before the check below fails.
  while (Downloader::regularFileSize(folder.path() / "cache/file.bin.2.incomplete") < kMiB &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives a move that does not wait for the first record time to happen and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Comparing inside EXPECT_TRUE keeps a megabyte of random bytes out of the failure message.
  EXPECT_TRUE(readFile(destination()) == first) << "the second file moved in meanwhile";
  // Must come before the drains: the first hook is blocked on it, and the second transfer waits
  // behind that hook.
  goOn.set_value();
  EXPECT_EQ(drain(oneStates).back().kind, Kind::completed);
  EXPECT_EQ(drain(twoStates).back().kind, Kind::completed);
  EXPECT_TRUE(readFile(destination()) == second);
  EXPECT_EQ(readFile(record), "second");
}

// A reader never finds the destination missing while a finished download replaces it.
TEST_F(DownloaderTest, TheMoveReplacesTheDestinationInOneStep) {
  // The destination must exist before the reader starts, or its first stat() would count as a
  // missing file.
  writeFile(destination(), "old");
  const auto source = folder.path() / "cache" / "new";
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done) {
      struct stat status {};
      if (::stat(destination().c_str(), &status) != 0) ++missing;
    }
  });
  // Many rounds, because a gap between removing and replacing the file would be brief and easily
  // missed by the reader. The source is written anew each time, as the move takes it away.
  for (int i = 0; i < 2000; ++i) {
    writeFile(source, "new");
    Downloader::moveDownloadedFile(source, destination());
  }
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(readFile(destination()), "new");
}

TEST_F(DownloaderTest, LateSubscribersSeeTheLatestStateAndCancelIsAFailure) {
  const auto url = serve("abc");
  writeFile(partial(), "");
  Downloader downloader(destination(), partial());
  auto first = downloader.download(url, std::nullopt, {}, 3, 10, 5);
  drain(first);
  // Someone who subscribes after the end gets the final state as the first one, without the states
  // that led to it.
  EXPECT_EQ(downloader.subscribe().next()->kind, Kind::completed);

  Downloader idle(folder.path() / "other", partial());
  // Nothing was ever downloaded here. The stream still gives notStarted and then a failure reading
  // "cancelled", so a waiting subscriber is released by cancel() alone.
  auto stream = idle.subscribe();
  idle.cancel();
  EXPECT_EQ(stream.next()->kind, Kind::notStarted);
  const auto cancelled = stream.next();
  ASSERT_EQ(cancelled->kind, Kind::failed);
  EXPECT_EQ(failure(*cancelled), "cancelled");
  EXPECT_EQ(Downloader::regularFileSize(folder.path() / "missing"), 0);
}

TEST_F(DownloaderTest, ASupersededTransferNeverReachesTheNewSubscriber) {
  const std::string content = randomBytes(4 * kMiB, 7);
  const auto url = serve(content);
  writeFile(partial(), "");
  // "times": 1 stalls only the first request, so the replacing transfer can finish at normal
  // speed.
  hub.setRules(R"([{"match": "/file.bin", "stall_after": 1000, "stall_seconds": 5, "times": 1}])");
  Downloader downloader(destination(), partial());
  auto old = downloader.download(url, std::nullopt, {}, 4 * kMiB, 10, 5);
  // Lets the first transfer reach its stall, so the second download() call replaces one that is
  // running. The failure this causes must not show up among the states of the new stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto fresh = downloader.download(url, std::nullopt, {}, 4 * kMiB, 10, 5);
  const auto states = drain(fresh);
  EXPECT_EQ(states.front().kind, Kind::notStarted);
  EXPECT_EQ(states.back().kind, Kind::completed) << failure(states.back());
  for (const auto& state : states) EXPECT_NE(state.kind, Kind::failed);
  EXPECT_EQ(readFile(destination()), content);
}

TEST_F(DownloaderTest, TwoDownloadersOfOnePartialFileTakeTurns) {
  const std::string content = randomBytes(3 * kMiB, 8);
  const auto url = serve(content);
  writeFile(partial(), "");
  // The first transfer stalls for a second and loses its connection, then retries.
  hub.setRules(R"([{"match": "/file.bin", "stall_after": 1000, "stall_seconds": 1, "times": 1}])");
  Downloader a(destination(), partial());
  Downloader b(destination(), partial());
  auto streamA = a.download(url, std::nullopt, {}, 3 * kMiB, 10, 5);
  // B starts only after A's request is logged, so A is the one that has the partial file and B the
  // one that waits.
  while (hub.requests("/file.bin").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto streamB = b.download(url, std::nullopt, {}, 3 * kMiB, 10, 5);
  EXPECT_EQ(drain(streamA).back().kind, Kind::completed);
  EXPECT_EQ(drain(streamB).back().kind, Kind::completed);
  EXPECT_EQ(readFile(destination()), content);
  EXPECT_EQ(hub.requests("/file.bin").size(), 2u);  // both from the first downloader
}

TEST_F(DownloaderTest, CancelStopsTheTransferAndKeepsThePartialFile) {
  const auto url = serve(randomBytes(2 * kMiB, 9));
  writeFile(partial(), "");
  hub.setRules(R"([{"match": "/file.bin", "stall_after": 1000, "stall_seconds": 10}])");
  Downloader downloader(destination(), partial());
  auto stream = downloader.download(url, std::nullopt, {}, 2 * kMiB, 10, 5);
  // By now the transfer should sit in its 10 s stall, so the cancellation has to interrupt a wait
  // for data.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  downloader.cancel();
  const auto states = drain(stream);
  ASSERT_EQ(states.back().kind, Kind::failed);
  EXPECT_EQ(failure(states.back()), "cancelled");
  // Only existence is checked: the 1000 bytes received are far less than a chunk, so nothing is
  // claimed about the file's size.
  EXPECT_TRUE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

}  // namespace
}  // namespace hub
