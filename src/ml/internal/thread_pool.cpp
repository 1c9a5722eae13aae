#include "ml/internal/thread_pool.h"

#include <algorithm>

namespace ml::internal {

namespace {
// Chunks per thread: more than one so that uneven chunks balance out.
constexpr std::int64_t kChunksPerThread = 4;
}  // namespace

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 1; i < threads; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { workerLoop(stop); });
  }
}

ThreadPool::~ThreadPool() {
  for (auto& worker : workers_) worker.request_stop();
  wake_.notify_all();
  workers_.clear();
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
  std::int64_t chunk =
      std::max(grain, (n + threads * kChunksPerThread - 1) / (threads * kChunksPerThread));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    n_ = n;
    chunk_ = chunk;
    nextChunk_ = 0;
    chunkCount_ = (n + chunk - 1) / chunk;
    finishedChunks_ = 0;
    error_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  runChunks();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finishedChunks_ == chunkCount_; });
  body_ = nullptr;
  if (error_) std::rethrow_exception(error_);
}

void ThreadPool::runChunks() {
  for (;;) {
    std::int64_t begin;
    std::int64_t end;
    const Body* body;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (body_ == nullptr || nextChunk_ >= chunkCount_) return;
      begin = nextChunk_++ * chunk_;
      end = std::min(n_, begin + chunk_);
      body = body_;
    }
    try {
      (*body)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = ++finishedChunks_ == chunkCount_;
    }
    if (last) done_.notify_all();
  }
}

void ThreadPool::workerLoop(std::stop_token stop) {
  std::uint64_t seen = 0;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
      seen = generation_;
    }
    runChunks();
  }
}

}  // namespace ml::internal
