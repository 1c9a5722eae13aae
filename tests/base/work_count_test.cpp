#include "base/work_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace base::internal {
namespace {

constexpr std::string_view kSteps = "test: steps";
constexpr std::string_view kOther = "test: other steps";

// Counts `steps` through a WorkSteps, leaving early when `early` is set.
std::uint64_t walk(std::uint64_t steps, bool early) {
  WorkSteps counted(kSteps);
  for (std::uint64_t i = 0; i < steps; ++i) {
    ++counted;
    if (early && i == 1) return i;
  }
  counted += 10;
  return steps;
}

// A count sees the work of its own thread only, from every return of a counting function; one
// opened inside another counts on its own until it goes, and with none open nothing is kept.
TEST(WorkCount, CountsItsThreadsWorkUntilAnInnerCountOpens) {
  walk(5, false);  // nothing open: lost
  const WorkCount outer;
  EXPECT_EQ(WorkCount::open(), &outer);
  walk(5, false);
  EXPECT_EQ(outer[kSteps], 15u);
  walk(5, true);
  EXPECT_EQ(outer[kSteps], 17u);
  {
    const WorkCount inner;
    walk(3, false);
    countWork(kOther, 4);
    EXPECT_EQ(inner[kSteps], 13u);
    EXPECT_EQ(inner[kOther], 4u);
  }
  EXPECT_EQ(outer[kSteps], 17u);
  EXPECT_EQ(outer[kOther], 0u);
  std::thread([] {
    EXPECT_EQ(WorkCount::open(), nullptr);
    walk(5, false);
  }).join();
  EXPECT_EQ(outer[kSteps], 17u);
  countWork(kOther, 2);
  EXPECT_EQ(outer[kOther], 2u);
}

}  // namespace
}  // namespace base::internal
