#pragma once
// EarlyStopActor: one stop flag per decoding window, so a progress callback running on another
// thread can ask that window's decoding loop to stop. It only stores; the policy (register,
// set on a false answer, read between steps, remove when done) is the decoder's.
//
//   EarlyStopActor flags;
//   flags.set(true, windowId);
//   flags.get(windowId);      // true; unknown windows read false
//   flags.remove(windowId);   // the removed flag, or nullopt
//
// Calls are serialized by a private mutex; no callback runs under it.

#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/core/uuid.h"

namespace engine {

class EarlyStopActor {
 public:
  void set(bool shouldStop, const Uuid& windowId);
  bool get(const Uuid& windowId) const;
  std::optional<bool> remove(const Uuid& windowId);
  // The number of windows with a flag.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, bool> shouldStop_;
};

}  // namespace engine
