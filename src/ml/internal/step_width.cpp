/*
 * Chooses a thread count for each step from the step times its caller reports. The constructor
 * fixes the list of widths, pick hands one out, and record files the elapsed time under it, so the
 * caller must pass back the width it was given. Both methods hold the same mutex; the list itself
 * does not change after construction.
 */
#include "ml/internal/step_width.h"

#include <algorithm>
#include <atomic>

namespace ml::internal {

namespace {

std::atomic<StepWidthRule> chosenRule{StepWidthRule::movingAverages};

}  // namespace

std::string_view toString(StepWidthRule rule) {
  return rule == StepWidthRule::movingAverages ? "moving averages" : "recent means";
}

StepWidthRule stepWidthRule() {
  return chosenRule.load();
}

void setStepWidthRule(StepWidthRule rule) {
  chosenRule = rule;
}

// A maxWidth of 16 gives 16, 8, 4 under movingAverages and 16, 8, 4, 2, 1 under recentMeans.
// Raising 0 to 1 keeps the list from being empty, which pick relies on.
StepWidth::StepWidth(std::size_t maxWidth, StepWidthRule rule) : rule_(rule) {
  maxWidth = std::max<std::size_t>(maxWidth, 1);
  const std::size_t narrowest = rule == StepWidthRule::movingAverages
                                    ? std::max<std::size_t>(maxWidth / kNarrowestFraction, 1)
                                    : 1;
  for (std::size_t width = maxWidth; width >= narrowest; width /= 2) widths_.push_back(width);
  samples_.assign(widths_.size(), Samples{});
  lastTried_.assign(widths_.size(), 0);
}

bool StepWidth::widerWins(std::size_t wider, std::size_t chosen) const {
  if (rule_ == StepWidthRule::movingAverages) {
    return samples_[wider].average <= samples_[chosen].average;
  }
  return samples_[wider].mean() < (1 - kWiderMargin) * samples_[chosen].mean();
}

std::size_t StepWidth::pick() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++steps_;
  // Measure every candidate once before comparing.
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    // A width is offered again until its first time is recorded, so mean() below never divides by
    // a zero count.
    if (samples_[i].count == 0) {
      lastTried_[i] = steps_;
      return widths_[i];
    }
  }
  std::size_t chosen = widths_.size() - 1;  // the narrowest
  if (steps_ % kExploreInterval == 0) {
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      if (lastTried_[i] < lastTried_[chosen]) chosen = i;
    }
  } else {
    // From the narrowest to the widest (widths_ runs from the widest down).
    for (std::size_t i = widths_.size() - 1; i-- > 0;) {
      // The bar moves with the winner: for recent means of 10, 9.6 and 9.4 ms from the narrowest
      // up, 9.6 misses the 9.5 limit but 9.4 passes it.
      if (widerWins(i, chosen)) chosen = i;
    }
  }
  lastTried_[chosen] = steps_;
  return widths_[chosen];
}

void StepWidth::record(std::size_t width, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    if (widths_[i] != width) continue;
    Samples& s = samples_[i];
    // The first time is taken whole, not blended with the initial 0; 10 ms followed by 20 ms then
    // averages 15.
    s.average = s.count == 0 ? seconds : kSmoothing * seconds + (1 - kSmoothing) * s.average;
    s.seconds[s.count % kSamples] = seconds;
    ++s.count;
  }
}

double StepWidth::Samples::mean() const {
  const std::size_t n = std::min(count, kSamples);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += seconds[i];
  return sum / static_cast<double>(n);
}

}  // namespace ml::internal
