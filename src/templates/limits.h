#pragma once
// The bounds that keep a render finite: how large a value may grow, how deeply values may
// nest, and how deeply the interpreter may recurse. Templates are data from outside (a model
// repository ships its chat template), so a hostile or buggy one must fail with a runtime
// error, never exhaust memory or the stack.
//
//   size   every string, array and the render output: at most kMaxValueBytes bytes
//          (an array counts sizeof(Value) per element), checked before allocating
//   depth  arrays and objects nest at most kMaxValueDepth levels, checked where they are built,
//          so printing, comparing, hashing, encoding and freeing never recurse deeper
//   calls  macro calls, call blocks, statements and expressions nest at most
//          kMaxRenderDepth levels within one render (thread-local counter), and never so
//          deep that less than a reserve of the thread's stack stays free

#include <cstddef>
#include <cstdint>

namespace templates {

// Real chat templates render a few hundred kilobytes at most; 64 MiB leaves two orders of
// magnitude and still fails fast on a doubling loop.
inline constexpr std::size_t kMaxValueBytes = std::size_t{64} << 20;

// JSON configurations stay below a dozen levels; the bound matches the hub's JSON reader.
inline constexpr std::size_t kMaxValueDepth = 512;

// Templates nest a few dozen levels at most. A level costs a few hundred bytes of stack in an
// optimised build, several kilobytes with sanitizers, so the stack check usually ends
// runaway recursion first there.
inline constexpr int kMaxRenderDepth = 2000;

namespace internal {

// Throws TemplateError (runtime) unless `count` units of `unitBytes` fit kMaxValueBytes.
void requireSize(std::size_t count, std::size_t unitBytes = 1);
// Throws unless `a + b` bytes fit kMaxValueBytes (without overflowing on the way).
void requireSizeSum(std::size_t a, std::size_t b);

// Counts one level of interpreter recursion on this thread for the lifetime of the guard;
// throws TemplateError (runtime) "Template recursion too deep" past kMaxRenderDepth or when
// the thread's stack runs low.
class RenderDepthGuard {
 public:
  RenderDepthGuard();
  ~RenderDepthGuard();
  RenderDepthGuard(const RenderDepthGuard&) = delete;
  RenderDepthGuard& operator=(const RenderDepthGuard&) = delete;
};

}  // namespace internal

}  // namespace templates
