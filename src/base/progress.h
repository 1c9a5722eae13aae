#pragma once
// Progress: a thread-safe count of work done, in units the owner chooses, that nests.
//
// A progress object counts `completedUnitCount` of `totalUnitCount` units. A child added with
// a pending unit count P stands for P units of its parent: while it runs, the parent's
// fraction includes P × the child's fraction; when the child finishes, P is added to the
// parent's completed count and the child is dropped. A tree looks like this:
//
//   overall   total 2, completed 1          fraction = (1 + 1 × 0.5) / 2 = 0.75
//     └─ child (pending 1)  total 100, completed 50
//
// Invariants: a child belongs to at most one parent and its units are counted exactly once
// (as a share while it runs, in the completed count once it finished); an object is finished
// when total > 0 and completed >= total; the fraction of an object whose total is not
// positive is 0.
// The optional throughput (bytes per second) and byte counts are plain annotations, never
// derived: an owner whose units are not bytes (files, say) records the bytes beside them.
//
// Objects live behind std::shared_ptr; a child keeps its parent alive only weakly, so
// dropping the parent drops the tree's upward accounting and nothing else.
//
//   auto overall = base::Progress::make(2);
//   auto file = base::Progress::make(100);
//   overall->addChild(file, 1);
//   file->setCompletedUnitCount(50);     // overall->fractionCompleted() == 0.25

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace base {

class Progress : public std::enable_shared_from_this<Progress> {
 public:
  static std::shared_ptr<Progress> make(std::int64_t totalUnitCount = 0);

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t total);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t completed);

  // completed / total plus the running children's share; 0 when the total is not positive.
  double fractionCompleted() const;
  // total > 0 and completed >= total.
  bool isFinished() const;

  // Attaches `child` for `pendingUnitCount` units of this object. A child that is already
  // finished adds its units at once. A child that already has a parent is left alone.
  void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

  // The transfer speed in bytes per second, when someone recorded one.
  std::optional<double> throughput() const;
  void setThroughput(std::optional<double> bytesPerSecond);

  // The bytes done of the bytes the work moves, when someone recorded them.
  struct ByteCounts {
    std::int64_t completed = 0;
    std::int64_t total = 0;
    bool operator==(const ByteCounts&) const = default;
  };
  std::optional<ByteCounts> byteCounts() const;
  void setByteCounts(std::optional<ByteCounts> counts);

  // "Fraction completed: 0.2500 / Completed: 1 of 4", for logs.
  std::string description() const;

 private:
  explicit Progress(std::int64_t total) : total_(total) {}

  struct Child {
    std::shared_ptr<Progress> progress;
    std::int64_t pendingUnitCount;
  };

  // Called by a child that has just finished: moves its pending units into the count.
  void childFinished(const Progress* child);
  // After this object's counts changed: tell the parent when it has just finished.
  void notifyParentIfFinished();

  mutable std::mutex mutex_;
  std::int64_t total_;
  std::int64_t completed_ = 0;
  std::vector<Child> children_;
  std::weak_ptr<Progress> parent_;
  bool attached_ = false;
  std::optional<double> throughput_;
  std::optional<ByteCounts> byteCounts_;
};

}  // namespace base
