/*
 * Keeps a per-thread chain of open counters: each CountedWork puts its own counts in front and
 * restores the outer ones when destroyed.
 */
#include "tokenizers/work_counters.h"

namespace tokenizers::internal {

namespace {
thread_local WorkCounts* openCounts = nullptr;
}  // namespace

WorkCounts* countedWork() {
  return openCounts;
}

CountedWork::CountedWork() : outer_(openCounts) {
  openCounts = &counts_;
}

CountedWork::~CountedWork() {
  openCounts = outer_;
}

}  // namespace tokenizers::internal
