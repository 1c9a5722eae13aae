#pragma once
// Runs a batch of child jobs concurrently and hands back each child's value or exception in
// input order, whatever order they finish in:
//
//   auto results = runTaskGroup<int>(jobs, /*maxConcurrency=*/4);
//   for (auto& r : results) if (r.ok()) use(r.value()); else log(r.error());
//
// A child that throws does not disturb its siblings. Cancellation of running children is their
// own business (pass them a CancellationToken); a token given to the group itself only keeps
// children that have not started yet from starting: their result is a CancellationError.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/processors.h"

namespace base {

template <typename T>
class TaskResult {
 public:
  explicit TaskResult(T value) : state_(std::move(value)) {}
  explicit TaskResult(std::exception_ptr error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() {
    if (!ok()) std::rethrow_exception(std::get<1>(state_));
    return std::get<0>(state_);
  }
  const T& value() const {
    if (!ok()) std::rethrow_exception(std::get<1>(state_));
    return std::get<0>(state_);
  }
  std::exception_ptr error() const { return ok() ? nullptr : std::get<1>(state_); }

 private:
  std::variant<T, std::exception_ptr> state_;
};

// Runs every job on up to `maxConcurrency` worker threads (0 means as many as this process can keep
// busy) and returns their results in the jobs' order. The calling thread is one of the workers.
template <typename T>
std::vector<TaskResult<T>> runTaskGroup(const std::vector<std::function<T()>>& jobs,
                                        std::size_t maxConcurrency = 0,
                                        CancellationToken cancellation = {}) {
  std::vector<std::optional<TaskResult<T>>> slots(jobs.size());
  if (maxConcurrency == 0) maxConcurrency = availableProcessors();
  std::size_t workers = std::min(maxConcurrency, jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      try {
        cancellation.throwIfCancelled();
        slots[i].emplace(jobs[i]());
      } catch (...) {
        slots[i].emplace(std::current_exception());
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // out of threads: the ones we have (and this one) share the remaining jobs
      }
    }
    work();
  }
  std::vector<TaskResult<T>> results;
  results.reserve(jobs.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace base
