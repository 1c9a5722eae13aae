#pragma once
// internal::ThreadPool: a fixed set of compute threads that split loops of a prediction.
//
// parallelFor(n, grain, body) calls body(begin, end) on disjoint chunks covering [0, n) and
// returns when every chunk has run; the calling thread works too. Chunks are claimed one at a
// time by whichever thread is free, so a thread the system deschedules leaves its share to
// the others. A loop may name a width: only the caller and the first width - 1 workers take
// part, and the others sleep (a decoder step picks its width by measurement). One loop runs
// at a time:
// a second thread that calls parallelFor while a loop is running (two predictions at once)
// runs its loop on its own thread instead of waiting.
//
//   pool.parallelFor(rows, 16, [&](int64_t b, int64_t e) { for (auto r = b; r < e; ++r) ...; });
//
// A decoder step is a chain of some sixty short dependent loops, so waking sleeping threads
// for each of them, or queueing on a lock for each chunk, would cost more than the loops.
// Chunks are claimed with one compare-and-swap on a single word that names the loop:
//
//   bits 63 ........ 32   31 ...... 16   15 ....... 0
//       [ generation  ][ chunk count ][ next chunk ]
//
// A claim succeeds only while the word still names the loop it was read for, so a worker
// that arrives late can never run a chunk of one loop with the body of another. Idle
// workers spin for a short while (kSpinTime) on the generation before they block on a
// condition variable; the caller likewise spins before it blocks for the last chunk.
//
// (base::runTaskGroup starts threads per call, too slow for the hundreds of small loops
// of one decoder step; these threads live as long as the model.)

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ml::internal {

class ThreadPool {
 public:
  using Body = std::function<void(std::int64_t begin, std::int64_t end)>;

  // `threads` counts the caller; 0 means one per CPU this process may run on.
  explicit ThreadPool(std::size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t size() const { return workers_.size() + 1; }
  // `width` counts the threads that take part, the caller included; 0 or more than size()
  // means all of them.
  void parallelFor(std::int64_t n, std::int64_t grain, const Body& body, std::size_t width = 0);

 private:
  void workerLoop(std::size_t index);
  // Waits until a loop after generation `seen` that worker `index` takes part in has started
  // (true) or the pool stops (false).
  bool waitForLoop(std::size_t index, std::uint32_t& seen);
  void runChunks();

  std::mutex loopMutex_;  // held by the thread whose loop owns the pool
  std::mutex mutex_;      // for the sleeping waits and the first error
  std::condition_variable wake_;
  std::condition_variable done_;
  // The current loop; written only while no chunk of the previous loop is unfinished, and
  // published by the release store of claim_.
  const Body* body_ = nullptr;
  std::int64_t n_ = 0;
  std::int64_t chunk_ = 1;
  std::atomic<std::size_t> width_{0};  // threads of the current loop, caller included
  std::exception_ptr error_;
  std::atomic<std::uint64_t> claim_{0};  // generation | chunk count | next chunk
  std::atomic<std::int64_t> finishedChunks_{0};
  // Per worker: blocked on wake_. A loop wakes the sleepers only when one of them takes part.
  std::unique_ptr<std::atomic<bool>[]> asleep_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

}  // namespace ml::internal
