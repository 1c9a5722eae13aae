#include "ml/internal/buffer.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <utility>

namespace ml::internal {

namespace {

std::size_t roundedBytes(std::size_t bytes) {
  const std::size_t rounded = (bytes + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  return rounded == 0 ? kBufferAlignment : rounded;
}

bool isMapped(std::size_t bytes, Placement placement) {
  return placement == Placement::mapped ||
         (placement == Placement::bySize && bytes >= kMappedBytes);
}

// Fresh anonymous pages read as zero; only the pages written become resident. Large blocks
// start on a huge-page boundary and ask for huge pages, so that they fault in a few 2 MiB
// steps rather than thousands of 4 KiB ones, and are read through a few TLB entries.
void* mapBlock(std::size_t bytes) {
  const std::size_t slack = bytes >= kHugePageBytes ? kHugePageBytes : 0;
  void* mapped =
      ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  if (slack == 0) return mapped;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (aligned - start < slack) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), slack - (aligned - start));
  }
  auto* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

// Freed mapped blocks, kept (resident) for the next block of the same whole pages: a window's
// outputs and working buffers then land on the pages the previous window faulted in, where
// fresh mappings would fault them in again. Bounded in bytes by the registered pass areas;
// what a free would take past the bound is unmapped, the longest-kept blocks first. The same
// lock counts every mapped block and the pass areas.
struct KeptBlocks {
  std::mutex mutex;
  std::multimap<std::size_t, void*> bySize;          // by mapped bytes
  std::vector<std::pair<void*, std::size_t>> byAge;  // oldest first
  std::size_t bytes = 0;
  std::multiset<std::size_t> sharedAreas;   // registered, whole huge pages
  std::size_t ownAreas = 0;                 // the other registered blocks, in all
  std::map<void*, std::size_t> sharedLent;  // shared blocks handed out, by their mapped bytes
  MappedBytes mapped;

  std::size_t sharedBytes() const { return sharedAreas.empty() ? 0 : *sharedAreas.rbegin(); }
  std::size_t bound() const { return sharedBytes() + ownAreas; }
  void added(std::size_t blockBytes) {
    mapped.now += blockBytes;
    mapped.peak = std::max(mapped.peak, mapped.now);
  }
  void unmap(void* block, std::size_t blockBytes) {
    ::munmap(block, blockBytes);
    mapped.now -= blockBytes;
  }
};

KeptBlocks& kept() {
  static KeptBlocks* blocks = new KeptBlocks;  // outlives every static block
  return *blocks;
}

std::size_t wholePages(std::size_t bytes) {
  const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + pageSize - 1) / pageSize * pageSize;
}

std::size_t wholeHugePages(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

void forget(KeptBlocks& k, void* block, std::size_t bytes) {
  k.bytes -= bytes;
  k.byAge.erase(std::find(k.byAge.begin(), k.byAge.end(), std::pair{block, bytes}));
}

// Unmaps the longest-kept blocks until the kept bytes are within the bound.
void trim(KeptBlocks& k) {
  while (k.bytes > k.bound()) {
    const auto [oldest, oldestBytes] = k.byAge.front();
    const auto [first, last] = k.bySize.equal_range(oldestBytes);
    k.bySize.erase(std::find_if(
        first, last, [block = oldest](const auto& entry) { return entry.second == block; }));
    forget(k, oldest, oldestBytes);
    k.unmap(oldest, oldestBytes);
  }
}

// A kept block of `bytes` (whole pages), zeroed, else a fresh mapping.
void* mapped(std::size_t bytes) {
  KeptBlocks& k = kept();
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    auto it = k.bySize.upper_bound(bytes);  // the latest kept of the size, the oldest go first
    if (it != k.bySize.begin() && (--it)->first == bytes) {
      block = it->second;
      k.bySize.erase(it);
      forget(k, block, bytes);
    }
  }
  if (block == nullptr) {
    block = mapBlock(bytes);
    std::lock_guard<std::mutex> lock(k.mutex);
    k.added(bytes);
    return block;
  }
  std::memset(block, 0, bytes);
  return block;
}

void keepMapped(void* block, std::size_t bytes) {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (bytes <= k.bound()) {
    try {
      k.byAge.reserve(k.byAge.size() + 1);
      k.bySize.emplace(bytes, block);
      k.byAge.emplace_back(block, bytes);
      k.bytes += bytes;
      block = nullptr;
    } catch (const std::bad_alloc&) {
      // unmapped below
    }
  }
  if (block != nullptr) k.unmap(block, bytes);
  trim(k);
}

// A shared block: the shared area's size, or `bytes` in whole huge pages when larger.
void* allocateShared(std::size_t bytes) {
  KeptBlocks& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    bytes = std::max(wholeHugePages(bytes), k.sharedBytes());
  }
  void* block = mapped(bytes);
  try {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.sharedLent.emplace(block, bytes);
    k.mapped.shared += bytes;
  } catch (...) {
    keepMapped(block, bytes);
    throw;
  }
  return block;
}

void freeShared(void* block) {
  KeptBlocks& k = kept();
  std::size_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    auto it = k.sharedLent.find(block);
    bytes = it->second;
    k.sharedLent.erase(it);
    k.mapped.shared -= bytes;
  }
  keepMapped(block, bytes);
}

std::vector<ReclaimableBlocks*>& reclaimables(std::unique_lock<std::mutex>& lock) {
  static std::mutex* mutex = new std::mutex;  // outlives every static holder
  static auto* holders = new std::vector<ReclaimableBlocks*>;
  lock = std::unique_lock<std::mutex>(*mutex);
  return *holders;
}

// Packed blocks: handed out in order from the current mapping of kPackedBytes (a block too
// large for one gets a mapping of its own), each mapping unmapped with its last block. The
// mappings are large so that few of them end in a huge page partly used.
constexpr std::size_t kPackedBytes = std::size_t{256} << 20;

struct PackedMapping {
  std::size_t bytes = 0;  // whole huge pages
  std::size_t used = 0;
  std::size_t blocks = 0;  // not yet freed
};

struct PackedMappings {
  std::mutex mutex;
  std::map<std::uintptr_t, PackedMapping> byStart;
  std::uintptr_t current = 0;  // where new blocks go; 0 before the first and after it went
};

PackedMappings& packed() {
  static PackedMappings* mappings = new PackedMappings;  // outlives every static block
  return *mappings;
}

void* allocatePacked(std::size_t bytes) {
  PackedMappings& p = packed();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.current != 0) {
    PackedMapping& mapping = p.byStart.at(p.current);
    if (mapping.bytes - mapping.used >= bytes) {
      void* block = reinterpret_cast<void*>(p.current + mapping.used);
      mapping.used += bytes;
      ++mapping.blocks;
      return block;
    }
  }
  const std::size_t mappingBytes =
      std::max(kPackedBytes, (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes);
  void* block = mapBlock(mappingBytes);
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  try {
    p.byStart.emplace(start, PackedMapping{mappingBytes, bytes, 1});
  } catch (...) {
    ::munmap(block, mappingBytes);
    throw;
  }
  // New blocks go where more room is left.
  if (p.current == 0 ||
      mappingBytes - bytes > p.byStart.at(p.current).bytes - p.byStart.at(p.current).used) {
    p.current = start;
  }
  return block;
}

void freePacked(void* block, std::size_t bytes) {
  PackedMappings& p = packed();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.byStart.upper_bound(reinterpret_cast<std::uintptr_t>(block));
  --it;  // the mapping that holds the block
  if (--it->second.blocks > 0) {
    // The block's whole pages go back now (a model unloaded beside one that stays).
    const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + pageSize - 1) / pageSize * pageSize;
    const std::uintptr_t last = (start + bytes) / pageSize * pageSize;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    return;
  }
  ::munmap(reinterpret_cast<void*>(it->first), it->second.bytes);
  if (p.current == it->first) p.current = 0;
  p.byStart.erase(it);
}

}  // namespace

void* allocateBlock(std::size_t bytes, Placement placement) {
  bytes = roundedBytes(bytes);
  if (placement == Placement::packed) return allocatePacked(bytes);
  if (placement == Placement::shared) return allocateShared(bytes);
  if (isMapped(bytes, placement)) return mapped(wholePages(bytes));
  void* block = std::aligned_alloc(kBufferAlignment, bytes);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, 0, bytes);
  return block;
}

void freeBlock(void* block, std::size_t bytes, Placement placement) {
  if (block == nullptr) return;
  bytes = roundedBytes(bytes);
  if (placement == Placement::packed) {
    freePacked(block, bytes);
  } else if (placement == Placement::shared) {
    freeShared(block);
  } else if (isMapped(bytes, placement)) {
    keepMapped(block, wholePages(bytes));
  } else {
    std::free(block);
  }
}

std::size_t keptMappedBytes() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bytes;
}

std::size_t keptMappedBound() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bound();
}

std::size_t sharedAreaBytes() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.sharedBytes();
}

MappedBytes mappedBytes() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.mapped;
}

void resetMappedPeak() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.mapped.peak = k.mapped.now;
}

// Registered figures are capped here, beyond any machine's memory, so that their sum cannot
// overflow.
constexpr std::size_t kMaxAreaBytes = std::size_t{1} << 40;

PassArea::PassArea(std::size_t shared, std::size_t own)
    : shared_(shared == 0 ? 0 : wholeHugePages(std::min(shared, kMaxAreaBytes))),
      own_(std::min(own, kMaxAreaBytes)) {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (shared_ != 0) k.sharedAreas.insert(shared_);
  k.ownAreas += own_;
}

PassArea::~PassArea() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (shared_ != 0) k.sharedAreas.erase(k.sharedAreas.find(shared_));
  k.ownAreas -= own_;
  trim(k);
}

ReclaimableBlocks::ReclaimableBlocks(std::function<void()> reclaim) : reclaim_(std::move(reclaim)) {
  std::unique_lock<std::mutex> lock;
  reclaimables(lock).push_back(this);
}

ReclaimableBlocks::~ReclaimableBlocks() {
  std::unique_lock<std::mutex> lock;
  auto& holders = reclaimables(lock);
  holders.erase(std::find(holders.begin(), holders.end(), this));
}

void reclaimIdleBlocks() {
  std::unique_lock<std::mutex> lock;
  for (ReclaimableBlocks* holder : reclaimables(lock)) holder->reclaim_();
}

std::size_t packedMappings() {
  PackedMappings& p = packed();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.byStart.size();
}

ScratchBlocks::ScratchBlocks(std::size_t floats, float* area, std::size_t count)
    : floats_(floats), blocks_(count) {
  free_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) free_.push_back(area + i * floats);
}

void ScratchBlocks::reserve(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (free_.size() < count) {
    free_.reserve(blocks_ + 1);
    owned_.emplace_back(floats_, Placement::mapped);
    ++blocks_;
    std::memset(owned_.back().data(), 0, floats_ * sizeof(float));  // resident from now on
    free_.push_back(owned_.back().data());
  }
}

ScratchBlocks::Loan::Loan(ScratchBlocks& owner) : owner_(owner) {
  std::lock_guard<std::mutex> lock(owner.mutex_);
  if (owner.free_.empty()) {
    owner.free_.reserve(owner.blocks_ + 1);  // room for every block, so returns cannot fail
    owner.owned_.emplace_back(owner.floats_, Placement::mapped);
    ++owner.blocks_;
    block_ = owner.owned_.back().data();
    return;
  }
  block_ = owner.free_.back();
  owner.free_.pop_back();
}

ScratchBlocks::Loan::~Loan() {
  std::lock_guard<std::mutex> lock(owner_.mutex_);
  owner_.free_.push_back(block_);  // within the capacity reserved for every block
}

void releaseFreedMemory() {
  KeptBlocks& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const auto& [block, bytes] : k.byAge) k.unmap(block, bytes);
    k.bySize.clear();
    k.byAge.clear();
    k.bytes = 0;
  }
  ::malloc_trim(0);
}

}  // namespace ml::internal
