#include "ml/internal/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/processors.h"

namespace ml::internal {

namespace {
// Chunks per thread: more than one so that uneven chunks (or a descheduled thread) balance out.
constexpr std::int64_t kChunksPerThread = 4;
// How long an idle thread polls before it sleeps: longer than the serial gaps between the
// loops of one decoder step, short enough not to burn a core between predictions.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// Polls between clock reads while spinning.
constexpr int kPollsPerClockRead = 64;

// The claim word: generation, chunk count and next chunk.
constexpr int kGenerationShift = 32;
constexpr int kCountShift = 16;
constexpr std::uint64_t kFieldMask = 0xFFFF;
constexpr std::int64_t kMaxChunks = static_cast<std::int64_t>(kFieldMask);

std::uint32_t generationOf(std::uint64_t word) {
  return static_cast<std::uint32_t>(word >> kGenerationShift);
}
std::int64_t countOf(std::uint64_t word) {
  return static_cast<std::int64_t>((word >> kCountShift) & kFieldMask);
}
std::int64_t nextOf(std::uint64_t word) {
  return static_cast<std::int64_t>(word & kFieldMask);
}

// The pool whose loop body this thread is running, if any: a loop started from inside a
// body of the same pool runs on the calling thread (it could not take the loop lock).
thread_local const ThreadPool* runningPool = nullptr;

class RunningPoolScope {
 public:
  explicit RunningPoolScope(const ThreadPool* pool) : previous_(runningPool) { runningPool = pool; }
  ~RunningPoolScope() { runningPool = previous_; }
  RunningPoolScope(const RunningPoolScope&) = delete;
  RunningPoolScope& operator=(const RunningPoolScope&) = delete;

 private:
  const ThreadPool* previous_;
};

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
  if (threads == 0) threads = base::availableProcessors();
  asleep_ = std::make_unique<std::atomic<bool>[]>(threads);
  for (std::size_t i = 1; i < threads; ++i) {
    workers_.emplace_back([this, i] { workerLoop(i); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::parallelFor(std::int64_t n, std::int64_t grain, const Body& body,
                             std::size_t width) {
  if (n <= 0) return;
  grain = std::max<std::int64_t>(grain, 1);
  if (width == 0 || width > size()) width = size();
  const auto threads = static_cast<std::int64_t>(width);
  if (runningPool == this) {
    body(0, n);
    return;
  }
  std::unique_lock<std::mutex> loop(loopMutex_, std::try_to_lock);
  if (threads == 1 || n <= grain || !loop.owns_lock()) {
    body(0, n);
    return;
  }
  const std::int64_t chunksWanted = std::min(threads * kChunksPerThread, kMaxChunks);
  const std::int64_t chunk = std::max(grain, (n + chunksWanted - 1) / chunksWanted);
  const std::int64_t chunkCount = (n + chunk - 1) / chunk;
  // Every chunk of the previous loop has finished, so no worker reads these now.
  body_ = &body;
  n_ = n;
  chunk_ = chunk;
  error_ = nullptr;
  finishedChunks_.store(0, std::memory_order_relaxed);
  width_.store(width, std::memory_order_relaxed);
  const std::uint32_t generation = generationOf(claim_.load(std::memory_order_relaxed)) + 1;
  claim_.store((static_cast<std::uint64_t>(generation) << kGenerationShift) |
               (static_cast<std::uint64_t>(chunkCount) << kCountShift));
  bool wake = false;
  for (std::size_t i = 1; i < width && !wake; ++i) wake = asleep_[i].load();
  if (wake) {
    // A worker between its last check and its wait holds the mutex; taking it here makes
    // sure the notification finds it waiting.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }
  runChunks();
  const auto allDone = [&] {
    return finishedChunks_.load(std::memory_order_acquire) == chunkCount;
  };
  if (!spinUntil(allDone)) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, allDone);
  }
  body_ = nullptr;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void ThreadPool::runChunks() {
  std::uint64_t word = claim_.load(std::memory_order_acquire);
  for (;;) {
    const std::int64_t index = nextOf(word);
    const std::int64_t chunkCount = countOf(word);
    if (index >= chunkCount) return;
    if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      continue;  // `word` now holds the current value
    }
    // The claim names a chunk of an unfinished loop, so the loop's fields are stable.
    const std::int64_t begin = index * chunk_;
    const std::int64_t end = std::min(n_, begin + chunk_);
    try {
      const RunningPoolScope scope(this);
      (*body_)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    if (finishedChunks_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunkCount) {
      // The caller may be asleep on done_; take the mutex so the wake-up cannot slip in
      // between its check and its wait.
      { std::lock_guard<std::mutex> lock(mutex_); }
      done_.notify_all();
      return;
    }
    word = claim_.load(std::memory_order_acquire);
  }
}

bool ThreadPool::waitForLoop(std::size_t index, std::uint32_t& seen) {
  // A loop this worker takes part in is a newer generation whose width includes it; one
  // that leaves it out is remembered as seen and skipped.
  const auto included = [&] {
    if (stop_.load(std::memory_order_relaxed)) return true;
    const std::uint32_t generation = generationOf(claim_.load());
    if (generation == seen) return false;
    if (index < width_.load(std::memory_order_relaxed)) return true;
    seen = generation;
    return false;
  };
  // Spin while loops keep coming for this worker; once left out, sleep at once rather than
  // take a core from the threads that work.
  bool excluded = false;
  const auto readyOrExcluded = [&] {
    const std::uint32_t before = seen;
    if (included()) return true;
    excluded = seen != before;
    return excluded;
  };
  if (!spinUntil(readyOrExcluded) || excluded) {
    std::unique_lock<std::mutex> lock(mutex_);
    asleep_[index] = true;
    wake_.wait(lock, included);
    asleep_[index] = false;
  }
  return !stop_.load();
}

void ThreadPool::workerLoop(std::size_t index) {
  std::uint32_t seen = 0;
  while (waitForLoop(index, seen)) {
    seen = generationOf(claim_.load(std::memory_order_acquire));
    runChunks();
  }
}

}  // namespace ml::internal
