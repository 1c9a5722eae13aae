#pragma once
// The test seam for the cost of a library's scans: how much work of each kind they did on this
// thread while a WorkCount lived.
//
// A scan whose cost an input could push past linear (a normalizer's ordering of marks, a
// tokenizer's trie walks) adds its steps to a named counter; a test opens a WorkCount on its
// thread, runs the work and reads the counters, to hold the scan to its growth at two sizes.
// Nothing is counted unless a WorkCount is open on the thread that does the work; a scan then
// pays one thread-local read. A WorkCount opened inside another counts on its own until it
// goes.
//
//   const base::internal::WorkCount counted;
//   tokenizer.encode(text);
//   EXPECT_LE(counted[tokenizers::internal::kLatticeWeighings], 4 * text.size());

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace base::internal {

class WorkCount {
 public:
  WorkCount();
  ~WorkCount();
  WorkCount(const WorkCount&) = delete;
  WorkCount& operator=(const WorkCount&) = delete;

  // The count open on this thread; nullptr when none is (so a scan whose count costs work of
  // its own does it only while one is).
  static WorkCount* open();

  void add(std::string_view counter, std::uint64_t amount);
  // What `counter` gathered so far (0 for one nothing added to).
  std::uint64_t operator[](std::string_view counter) const;

 private:
  // Counters are string literals of the counting library: a few, so a list is enough.
  std::vector<std::pair<std::string_view, std::uint64_t>> counts_;
  WorkCount* outer_;
};

// Adds `amount` to `counter` of the count open on this thread; nothing when none is.
inline void countWork(std::string_view counter, std::uint64_t amount) {
  if (WorkCount* count = WorkCount::open()) count->add(counter, amount);
}

// Steps a function gathers as it works, added to `counter` of the open count when it returns,
// whichever way it returns.
//
//   WorkSteps weighings(kLatticeWeighings);
//   weighings += ends.size();   // counted when `weighings` goes
class WorkSteps {
 public:
  explicit WorkSteps(std::string_view counter) : counter_(counter) {}
  ~WorkSteps() { countWork(counter_, steps_); }
  WorkSteps(const WorkSteps&) = delete;
  WorkSteps& operator=(const WorkSteps&) = delete;

  WorkSteps& operator+=(std::uint64_t steps) {
    steps_ += steps;
    return *this;
  }
  WorkSteps& operator++() { return *this += 1; }

 private:
  std::string_view counter_;
  std::uint64_t steps_ = 0;
};

}  // namespace base::internal
