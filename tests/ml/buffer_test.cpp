// Activation buffers: every size and placement gives an aligned, zeroed, writable block, and
// scratch blocks are lent to one task at a time and reused.

#include "ml/internal/buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include <cstdint>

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
