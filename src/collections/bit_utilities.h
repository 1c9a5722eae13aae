#pragma once
// Integer bit operations shared by the collections' bit sets and hash tables.
//
// All are pure functions on unsigned words. Positions count from the least significant bit
// (bit 0), except `firstSetBit`, which names the most significant set bit, as its users expect.
//
//   roundUpToPowerOfTwo(5) == 8        rank(0b1011, 3) == 2 (set bits strictly below bit 3)
//   bitRanked(0b1000, 0) == 3          bitRanked(0b1000, 1) == std::nullopt

#include <bit>
#include <cstdint>
#include <optional>

namespace collections {

// 0 for 0 or less; otherwise the smallest power of two that is not below `value`.
constexpr std::int64_t roundUpToPowerOfTwo(std::int64_t value) {
  if (value <= 0) return 0;
  constexpr int kBitWidth = 64;
  return std::int64_t{1} << (kBitWidth - std::countl_zero(static_cast<std::uint64_t>(value - 1)));
}

template <typename Word>
constexpr std::int64_t nonzeroBitCount(Word word) {
  return std::popcount(word);
}

// Number of set bits strictly below bit `bit`.
template <typename Word>
constexpr std::int64_t rank(Word word, int bit) {
  if (bit <= 0) return 0;
  if (bit >= static_cast<int>(sizeof(Word) * 8)) return std::popcount(word);
  return std::popcount(static_cast<Word>(word & ((Word{1} << bit) - 1)));
}

// Position of the set bit with exactly `n` set bits below it; absent when there are n or fewer
// set bits. A binary descent over halves of the word, so the cost is log2(width) popcounts.
template <typename Word>
constexpr std::optional<int> bitRanked(Word word, std::int64_t n) {
  constexpr int kWidth = sizeof(Word) * 8;
  static_assert(kWidth == 16 || kWidth == 32 || kWidth == 64);
  int shift = 0;
  for (int width = kWidth / 2; width >= 2; width /= 2) {
    const Word mask = static_cast<Word>((Word{1} << width) - 1);
    const auto c = std::popcount(static_cast<Word>((word >> shift) & mask));
    if (n >= c) {
      n -= c;
      shift += width;
    }
  }
  const auto b = static_cast<std::int64_t>((word >> shift) & 1);
  if (n > b) return std::nullopt;
  const int candidate = n >= b ? shift + 1 : shift;
  if (((word >> candidate) & 1) == 0) return std::nullopt;
  return candidate;
}

// Most significant set bit (63 minus the leading zeros), absent for 0.
constexpr std::optional<int> firstSetBit(std::uint64_t word) {
  if (word == 0) return std::nullopt;
  return 63 - std::countl_zero(word);
}

// Least significant set bit, absent for 0.
constexpr std::optional<int> lastSetBit(std::uint64_t word) {
  if (word == 0) return std::nullopt;
  return std::countr_zero(word);
}

constexpr std::uint64_t reversedBits(std::uint64_t word) {
  std::uint64_t result = 0;
  for (int i = 0; i < 64; ++i) {
    result = (result << 1) | (word & 1);
    word >>= 1;
  }
  return result;
}

}  // namespace collections
