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
//          kMaxRenderDepth levels within one render (thread-local counter)

#include <cstddef>
#include <cstdint>

namespace templates {

// Real chat templates render a few hundred kilobytes at most; 64 MiB leaves two orders of
// magnitude and still fails fast on a doubling loop.
inline constexpr std::size_t kMaxValueBytes = std::size_t{64} << 20;

// JSON configurations stay below a dozen levels; the bound matches the hub's JSON reader.
inline constexpr std::size_t kMaxValueDepth = 512;

// Each level costs a few interpreter frames (well under 2 KiB even with sanitizers), so the
// bound keeps a render inside 4 MiB of stack; templates nest a few dozen levels at most.
inline constexpr int kMaxRenderDepth = 2000;

namespace internal {

// Throws TemplateError (runtime) unless `count` units of `unitBytes` fit kMaxValueBytes.
void requireSize(std::size_t count, std::size_t unitBytes = 1);
// Throws unless `a + b` bytes fit kMaxValueBytes (without overflowing on the way).
void requireSizeSum(std::size_t a, std::size_t b);

// Counts one level of interpreter recursion on this thread for the lifetime of the guard;
// throws TemplateError (runtime) past kMaxRenderDepth.
class RenderDepthGuard {
 public:
  RenderDepthGuard();
  ~RenderDepthGuard();
  RenderDepthGuard(const RenderDepthGuard&) = delete;
  RenderDepthGuard& operator=(const RenderDepthGuard&) = delete;
};

}  // namespace internal

}  // namespace templates
