#pragma once
// Executors: where a piece of work runs.
//
// `Executor` is the interface; `SerialExecutor` runs jobs one at a time, in submission order,
// on its own thread; `InlineExecutor` runs a job at once on the calling thread (tests).
// An exception escaping a posted job is dropped so later jobs still run.
// The application supplies a main-thread executor of its own (Qt's event loop).
//
//   SerialExecutor queue("HubApi.NetworkMonitor");
//   queue.post([] { ... });

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace base {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> job) = 0;
};

class InlineExecutor final : public Executor {
 public:
  void post(std::function<void()> job) override { job(); }
  static std::shared_ptr<InlineExecutor> shared();
};

class SerialExecutor final : public Executor {
 public:
  explicit SerialExecutor(std::string label = {});
  // Runs what was already posted (and what those jobs post), then joins. Must not run on the
  // executor's own thread.
  ~SerialExecutor() override;
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> job) override;
  // Posts `job` and waits until it has run, rethrowing what it threw. Called on the
  // executor's own thread it runs `job` in place instead of waiting for itself.
  void sync(std::function<void()> job);
  const std::string& label() const { return label_; }
  bool isCurrent() const;  // true on the executor's own thread

 private:
  void run(std::stop_token stop);

  std::string label_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
};

}  // namespace base
