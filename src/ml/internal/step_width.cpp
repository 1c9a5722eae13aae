#include "ml/internal/step_width.h"

#include <algorithm>

namespace ml::internal {

StepWidth::StepWidth(std::size_t maxWidth) {
  for (std::size_t width = std::max<std::size_t>(maxWidth, 1); width >= 1; width /= 2) {
    widths_.push_back(width);
  }
  samples_.assign(widths_.size(), Samples{});
  lastTried_.assign(widths_.size(), 0);
}

std::size_t StepWidth::pick() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++steps_;
  // Measure every candidate once before comparing.
  for (std::size_t i = 0; i < widths_.size(); ++i) {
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
      if (samples_[i].mean() < (1 - kWiderMargin) * samples_[chosen].mean()) chosen = i;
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
