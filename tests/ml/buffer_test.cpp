// Activation buffers: every size and placement gives an aligned, zeroed, writable block, freed
// mapped blocks are kept (within a bound) for the next block of their size, and scratch blocks
// are lent to one task at a time and reused.

#include "ml/internal/buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ml::internal {
namespace {

TEST(BufferTest, EverySizeAndPlacementIsAlignedZeroedAndWritableToItsEnd) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t counts[] = {0,
                                1,
                                1000,
                                kMappedBytes / sizeof(float) - 1,
                                kMappedBytes / sizeof(float) + 5,
                                kHugePage / sizeof(float),
                                3 * kHugePage / sizeof(float) + 3};
  for (const Placement placement : {Placement::bySize, Placement::mapped}) {
    for (const std::size_t count : counts) {
      SCOPED_TRACE(count);
      FloatBuffer buffer(count, placement);
      ASSERT_NE(buffer.data(), nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kBufferAlignment, 0u);
      std::size_t nonZero = 0;
      for (std::size_t i = 0; i < count; ++i) nonZero += buffer[i] != 0.0f ? 1 : 0;
      EXPECT_EQ(nonZero, 0u);
      for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<float>(i);
      if (count > 0) {
        EXPECT_EQ(buffer[count - 1], static_cast<float>(count - 1));
      }
      const FloatBuffer moved = std::move(buffer);
      EXPECT_EQ(moved.size(), count);
    }
  }
}

// The flags of the mapping that holds `address` (VmFlags of /proc/self/smaps).
std::string mappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2) {
      inside = wanted >= start && wanted < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(BufferTest, PackedBlocksShareHugePageMappingsThatGoWithTheirLastBlock) {
  // A model's weights: small tensors too are read through huge pages. (Another test's model
  // may have left a mapping with room, which the first block then goes to.)
  const std::size_t before = packedMappings();
  std::vector<std::unique_ptr<void, BlockFree>> blocks;
  const auto allocate = [&](std::size_t bytes) {
    blocks.emplace_back(allocateBlock(bytes, Placement::packed),
                        BlockFree{bytes, Placement::packed});
    return blocks.back().get();
  };
  allocate(1);
  const std::size_t withFirst = packedMappings();
  EXPECT_LE(withFirst, before + 1);
  for (const std::size_t bytes : {std::size_t{1000}, std::size_t{512} << 10}) {
    void* block = allocate(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kBufferAlignment, 0u);
    const auto* bytesOf = static_cast<const unsigned char*>(block);
    EXPECT_EQ(std::count(bytesOf, bytesOf + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
    std::memset(block, 0xAB, bytes);
  }
  EXPECT_EQ(packedMappings(), withFirst);  // beside the first
  EXPECT_NE(mappingFlags(blocks.back().get()).find(" hg"), std::string::npos)
      << mappingFlags(blocks.back().get());
  // One larger than a shared mapping gets one of its own, gone with it.
  allocate(std::size_t{300} << 20);  // mapped, not touched
  EXPECT_EQ(packedMappings(), withFirst + 1);
  blocks.pop_back();
  EXPECT_EQ(packedMappings(), withFirst);
  blocks.clear();
  EXPECT_EQ(packedMappings(), before);
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

TEST(BufferTest, FreedMappedBlocksAreHandedOutAgainZeroedWithoutFaultingTheirPages) {
  // Below a huge page, so that fresh pages fault one by one (sizes no other test uses).
  constexpr std::size_t kPage = 4096;
  const PassArea area(0, std::size_t{4} << 20);  // a model's pass, keeping them
  const std::size_t cases[][2] = {{std::size_t{3} << 18, 0}, {kMappedBytes + 12345, 1}};
  for (const auto& [bytes, bySize] : cases) {
    SCOPED_TRACE(bytes);
    const Placement placement = bySize != 0 ? Placement::bySize : Placement::mapped;
    void* first = allocateBlock(bytes, placement);
    std::memset(first, 0xAB, bytes);
    freeBlock(first, bytes, placement);
    const long faultsBefore = minorFaults();
    void* again = allocateBlock(bytes, placement);
    const auto* bytesOf = static_cast<const unsigned char*>(again);
    EXPECT_EQ(std::count(bytesOf, bytesOf + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
    std::memset(again, 0xCD, bytes);
    EXPECT_LT(minorFaults() - faultsBefore, static_cast<long>(bytes / kPage / 4));
    EXPECT_EQ(again, first);
    freeBlock(again, bytes, placement);
  }
}

TEST(BufferTest, KeptFreedBlocksStayWithinTheirBoundTheLatestKept) {
  const PassArea area(0, std::size_t{24} << 20);
  const std::size_t bound = keptMappedBound();
  // Blocks of a size no other test uses, more in all than the bound: mapped, never touched.
  const std::size_t bytes = bound / 3 + 4096;
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(allocateBlock(bytes, Placement::mapped));
  for (void* block : blocks) {
    freeBlock(block, bytes, Placement::mapped);
    EXPECT_LE(keptMappedBytes(), bound);
  }
  EXPECT_GE(keptMappedBytes(), 2 * bytes);
  // One larger than the bound is not kept.
  const std::size_t kept = keptMappedBytes();
  freeBlock(allocateBlock(bound + 1, Placement::mapped), bound + 1, Placement::mapped);
  EXPECT_EQ(keptMappedBytes(), kept);
  // The latest freed is still kept.
  void* again = allocateBlock(bytes, Placement::mapped);
  EXPECT_EQ(again, blocks.back());
  freeBlock(again, bytes, Placement::mapped);
}

TEST(BufferTest, TheKeptBoundIsTheLargestSharedAreaAndEveryOwnAreaRegistered) {
  releaseFreedMemory();
  const std::size_t before = keptMappedBound();
  const std::size_t shared = sharedAreaBytes();
  {
    // A large model's pass: 40 MiB of its own, kept whole, its pages reused.
    constexpr std::size_t kLarge = std::size_t{40} << 20;
    const PassArea large(0, kLarge);
    EXPECT_EQ(keptMappedBound(), before + kLarge);
    void* block = allocateBlock(kLarge - 8192, Placement::mapped);
    std::memset(block, 0xAB, kLarge - 8192);
    freeBlock(block, kLarge - 8192, Placement::mapped);
    EXPECT_EQ(keptMappedBytes(), kLarge - 8192);
    const long faultsBefore = minorFaults();
    void* again = allocateBlock(kLarge - 8192, Placement::mapped);
    EXPECT_EQ(again, block);
    std::memset(again, 0xCD, kLarge - 8192);
    EXPECT_LT(minorFaults() - faultsBefore, 100);
    freeBlock(again, kLarge - 8192, Placement::mapped);
    // Shared areas count once, the largest.
    const std::size_t areaBytes = std::max(shared, std::size_t{6} << 20) + kHugePageBytes;
    const PassArea first(areaBytes - 1000, 0);
    const PassArea second(areaBytes - kHugePageBytes, 4096);
    EXPECT_EQ(sharedAreaBytes(), areaBytes);
    EXPECT_EQ(keptMappedBound(), before - shared + areaBytes + kLarge + 4096);
  }
  // Gone with its model, and the kept blocks with it.
  EXPECT_EQ(keptMappedBound(), before);
  EXPECT_LE(keptMappedBytes(), before);
}

TEST(BufferTest, SharedBlocksAreAllOfTheLargestAreaAndTakeTurnsOnOnePlace) {
  releaseFreedMemory();
  const std::size_t areaBytes = std::max(sharedAreaBytes(), std::size_t{8} << 20) + kHugePageBytes;
  const PassArea encoder(areaBytes - 3 * kHugePageBytes, 0);
  const PassArea decoder(areaBytes - 100, 0);
  const MappedBytes before = mappedBytes();
  // The smaller area's block is the larger's size: the other's block when it is free.
  void* area = allocateBlock(areaBytes - 3 * kHugePageBytes, Placement::shared);
  EXPECT_EQ(mappedBytes().shared, before.shared + areaBytes);
  freeBlock(area, areaBytes - 3 * kHugePageBytes, Placement::shared);
  void* cache = allocateBlock(areaBytes - 100, Placement::shared);
  EXPECT_EQ(cache, area);
  freeBlock(cache, areaBytes - 100, Placement::shared);
  EXPECT_EQ(allocateBlock(areaBytes - 3 * kHugePageBytes, Placement::shared), area);
  EXPECT_EQ(mappedBytes().now, before.now + areaBytes);
  // A block larger than every area is its own size.
  void* large = allocateBlock(areaBytes + 1, Placement::shared);
  EXPECT_EQ(mappedBytes().now, before.now + 2 * areaBytes + kHugePageBytes);
  freeBlock(large, areaBytes + 1, Placement::shared);
  freeBlock(area, areaBytes - 3 * kHugePageBytes, Placement::shared);
  EXPECT_EQ(mappedBytes().shared, before.shared);
  releaseFreedMemory();
}

TEST(BufferTest, ScratchBlocksLendOneBlockPerTaskAndReuseReturnedOnes) {
  ScratchBlocks blocks(1000);
  float* first = nullptr;
  {
    ScratchBlocks::Loan a(blocks);
    ScratchBlocks::Loan b(blocks);
    EXPECT_NE(a.data(), b.data());
    first = a.data();
    a.data()[999] = 1.0f;  // each block holds the asked floats
    b.data()[999] = 2.0f;
  }
  ScratchBlocks::Loan again(blocks);
  ScratchBlocks::Loan other(blocks);
  EXPECT_TRUE(again.data() == first || other.data() == first);
}

TEST(BufferTest, ScratchBlocksLendTheCallersAreaFirstThenBlocksOfTheirOwn) {
  std::vector<float> area(2 * 100);
  ScratchBlocks blocks(100, area.data(), 2);
  ScratchBlocks::Loan a(blocks);
  ScratchBlocks::Loan b(blocks);
  const bool inArea = (a.data() == area.data() && b.data() == area.data() + 100) ||
                      (b.data() == area.data() && a.data() == area.data() + 100);
  EXPECT_TRUE(inArea);
  ScratchBlocks::Loan c(blocks);  // beyond the area
  EXPECT_TRUE(c.data() < area.data() || c.data() >= area.data() + area.size());
  c.data()[99] = 1.0f;
}

}  // namespace
}  // namespace ml::internal
