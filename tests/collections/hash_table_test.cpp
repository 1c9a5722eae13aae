/*
 * Pins down the packed hash table by building small tables whose bucket positions can be worked
 * out by hand, then comparing exact results. The elements live outside the table, which stores
 * their offsets in bit fields as wide as its scale, with raw zero meaning an empty bucket. Edits
 * go through the handle that update passes to its callback, and results are read back through the
 * table or that handle. Identity hashing sends an element to the bucket named by its low bits, so
 * probe runs can be written as bucket-to-offset layouts. Tag groups are checked against a plain
 * loop.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "collections/hash_table.h"
#include "test_support.h"

namespace collections {
namespace {

using internal::HashTable;
using Bucket = HashTable::Bucket;
using testing::IdentityTraits;

// A scale gives 2^scale buckets, filled to three quarters at most: scale 5 has 32 buckets and
// takes 24 elements, so 25 moves on to scale 6. Fifteen or fewer elements need no table, which
// shows as scale 0, and maximumCapacityForScale(4) gives that same limit of 15. The cases sit on
// both sides of each step.
TEST(HashTableSizing, CapacityAndScaleTables) {
  struct Case {
    std::int64_t capacity;
    int scale;
  };
  for (const auto& c : {Case{0, 0}, Case{15, 0}, Case{16, 5}, Case{24, 5}, Case{25, 6}, Case{48, 6},
                        Case{49, 7}, Case{96, 7}, Case{97, 8}, Case{192, 8}, Case{193, 9}}) {
    EXPECT_EQ(HashTable::scaleForCapacity(c.capacity), c.scale) << c.capacity;
  }
  EXPECT_EQ(HashTable::maximumCapacityForScale(4), 15);
  EXPECT_EQ(HashTable::maximumCapacityForScale(5), 24);
  EXPECT_EQ(HashTable::maximumCapacityForScale(6), 48);
  EXPECT_EQ(HashTable::maximumCapacityForScale(7), 96);
  // The lower bound is a quarter of the buckets, 32 / 4 = 8 and 128 / 4 = 32. Scale 4 lies below
  // the smallest real table, so it gives 0.
  EXPECT_EQ(HashTable::minimumCapacityForScale(4), 0);
  EXPECT_EQ(HashTable::minimumCapacityForScale(5), 8);
  EXPECT_EQ(HashTable::minimumCapacityForScale(7), 32);
}

TEST(HashTableSizing, WordCountsPerScale) {
  // Storage is bucket count times scale in bits, rounded up to whole 64-bit words. Scale 5 needs
  // 32 * 5 = 160 bits, so 3 words with 32 bits spare. Scale 6 needs 384 bits, exactly 6 words, and
  // scale 7 needs 896, exactly 14.
  for (const auto& [scale, words] : {std::pair{5, 3}, {6, 6}, {7, 14}}) {
    HashTable table(scale, 0);
    EXPECT_EQ(table.wordCount(), words);
  }
}

TEST(HashTableHeader, BiasIsNormalisedModuloBucketMask) {
  HashTable table(5, 0);
  struct Case {
    std::int64_t requested, stored;
  };
  // The modulus is the mask, 31, and not the bucket count, 32: -1 becomes 30, 31 becomes 0, and 61
  // becomes 61 - 31 = 30.
  for (const auto& c : {Case{-1, 30}, Case{31, 0}, Case{30, 30}, Case{0, 0}, Case{61, 30}}) {
    table.update([&](HashTable::UnsafeHandle h) { h.setBias(c.requested); });
    EXPECT_EQ(table.bias(), c.stored) << c.requested;
    EXPECT_EQ(table.scale(), 5);  // bias never touches the scale bits
  }
}

TEST(HashTableHeader, ReservedScaleKeepsBias) {
  HashTable table(6, 0);
  // Bias and reserved scale share one header field, so storing either must leave the other's bits
  // alone. Setting the bias first lets the second call show any damage.
  table.update([](HashTable::UnsafeHandle h) {
    h.setBias(17);
    h.setReservedScale(6);
  });
  EXPECT_EQ(table.bias(), 17);
  EXPECT_EQ(table.reservedScale(), 6);
  EXPECT_EQ(table.minimumCapacity(), 0);  // at its reserved scale a table never shrinks
  // With no reservation, a scale-6 table has the usual bound of 64 / 4 = 16.
  EXPECT_EQ(HashTable(6, 0).minimumCapacity(), 16);
}

TEST(HashTableHeader, SeedCarriesScaleAndDiffersBetweenTables) {
  HashTable a(5, 0);
  HashTable b(5, 0);
  // The low six bits of the seed hold the scale. Both tables have scale 5, so the difference
  // between their seeds has to come from the higher bits.
  EXPECT_EQ(a.seed() & 63, 5);
  EXPECT_NE(a.seed(), b.seed());
}

TEST(HashTableBuckets, ValueEncodingWithBias) {
  HashTable table(5, 0);
  table.update([](HashTable::UnsafeHandle h) {
    EXPECT_EQ(h.bucketContents(0), 31u);
    EXPECT_EQ(h.bucketContents(23), 8u);
    h.setBias(5);
    // The raw value is (offset - bias) mod 31, xor 31. Here 3 - 5 wraps to 29, and 29 xor 31 is 2;
    // going back, 2 xor 31 is 29, and 29 + 5 = 34 wraps to 3. A remainder mod 31 is at most 30, so
    // the xor can't give 0, the mark of an empty bucket.
    EXPECT_EQ(h.bucketContents(3), 2u);
    EXPECT_EQ(h.valueForBucketContents(2), 3);
    // Every offset the table can hold, under every bias, round-trips and is never "empty".
    for (std::int64_t bias = 0; bias < 31; ++bias) {
      h.setBias(bias);
      for (std::int64_t offset = 0; offset < 24; ++offset) {
        const auto raw = h.bucketContents(offset);
        ASSERT_NE(raw, 0u);
        ASSERT_EQ(h.valueForBucketContents(raw), offset);
      }
    }
  });
}

TEST(HashTableBuckets, StraddlingFieldsKeepNeighboursIntact) {
  HashTable table(5, 0);
  table.update([](HashTable::UnsafeHandle h) {
    // Bucket 12 is bits 60-64, bucket 25 bits 125-129: both cross a word boundary.
    EXPECT_EQ(h.position(Bucket{12}), (std::pair<std::int64_t, int>{0, 60}));
    EXPECT_EQ(h.position(Bucket{25}), (std::pair<std::int64_t, int>{1, 61}));
    // The neighbours start with all five bits set, so a write to bucket 12 or 25 that clears too
    // wide a mask shows up as a missing bit next door.
    for (std::int64_t b : {11, 12, 13, 24, 25, 26}) h.setRaw(Bucket{b}, 31);
    h.setRaw(Bucket{12}, 0b10110);
    h.setRaw(Bucket{25}, 0b01101);
    EXPECT_EQ(h.raw(Bucket{11}), 31u);
    EXPECT_EQ(h.raw(Bucket{12}), 0b10110u);
    EXPECT_EQ(h.raw(Bucket{13}), 31u);
    EXPECT_EQ(h.raw(Bucket{24}), 31u);
    EXPECT_EQ(h.raw(Bucket{25}), 0b01101u);
    EXPECT_EQ(h.raw(Bucket{26}), 31u);
    EXPECT_EQ(h.word(0) >> 60, 0b0110u);  // low four bits of bucket 12
    EXPECT_EQ(h.word(1) & 1, 1u);         // its high bit
    // Bucket 31 is bits 27-31 of word 2; bits 32-63 of that word stay clear.
    h.setRaw(Bucket{31}, 31);
    EXPECT_EQ((h.word(2) >> 27) & 31, 31u);
    EXPECT_EQ(h.word(2) >> 32, 0u);
  });
}

TEST(HashTableCursor, ReadsEveryBucketLikeDirectAccess) {
  std::mt19937_64 random(7);
  for (int scale : {5, 6, 7, 9}) {
    HashTable table(scale, 0);
    table.update([&](HashTable::UnsafeHandle h) {
      for (std::int64_t b = 0; b < h.bucketCount(); ++b) {
        h.setRaw(Bucket{b}, random() & h.bucketMask());
      }
      // Starting from each bucket in turn covers cursors that begin at any bit position within a
      // word, as well as walks that cross from the last bucket back to bucket 0.
      for (std::int64_t start = 0; start < h.bucketCount(); ++start) {
        auto it = h.bucketIterator(Bucket{start});
        for (std::int64_t step = 0; step < h.bucketCount(); ++step) {
          const auto b = (start + step) % h.bucketCount();
          ASSERT_EQ(it.currentBucket().offset, b);
          ASSERT_EQ(it.currentRawValue(), h.raw(Bucket{b})) << "scale " << scale << " bucket " << b;
          // The walk stops one step short of its start, so it passes the end of the table at most
          // once, which is as often as a cursor may wrap.
          if (step + 1 < h.bucketCount()) it.advance();
        }
      }
    });
  }
}

TEST(HashTableCursor, WritesThroughCursorMatchDirectWrites) {
  for (int scale : {5, 6, 7}) {
    HashTable table(scale, 0);
    table.update([&](HashTable::UnsafeHandle h) {
      auto it = h.bucketIterator(Bucket{0});
      for (std::int64_t b = 0; b < h.bucketCount(); ++b) {
        // Neighbouring buckets get different values, so a write that lands one bucket off is
        // noticed. The direct reads run after the whole walk, which also catches a later step
        // spoiling an earlier write.
        it.setCurrentRawValue(static_cast<std::uint64_t>((b * 7 + 1)) & h.bucketMask());
        if (b + 1 < h.bucketCount()) it.advance();
      }
      for (std::int64_t b = 0; b < h.bucketCount(); ++b) {
        ASSERT_EQ(h.raw(Bucket{b}), static_cast<std::uint64_t>((b * 7 + 1)) & h.bucketMask());
      }
    });
  }
}

TEST(HashTableCursor, WrapsOnceFromLastBucket) {
  HashTable table(5, 0);
  table.update([](HashTable::UnsafeHandle h) {
    auto it = h.bucketIterator(Bucket{31});
    EXPECT_FALSE(it.wrappedAround());
    it.advance();
    EXPECT_EQ(it.currentBucket().offset, 0);
    EXPECT_TRUE(it.wrappedAround());
  });
}

TEST(HashTableCursorDeathTest, SecondWrapIsFatal) {
  HashTable table(5, 0);
  EXPECT_DEATH(table.update([](HashTable::UnsafeHandle h) {
    auto it = h.bucketIterator(Bucket{31});
    // The first advance wraps to bucket 0, the next 31 lead back to bucket 31, and the 33rd would
    // wrap again. A full circle without an empty bucket would otherwise make a probe loop forever.
    for (int i = 0; i < 33; ++i) it.advance();
  }),
               "Hash table has no unoccupied buckets");
}

// Fills a scale-5 table for identity-hashed elements and returns the bucket contents.
std::vector<std::optional<std::int64_t>> contentsAfter(
    const std::vector<std::int64_t>& elements,
    const std::function<void(HashTable::UnsafeHandle)>& edit) {
  HashTable table(5, 0);
  table.update([&](HashTable::UnsafeHandle h) {
    // This fill does not look for repeats, so callers must pass distinct elements.
    h.fillUncheckedUniqueElements<IdentityTraits>(std::span<const std::int64_t>(elements));
    edit(h);
  });
  return table.debugContents();
}

std::vector<std::optional<std::int64_t>> layout(
    std::initializer_list<std::pair<std::int64_t, std::int64_t>> bucketsAndOffsets) {
  // Buckets that aren't listed stay nullopt, meaning empty. The fixed 32 ties this helper to scale
  // 5.
  std::vector<std::optional<std::int64_t>> contents(32);
  for (const auto& [bucket, offset] : bucketsAndOffsets) contents[bucket] = offset;
  return contents;
}

TEST(HashTableDeletion, BackwardShiftMovesLaterEntriesIntoTheHole) {
  // 3, 35 and 67 all want bucket 3; 4 wants bucket 4 and is pushed to 6.
  const std::vector<std::int64_t> elements{3, 35, 67, 4};
  EXPECT_EQ(contentsAfter(elements, [](auto) {}), layout({{3, 0}, {4, 1}, {5, 2}, {6, 3}}));
  // The table stores offsets, not hashes, so deletion calls back to learn which bucket an entry
  // wants. The second argument is ignored because an element is its own hash here.
  const auto hash = [&](std::int64_t offset, std::uint64_t) {
    return static_cast<std::uint64_t>(elements[static_cast<std::size_t>(offset)]);
  };
  // Removing 35 leaves a hole at 4. The entry for 67 wants 3 and moves from 5 to 4; the entry for
  // 4 wants 4 and moves from 6 to 5. Only buckets change: the stored offsets 2 and 3 are not
  // renumbered.
  EXPECT_EQ(contentsAfter(elements, [&](auto h) { h.deleteBucket(Bucket{4}, hash); }),
            layout({{3, 0}, {4, 2}, {5, 3}}));
  // The last entry of a run only empties its bucket.
  EXPECT_EQ(contentsAfter(elements, [&](auto h) { h.deleteBucket(Bucket{6}, hash); }),
            layout({{3, 0}, {4, 1}, {5, 2}}));
}

TEST(HashTableDeletion, EntriesAtTheirIdealBucketStay) {
  const std::vector<std::int64_t> elements{3, 35, 5, 6};  // 5 and 6 sit where they want
  const auto hash = [&](std::int64_t offset, std::uint64_t) {
    return static_cast<std::uint64_t>(elements[static_cast<std::size_t>(offset)]);
  };
  // Bucket 4 stays empty although the run goes on. A lookup for 5 or 6 starts beyond the hole, so
  // moving either entry back would put it before its own starting point and lose it.
  EXPECT_EQ(contentsAfter(elements, [&](auto h) { h.deleteBucket(Bucket{4}, hash); }),
            layout({{3, 0}, {5, 2}, {6, 3}}));
}

TEST(HashTableDeletion, RunWrappingPastTheLastBucket) {
  // 31 sits in bucket 31; 63 wants 31 and wraps to 0; 0 wants 0 and goes to 1.
  const std::vector<std::int64_t> elements{31, 63, 0};
  EXPECT_EQ(contentsAfter(elements, [](auto) {}), layout({{31, 0}, {0, 1}, {1, 2}}));
  const auto hash = [&](std::int64_t offset, std::uint64_t) {
    return static_cast<std::uint64_t>(elements[static_cast<std::size_t>(offset)]);
  };
  // The hole moves across the end of the table: 63 wants 31 and goes back there from bucket 0,
  // then 0 takes bucket 0 from bucket 1. Comparing bucket numbers as plain integers would get this
  // order wrong.
  EXPECT_EQ(contentsAfter(elements, [&](auto h) { h.deleteBucket(Bucket{31}, hash); }),
            layout({{31, 1}, {0, 2}}));
}

TEST(HashTableChains, FirstOccupiedBucketWrapsBackwards) {
  const std::vector<std::int64_t> elements{30, 31, 63, 0};
  HashTable table(5, 0);
  table.update([&](HashTable::UnsafeHandle h) {
    h.fillUncheckedUniqueElements<IdentityTraits>(std::span<const std::int64_t>(elements));
    // The run occupies 30, 31, 0 and 1, so walking back from 1 crosses the end of the table and
    // stops at 30, because 29 is empty.
    EXPECT_EQ(h.firstOccupiedBucketInChain(Bucket{1}).offset, 30);
    EXPECT_EQ(h.firstOccupiedBucketInChain(Bucket{30}).offset, 30);
  });
}

TEST(HashTableFill, UntilFirstDuplicateStopsThere) {
  const std::vector<std::int64_t> elements{10, 11, 12, 11};
  HashTable table(5, 0);
  const auto result = table.update([&](HashTable::UnsafeHandle h) {
    return h.fillUntilFirstDuplicate<IdentityTraits>(std::span<const std::int64_t>(elements));
  });
  // The pair holds whether the fill got through the whole input and the offset where it stopped.
  // The second 11, at offset 3, is not inserted, and the three earlier entries remain.
  EXPECT_EQ(result, (std::pair<bool, std::int64_t>{false, 3}));
  EXPECT_EQ(table.debugContents(), layout({{10, 0}, {11, 1}, {12, 2}}));
}

TEST(HashTableCreate, SizingFollowsCountAndReservation) {
  const auto fifteen = testing::range(0, 15);
  EXPECT_FALSE(
      (HashTable::create<IdentityTraits>(std::span<const std::int64_t>(fifteen), std::nullopt, 0)));
  const auto sixteen = testing::range(0, 16);
  auto table =
      HashTable::create<IdentityTraits>(std::span<const std::int64_t>(sixteen), std::nullopt, 0);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->scale(), 5);
  EXPECT_EQ(table->wordCount(), 3);
  const auto contents = table->debugContents();
  // The numbers 0 to 15 hash to buckets 0 to 15, so each bucket holds its own index.
  for (std::int64_t i = 0; i < 16; ++i) EXPECT_EQ(contents[i], i);
  const std::vector<std::int64_t> three{1, 2, 3};
  // Three elements alone would need no table, but the requested scale forces one of that size.
  auto reserved =
      HashTable::create<IdentityTraits>(std::span<const std::int64_t>(three), std::nullopt, 7);
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->scale(), 7);
  EXPECT_EQ(reserved->wordCount(), 14);
}

TEST(HashTableCreate, UntilFirstDuplicateReportsTheRepeat) {
  struct Case {
    std::vector<std::int64_t> elements;
    std::int64_t end;
    bool hasTable;
  };
  auto twenty = testing::range(100, 120);
  // Element 17 now repeats element 2, so 17 distinct elements come before it. That is more than
  // 15, hence a table of scale 5, while the shorter inputs report their end without one.
  twenty[17] = twenty[2];
  for (const auto& c : {Case{{1, 2, 1}, 2, false}, Case{{1, 2, 3}, 3, false}, Case{{}, 0, false},
                        Case{{4}, 1, false}, Case{twenty, 17, true}}) {
    const auto [table, end] = HashTable::createUntilFirstDuplicate<IdentityTraits>(
        std::span<const std::int64_t>(c.elements), std::nullopt, 0);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(table.has_value(), c.hasTable);
    if (table) {
      EXPECT_EQ(table->scale(), 5);
    }
  }
}

TEST(HashTableCopy, CopiesHeaderAndBuckets) {
  const auto elements = testing::range(0, 20);
  auto table =
      HashTable::create<IdentityTraits>(std::span<const std::int64_t>(elements), std::nullopt, 0);
  // A nonzero bias makes sure the comparison below would notice a copy that rebuilt the header
  // with default values.
  table->update([](HashTable::UnsafeHandle h) { h.setBias(3); });
  const auto copy = table->copy();
  EXPECT_NE(copy.identity(), table->identity());
  // The bucket positions depend on the seed, so a copy that keeps the buckets must keep the seed
  // as well.
  EXPECT_EQ(copy.header().scaleAndSeed, table->header().scaleAndSeed);
  EXPECT_EQ(copy.header().reservedScaleAndBias, table->header().reservedScaleAndBias);
  EXPECT_EQ(copy.debugContents(), table->debugContents());
}

TEST(HashTableText, HeaderHandleBucketAndCursorForms) {
  HashTable table(5, 0);
  // Seeds differ from table to table, so the expected text has to be built from this table's own
  // seed.
  const auto seedHex = [&] {
    std::ostringstream out;
    out << std::hex << table.seed();
    return out.str();
  }();
  EXPECT_EQ(table.header().description(),
            "_HashTable.Header(scale: 5, reservedScale: 0, bias: 0, seed: " + seedHex + ")");
  std::string blanks = "_";
  for (int i = 1; i < 32; ++i) blanks += " _";
  EXPECT_EQ(table.description(), "_HashTable(scale: 5, reservedScale: 0, bias: 0, seed: " +
                                     seedHex + ")\n  load factor: 0.0\n  " + blanks);
  EXPECT_EQ(Bucket{12}.description(), "Bucket(@12)");
  table.update([](HashTable::UnsafeHandle h) {
    auto it = h.bucketIterator(Bucket{0});
    // The cursor shows the bits still unread in its current word. Bucket 0 has used 5 of 64,
    // leaving 59; the cursor at bucket 1 below has used 10, leaving 54.
    EXPECT_EQ(it.description(), "BucketIterator(scale: 5, bucket:    0, value:  nil, bits: " +
                                    std::string(59, '0') + " (59 bits))");
    h.setRaw(Bucket{1}, h.bucketContents(7));
    auto it2 = h.bucketIterator(Bucket{1});
    EXPECT_EQ(it2.description(), "BucketIterator(scale: 5, bucket:    1, value:    7, bits: " +
                                     std::string(54, '0') + " (54 bits))");
  });
  // Wider tables leave out the bucket line.
  const auto wide = HashTable(7, 0).description();
  EXPECT_EQ(wide.find("\n  _"), std::string::npos);
  EXPECT_NE(wide.find("load factor: 0.0"), std::string::npos);
}

TEST(HashTableText, LoadFactorCountsOccupiedBuckets) {
  const auto elements = testing::range(0, 16);
  auto table =
      HashTable::create<IdentityTraits>(std::span<const std::int64_t>(elements), std::nullopt, 0);
  EXPECT_EQ(table->debugLoadFactor(), 0.5);
  EXPECT_NE(table->description().find("load factor: 0.5\n  0 1 2"), std::string::npos);
}

}  // namespace
}  // namespace collections

namespace collections {
namespace {

// The tag positions a group's mask chooses.
template <typename Group>
std::vector<int> chosen(typename Group::Mask mask) {
  std::vector<int> positions;
  // Clearing the lowest set bit on each pass yields positions in ascending order. This relies on a
  // chosen tag owning a single bit in the mask, since a second bit would list its position twice.
  for (; mask != 0; mask &= mask - 1) positions.push_back(static_cast<int>(Group::index(mask)));
  return positions;
}

template <typename Group>
void checkTagGroup() {
  using internal::Tag;
  std::mt19937_64 random(17);
  std::vector<Tag> tags(Group::kWidth);
  for (int round = 0; round < 20000; ++round) {
    // Few distinct tags, so that equal neighbours and tags one bit apart are common.
    for (auto& t : tags) {
      const auto r = random() % 6;
      t = r == 0 ? Tag{0} : static_cast<Tag>(0x80 | (random() % 4));
    }
    const auto tag = static_cast<Tag>(0x80 | (random() % 4));
    const Group group(tags.data());
    // A plain loop over the tags gives the reference answer, also in ascending order, as
    // std::includes needs sorted ranges.
    std::vector<int> exact, empty, occupied;
    for (int i = 0; i < Group::kWidth; ++i) {
      if (tags[static_cast<std::size_t>(i)] == tag) exact.push_back(i);
      (tags[static_cast<std::size_t>(i)] == 0 ? empty : occupied).push_back(i);
    }
    ASSERT_EQ(chosen<Group>(group.empties()), empty);
    // Matches: every true match, possibly more, never an empty tag.
    const auto matches = chosen<Group>(group.matches(tag));
    ASSERT_TRUE(std::includes(matches.begin(), matches.end(), exact.begin(), exact.end()));
    ASSERT_TRUE(std::includes(occupied.begin(), occupied.end(), matches.begin(), matches.end()));
  }
}

TEST(TagGroup, WordGroupChoosesEveryMatchAndNoEmptyTag) {
  checkTagGroup<internal::WordTagGroup>();
}

#if defined(__SSE2__)
TEST(TagGroup, VectorGroupChoosesExactlyTheMatches) {
  checkTagGroup<internal::VectorTagGroup>();
  const std::vector<internal::Tag> tags = {0x81, 0, 0x81, 0x80, 0, 0, 0, 0,
                                           0,    0, 0,    0,    0, 0, 0, 0x81};
  // The tag 0x80 at position 3 differs from 0x81 in one bit and must not be chosen; position 15
  // checks the last lane.
  const internal::VectorTagGroup group(tags.data());
  EXPECT_EQ(chosen<internal::VectorTagGroup>(group.matches(0x81)), (std::vector<int>{0, 2, 15}));
}
#endif

// A lookup past the last bucket reads the repeated tags: elements whose probe runs wrap
// around are found, and misses stop at the first empty bucket after the wrap.
TEST(HashTableTags, ProbesThatWrapReadTheRepeatedTags) {
  using testing::TaggedIdentitySet;
  // Scale 5: 32 buckets. Values 29 to 40 all want buckets 29 to 31 and 0 to 8.
  std::vector<std::int64_t> values;
  // Sixteen values are just enough for a table. Under identity hashing they fill buckets 29 to 31
  // and 0 to 12.
  for (std::int64_t v = 29; v < 45; ++v) values.push_back(v);
  TaggedIdentitySet set(values);
  ASSERT_EQ(set._table()->scale(), 5);
  for (std::int64_t i = 0; i < set.count(); ++i) EXPECT_EQ(set.firstIndex(values[i]), i);
  // Each absent value wants a bucket inside the run, such as 61 - 32 = 29 or 96 - 96 = 0, so its
  // probe goes on to the empty bucket 13 before it can report a miss.
  for (const std::int64_t absent : {61, 62, 63, 64 + 29, 96})
    EXPECT_FALSE(set.contains(absent)) << absent;
  EXPECT_TRUE(testing::isConsistent(set));
}

}  // namespace
}  // namespace collections
