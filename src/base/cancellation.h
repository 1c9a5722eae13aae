#pragma once
// Cooperative cancellation. A `CancellationSource` owns the flag; tokens are cheap copies that
// long-running work polls with `throwIfCancelled()`. A default token is never cancelled.
//
//   CancellationSource source;
//   std::jthread worker([t = source.token()] { while (...) { t.throwIfCancelled(); step(); } });
//   source.cancel();

#include <atomic>
#include <memory>
#include <stdexcept>

namespace base {

// Thrown by work that stopped because it was cancelled. Not an error of the work itself.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

class CancellationToken {
 public:
  CancellationToken() = default;  // never cancelled
  bool isCancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }
  void throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
  }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancellationSource {
 public:
  CancellationSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  CancellationToken token() const { return CancellationToken(flag_); }
  void cancel() { flag_->store(true, std::memory_order_release); }
  bool isCancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace base
