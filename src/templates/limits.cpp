#include "templates/limits.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "templates/template_error.h"

namespace templates::internal {

namespace {

[[noreturn]] void failSize(std::size_t limit) {
  throw TemplateError::runtime("Result larger than the limit of " + std::to_string(limit) +
                               " bytes");
}

// Levels of interpreter recursion on this thread. A render runs on one thread from start to
// end, so a thread-local counter is exactly the render's own depth.
thread_local int renderDepth = 0;

// Stack kept free below the deepest interpreter frame: room for a called function, the
// sanitizers' larger frames and unwinding the error. A quarter of a small stack at most.
constexpr std::size_t kStackReserveBytes = std::size_t{512} << 10;
constexpr std::size_t kMinimumStackReserveBytes = std::size_t{64} << 10;

// The lowest address an interpreter frame may use on this thread (0 when unknown).
std::uintptr_t stackFloor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::uintptr_t{0};
    void* lowest = nullptr;
    std::size_t size = 0;
    const int status = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0) return std::uintptr_t{0};
    const std::size_t reserve =
        std::max(kMinimumStackReserveBytes, std::min(kStackReserveBytes, size / 4));
    return reinterpret_cast<std::uintptr_t>(lowest) + reserve;
  }();
  return floor;
}

// Budgets are told apart by id, so a payload can tell whether the render that paid for it is
// still the current one without pointing at it.
std::atomic<std::uint64_t> nextBudgetId{1};

[[noreturn]] void failDepth() {
  throw TemplateError::runtime("Template recursion too deep");
}

}  // namespace

thread_local constinit RenderBudget* currentRenderBudget = nullptr;

std::size_t roomBytes() {
  const RenderBudget* budget = currentRenderBudget;
  return budget ? std::min(budget->valueBytes(), budget->room()) : kMaxValueBytes;
}

void requireSize(std::size_t count, std::size_t unitBytes) {
  const std::size_t limit = maxValueBytes();
  if (unitBytes != 0 && count > limit / unitBytes) failSize(limit);
  if (const RenderBudget* budget = currentRenderBudget) budget->require(count * unitBytes);
}

void requireSizeSum(std::size_t a, std::size_t b) {
  // A sum that would overflow is past every bound.
  requireSize(b > SIZE_MAX - a ? SIZE_MAX : a + b);
}

bool stackLow() {
  // Frames are larger in some builds than others; the stack itself has the last word.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < stackFloor();
}

RenderDepthGuard::RenderDepthGuard() {
  if (renderDepth >= kMaxRenderDepth) failDepth();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < stackFloor()) failDepth();
  ++renderDepth;
}

RenderDepthGuard::~RenderDepthGuard() {
  --renderDepth;
}

RenderBudget::RenderBudget(const RenderLimits& limits)
    : limits_(limits),
      id_(nextBudgetId.fetch_add(1, std::memory_order_relaxed)),
      previous_(currentRenderBudget) {
  currentRenderBudget = this;
}

RenderBudget::~RenderBudget() {
  currentRenderBudget = previous_;
}

void RenderBudget::failMemory() const {
  throw TemplateError::runtime("Render needs more memory than its budget of " +
                               std::to_string(limits_.memoryBytes) + " bytes");
}

void RenderBudget::failSteps() const {
  throw TemplateError::runtime("Render takes more steps than its budget of " +
                               std::to_string(limits_.steps) + " steps");
}

}  // namespace templates::internal
