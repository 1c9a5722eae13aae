#include "base/system_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace base {
namespace {

// Every part of a buffer far beyond the 256 bytes one read is sure to give is written:
// sentinel-filled buffers come back different from each other and at their ends.
TEST(SystemRandom, FillsEveryByteOfLargeBuffers) {
  constexpr std::size_t kSize = 1 << 20;
  std::vector<std::uint8_t> first(kSize, 0xAA), second(kSize, 0xAA);
  ASSERT_TRUE(fillSystemRandom(first.data(), first.size()));
  ASSERT_TRUE(fillSystemRandom(second.data(), second.size()));
  EXPECT_NE(first, second);
  // The last bytes are the ones a short read would leave as they were.
  std::array<std::uint8_t, 64> tail{}, sentinel{};
  std::copy(first.end() - 64, first.end(), tail.begin());
  sentinel.fill(0xAA);
  EXPECT_NE(tail, sentinel);
}

TEST(SystemRandom, NothingToFillSucceeds) {
  std::uint8_t byte = 7;
  EXPECT_TRUE(fillSystemRandom(&byte, 0));
  EXPECT_EQ(byte, 7);
}

}  // namespace
}  // namespace base
