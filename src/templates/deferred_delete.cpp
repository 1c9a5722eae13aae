#include "templates/deferred_delete.h"

#include <vector>

namespace templates::internal {

namespace {

struct PendingDelete {
  const void* object;
  void (*destroy)(const void*);
};

// The queue of the release running on this thread, null when none runs.
thread_local std::vector<PendingDelete>* pendingDeletes = nullptr;

}  // namespace

void deleteLater(const void* object, void (*destroy)(const void*)) noexcept {
  if (pendingDeletes) {
    pendingDeletes->push_back({object, destroy});
    return;
  }
  std::vector<PendingDelete> queue;
  pendingDeletes = &queue;
  destroy(object);
  while (!queue.empty()) {
    const PendingDelete next = queue.back();
    queue.pop_back();
    next.destroy(next.object);
  }
  pendingDeletes = nullptr;
}

}  // namespace templates::internal
