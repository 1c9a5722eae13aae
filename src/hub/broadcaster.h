#pragma once
// Broadcaster<State>: hands every state it is given to every subscriber, each through a
// queue of its own that the subscriber drains at its own pace.
//
// A new subscriber first receives the latest state (or the initial state when none was
// given yet), then every later one, with nothing lost or repeated: both happen under one
// lock. States belong to a generation; starting a new one forgets the latest state, and
// states of an older generation are dropped, so a superseded producer never reaches anyone.
//
//   Broadcaster<int> states(0);
//   auto subscription = states.subscribe();      // will yield 0 first
//   states.broadcast(1, states.generation());
//   subscription.next(token);                    // 0, then 1

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cancellation.h"

namespace hub::internal {

template <typename State>
class Broadcaster : public std::enable_shared_from_this<Broadcaster<State>> {
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<State> states;
  };

 public:
  // One subscriber's end. Dropping it unsubscribes.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::shared_ptr<Queue> queue, std::weak_ptr<Broadcaster> owner)
        : queue_(std::move(queue)), owner_(std::move(owner)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription() {
      if (auto owner = owner_.lock()) owner->unsubscribe(queue_);
    }

    // The next state; waits for it. nullopt once `cancellation` is cancelled while waiting.
    std::optional<State> next(const base::CancellationToken& cancellation = {}) {
      // How often a waiting subscriber looks at its cancellation token.
      constexpr auto kPollInterval = std::chrono::milliseconds(50);
      std::unique_lock lock(queue_->mutex);
      while (queue_->states.empty()) {
        if (cancellation.isCancelled()) return std::nullopt;
        queue_->ready.wait_for(lock, kPollInterval);
      }
      State state = std::move(queue_->states.front());
      queue_->states.pop_front();
      return state;
    }

   private:
    std::shared_ptr<Queue> queue_;
    std::weak_ptr<Broadcaster> owner_;
  };

  static std::shared_ptr<Broadcaster> make(State initialState) {
    return std::shared_ptr<Broadcaster>(new Broadcaster(std::move(initialState)));
  }

  Subscription subscribe() {
    auto queue = std::make_shared<Queue>();
    std::lock_guard lock(mutex_);
    queue->states.push_back(latest_ ? *latest_ : initial_);
    subscribers_.push_back(queue);
    return Subscription(std::move(queue), this->weak_from_this());
  }

  // Starts a new generation and returns its number; the latest state is forgotten.
  std::uint64_t startGeneration() {
    std::lock_guard lock(mutex_);
    latest_.reset();
    return ++generation_;
  }
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // Delivers `state` unless `generation` has been superseded.
  void broadcast(const State& state, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    latest_ = state;
    for (const auto& queue : subscribers_) {
      {
        std::lock_guard queueLock(queue->mutex);
        queue->states.push_back(state);
      }
      queue->ready.notify_all();
    }
  }

 private:
  explicit Broadcaster(State initialState) : initial_(std::move(initialState)) {}

  void unsubscribe(const std::shared_ptr<Queue>& queue) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, queue);
  }

  mutable std::mutex mutex_;
  State initial_;
  std::optional<State> latest_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Queue>> subscribers_;

  friend class Subscription;
};

}  // namespace hub::internal
