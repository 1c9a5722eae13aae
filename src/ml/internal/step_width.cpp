#include "ml/internal/step_width.h"

#include <algorithm>

namespace ml::internal {

StepWidth::StepWidth(std::size_t maxWidth) {
  maxWidth = std::max<std::size_t>(maxWidth, 1);
  const std::size_t narrowest = std::max<std::size_t>(maxWidth / kNarrowestFraction, 1);
  for (std::size_t width = maxWidth; width >= narrowest; width /= 2) {
    widths_.push_back(width);
    if (width == 1) break;
  }
  averageSeconds_.assign(widths_.size(), -1.0);
  lastTried_.assign(widths_.size(), 0);
}

std::size_t StepWidth::pick() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++steps_;
  // Measure every candidate once before comparing.
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    if (averageSeconds_[i] < 0) {
      lastTried_[i] = steps_;
      return widths_[i];
    }
  }
  std::size_t chosen = 0;
  if (steps_ % kExploreInterval == 0) {
    for (std::size_t i = 1; i < widths_.size(); ++i) {
      if (lastTried_[i] < lastTried_[chosen]) chosen = i;
    }
  } else {
    for (std::size_t i = 1; i < widths_.size(); ++i) {
      if (averageSeconds_[i] < averageSeconds_[chosen]) chosen = i;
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
    averageSeconds_[i] = averageSeconds_[i] < 0
                             ? seconds
                             : kSmoothing * seconds + (1 - kSmoothing) * averageSeconds_[i];
  }
}

}  // namespace ml::internal
