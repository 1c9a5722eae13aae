// Download progress reaches the log at a pace a person reads: the first report, then at most
// one line a second while the share done moves, and always the end.
#include "app/download_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillo {
namespace {

using namespace std::chrono_literals;

TEST(DownloadProgressTest, LinesComeAtMostOnceASecondAndAtTheEnd) {
  std::vector<std::string> lines;
  auto now = std::chrono::steady_clock::time_point{};
  DownloadProgressLines reporter(
      "Downloading model 'base'", [&](std::string_view line) { lines.emplace_back(line); },
      [&] { return now; });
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
                       "Downloading model 'base': 100% of 4 files (2.5 MB/s)",
                   }));
}

}  // namespace
}  // namespace quillo
