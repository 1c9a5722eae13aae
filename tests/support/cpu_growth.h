#pragma once

// How an operation's work grows with its input, so that a test tells a linear algorithm from
// a quadratic one without timing either against a clock on the wall: the same operation runs
// at two sizes, each measured as the cheapest of a few runs in this thread's CPU time (other
// processes on a busy machine do not count), and the test bounds the ratio.
//
//   const double few = cheapestCpuSeconds([&] { parse(small); });
//   const double many = cheapestCpuSeconds([&] { parse(eightTimesAsLarge); });
//   EXPECT_LT(many, 24 * few);   // linear: about 8, quadratic: about 64

#include <time.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace testing_support {

inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double cheapestCpuSeconds(const std::function<void()>& run, int rounds = 3) {
  double cheapest = std::numeric_limits<double>::infinity();
  for (int round = 0; round < rounds; ++round) {
    const double start = threadCpuSeconds();
    run();
    cheapest = std::min(cheapest, threadCpuSeconds() - start);
  }
  return cheapest;
}

}  // namespace testing_support
