#pragma once
// A value guarded by its own mutex. Every access happens inside one lock hold, so a
// read-modify-write is atomic as a whole:
//
//   Locked<int> counter{0};
//   counter.withLock([](int& n) { ++n; });   // one critical section
//   int now = counter.get();
//
// Never call out (callbacks, logging) from inside withLock.

#include <mutex>
#include <utility>

namespace base {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <typename F>
  decltype(auto) withLock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) withLock(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Stores `value` and returns the previous one, in one lock hold.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace base
