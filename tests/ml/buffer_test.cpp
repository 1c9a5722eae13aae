// Activation buffers: every size and placement gives an aligned, zeroed, writable block, and
// scratch blocks are lent to one task at a time and reused.

#include "ml/internal/buffer.h"

#include <gtest/gtest.h>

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
