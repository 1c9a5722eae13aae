#pragma once
// internal::StepWidth: picks how many threads run a decoder step, by measurement.
//
// A step streams its weights once; on an idle machine more threads read faster, but on a busy
// desktop every extra thread is one more that the system may deschedule while the others wait
// for it (measured at load 11 on 8 cores: 10.9 ms on 4 threads, 15.9 ms on 8). No fixed
// count suits both, so the step times itself: each candidate width (the pool's size, then
// halving) keeps a record of its step times; steps run at the best figure of those, and every
// kExploreInterval-th step tries the candidate measured longest ago, so the choice follows the
// machine's load. Two rules (StepWidthRule) differ in the candidates and the figure:
//
//   movingAverages  down to a quarter of the pool; a moving average of each candidate's times
//                   (the newest weighted kSmoothing); the fastest average runs the steps.
//                   Every candidate reads enough bandwidth to be worth its explorations.
//   recentMeans     down to one thread, so that a larger pool has every choice a smaller one
//                   has (on a machine busy enough one thread can be the fastest); the mean of
//                   each candidate's last kSamples times; a wider width must be faster by
//                   kWiderMargin, so that one lucky step of a wide width (whose threads a busy
//                   machine deschedules now and then) does not take the steps away from a
//                   narrower one that is as fast.
//
// bench_ml --decoder-step times decoders of both rules in alternating rounds.
//
//   const std::size_t width = chooser.pick();
//   ... run the step on `width` threads ...
//   chooser.record(width, elapsed);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace ml::internal {

enum class StepWidthRule { movingAverages, recentMeans };
std::string_view toString(StepWidthRule rule);  // "moving averages", "recent means"

// The rule of the step widths made from now on (a decoder makes its own at load):
// movingAverages unless set otherwise. Process-wide: for benchmarks that compare the rules.
StepWidthRule stepWidthRule();
void setStepWidthRule(StepWidthRule rule);

class StepWidth {
 public:
  explicit StepWidth(std::size_t maxWidth, StepWidthRule rule = stepWidthRule());

  std::size_t pick();
  void record(std::size_t width, std::chrono::steady_clock::duration elapsed);
  const std::vector<std::size_t>& candidates() const { return widths_; }
  StepWidthRule rule() const { return rule_; }

  static constexpr int kExploreInterval = 8;
  // movingAverages: the weight of the newest step time in a candidate's average.
  static constexpr double kSmoothing = 0.5;
  // movingAverages: narrower than a quarter of the CPUs reads too little bandwidth to win.
  static constexpr std::size_t kNarrowestFraction = 4;
  // recentMeans: step times kept per candidate: a few, so that the mean follows a change of
  // load within a few explorations, and more than one, so that a single descheduled step does
  // not decide.
  static constexpr std::size_t kSamples = 4;
  // recentMeans: how much faster a wider width's mean must be than a narrower one's.
  static constexpr double kWiderMargin = 0.05;

 private:
  // Per candidate: its last kSamples step times, newest at (count % kSamples), and their
  // moving average.
  struct Samples {
    double seconds[kSamples] = {};
    double average = 0;
    std::size_t count = 0;
    double mean() const;
  };
  // Whether candidate `wider` takes the steps from the narrower `chosen`.
  bool widerWins(std::size_t wider, std::size_t chosen) const;

  StepWidthRule rule_;
  std::mutex mutex_;
  std::vector<std::size_t> widths_;  // from the widest down
  std::vector<Samples> samples_;
  std::vector<std::uint64_t> lastTried_;
  std::uint64_t steps_ = 0;
};

}  // namespace ml::internal
