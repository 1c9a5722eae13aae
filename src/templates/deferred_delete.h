#pragma once
// DeferredDelete: a shared-pointer deleter that frees in a loop instead of by recursion.
//
// Syntax trees hold their sub-trees through shared cells, and a flat chain (a + b + c ...,
// x.a.a.a ..., a long run of elifs) is as tall as it is long. Deleting such a tree directly
// would nest one destructor call per level; with this deleter a cell released while another
// is being freed is queued instead, and the outermost release empties the queue, so freeing
// a tree of any height uses constant stack.
//
//   std::shared_ptr<const Cell>(new Cell{...}, internal::DeferredDelete<Cell>{})

namespace templates::internal {

// Runs destroy(object) now, or after the release already running on this thread.
void deleteLater(const void* object, void (*destroy)(const void*)) noexcept;

template <typename T>
struct DeferredDelete {
  void operator()(const T* object) const noexcept {
    deleteLater(object, [](const void* pointer) { delete static_cast<const T*>(pointer); });
  }
};

}  // namespace templates::internal
