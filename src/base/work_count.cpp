/*
 * Links the counts open on a thread into a stack through outer_, so they must be destroyed in the
 * reverse order of their creation.
 */
#include "base/work_count.h"

namespace base::internal {

namespace {
thread_local WorkCount* openCount = nullptr;
}  // namespace

WorkCount::WorkCount() : outer_(openCount) {
  openCount = this;
}

WorkCount::~WorkCount() {
  openCount = outer_;
}

WorkCount* WorkCount::open() {
  return openCount;
}

void WorkCount::add(std::string_view counter, std::uint64_t amount) {
  for (auto& [name, total] : counts_) {
    if (name == counter) {
      total += amount;
      return;
    }
  }
  // Stores only a view: the name's characters must outlive the count.
  counts_.emplace_back(counter, amount);
}

std::uint64_t WorkCount::operator[](std::string_view counter) const {
  for (const auto& [name, total] : counts_)
    if (name == counter) return total;
  return 0;
}

}  // namespace base::internal
