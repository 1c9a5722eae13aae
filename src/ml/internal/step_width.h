#pragma once
// internal::StepWidth: picks how many threads run a decoder step, by measurement.
//
// A step streams its weights once; on an idle machine more threads read faster, but on a busy
// desktop every extra thread is one more that the system may deschedule while the others wait
// for it (measured at load 11 on 8 cores: 10.9 ms on 4 threads, 15.9 ms on 8). No fixed
// count suits both, so the step times itself: each candidate width (the pool's size, then
// halving down to one thread, so that a larger pool has every choice a smaller one has: on a
// machine busy enough one thread can be the fastest) keeps its last kSamples step times; steps run
// at the best mean of those, and every kExploreInterval-th step tries the candidate measured
// longest ago, so the choice follows the machine's load. A wider width must be faster by
// kWiderMargin to be chosen: one lucky step of a wide width (whose threads a busy machine
// deschedules now and then) does not take the steps away from a narrower one that is as fast.
//
//   const std::size_t width = chooser.pick();
//   ... run the step on `width` threads ...
//   chooser.record(width, elapsed);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ml::internal {

class StepWidth {
 public:
  explicit StepWidth(std::size_t maxWidth);

  std::size_t pick();
  void record(std::size_t width, std::chrono::steady_clock::duration elapsed);
  const std::vector<std::size_t>& candidates() const { return widths_; }

  static constexpr int kExploreInterval = 8;
  // Step times kept per candidate: a few, so that the mean follows a change of load within
  // a few explorations, and more than one, so that a single descheduled step does not decide.
  static constexpr std::size_t kSamples = 4;
  // How much faster a wider width's mean must be than a narrower one's.
  static constexpr double kWiderMargin = 0.05;

 private:
  std::mutex mutex_;
  std::vector<std::size_t> widths_;
  // Per candidate: its last kSamples step times, newest at (count % kSamples).
  struct Samples {
    double seconds[kSamples] = {};
    std::size_t count = 0;
    double mean() const;
  };
  std::vector<Samples> samples_;
  std::vector<std::uint64_t> lastTried_;
  std::uint64_t steps_ = 0;
};

}  // namespace ml::internal
