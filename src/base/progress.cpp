/*
 * Keeps nested work counts in step across threads. Finishing travels upward: a setter changes a
 * count, then notifyParentIfFinished calls the parent's childFinished, which adds the child's
 * units and repeats the check one level up. Fractions are computed downward on demand, by
 * recursion through the running children. Each object has its own mutex, and no method holds it
 * while calling into another object that locks its own.
 */
#include "base/progress.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

namespace base {

// The constructor is private, so std::make_shared could not call it. Shared ownership is required
// because addChild uses weak_from_this.
std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
  return std::shared_ptr<Progress>(new Progress(totalUnitCount));
}

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// Lowering the total can finish the object too. The lock's scope ends before the notification,
// which takes the same non-recursive mutex again.
void Progress::setTotalUnitCount(std::int64_t total) {
  {
    std::lock_guard lock(mutex_);
    total_ = total;
  }
  notifyParentIfFinished();
}

std::int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
  {
    std::lock_guard lock(mutex_);
    completed_ = completed;
  }
  notifyParentIfFinished();
}

double Progress::fractionCompleted() const {
  std::int64_t total;
  std::int64_t completed;
  std::vector<Child> children;
  {
    std::lock_guard lock(mutex_);
    total = total_;
    completed = completed_;
    // The copy keeps the children alive and lets the recursion below run without this object's
    // lock.
    children = children_;
  }
  if (total <= 0) return 0.0;
  double done = static_cast<double>(completed);
  // A running child never counts for more than the units it stands for.
  for (const Child& child : children) {
    const double share = std::clamp(child.progress->fractionCompleted(), 0.0, 1.0);
    done += share * static_cast<double>(child.pendingUnitCount);
  }
  // With total 4, completed 1 and a half-done child worth 2 units, this is (1 + 0.5 * 2) / 4 =
  // 0.5. Only child shares are clamped, so a completed count above the total gives more than 1.
  return done / static_cast<double>(total);
}

bool Progress::isFinished() const {
  std::lock_guard lock(mutex_);
  return total_ > 0 && completed_ >= total_;
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
  if (!child || child.get() == this) return;
  {
    std::lock_guard childLock(child->mutex_);
    // The flag is never cleared, so a child cannot be attached again even after it finished or its
    // parent is gone.
    if (child->attached_) return;
    child->attached_ = true;
    child->parent_ = weak_from_this();
  }
  if (child->isFinished()) {
    {
      std::lock_guard lock(mutex_);
      completed_ += pendingUnitCount;
    }
    notifyParentIfFinished();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    children_.push_back({child, pendingUnitCount});
  }
  // The child may have finished between the check and the push.
  child->notifyParentIfFinished();
}

void Progress::childFinished(const Progress* child) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(children_.begin(), children_.end(),
                              [child](const Child& c) { return c.progress.get() == child; });
    // Reached when a finished child's counts are set again, or when it finishes before addChild
    // has pushed it.
    if (found == children_.end()) return;  // already counted
    completed_ += found->pendingUnitCount;
    children_.erase(found);
  }
  notifyParentIfFinished();
}

void Progress::notifyParentIfFinished() {
  std::shared_ptr<Progress> parent;
  {
    std::lock_guard lock(mutex_);
    // The test is written out because isFinished would lock the mutex already held here.
    if (!(total_ > 0 && completed_ >= total_)) return;
    // Gives null without a living parent; otherwise it keeps the parent alive during the call made
    // after unlocking.
    parent = parent_.lock();
  }
  if (parent) parent->childFinished(this);
}

std::optional<double> Progress::throughput() const {
  std::lock_guard lock(mutex_);
  return throughput_;
}

void Progress::setThroughput(std::optional<double> bytesPerSecond) {
  std::lock_guard lock(mutex_);
  throughput_ = bytesPerSecond;
}

std::optional<Progress::ByteCounts> Progress::byteCounts() const {
  std::lock_guard lock(mutex_);
  return byteCounts_;
}

void Progress::setByteCounts(std::optional<ByteCounts> counts) {
  std::lock_guard lock(mutex_);
  byteCounts_ = counts;
}

std::string Progress::description() const {
  // Taken before locking, since fractionCompleted locks for itself. An update from another thread
  // in between can make the fraction and the counts differ.
  const double fraction = fractionCompleted();
  std::int64_t total;
  std::int64_t completed;
  {
    std::lock_guard lock(mutex_);
    total = total_;
    completed = completed_;
  }
  // to_chars, not printf: the fraction keeps its "." in a comma-decimal locale.
  constexpr int kFractionDigits = 4;
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, fraction,
                                     std::chars_format::fixed, kFractionDigits);
  // If the number does not fit the buffer, the fraction's text is left empty.
  const std::string fractionText(digits, written.ec == std::errc() ? written.ptr : digits);
  return "Fraction completed: " + fractionText + " / Completed: " + std::to_string(completed) +
         " of " + std::to_string(total);
}

}  // namespace base
