#include "templates/limits.h"

#include <string>

#include "templates/template_error.h"

namespace templates::internal {

namespace {

[[noreturn]] void failSize() {
  throw TemplateError::runtime("Result larger than the limit of " + std::to_string(kMaxValueBytes) +
                               " bytes");
}

// Levels of interpreter recursion on this thread. A render runs on one thread from start to
// end, so a thread-local counter is exactly the render's own depth.
thread_local int renderDepth = 0;

}  // namespace

void requireSize(std::size_t count, std::size_t unitBytes) {
  if (unitBytes != 0 && count > kMaxValueBytes / unitBytes) failSize();
}

void requireSizeSum(std::size_t a, std::size_t b) {
  if (a > kMaxValueBytes || b > kMaxValueBytes - a) failSize();
}

RenderDepthGuard::RenderDepthGuard() {
  if (renderDepth >= kMaxRenderDepth) {
    throw TemplateError::runtime("Template recursion deeper than " +
                                 std::to_string(kMaxRenderDepth) + " levels");
  }
  ++renderDepth;
}

RenderDepthGuard::~RenderDepthGuard() {
  --renderDepth;
}

}  // namespace templates::internal
