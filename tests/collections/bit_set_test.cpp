/*
 * Exercises bit operations at three levels: free functions on integers, a single 64-bit word, and
 * a set laid over an array of words owned by the caller. Expected values are written out by hand
 * or rebuilt by a linear scan. Member positions grow from the least significant bit, and the set's
 * end index is its capacity, not one past its last member.
 */
#include <gtest/gtest.h>

#include <vector>

#include "collections/bit_set.h"
#include "collections/bit_utilities.h"

namespace collections {
namespace {

using Word = UnsafeBitSet::Word;
using Index = UnsafeBitSet::Index;

TEST(BitUtilities, RankAndRoundingTables) {
  EXPECT_EQ(roundUpToPowerOfTwo(0), 0);
  EXPECT_EQ(roundUpToPowerOfTwo(-3), 0);
  EXPECT_EQ(roundUpToPowerOfTwo(1), 1);
  EXPECT_EQ(roundUpToPowerOfTwo(5), 8);
  EXPECT_EQ(roundUpToPowerOfTwo(8), 8);
  // Ranks count from zero at the low end: the only set bit, at position 3, has rank 0, and rank 1
  // finds nothing.
  EXPECT_EQ(bitRanked(std::uint64_t{0b1000}, 0), 3);
  EXPECT_EQ(bitRanked(std::uint64_t{0b1000}, 1), std::nullopt);
  // Only bits below position 3 count, so bits 0 and 1 give 2 although bit 3 is set too.
  EXPECT_EQ(rank(std::uint64_t{0b1011}, 3), 2);
  // Here the first set bit is the most significant one and the last is the least significant, the
  // reverse of firstMember and lastMember on a word below.
  EXPECT_EQ(firstSetBit(0b1010), 3);
  EXPECT_EQ(lastSetBit(0b1010), 1);
  EXPECT_EQ(firstSetBit(0), std::nullopt);
  EXPECT_EQ(reversedBits(1), std::uint64_t{1} << 63);
}

TEST(BitUtilities, BitRankedAgreesWithALinearScanAtEveryWidth) {
  const std::uint64_t samples[] = {
      0, 1, 0x8000000000000000ull, 0xdeadbeefcafef00dull, ~std::uint64_t{0}, 0x5555555555555555ull};
  for (auto word : samples) {
    std::vector<int> members;
    for (int b = 0; b < 64; ++b) {
      if ((word >> b) & 1) members.push_back(b);
    }
    // Runs to 64 inclusive so that even the all-ones word, whose ranks end at 63, is asked for one
    // rank too many.
    for (std::int64_t n = 0; n <= 64; ++n) {
      const auto expected = n < static_cast<std::int64_t>(members.size())
                                ? std::optional<int>(members[n])
                                : std::nullopt;
      ASSERT_EQ(bitRanked(word, n), expected) << std::hex << word << " rank " << n;
    }
    const auto low32 = static_cast<std::uint32_t>(word);
    const auto low16 = static_cast<std::uint16_t>(word);
    for (std::int64_t n = 0; n < 33; ++n) {
      // Truncation keeps the low bits, so a rank below the narrow popcount names the same bit as
      // in the full word; higher ranks must find nothing instead of a bit that was cut off.
      const auto expected = n < std::popcount(low32) ? bitRanked(word, n) : std::nullopt;
      ASSERT_EQ(bitRanked(low32, n), expected);
    }
    for (std::int64_t n = 0; n < 17; ++n) {
      const auto expected = n < std::popcount(low16) ? bitRanked(word, n) : std::nullopt;
      ASSERT_EQ(bitRanked(low16, n), expected);
    }
  }
}

TEST(BitSetWord, Operations) {
  EXPECT_TRUE(Word::fromTo(3, 3).isEmpty());
  EXPECT_TRUE(Word::upTo(64).isFull());
  EXPECT_EQ(Word::fromTo(2, 5).value, 0b11100u);
  // The upper bound is clamped to the word width, leaving bits 62 and 63.
  EXPECT_EQ(Word::fromTo(62, 100).value, 0xc000000000000000ull);
  Word w;
  EXPECT_TRUE(w.insert(5));
  EXPECT_FALSE(w.insert(5));
  EXPECT_TRUE(w.remove(5));
  EXPECT_FALSE(w.remove(5));
  w = Word(0b101101);
  EXPECT_EQ(w.count(), 4);
  EXPECT_EQ(w.firstMember(), 0);
  EXPECT_EQ(w.lastMember(), 5);
  // The description is the value in hexadecimal: 0b101101 is 0x2d.
  EXPECT_EQ(w.description(), "2d");
  std::vector<int> members;
  for (int m : w) members.push_back(m);
  EXPECT_EQ(members, (std::vector<int>{0, 2, 3, 5}));
  // The rank is passed by reference and updated. A hit leaves it at 0; a miss subtracts the word's
  // members, here 6 - 4 = 2, which is the rank still to be found in a following word.
  std::int64_t n = 2;
  EXPECT_EQ(w.nthElement(n), 3);
  EXPECT_EQ(n, 0);
  n = 6;
  EXPECT_EQ(w.nthElement(n), std::nullopt);
  EXPECT_EQ(n, 2);
  n = 0;
  EXPECT_EQ(w.nthElementFromEnd(n), 5);
  // The bound itself is removed as well: of 0, 2, 3 and 5, only 3 and 5 stay. The next call
  // likewise takes 4 and everything above it.
  w.removeAllThrough(2);
  EXPECT_EQ(w.value, 0b101000u);
  w.removeAllFrom(4);
  EXPECT_EQ(w.value, 0b1000u);
  EXPECT_EQ(Word::wordCount(65), 2);
  EXPECT_EQ(Word::wordCount(0), 0);
}

TEST(BitSet, InsertAllFillsWholeWordsThenTheRemainder) {
  std::uint64_t words[2] = {0, 0};
  UnsafeBitSet bits(words);
  bits.insertAll(64);
  EXPECT_EQ(words[0], ~std::uint64_t{0});
  EXPECT_EQ(words[1], 0u);
  // 65 is one whole word plus one bit, so only bit 0 of the second word is set.
  bits.insertAll(65);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(bits.count(), 65);
  // Member 200 lies past the 128 bits of storage; lookups and removals there answer false.
  EXPECT_FALSE(bits.contains(200));
  EXPECT_FALSE(bits.remove(200));
}

TEST(BitSet, IterationAndCollectionSurface) {
  std::uint64_t words[3] = {0, 0, 0};
  UnsafeBitSet bits(words);
  // The members sit on both sides of the first word border, and 130 falls in the third word.
  for (std::int64_t m : {1, 63, 64, 130}) bits.insert(m);
  std::vector<std::int64_t> members;
  for (auto m : bits) members.push_back(m);
  EXPECT_EQ(members, (std::vector<std::int64_t>{1, 63, 64, 130}));
  auto it = bits.makeIterator();
  EXPECT_EQ(it.next(), 1);
  EXPECT_EQ(it.next(), 63);
  EXPECT_EQ(it.next(), 64);
  EXPECT_EQ(it.next(), 130);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);

  EXPECT_EQ(bits.startIndex(), Index(1));
  EXPECT_EQ(bits.endIndex(), Index(192));
  EXPECT_EQ(bits.indexAfter(Index(1)), Index(63));
  EXPECT_EQ(bits.indexAfter(Index(130)), bits.endIndex());
  EXPECT_EQ(bits.indexBefore(Index(64)), Index(63));
  EXPECT_EQ(bits.indexBefore(bits.endIndex()), Index(130));
  EXPECT_EQ(bits.distance(Index(1), Index(130)), 3);
  EXPECT_EQ(bits.distance(Index(130), Index(1)), -3);
  // Distance counts members passed, not bit positions, and 0 need not be a member to start from.
  EXPECT_EQ(bits.distance(Index(0), bits.endIndex()), 4);
  EXPECT_EQ(bits.index(Index(1), 2), Index(64));
  EXPECT_EQ(bits.index(Index(130), 1), bits.endIndex());  // from the last member
  EXPECT_EQ(bits.index(bits.endIndex(), -1), Index(130));
  EXPECT_EQ(bits.index(bits.endIndex(), -4), Index(1));
  // Three steps from 1 would reach 130, beyond the limit 64, so there is no result; landing
  // exactly on the limit is allowed.
  EXPECT_EQ(bits.index(Index(1), 3, Index(64)), std::nullopt);
  EXPECT_EQ(bits.index(Index(1), 2, Index(64)), Index(64));
  EXPECT_EQ(bits.index(Index(130), -1, Index(64)), Index(64));
  EXPECT_EQ(bits.index(Index(130), -2, Index(64)), std::nullopt);
  // The limit 2 is not a member itself; two steps back from 130 stop at 63 without crossing it.
  EXPECT_EQ(bits.index(Index(130), -2, Index(2)), Index(63));
}

TEST(BitSet, BackwardFromEndSkipsEmptyLastWord) {
  std::uint64_t words[3] = {0b100, 0, 0};
  UnsafeBitSet bits(words);
  EXPECT_EQ(bits.index(bits.endIndex(), -1), Index(2));
}

TEST(BitSetDeathTest, MovesOutOfRangeAreFatal) {
  std::uint64_t words[2] = {0b10, 0};
  UnsafeBitSet bits(words);
  // The only member is 1, so one step reaches the end index and the second has nowhere to go.
  EXPECT_DEATH(bits.index(Index(1), 2), "out of range");
  std::uint64_t none[1] = {0};
  UnsafeBitSet empty(none);
  EXPECT_DEATH(empty.index(empty.endIndex(), -1), "out of range");
}

TEST(BitSet, TemporaryBitSetsStartZeroedOnStackOrHeap) {
  for (std::int64_t wordCount : {0, 1, 128, 129, 1000}) {
    const auto count = UnsafeBitSet::withTemporaryBitSet(wordCount, [&](UnsafeBitSet bits) {
      EXPECT_EQ(bits.wordCount(), wordCount);
      EXPECT_TRUE(bits.isEmpty());
      // With no words, start and end coincide at 0. The explicit int64_t keeps both returns of the
      // lambda at one deduced type.
      if (wordCount == 0) {
        EXPECT_EQ(bits.startIndex(), Index(0));
        EXPECT_EQ(bits.endIndex(), Index(0));
        return std::int64_t{0};
      }
      bits.insertAll(bits.capacity());  // dirty the words for the next round
      return bits.count();
    });
    EXPECT_EQ(count, wordCount * 64);
  }
  // An exception thrown by the body must reach the caller unchanged.
  EXPECT_THROW(UnsafeBitSet::withTemporaryBitSet(
                   200, [](UnsafeBitSet) -> int { throw std::runtime_error("released anyway"); }),
               std::runtime_error);
  UnsafeBitSet::withTemporaryBitSetForCapacity(
      65, [](UnsafeBitSet bits) { EXPECT_EQ(bits.wordCount(), 2); });
}

}  // namespace
}  // namespace collections
