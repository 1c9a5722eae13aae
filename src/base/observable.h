#pragma once
// A value that subscribers watch: each subscriber receives the current value at once, then
// every change, in the order the changes were made, on the executor it named (a serial
// executor sees them one at a time). Dropping the returned Subscription unsubscribes: no
// handler call starts after that, though one already running on another thread may finish.
//
//   Observable<State> state{State::idle};
//   auto sub = state.subscribe(mainExecutor, [](const State& s) { render(s); });
//   state.set(State::recording);   // render(recording) runs on mainExecutor

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
      for (auto& s : targets) s->enqueue(value);
    }
    for (auto& s : targets) post(s);
  }

  [[nodiscard]] Subscription subscribe(std::shared_ptr<Executor> executor, Handler handler) {
    if (!executor) executor = InlineExecutor::shared();
    auto subscriber = std::make_shared<Subscriber>(std::move(executor), std::move(handler));
    {
      std::lock_guard lock(shared_->mutex);
      shared_->subscribers.push_back(subscriber);
      subscriber->enqueue(shared_->value);
    }
    post(subscriber);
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
  // Values wait in the subscriber's own queue, filled under the observable's lock in the
  // order they were set; each posted job hands over the oldest one. Posting happens outside
  // the lock (an inline executor may call back into the observable), so jobs may be posted
  // out of order by racing setters, yet the values still come out in order.
  struct Subscriber {
    Subscriber(std::shared_ptr<Executor> e, Handler h)
        : executor(std::move(e)), handler(std::move(h)) {}

    void enqueue(const T& value) {
      std::lock_guard lock(pendingMutex);
      pending.push_back(value);
    }
    std::optional<T> dequeue() {
      std::lock_guard lock(pendingMutex);
      if (pending.empty()) return std::nullopt;
      std::optional<T> value(std::move(pending.front()));
      pending.pop_front();
      return value;
    }

    std::shared_ptr<Executor> executor;
    Handler handler;
    std::atomic<bool> active{true};
    std::mutex pendingMutex;
    std::deque<T> pending;
  };
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
  };

  static void post(const std::shared_ptr<Subscriber>& s) {
    s->executor->post([s] {
      auto value = s->dequeue();
      if (value && s->active.load()) s->handler(*value);
    });
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace base
