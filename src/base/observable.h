#pragma once
// A value that subscribers watch: each subscriber receives the current value at once, then
// every change, on the executor it named. Dropping the returned Subscription unsubscribes.
//
//   Observable<State> state{State::idle};
//   auto sub = state.subscribe(mainExecutor, [](const State& s) { render(s); });
//   state.set(State::recording);   // render(recording) runs on mainExecutor

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/executor.h"

namespace base {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

template <typename T>
class Observable {
 public:
  using Handler = std::function<void(const T&)>;

  explicit Observable(T initial = T{}) : shared_(std::make_shared<Shared>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  void set(T value) {
    std::vector<std::shared_ptr<Subscriber>> targets;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = value;
      targets = shared_->subscribers;
    }
    for (auto& s : targets) deliver(s, value);
  }

  [[nodiscard]] Subscription subscribe(std::shared_ptr<Executor> executor, Handler handler) {
    auto subscriber = std::make_shared<Subscriber>(std::move(executor), std::move(handler));
    T current;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->subscribers.push_back(subscriber);
      current = shared_->value;
    }
    deliver(subscriber, current);
    std::weak_ptr<Shared> weak = shared_;
    return Subscription([weak, subscriber] {
      subscriber->active.store(false);
      if (auto shared = weak.lock()) {
        std::lock_guard lock(shared->mutex);
        std::erase(shared->subscribers, subscriber);
      }
    });
  }

 private:
  struct Subscriber {
    Subscriber(std::shared_ptr<Executor> e, Handler h)
        : executor(std::move(e)), handler(std::move(h)) {}
    std::shared_ptr<Executor> executor;
    Handler handler;
    std::atomic<bool> active{true};
  };
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
  };

  static void deliver(const std::shared_ptr<Subscriber>& s, T value) {
    s->executor->post([s, value = std::move(value)] {
      if (s->active.load()) s->handler(value);
    });
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace base
