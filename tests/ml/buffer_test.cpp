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
  // Blocks of a size no other test uses, more in all than the bound: mapped, never touched.
  const std::size_t bytes = kKeptMappedBytes / 3 + 4096;
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(allocateBlock(bytes, Placement::mapped));
  for (void* block : blocks) {
    freeBlock(block, bytes, Placement::mapped);
    EXPECT_LE(keptMappedBytes(), kKeptMappedBytes);
  }
  EXPECT_GE(keptMappedBytes(), 2 * bytes);
  // One larger than the bound is not kept.
  const std::size_t kept = keptMappedBytes();
  freeBlock(allocateBlock(kKeptMappedBytes + 1, Placement::mapped), kKeptMappedBytes + 1,
            Placement::mapped);
  EXPECT_EQ(keptMappedBytes(), kept);
  // The latest freed is still kept.
  void* again = allocateBlock(bytes, Placement::mapped);
  EXPECT_EQ(again, blocks.back());
  freeBlock(again, bytes, Placement::mapped);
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
