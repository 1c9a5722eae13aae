#pragma once
// The bounds that keep a render finite: how large a value may grow, how deeply values may
// nest, how deeply the interpreter may recurse, and how much memory and work one render may
// spend. Templates are data from outside (a model repository ships its chat template), so a
// hostile or buggy one must fail with a runtime error, never exhaust memory, time or the stack.
//
//   size   every string, array and the render output: at most RenderLimits::valueBytes bytes
//          (kMaxValueBytes outside a render; an array counts sizeof(Value) per element),
//          checked before allocating
//   depth  arrays and objects nest at most kMaxValueDepth levels, checked where they are built,
//          so printing, comparing, hashing and encoding never recurse deeper (freeing never
//          recurses at all: value.cpp frees nested payloads in a loop)
//   calls  macro calls, call blocks, statements and expressions nest at most
//          kMaxRenderDepth levels within one render (thread-local counter), and never so
//          deep that less than a reserve of the thread's stack stays free
//   memory the bytes held by the live values, outputs and working buffers of one render: at
//          most RenderLimits::memoryBytes, charged when a value is built or a buffer grows and
//          refunded when it is freed; a result is checked against the room left before it is
//          built (requireSize), so the budget refuses a step before it holds its result (a
//          buffer growing on the way holds at most about twice the room)
//   steps  the work of one render: at most RenderLimits::steps. A step is one expression or
//          link of a chain evaluated, one loop iteration, one call (functions, macros,
//          methods, callers, filters and tests, also those a filter applies per element), or
//          kWorkBytesPerStep bytes produced or visited (every byte charged to the memory budget
//          counts, and so do the bytes and elements that comparing, hashing, searching and the
//          arguments of a call make the engine read). So the time one step takes is bounded
//          whatever the sizes of the values it works on.

#include <algorithm>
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

// A step costs at most a few microseconds of work: this many bytes produced or read (an
// element of an array or object read counts as sizeof(Value) bytes). The costliest text
// operations (segmenting and composing characters) take some tens of nanoseconds per byte,
// so the default budget ends any render within a minute of CPU time.
inline constexpr std::size_t kWorkBytesPerStep = 64;

// Templates are a few kilobytes, the largest real chat templates some tens; the bound keeps
// the tokens and the syntax tree (up to about 230 bytes per byte of source) below the memory
// budget.
inline constexpr std::size_t kMaxTemplateBytes = std::size_t{1} << 20;

// Per-render budgets, settable for each render (Template::render).
struct RenderLimits {
  // Real chat templates hold well under a megabyte of values; the default leaves two orders of
  // magnitude and still stops a template that keeps large strings alive.
  static constexpr std::size_t kDefaultMemoryBytes = std::size_t{256} << 20;
  // A long conversation costs some tens of steps per message; ten million steps are a few
  // seconds of work.
  static constexpr std::uint64_t kDefaultSteps = 10'000'000;

  std::size_t memoryBytes = kDefaultMemoryBytes;
  std::uint64_t steps = kDefaultSteps;
  // The most bytes one value (a string, an array, the output) may hold.
  std::size_t valueBytes = kMaxValueBytes;

  bool operator==(const RenderLimits&) const = default;
};

namespace internal {

// The budgets of the render running on this thread, current from construction to destruction
// (budgets nest: an inner render has its own). Outside any render nothing is charged or counted.
class RenderBudget {
 public:
  explicit RenderBudget(const RenderLimits& limits);
  ~RenderBudget();
  RenderBudget(const RenderBudget&) = delete;
  RenderBudget& operator=(const RenderBudget&) = delete;

  std::uint64_t id() const { return id_; }
  std::size_t valueBytes() const { return limits_.valueBytes; }

  // The bytes the memory budget has left.
  std::size_t room() const {
    return limits_.memoryBytes - std::min(liveBytes_, limits_.memoryBytes);
  }
  // Throws TemplateError (runtime) when `bytes` more would pass the memory budget.
  void require(std::size_t bytes) const {
    if (bytes > limits_.memoryBytes || liveBytes_ > limits_.memoryBytes - bytes) failMemory();
  }
  // Bytes charged are bytes produced: they count as work too.
  void charge(std::size_t bytes) {
    require(bytes);
    liveBytes_ += bytes;
    work(bytes);
  }
  void refund(std::size_t bytes) { liveBytes_ -= std::min(bytes, liveBytes_); }
  void step() {
    if (++steps_ > limits_.steps) failSteps();
  }
  // Counts `bytes` of work: a step per kWorkBytesPerStep, the remainder carried.
  void work(std::size_t bytes) {
    workBytes_ += bytes;
    if (workBytes_ < kWorkBytesPerStep) return;
    steps_ += workBytes_ / kWorkBytesPerStep;
    workBytes_ %= kWorkBytesPerStep;
    if (steps_ > limits_.steps) failSteps();
  }

 private:
  [[noreturn]] void failMemory() const;
  [[noreturn]] void failSteps() const;

  RenderLimits limits_;
  std::uint64_t id_;
  std::size_t liveBytes_ = 0;
  std::uint64_t steps_ = 0;
  std::size_t workBytes_ = 0;
  RenderBudget* previous_;
};

// What a payload was charged, so that freeing it refunds the render that paid (payloads freed
// after their render ended, or on another thread, refund nothing).
struct Charge {
  std::uint64_t budget = 0;
  std::size_t bytes = 0;
};

// The budget of the render running on this thread, if any.
extern thread_local constinit RenderBudget* currentRenderBudget;

// Charges `bytes` to the current render, if any; throws TemplateError (runtime) past its budget.
inline Charge charge(std::size_t bytes) {
  RenderBudget* budget = currentRenderBudget;
  if (!budget) return {};
  budget->charge(bytes);
  return {budget->id(), bytes};
}
inline void refund(const Charge& charge) noexcept {
  if (charge.budget == 0) return;
  RenderBudget* budget = currentRenderBudget;
  if (budget && budget->id() == charge.budget) budget->refund(charge.bytes);
}

// The bytes of a working buffer outside any value (a filter's list of keys, a string's
// characters), held against the render's memory budget for its lifetime:
//   HeldBytesCharge held(items.size() * sizeof(Key));  held.add(more);
class HeldBytesCharge {
 public:
  explicit HeldBytesCharge(std::size_t bytes = 0) : charge_(charge(bytes)) {}
  ~HeldBytesCharge() { refund(charge_); }
  HeldBytesCharge(HeldBytesCharge&& other) noexcept : charge_(other.charge_) { other.charge_ = {}; }
  HeldBytesCharge(const HeldBytesCharge&) = delete;
  HeldBytesCharge& operator=(const HeldBytesCharge&) = delete;

  // Charges `bytes` more, before they are allocated.
  void add(std::size_t bytes) {
    if (const Charge more = charge(bytes); more.budget != 0) {
      charge_ = {more.budget, charge_.bytes + more.bytes};
    }
  }
  // Refunds everything now (the buffer was freed or handed on).
  void refundAll() {
    refund(charge_);
    charge_ = {};
  }

 private:
  Charge charge_;
};

// Counts one step of the current render (an expression, a loop iteration, a call, a filter
// or test application); throws TemplateError (runtime) once the budget is spent.
inline void countStep() {
  if (RenderBudget* budget = currentRenderBudget) budget->step();
}

// Counts `bytes` read or written outside the memory budget's charges (comparing, hashing,
// searching, scanning a call's arguments); throws TemplateError (runtime) once it is spent.
inline void countWork(std::size_t bytes) {
  if (RenderBudget* budget = currentRenderBudget) budget->work(bytes);
}

// The most bytes one value may hold: the current render's bound, kMaxValueBytes outside one.
inline std::size_t maxValueBytes() {
  const RenderBudget* budget = currentRenderBudget;
  return budget ? budget->valueBytes() : kMaxValueBytes;
}

// The most bytes a buffer built now may hold: maxValueBytes(), or the room the current
// render's memory budget has left when that is less.
std::size_t roomBytes();

// The one check before a result or working buffer is allocated outside the budget's charges
// (it is charged once it becomes a value): throws TemplateError (runtime) unless `count`
// units of `unitBytes` fit maxValueBytes() ("Result larger than the limit ...") and the room
// left in the render's memory budget ("Render needs more memory than its budget ..."). So no
// road builds more than the budget could hold before the budget refuses it.
void requireSize(std::size_t count, std::size_t unitBytes = 1);
// Throws unless `a + b` bytes fit as requireSize does (without overflowing on the way).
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

// True when less than the reserve of this thread's stack is left below the caller's frame:
// recursion (the parser's, the interpreter's) must stop here.
bool stackLow();

}  // namespace internal

}  // namespace templates
