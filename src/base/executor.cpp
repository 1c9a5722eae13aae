#include "base/executor.h"

#include <future>

namespace base {

std::shared_ptr<InlineExecutor> InlineExecutor::shared() {
  static const std::shared_ptr<InlineExecutor> instance = std::make_shared<InlineExecutor>();
  return instance;
}

SerialExecutor::SerialExecutor(std::string label)
    : label_(std::move(label)), thread_([this](std::stop_token stop) { run(stop); }) {}

SerialExecutor::~SerialExecutor() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::post(std::function<void()> job) {
  if (!job) return;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialExecutor::sync(std::function<void()> job) {
  if (!job) return;
  // On the executor's own thread, waiting for the queue would wait for ourselves forever;
  // running in place keeps the one-at-a-time guarantee because we already hold the turn.
  if (isCurrent()) {
    job();
    return;
  }
  std::packaged_task<void()> task(std::move(job));
  std::future<void> done = task.get_future();
  post([&task] { task(); });
  done.get();  // rethrows what the job threw
}

bool SerialExecutor::isCurrent() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void SerialExecutor::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
      // After a stop request the queue is drained first: whatever was posted still runs.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A failing job must not take the queue (and every later job) down with it; jobs that
      // need to report failures do so themselves (sync() carries them back to its caller).
    }
  }
}

}  // namespace base
