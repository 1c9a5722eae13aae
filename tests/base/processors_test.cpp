#include "base/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>

namespace base {
namespace {

TEST(Processors, CpuTimeLimitsReadAsProcessorsRoundedUp) {
  struct Case {
    std::string_view cpuMax;
    std::optional<std::size_t> processors;
  };
  const Case cases[] = {
      {"200000 100000\n", 2},         {"150000 100000", 2},        {"50000 100000\n", 1},
      {"max 100000\n", std::nullopt}, {"", std::nullopt},          {"200000", std::nullopt},
      {"-1 100000", std::nullopt},    {"2x 100000", std::nullopt}, {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::processorsOfCpuMax(c.cpuMax), c.processors) << c.cpuMax;
  }
  EXPECT_EQ(internal::processorsOfQuota(-1, 100000), std::nullopt);
  EXPECT_EQ(internal::processorsOfQuota(400000, 100000), 4u);
}

TEST(Processors, TheGroupOfAControllerIsFoundInEitherHierarchy) {
  const std::string_view v1 = "12:pids:/x\n4:cpu,cpuacct:/ci/job\n0::/unified\n";
  EXPECT_EQ(internal::cgroupPath(v1, "cpu"), "/ci/job");
  EXPECT_EQ(internal::cgroupPath(v1, "cpuacct"), "/ci/job");
  EXPECT_EQ(internal::cgroupPath(v1, ""), "/unified");
  EXPECT_EQ(internal::cgroupPath("0::/user.slice/a.scope\n", ""), "/user.slice/a.scope");
  EXPECT_EQ(internal::cgroupPath("0::/a\n", "cpu"), std::nullopt);
  EXPECT_EQ(internal::cgroupPath("garbage", ""), std::nullopt);
}

// The affinity mask bounds the count: a thread confined to one CPU is told one.
TEST(Processors, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_GE(availableProcessors(), 1u);
  EXPECT_LE(availableProcessors(), static_cast<std::size_t>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(availableProcessors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace base
