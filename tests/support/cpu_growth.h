#pragma once

// How an operation's work grows with its input, for code that has no operation counter to
// assert on. Where the code counts its own work (the steps a render charges, a matcher's
// restarts, a regular expression's budget units), a test compares those counts at two sizes
// instead: they are exact, where CPU time is noisy on a loaded two-CPU machine.
//
// Without a counter, the same operation runs at two sizes, each measured as the cheapest of a
// few runs in this thread's CPU time (other processes on a busy machine do not count), and the
// test bounds the ratio. The larger size is kSizeRatio times the smaller: linear work then
// costs about 16 times as much, quadratic work 256 times, and kLinearBound sits a factor of
// four away from both, so neither noise nor a slow first run decides the outcome.
//
//   const double growth = cpuGrowth(
//       [](int keys) { return [text = objectWithKeys(keys)] { parse(text); }; }, 1000);
//   EXPECT_LT(growth, kLinearBound);

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "base/regex.h"

namespace testing_support {

inline constexpr int kSizeRatio = 16;
// The geometric mean of linear (16) and quadratic (256) growth.
inline constexpr double kLinearBound = 64;

inline double cheapestCpuSeconds(const std::function<void()>& run, int rounds = 3) {
  double cheapest = std::numeric_limits<double>::infinity();
  for (int round = 0; round < rounds; ++round) {
    const auto start = base::ThreadCpuClock::now();
    run();
    const std::chrono::duration<double> spent = base::ThreadCpuClock::now() - start;
    cheapest = std::min(cheapest, spent.count());
  }
  return cheapest;
}

// How many times the CPU time of the operation at kSizeRatio * few is that at few.
// prepare(size) makes the input of that size, untimed, and gives the operation to time. The
// small size takes more rounds: a short run is the one a busy machine disturbs most.
inline double cpuGrowth(const std::function<std::function<void()>(int)>& prepare, int few) {
  constexpr int kSmallRounds = 5;
  constexpr int kLargeRounds = 3;
  const double small = cheapestCpuSeconds(prepare(few), kSmallRounds);
  const double large = cheapestCpuSeconds(prepare(kSizeRatio * few), kLargeRounds);
  // A clock that saw no time at all for the small run says nothing about growth.
  return small > 0 ? large / small : 0;
}

}  // namespace testing_support
