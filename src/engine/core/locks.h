#pragma once
// Small locking primitives of the engine.
//
// UnfairLock: a mutex around a closure; no fairness between waiters, not reentrant.
//   lock.withLock([&] { counter += 1; });
//
// TranscriptionPropertyLock<Value>: one value behind its own lock, so each field of a
// transcription result can be read and written from several tasks at once. Every access is
// one critical section, including read-modify-write through modify():
//
//   TranscriptionPropertyLock<std::string> text{"a"};
//   text.modify([](std::string& t) { t += "b"; });   // atomic as a whole
//
// A copy of a wrapper holds a copy of the value and shares the lock of the wrapper it was
// copied from (a lock guards whichever values use it; sharing only serializes more).
// Critical sections only copy, assign or encode one value; never call out from inside them.

#include <memory>
#include <mutex>
#include <utility>

namespace engine {

class UnfairLock {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  // Runs `body` holding the lock; an exception releases the lock and passes on.
  template <typename Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)();
  }

 private:
  std::mutex mutex_;
};

template <typename Value>
class TranscriptionPropertyLock {
 public:
  TranscriptionPropertyLock() : lock_(std::make_shared<UnfairLock>()) {}
  explicit TranscriptionPropertyLock(Value value)
      : lock_(std::make_shared<UnfairLock>()), value_(std::move(value)) {}
  TranscriptionPropertyLock(const TranscriptionPropertyLock& other)
      : lock_(other.lock_), value_(other.get()) {}
  // Replacing the lock under a running critical section would race; assign the value instead.
  TranscriptionPropertyLock& operator=(const TranscriptionPropertyLock&) = delete;

  // A copy of the value, taken under the lock.
  Value get() const {
    return lock_->withLock([&] { return value_; });
  }
  // Replaces the value under the lock; the old value is released inside the lock.
  void set(Value value) {
    lock_->withLock([&] { value_ = std::move(value); });
  }
  // Read-modify-write in one critical section; returns what `change` returns.
  template <typename Change>
  decltype(auto) modify(Change&& change) {
    return lock_->withLock(
        [&]() -> decltype(auto) { return std::forward<Change>(change)(value_); });
  }
  // Read access under the lock without a copy (encoding, summing).
  template <typename Reader>
  decltype(auto) read(Reader&& reader) const {
    return lock_->withLock(
        [&]() -> decltype(auto) { return std::forward<Reader>(reader)(std::as_const(value_)); });
  }

 private:
  std::shared_ptr<UnfairLock> lock_;
  Value value_{};
};

}  // namespace engine
