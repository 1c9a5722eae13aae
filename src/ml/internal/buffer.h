#pragma once
// internal::Buffer<T>: an owned, cache-line aligned array; FloatBuffer is the form in which
// the runtime holds activations, Buffer<std::uint16_t> its bf16 operands. Move-only;
// contents start zeroed.
//
// Blocks from kMappedBytes on (an encoder pass's activations, operands and per-task blocks)
// are mapped from the system directly. Freed, they are kept for the next block of their size
// up to keptMappedBound() in all (a window's outputs and working buffers then reuse the pages
// the last window faulted in) and unmapped beyond. From the allocator they would stay without
// bound: freed on a pool thread, a block goes to that thread's arena, where a pass's other
// threads cannot reuse it, and a model's resident memory would carry its largest pass ever
// after.
//
//   FloatBuffer x(rows * width);  x[i] = 1.0f;
//
// The bound is the sum of the loaded models' pass areas (PassArea), so that a larger model's
// window is kept whole too. Two of them take turns rather than add up: the encoder's working
// area and the decoder's cross-attention cache (a window's cache is built after its encoder
// pass, and the last window's goes before the next pass, see ReclaimableBlocks). Both are
// shared blocks, all of one size, the largest shared area registered, so each lands on the
// pages the other held:
//
//   window:     1                 2                 3
//   shared  [area][cache......][area][cache......][area] ...   one block, resident once
//   kept     ----  (the block between its turns)  ----
//
// ScratchBlocks lends equal blocks of floats to the tasks of one pass's parallel loops (one
// task's attention scores, one block's MLP hidden rows). A task borrows a block for its body
// and returns it, so a pass holds no more blocks than it ran tasks at once, and they go with
// their owner (blocks kept per thread would stay with the pool's threads for the model's life).
// The blocks may come from an area of the caller's (a pass's own mapping).
//
//   ScratchBlocks scratch(rows * width);
//   pool.parallelFor(n, 1, [&](auto b, auto e) { ScratchBlocks::Loan block(scratch); ... });

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ml::internal {

// From this size on a block is a mapping of its own.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
constexpr std::size_t kBufferAlignment = 64;
// Mapped blocks from this size on start on a huge-page boundary and ask for huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Where a block comes from: by its size (see kMappedBytes), a mapping of its own whatever
// its size (blocks a pass keeps to its end, so that they go back with it), a mapping of the
// shared area's size (sharedAreaBytes(), or its own size when larger), or packed beside
// others into shared huge-page mappings (blocks a model keeps for its life, its weights: a
// decoder step reads all of them, and through 4 KiB pages each of its tens of thousands of
// pages would be a TLB miss, dear under virtualisation). A packed mapping goes back when its
// last block is freed; a block freed before then gives back its whole pages, and its space is
// not reused.
enum class Placement { bySize, mapped, shared, packed };

// A zeroed, kBufferAlignment-aligned block of at least `bytes` bytes (at least one byte);
// throws std::bad_alloc. freeBlock() takes the same `bytes` and placement.
void* allocateBlock(std::size_t bytes, Placement placement);
void freeBlock(void* block, std::size_t bytes, Placement placement);
// Bytes of freed mapped blocks kept now, and the most they may be (the loaded models' pass
// areas: the largest shared area and every other block registered).
std::size_t keptMappedBytes();
std::size_t keptMappedBound();
// The size of a shared block: the largest shared area registered, in whole huge pages.
std::size_t sharedAreaBytes();
// Bytes of mapped blocks (lent and kept; packed ones aside) now, and the most since
// resetMappedPeak(): what passes add to the process's resident memory beside the weights;
// and of shared blocks lent now.
struct MappedBytes {
  std::size_t now = 0, peak = 0, shared = 0;
};
MappedBytes mappedBytes();
void resetMappedPeak();

// What one pass of a loaded model maps beside its weights, registered for the model's life:
// `shared`, its block that takes turns with other models' (0 for none), and `own`, the
// blocks it frees for its next pass (working blocks, the arrays it takes and gives). Freed
// mapped blocks are kept up to the largest shared area plus every own figure.
//
//   PassArea area(workspaceBytes, outputBytes);   // a member of the model's network
class PassArea {
 public:
  PassArea(std::size_t shared, std::size_t own);
  ~PassArea();
  PassArea(const PassArea&) = delete;
  PassArea& operator=(const PassArea&) = delete;

 private:
  std::size_t shared_, own_;
};

// A holder of blocks kept beyond its passes (a decoder's cross-attention caches, kept for the
// steps of a window), registered for its life. reclaimIdleBlocks() asks every holder to free
// those no pass uses now: before an encoder pass maps its shared area (the last window's cache
// is then done, and its block becomes the area), and when the app goes idle. Declare it as the
// holder's last member, so that it is unregistered before what `reclaim` touches goes.
//
//   ReclaimableBlocks reclaimable_{[this] { dropIdleCaches(); }};
class ReclaimableBlocks {
 public:
  explicit ReclaimableBlocks(std::function<void()> reclaim);
  ~ReclaimableBlocks();
  ReclaimableBlocks(const ReclaimableBlocks&) = delete;
  ReclaimableBlocks& operator=(const ReclaimableBlocks&) = delete;

 private:
  friend void reclaimIdleBlocks();
  std::function<void()> reclaim_;
};
void reclaimIdleBlocks();
// Mappings that hold packed blocks now.
std::size_t packedMappings();

struct BlockFree {
  std::size_t bytes = 0;
  Placement placement = Placement::bySize;
  void operator()(void* block) const { freeBlock(block, bytes, placement); }
};

template <typename T>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t count, Placement placement = Placement::bySize)
      : data_(static_cast<T*>(allocateBlock(count * sizeof(T), placement)),
              BlockFree{count * sizeof(T), placement}),
        count_(count) {}

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<T[], BlockFree> data_;
  std::size_t count_ = 0;
};

using FloatBuffer = Buffer<float>;

class ScratchBlocks {
 public:
  explicit ScratchBlocks(std::size_t floats) : floats_(floats) {}
  // Lends the `count` blocks of `area` (count * floats floats, the caller's, outliving this)
  // before it maps any of its own.
  ScratchBlocks(std::size_t floats, float* area, std::size_t count);
  // Makes blocks until `count` are free and writes them, so that as many tasks at once borrow
  // without mapping or faulting in memory (for blocks kept from one pass to the next).
  void reserve(std::size_t count);

  class Loan {
   public:
    explicit Loan(ScratchBlocks& owner);
    ~Loan();
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    // Contents are whatever the last borrower left.
    float* data() { return block_; }

   private:
    ScratchBlocks& owner_;
    float* block_ = nullptr;
  };

 private:
  std::size_t floats_;
  std::mutex mutex_;
  std::vector<float*> free_;        // blocks ready to lend
  std::vector<FloatBuffer> owned_;  // blocks mapped by this, lent or free
  std::size_t blocks_ = 0;          // every block, the area's and those mapped
};

// Gives back to the system the memory that threads have freed to the allocator, which would
// otherwise keep it (per thread) for reuse, and the freed mapped blocks kept (a load's, of
// sizes no pass asks for, or every pass's when the app goes idle). For the end of a load or
// of a dictation, not for a decoder step: it walks every allocator arena.
void releaseFreedMemory();

}  // namespace ml::internal
