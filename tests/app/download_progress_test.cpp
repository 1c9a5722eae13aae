// Download progress reaches the log at a pace a person reads: the first report, then about
// one line a second while bytes arrive, and always the end.
#include "app/download_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo {
namespace {

using namespace std::chrono_literals;

// A reporter whose lines are kept, on a clock the test moves.
struct Recorded {
  explicit Recorded(std::string what)
      : reporter(
            std::move(what), [this](std::string_view line) { lines.emplace_back(line); },
            [this] { return now; }) {}
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point now{};
  DownloadProgressLines reporter;
};

TEST(DownloadProgressTest, LinesComeAtMostOnceASecondAndAtTheEnd) {
  Recorded recorded("Downloading model 'base'");
  auto& [lines, now, reporter] = recorded;
  const auto overall = base::Progress::make(4);
  const auto file = base::Progress::make(100);
  overall->addChild(file, 1);

  reporter.report(*overall);  // the first report: 0 %
  for (int percent = 1; percent <= 100; ++percent) {
    // Chunks arrive every 10 ms: a line per chunk would be a hundred lines.
    now += 10ms;
    file->setCompletedUnitCount(percent);
    reporter.report(*overall);
  }
  overall->setThroughput(2.5e6);
  for (int done = 2; done <= 4; ++done) {
    const auto next = base::Progress::make(100);
    overall->addChild(next, 1);
    next->setCompletedUnitCount(100);
    now += 10ms;
    reporter.report(*overall);  // the end is told at once; the files between are not
  }
  now += 5s;
  reporter.report(*overall);  // the same share later: nothing new to say
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Downloading model 'base': 0% of 4 files",
                       "Downloading model 'base': 25% of 4 files",
                       "Downloading model 'base': 100% of 4 files, 2.5 MB/s",
                   }));
}

// One large file among small ones: the percentage is of the bytes, which move where the share
// of files stands, and a line a second tells them.
TEST(DownloadProgressTest, ThePercentageIsOfTheBytes) {
  Recorded recorded("Downloading model 'base'");
  auto& [lines, now, reporter] = recorded;
  const auto overall = base::Progress::make(10);
  overall->setCompletedUnitCount(9);
  const auto file = base::Progress::make(100);
  overall->addChild(file, 1);
  constexpr std::int64_t kTotal = 300'000'000;
  constexpr std::int64_t kChunk = 10'485'760;
  overall->setByteCounts(base::Progress::ByteCounts{1'000'000, kTotal});
  overall->setThroughput(2.5e6);
  reporter.report(*overall);
  for (int chunk = 1; chunk <= 3; ++chunk) {
    // Each chunk takes 4 s and moves the file less than a hundredth of the share's percent.
    now += 4s;
    file->setCompletedUnitCount(chunk * 3);
    overall->setByteCounts(base::Progress::ByteCounts{1'000'000 + chunk * kChunk, kTotal});
    reporter.report(*overall);
    now += 10ms;
    reporter.report(*overall);  // nothing moved since
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Downloading model 'base': 0% (1.0 of 300.0 MB) of 10 files, 2.5 MB/s",
                       "Downloading model 'base': 3% (11.5 of 300.0 MB) of 10 files, 2.5 MB/s",
                       "Downloading model 'base': 7% (22.0 of 300.0 MB) of 10 files, 2.5 MB/s",
                       "Downloading model 'base': 10% (32.5 of 300.0 MB) of 10 files, 2.5 MB/s",
                   }));
}

// A file that starts over (a server that ignored the range) counts fewer bytes for a while:
// the figures shown stay where they were until the bytes pass them, and lines still come while
// bytes arrive.
TEST(DownloadProgressTest, NeitherThePercentageNorTheBytesGoBack) {
  Recorded recorded("D");
  auto& [lines, now, reporter] = recorded;
  const auto overall = base::Progress::make(2);
  for (const std::int64_t done : {180, 160, 170, 190}) {
    overall->setByteCounts(base::Progress::ByteCounts{done * 1000, 1'000'000});
    reporter.report(*overall);
    now += 2s;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "D: 18% (0.2 of 1.0 MB) of 2 files", "D: 18% (0.2 of 1.0 MB) of 2 files",
                       "D: 18% (0.2 of 1.0 MB) of 2 files", "D: 19% (0.2 of 1.0 MB) of 2 files"}));
}

// While a file that started over catches up, the hub client holds its figures where they had
// got and reports only new speeds, four times a second: a line a second tells that bytes
// arrive, whatever the figures.
TEST(DownloadProgressTest, ALineASecondWhileBytesArriveWithFiguresStandingStill) {
  Recorded recorded("D");
  auto& [lines, now, reporter] = recorded;
  const auto overall = base::Progress::make(2);
  overall->setByteCounts(base::Progress::ByteCounts{8'400'000, 20'900'000});
  reporter.report(*overall);
  for (int report = 1; report <= 12; ++report) {
    now += 250ms;
    overall->setThroughput(250'000.0 + report);
    reporter.report(*overall);
  }
  now += 5s;
  reporter.report(*overall);  // the same report again: no bytes arrived
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "D: 40% (8.4 of 20.9 MB) of 2 files",
                       "D: 40% (8.4 of 20.9 MB) of 2 files, 250.0 kB/s",
                       "D: 40% (8.4 of 20.9 MB) of 2 files, 250.0 kB/s",
                       "D: 40% (8.4 of 20.9 MB) of 2 files, 250.0 kB/s",
                   }));
}

TEST(DownloadProgressTest, LineShowsSharesBytesAndSpeedInReadableUnits) {
  using Bytes = base::Progress::ByteCounts;
  struct Case {
    int percent;
    std::int64_t files;
    std::optional<Bytes> bytes;
    std::optional<double> speed;
    const char* expected;
  };
  const Case cases[] = {
      {40, 10, Bytes{12'300'000, 30'100'000}, 2.5e6, "40% (12.3 of 30.1 MB) of 10 files, 2.5 MB/s"},
      {0, 1, Bytes{0, 999}, std::nullopt, "0% (0 of 999 bytes) of 1 file"},
      {50, 2, Bytes{500, 1000}, 999.0, "50% (0.5 of 1.0 kB) of 2 files, 999 B/s"},
      {99, 3, Bytes{2'999'000'000, 3'100'000'000}, 12'500.0,
       "99% (3.0 of 3.1 GB) of 3 files, 12.5 kB/s"},
      // No bytes counted, or none to count: the share alone.
      {100, 4, std::nullopt, std::nullopt, "100% of 4 files"},
      {100, 4, Bytes{0, 0}, std::nullopt, "100% of 4 files"},
      // A count past its total is shown as the total; a speed that is no speed is left out.
      {100, 1, Bytes{2000, 1000}, 0.0, "100% (1.0 of 1.0 kB) of 1 file"},
  };
  const DownloadProgressLines reporter("D", [](std::string_view) {});
  for (const Case& c : cases) {
    EXPECT_EQ(reporter.line(c.percent, c.files, c.bytes, c.speed), std::string("D: ") + c.expected);
  }
}

}  // namespace
}  // namespace quillo
