#pragma once
// internal::ThreadPool: a fixed set of compute threads that split loops of a prediction.
//
// parallelFor(n, grain, body) calls body(begin, end) on disjoint chunks covering [0, n) and
// returns when every chunk has run; the calling thread works too. One loop runs at a time:
// a second thread that calls parallelFor while a loop is running (two predictions at once)
// runs its loop on its own thread instead of waiting.
//
//   pool.parallelFor(rows, 16, [&](int64_t b, int64_t e) { for (auto r = b; r < e; ++r) ...; });
//
// A decoder step is a chain of some sixty short dependent loops, so waking sleeping threads
// for each of them would cost more than the loops. Idle workers therefore spin for a short
// while (kSpinTime) on the loop counter before they block on a condition variable; the
// caller likewise spins before it blocks while waiting for the last chunk.
//
// (base::runTaskGroup starts threads per call, too slow for the hundreds of small loops
// of one decoder step; these threads live as long as the model.)

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ml::internal {

class ThreadPool {
 public:
  using Body = std::function<void(std::int64_t begin, std::int64_t end)>;

  // `threads` counts the caller; 0 means one per hardware thread.
  explicit ThreadPool(std::size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t size() const { return workers_.size() + 1; }
  void parallelFor(std::int64_t n, std::int64_t grain, const Body& body);

 private:
  void workerLoop();
  // Waits until the loop counter differs from `seen` (true) or the pool stops (false).
  bool waitForLoop(std::uint64_t seen);
  void runChunks();

  std::mutex loopMutex_;  // held by the thread whose loop owns the pool
  std::mutex mutex_;      // guards the loop description below and the sleeping waits
  std::condition_variable wake_;
  std::condition_variable done_;
  const Body* body_ = nullptr;
  std::int64_t n_ = 0;
  std::int64_t chunk_ = 1;
  std::int64_t nextChunk_ = 0;
  std::int64_t chunkCount_ = 0;
  std::exception_ptr error_;
  std::atomic<std::int64_t> finishedChunks_{0};
  std::atomic<std::uint64_t> generation_{0};  // bumped (under mutex_) for every loop
  std::atomic<int> sleepers_{0};              // workers blocked on wake_
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

}  // namespace ml::internal
