/*
 * Keeps the per-window stop flags in a map, with each method holding the mutex for its whole body,
 * so a lookup and the change that follows it cannot be split by another thread.
 */
#include "engine/core/early_stop.h"

namespace engine {

void EarlyStopActor::set(bool shouldStop, const Uuid& windowId) {
  std::lock_guard lock(mutex_);
  shouldStop_[windowId] = shouldStop;
}

bool EarlyStopActor::get(const Uuid& windowId) const {
  std::lock_guard lock(mutex_);
  auto it = shouldStop_.find(windowId);
  return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const Uuid& windowId) {
  std::lock_guard lock(mutex_);
  auto it = shouldStop_.find(windowId);
  if (it == shouldStop_.end()) return std::nullopt;
  // The flag is copied out first because erasing destroys the element the iterator points to.
  bool value = it->second;
  shouldStop_.erase(it);
  return value;
}

std::size_t EarlyStopActor::size() const {
  std::lock_guard lock(mutex_);
  return shouldStop_.size();
}

}  // namespace engine
