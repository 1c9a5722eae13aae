#include "ml/internal/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>

namespace ml::internal {

namespace {
// Chunks per thread: more than one so that uneven chunks (or a descheduled thread) balance out.
constexpr std::int64_t kChunksPerThread = 4;
// How long an idle thread polls before it sleeps: longer than the serial gaps between the
// loops of one decoder step, short enough not to burn a core between predictions.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// Polls between clock reads while spinning.
constexpr int kPollsPerClockRead = 64;

// Spins until `ready()` or kSpinTime has passed; returns ready().
template <typename Ready>
bool spinUntil(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::parallelFor(std::int64_t n, std::int64_t grain, const Body& body) {
  if (n <= 0) return;
  grain = std::max<std::int64_t>(grain, 1);
  const auto threads = static_cast<std::int64_t>(size());
  std::unique_lock<std::mutex> loop(loopMutex_, std::try_to_lock);
  if (threads == 1 || n <= grain || !loop.owns_lock()) {
    body(0, n);
    return;
  }
  const std::int64_t chunk =
      std::max(grain, (n + threads * kChunksPerThread - 1) / (threads * kChunksPerThread));
  const std::int64_t chunkCount = (n + chunk - 1) / chunk;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    n_ = n;
    chunk_ = chunk;
    nextChunk_ = 0;
    chunkCount_ = chunkCount;
    error_ = nullptr;
    finishedChunks_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  if (sleepers_.load() > 0) wake_.notify_all();
  runChunks();
  const auto allDone = [&] {
    return finishedChunks_.load(std::memory_order_acquire) == chunkCount;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  if (!allDone()) {
    lock.unlock();
    if (!spinUntil(allDone)) {
      lock.lock();
      done_.wait(lock, allDone);
    } else {
      lock.lock();
    }
  }
  body_ = nullptr;
  if (error_) std::rethrow_exception(error_);
}

void ThreadPool::runChunks() {
  for (;;) {
    std::int64_t begin;
    std::int64_t end;
    const Body* body;
    std::int64_t chunkCount;
    {
      // Claiming a chunk and reading its loop happen together, so a worker that arrives
      // late never runs a chunk of one loop with the body of another.
      std::lock_guard<std::mutex> lock(mutex_);
      if (body_ == nullptr || nextChunk_ >= chunkCount_) return;
      begin = nextChunk_++ * chunk_;
      end = std::min(n_, begin + chunk_);
      body = body_;
      chunkCount = chunkCount_;
    }
    try {
      (*body)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    if (finishedChunks_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunkCount) {
      // The caller may be asleep on done_; take the mutex so the wake-up cannot slip in
      // between its check and its wait.
      { std::lock_guard<std::mutex> lock(mutex_); }
      done_.notify_all();
    }
  }
}

bool ThreadPool::waitForLoop(std::uint64_t seen) {
  const auto ready = [&] {
    return generation_.load(std::memory_order_acquire) != seen ||
           stop_.load(std::memory_order_relaxed);
  };
  if (!spinUntil(ready)) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleepers_;
    wake_.wait(lock, ready);
    --sleepers_;
  }
  return !stop_.load();
}

void ThreadPool::workerLoop() {
  std::uint64_t seen = 0;
  while (waitForLoop(seen)) {
    seen = generation_.load(std::memory_order_acquire);
    runChunks();
  }
}

}  // namespace ml::internal
