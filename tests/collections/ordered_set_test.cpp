/*
 * Exercises an ordered set that stores its elements in sequence and, once it is large enough, adds
 * a hash table mapping each element to its offset. Many expected numbers follow from the table's
 * scale s: it has 2^s buckets, holds up to three quarters of that, shrinks below a quarter, and
 * counts its bias modulo 2^s - 1. Most tests start from a run of consecutive integers, apply an
 * operation, then compare the order with a plain vector and call isConsistent to check the table
 * against the elements. Tests that need known bucket positions use IdentitySet, where an integer's
 * low bits choose its bucket. Table identity pointers taken before and after an operation tell an
 * edit in place from a rebuild.
 */
#include <gtest/gtest.h>

#include <list>
#include <nlohmann/json.hpp>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <unordered_set>

#include "collections/ordered_set.h"
#include "test_support.h"

namespace collections {
namespace {

using testing::IdentitySet;
using testing::isConsistent;
using testing::range;
using Set = OrderedSet<std::int64_t>;

// Copies the elements out in set order, so that a failed comparison concerns the sequence alone
// and not the set's own equality operator.
std::vector<std::int64_t> toVector(const auto& set) {
  return std::vector<std::int64_t>(set.begin(), set.end());
}

// --- Table lifecycle ----------------------------------------------------------------------

TEST(OrderedSetTable, CreatedAtSixteenAndGrownAtTwentyFive) {
  Set set;
  // Fifteen elements are the most a set without a reservation holds unhashed, which is why the
  // capacity reads 15 while there is no table.
  for (std::int64_t i = 0; i < 15; ++i) set.append(i);
  EXPECT_FALSE(set._table());
  EXPECT_EQ(set._capacity(), 15);
  set.append(15);
  ASSERT_TRUE(set._table());
  EXPECT_EQ(set._scale(), 5);
  // Scale 5 means 32 buckets, and three quarters of 32 is 24. The 24th element still fits and the
  // 25th forces scale 6, with 64 buckets and room for 48.
  EXPECT_EQ(set._capacity(), 24);
  for (std::int64_t i = 16; i < 24; ++i) set.append(i);
  EXPECT_EQ(set._scale(), 5);
  set.append(24);
  EXPECT_EQ(set._scale(), 6);
  EXPECT_EQ(set._capacity(), 48);
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetTable, ShrinksOnlyBelowMinimumCapacity) {
  IdentitySet set(range(0, 9));
  set.reserveCapacity(20);  // a scale-5 table (minimum capacity 8) for 9 elements
  ASSERT_EQ(set._scale(), 5);
  const auto* before = set._table()->identity();
  // Nine minus one leaves 8, exactly the minimum of a scale-5 table. The minimum itself is still
  // allowed, so the block must stay the same.
  set.remove(4);
  EXPECT_EQ(set._table()->identity(), before);  // 8 left: same table
  set.remove(5);
  EXPECT_FALSE(set._table());  // 7 left, no reservation: dropped
  EXPECT_EQ(toVector(set), (std::vector<std::int64_t>{0, 1, 2, 3, 6, 7, 8}));
}

TEST(OrderedSetTable, NonPersistentReservationOnEmptySet) {
  Set set;
  // A plain reservation builds a big enough table but records no reserved scale. Nothing holds the
  // table once a removal takes the count below the minimum, so one append and one remove are
  // enough to lose it.
  set.reserveCapacity(20);
  EXPECT_EQ(set._scale(), 5);
  EXPECT_EQ(set._reservedScale(), 0);
  set.append(1);
  set.remove(1);
  EXPECT_FALSE(set._table());
}

TEST(OrderedSetTable, PersistentReservationIsAFloor) {
  // Scale 7 would hold only 96 elements (three quarters of 128), so a request for 100 goes to
  // scale 8, which holds 192.
  auto set = Set::withMinimumCapacity(100, true);
  EXPECT_EQ(set._scale(), 8);
  EXPECT_EQ(set._reservedScale(), 8);
  // At the reserved scale the minimum capacity is 0, so no removal can trigger a shrink, not even
  // the one that empties the set further down.
  EXPECT_EQ(set._minimumCapacity(), 0);
  // 193 is one more than scale 8 holds, so the last append grows the table while the recorded
  // reservation stays at 8.
  for (std::int64_t i = 0; i < 193; ++i) set.append(i);
  EXPECT_EQ(set._scale(), 9);
  EXPECT_EQ(set._reservedScale(), 8);
  while (set.count() > 1) set.removeLast();
  EXPECT_EQ(set._scale(), 8);  // regenerations never go below the reservation
  set.remove(0);
  EXPECT_EQ(set._scale(), 8);
  EXPECT_TRUE(isConsistent(set));
  // A smaller persistent reservation rebuilds at what the elements and it need.
  set.append(1);
  // One element is left at this point, so the reservation decides: 30 exceeds the 24 of scale 5
  // and fits the 48 of scale 6. Both the table and the floor come down from 8.
  set._reserveCapacity(30, true);
  EXPECT_EQ(set._scale(), 6);
  EXPECT_EQ(set._reservedScale(), 6);
  EXPECT_TRUE(isConsistent(set));
}

// --- Lookups and keyed writes -------------------------------------------------------------

TEST(OrderedSetCore, AppendOfPresentElementChangesNothing) {
  // The second field of InsertResult is the offset where the element now is: its existing offset
  // when it was already present, the new one otherwise.
  Set set{5, 6, 7};
  EXPECT_EQ(set.append(6), (Set::InsertResult{false, 1}));
  EXPECT_EQ(set.insert(7, 0), (Set::InsertResult{false, 2}));  // requested offset ignored
  EXPECT_EQ(set.append(8), (Set::InsertResult{true, 3}));
  EXPECT_EQ(toVector(set), (std::vector<std::int64_t>{5, 6, 7, 8}));
  EXPECT_EQ(set.firstIndex(7), 2);
  EXPECT_EQ(set.lastIndex(7), 2);
  EXPECT_EQ(set.firstIndex(9), std::nullopt);
}

// 31, 63 and 95 all want bucket 31, the last of a scale-5 table, and wrap to buckets 0 and
// 1; 2 to 14 sit in their own buckets, so bucket 15 is the first empty one. Each lookup
// reports the bucket where it stopped: the element's own, or where it would be recorded.
TEST(OrderedSetCore, LookupsFollowRunsPastTheLastBucket) {
  // The order matters. 31 comes first and takes its own bucket, pushing 63 and 95 over the end.
  // The offsets follow the same order, so a value v from 2 to 14 has offset v + 1. The 16 elements
  // are just enough for a table to be created.
  std::vector<std::int64_t> values{31, 63, 95};
  for (std::int64_t v = 2; v <= 14; ++v) values.push_back(v);
  const IdentitySet set(values);
  ASSERT_EQ(set._scale(), 5);
  struct Case {
    std::int64_t element;
    std::optional<std::int64_t> offset;
    std::int64_t bucket;
  };
  for (const auto& c : {
           Case{31, 0, 31},              // first probe, last bucket
           Case{63, 1, 0},               // wrapped once
           Case{95, 2, 1},               // wrapped, second bucket after the wrap
           Case{2, 3, 2},                // an occupied bucket follows
           Case{14, 15, 14},             // an empty bucket follows
           Case{127, std::nullopt, 15},  // missing: the whole run from 31 to 14
           Case{46, std::nullopt, 15},   // missing: one occupied bucket, then empty
           Case{47, std::nullopt, 15},   // missing: ideal bucket empty
       }) {
    // A missing element must be traced to the bucket that ends its run. 46 modulo 32 is 14, which
    // is taken, so the probe stops at 15; 47 modulo 32 is 15 itself.
    const auto found = set._find(c.element);
    EXPECT_EQ(std::optional<std::int64_t>(found.index), c.offset) << c.element;
    EXPECT_EQ(found.bucket.offset, c.bucket) << c.element;
  }
}

TEST(OrderedSetCore, InsertAtFrontOfHashedSetKeepsEverythingFindable) {
  // The positions cover both ends, both halves and the middle of the array; 20 is the end offset,
  // where insert acts as an append. The 21st element still fits scale 5, so the existing table
  // must be updated.
  for (std::int64_t at : {0, 1, 7, 10, 19, 20}) {
    Set set(range(0, 20));
    EXPECT_EQ(set.insert(100, at), (Set::InsertResult{true, at}));
    EXPECT_EQ(set[at], 100);
    EXPECT_TRUE(isConsistent(set)) << at;
  }
}

TEST(OrderedSetCore, FrontInsertionShiftsBiasBackInsertionRenumbersTail) {
  IdentitySet front(range(0, 20));
  // Each old element moves up by one offset. Raising the bias by one shifts the whole table at
  // once, so there are no earlier elements left to renumber.
  front.insert(100, 0);  // 100 wants bucket 4 and lands in the first free one, 20
  EXPECT_EQ(front._bias(), 1);
  auto contents = front.unstable().hashTableContents();
  for (std::int64_t b = 0; b < 20; ++b) EXPECT_EQ(contents[b], b + 1);
  EXPECT_EQ(contents[20], 0);

  IdentitySet back(range(0, 20));
  // Only element 19 lies behind the insertion point, so its bucket is rewritten from 19 to 20 and
  // the bias stays put. The new element gets the freed offset 19.
  back.insert(100, 19);
  EXPECT_EQ(back._bias(), 0);
  contents = back.unstable().hashTableContents();
  EXPECT_EQ(contents[19], 20);
  EXPECT_EQ(contents[20], 19);
  EXPECT_TRUE(isConsistent(back));
}

// Identity-hashed 0 ..< n sit in buckets 0 ..< n, so after an in-place edit bucket v must
// hold the new offset of element v. Each case takes one of the four renumbering paths: the
// shorter side of the array, and per-element lookups up to a third of the capacity or one
// sweep over every bucket beyond it.
TEST(OrderedSetCore, InsertionRenumberingPathsGiveExactLayouts) {
  struct Case {
    std::int64_t at;
    // The expected values show how a tie is settled: with 20 elements, position 9 has 9 before it
    // and 11 after it and uses the front, while position 10 has 10 on each side and uses the back.
    std::int64_t bias;  // 1 when the front side was shifted through the bias
  };
  // 20 elements at scale 5: capacity 24, a third of it 8.
  for (const auto& c :
       {Case{0, 1}, Case{8, 1}, Case{9, 1}, Case{10, 0}, Case{11, 0}, Case{19, 0}, Case{20, 0}}) {
    IdentitySet set(range(0, 20));
    // The block is noted first because a rebuilt table would also give correct offsets. Only an
    // unchanged identity shows that the renumbering happened in place.
    const auto* block = set._table()->identity();
    // Position 8 has 8 elements to renumber in front, the most still done by lookups, and position
    // 9 is the first that sweeps. At the back, positions 10 and 11 leave 10 and 9 elements and
    // sweep, while 19 leaves one to look up.
    set.insert(100, c.at);  // 100 wants bucket 4 and probes on to the first free one, 20
    EXPECT_EQ(set._table()->identity(), block) << c.at;
    EXPECT_EQ(set._bias(), c.bias) << c.at;
    std::vector<std::optional<std::int64_t>> expected(32);
    // Elements before the insertion point keep their offset whichever path runs. On the front path
    // that means their stored values must make up for the raised bias.
    for (std::int64_t v = 0; v < 20; ++v) expected[v] = v < c.at ? v : v + 1;
    expected[20] = c.at;
    EXPECT_EQ(set.unstable().hashTableContents(), expected) << c.at;
  }
}

TEST(OrderedSetCore, RemovalRenumberingPathsGiveExactLayouts) {
  struct Case {
    std::int64_t lower, upper;
    // Removing d elements through the front lowers the bias by d, wrapping at 63: one gives 62,
    // three give 60, two give 61. The range 19 to 21 has 19 elements on either side, and the tie
    // goes to the back.
    std::int64_t bias;  // the front side moves through the bias: -d modulo 63
  };
  // 40 elements at scale 6: capacity 48, a third of it 16.
  for (const auto& c : {Case{0, 1, 62}, Case{2, 5, 60}, Case{16, 18, 61}, Case{19, 21, 0},
                        Case{30, 33, 0}, Case{37, 40, 0}}) {
    IdentitySet set(range(0, 40));
    ASSERT_EQ(set._scale(), 6);
    const auto* block = set._table()->identity();
    // The counts left run from 37 to 39, well above the scale-6 minimum of 16, so no case may
    // shrink the table and each has to keep its block.
    set.removeSubrange(c.lower, c.upper);
    const auto d = c.upper - c.lower;
    EXPECT_EQ(set._table()->identity(), block) << c.lower;
    EXPECT_EQ(set._bias(), c.bias) << c.lower;
    std::vector<std::optional<std::int64_t>> expected(64);
    for (std::int64_t v = 0; v < 40; ++v) {
      // Removed elements match neither condition, so their buckets stay empty in the expected
      // layout. No element probed past its own bucket here, so none has to move into the gap.
      if (v < c.lower) expected[v] = v;
      if (v >= c.upper) expected[v] = v - d;
    }
    EXPECT_EQ(set.unstable().hashTableContents(), expected) << c.lower;
  }
}

TEST(OrderedSetCore, BiasWrapsAroundAfterManyFrontInsertions) {
  // The count peaks at 31, below the 48 that scale 6 holds. The table is therefore never rebuilt,
  // and the bias can build up over all rounds.
  auto set = IdentitySet::withMinimumCapacity(40, true);  // scale 6: bias modulo 63
  for (std::int64_t i = 0; i < 30; ++i) set.append(i);
  std::vector<std::int64_t> model = toVector(set);
  for (std::int64_t round = 0; round < 100; ++round) {
    // Each insertion at the front adds one to the bias and each removal at the back leaves it
    // alone. After 100 rounds it has passed 62 and restarted at 0, ending at 37.
    set.insert(1000 + round, 0);
    model.insert(model.begin(), 1000 + round);
    set.removeLast();
    model.pop_back();
  }
  EXPECT_EQ(set._scale(), 6);
  EXPECT_EQ(set._bias(), 100 % 63);
  EXPECT_EQ(toVector(set), model);
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetCore, UpdateReplacesWithEqualElement) {
  // U+00E9 and the letter e followed by U+0301 are canonically equivalent in Unicode. The set
  // treats them as the same element, so update must accept the second spelling and really store
  // its bytes.
  OrderedSet<std::string> set{"caf\u00e9", "tea"};
  const auto old = set.update("cafe\u0301", 0);  // canonically equal, different bytes
  EXPECT_EQ(old, "caf\u00e9");
  EXPECT_EQ(set[0], "cafe\u0301");
  // The result is the member that was replaced, and nullopt means that nothing equal was there and
  // the element was added instead.
  EXPECT_EQ(set.updateOrAppend("tea"), "tea");
  EXPECT_EQ(set.updateOrAppend("milk"), std::nullopt);
  // Offset 1 is used because water is absent; tea and milk move back by one place.
  const auto r = set.updateOrInsert("water", 1);
  EXPECT_EQ(r.originalMember, std::nullopt);
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(set.description(), "[\"cafe\u0301\", \"water\", \"tea\", \"milk\"]");
}

TEST(OrderedSetCoreDeathTest, UpdateWithUnequalElementIsFatal) {
  Set set{1, 2};
  // Offset 0 holds 1. Storing an unequal element there would leave the table pointing at it from a
  // bucket chosen for the old one, so the call aborts instead of returning an error.
  EXPECT_DEATH(set.update(3, 0), "must compare equal");
  EXPECT_DEATH(set[2], "Index out of range");
}

TEST(OrderedSetCore, RemovalRenumbersLaterElements) {
  // The sizes cover a set without a table and tables of scale 5, 6 and 8. Each element equals its
  // offset at the start, so n / 3 names both.
  for (std::int64_t n : {5, 20, 40, 100}) {
    Set set(range(0, n));
    EXPECT_EQ(set.remove(n / 3), n / 3);
    EXPECT_EQ(set.remove(1000), std::nullopt);
    EXPECT_EQ(set.removeAt(0), 0);
    EXPECT_EQ(set.count(), n - 2);
    EXPECT_TRUE(isConsistent(set)) << n;
  }
}

TEST(OrderedSetCore, CopiesAreIndependent) {
  Set a(range(0, 30));
  Set b = a;
  EXPECT_FALSE(a._isUnique());  // the table is shared until a write
  // The first write gives b a table of its own, after which a is the sole owner again. One removal
  // and two additions take b from 30 to 31.
  b.remove(3);
  b.append(99);
  b.insert(77, 0);
  EXPECT_EQ(toVector(a), range(0, 30));
  EXPECT_TRUE(a._isUnique());
  EXPECT_TRUE(isConsistent(a));
  EXPECT_TRUE(isConsistent(b));
  EXPECT_EQ(b.count(), 31);
}

TEST(OrderedSetCore, FilterSharesStorageWhenEverythingIsKept) {
  Set set(range(0, 30));
  // When the predicate keeps everything, the result shares the table block of the source instead
  // of hashing all elements again.
  const auto all = set.filter([](std::int64_t) { return true; });
  EXPECT_EQ(all._table()->identity(), set._table()->identity());
  const auto none = set.filter([](std::int64_t) { return false; });
  EXPECT_TRUE(none.isEmpty());
  EXPECT_FALSE(none._table());
  const auto some = set.filter([](std::int64_t v) { return v % 7 == 3; });
  EXPECT_EQ(toVector(some), (std::vector<std::int64_t>{3, 10, 17, 24}));
  // The predicate fails on the sixth element, after five were accepted. The partial result is
  // dropped and the source keeps its full contents.
  EXPECT_THROW(set.filter([](std::int64_t v) -> bool {
    if (v == 5) throw std::runtime_error("boom");
    return true;
  }),
               std::runtime_error);
  EXPECT_EQ(toVector(set), range(0, 30));
}

TEST(OrderedSetCore, IndexLimitedBy) {
  EXPECT_EQ(Set::index(2, 3, 5), 5);  // limit exactly at the destination
  EXPECT_EQ(Set::index(2, 3, 4), std::nullopt);
  EXPECT_EQ(Set::index(2, 3, 1), 5);  // limit behind: does not apply
  // The limit works the same way when moving backwards: landing exactly on it is allowed, and
  // stopping short of the destination at 3 gives nullopt.
  EXPECT_EQ(Set::index(5, -3, 2), 2);
  EXPECT_EQ(Set::index(5, -3, 3), std::nullopt);
}

TEST(OrderedSetCore, ElementsAccessorsRebuild) {
  Set set{1, 2, 3};
  // Duplicates in the new array are dropped, and the first occurrence keeps its place.
  set.setElements({4, 4, 5});
  EXPECT_EQ(toVector(set), (std::vector<std::int64_t>{4, 5}));
  // The callback edits a plain vector, which may hold duplicates for the moment. Uniqueness is
  // restored afterwards: the added 4 disappears and 6 stays.
  set.modifyElements([](std::vector<std::int64_t>& array) {
    array.push_back(4);
    array.push_back(6);
  });
  EXPECT_EQ(toVector(set), (std::vector<std::int64_t>{4, 5, 6}));
  // An exception does not roll the edit back. The set takes over what the callback had done so
  // far, so 7 is present, and the exception still reaches the caller.
  EXPECT_THROW(set.modifyElements([](std::vector<std::int64_t>& array) {
    array.push_back(7);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(toVector(set), (std::vector<std::int64_t>{4, 5, 6, 7}));
}

// --- Reordering ---------------------------------------------------------------------------

TEST(OrderedSetReorder, SwapAtUpdatesTwoBuckets) {
  // Eight elements have no table and forty have one, so both forms of the swap are run. Swapping
  // an offset with itself must change nothing.
  for (std::int64_t n : {8, 40}) {
    Set set(range(0, n));
    set.swapAt(3, 3);
    EXPECT_EQ(toVector(set), range(0, n));
    set.swapAt(0, 5);
    EXPECT_EQ(set[0], 5);
    EXPECT_EQ(set[5], 0);
    EXPECT_EQ(set.firstIndex(5), 0);
    EXPECT_EQ(set.firstIndex(0), 5);
    EXPECT_TRUE(isConsistent(set));
  }
}

TEST(OrderedSetReorder, SwapsWithinOneCollisionRun) {
  // All of these want bucket 1 of a scale-5 table: one run of 20.
  std::vector<std::int64_t> values;
  // The values 1, 33, 65 and so on fill buckets 1 to 20 in order of insertion. A lookup has to
  // compare elements along the run, because the bucket position alone says nothing about which one
  // it holds.
  for (std::int64_t i = 0; i < 20; ++i) values.push_back(1 + 32 * i);
  IdentitySet set(values);
  for (std::int64_t i = 0; i + 1 < 20; i += 3) {
    // Both buckets of a swap lie in the same run, so a lookup made after only one of them is
    // rewritten could be misled. The pairs start at 0 and 19, and later steps cross over the
    // middle.
    set.swapAt(i, 19 - i);
    ASSERT_TRUE(isConsistent(set));
  }
}

TEST(OrderedSetReorder, PartitionCountsThePredicateFailures) {
  for (std::int64_t n : {0, 10, 40}) {
    Set none(range(0, n));
    // Elements that fail the predicate go to the front, and the result is their number, which is
    // also the offset of the first match. All failing gives n and none failing gives 0.
    EXPECT_EQ(none.partition([](std::int64_t) { return false; }), n);
    Set all(range(0, n));
    EXPECT_EQ(all.partition([](std::int64_t) { return true; }), 0);
    Set evens(range(0, n));
    const auto pivot = evens.partition([](std::int64_t v) { return v % 2 == 1; });
    // The values 0 to n - 1 include (n + 1) / 2 even numbers, which fail the odd test and so come
    // first.
    EXPECT_EQ(pivot, (n + 1) / 2);
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(evens[i] % 2 == 1, i >= pivot);
    EXPECT_TRUE(isConsistent(evens));
  }
}

TEST(OrderedSetReorder, ThrowingPartitionKeepsTableConsistent) {
  Set set(range(0, 40));
  int calls = 0;
  // The exception comes after some elements may already have changed places. The order is then
  // unspecified, so the checks only ask that no element is lost and that the table matches
  // whatever order remains.
  EXPECT_THROW(set.partition([&](std::int64_t v) {
    if (++calls == 30) throw std::runtime_error("boom");
    return v % 3 == 0;
  }),
               std::runtime_error);
  EXPECT_EQ(set.count(), 40);
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetReorder, HalfStablePartitionMovesValuesWithKeys) {
  Set set(range(0, 20));
  std::vector<std::string> values;
  for (std::int64_t i = 0; i < 20; ++i) values.push_back("v" + std::to_string(i));
  // The 7 multiples of 3 below 20 go to the back, which leaves 13 in front in their original
  // order. The order of the back part is not promised, so only the front is compared.
  const auto p = set._halfStablePartition(
      values, [](std::int64_t k, const std::string&) { return k % 3 == 0; });
  EXPECT_EQ(p, 13);
  std::vector<std::int64_t> kept(set.begin(), set.begin() + p);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19}));
  // Each value was named after its key's first offset, so this holds only if the vector went
  // through exactly the same moves as the keys.
  for (std::int64_t i = 0; i < 20; ++i) EXPECT_EQ(values[i], "v" + std::to_string(set[i]));
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetReorder, SortKeepsTheTableBlockAndSeed) {
  std::vector<std::int64_t> values = range(0, 40);
  // The generator has a fixed seed, so the starting order repeats on a given standard library.
  std::shuffle(values.begin(), values.end(), std::mt19937_64(3));
  Set set(values);
  const auto seed = set._table()->seed();
  const auto* block = set._table()->identity();
  // Sorting changes offsets but not membership, so the table can be refilled in its own block with
  // the same seed instead of being allocated again.
  set.sort();
  EXPECT_EQ(toVector(set), range(0, 40));
  EXPECT_EQ(set._table()->seed(), seed);
  EXPECT_EQ(set._table()->identity(), block);
  EXPECT_TRUE(isConsistent(set));
  set.sort([](std::int64_t a, std::int64_t b) { return a > b; });
  EXPECT_EQ(set[0], 39);
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetReorder, ThrowingComparisonLosesNoElement) {
  OrderedSet<std::string> set;
  for (int i = 0; i < 40; ++i) set.append("element " + std::to_string(i));
  // This is a copy, so it still shows the original order if the sort moves strings around before
  // it fails.
  const auto before = set.elements();
  int calls = 0;
  EXPECT_THROW(set.sort([&](const std::string& a, const std::string& b) {
    if (++calls == 50) throw std::runtime_error("boom");
    return a < b;
  }),
               std::runtime_error);
  // The comparison throws on its 50th call, in the middle of the work. The original order must be
  // back, with no string left in a moved-from state.
  EXPECT_EQ(set.elements(), before);
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetReorder, InconsistentComparisonStaysInBounds) {
  Set set(range(0, 100));
  std::mt19937 random(1);
  // A random answer is no strict weak ordering, and passing one to std::sort is undefined
  // behaviour. The set's sort must cope with it: the order is then arbitrary, but each element
  // stays present once.
  set.sort([&](std::int64_t, std::int64_t) { return random() % 2 == 0; });
  EXPECT_EQ(set.count(), 100);
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetReorder, ShuffleAndReverse) {
  Set set(range(0, 40));
  const auto seed = set._table()->seed();
  set.shuffle(std::mt19937_64(9));
  EXPECT_EQ(set._table()->seed(), seed);
  EXPECT_TRUE(isConsistent(set));
  auto sorted = toVector(set);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, range(0, 40));
  const auto* block = set._table()->identity();
  // Sorting first gives a known order, so that reversing it must put 39 at the front.
  set.sort();
  set.reverse();
  EXPECT_NE(set._table()->identity(), block);  // reverse builds a new table
  EXPECT_EQ(set[0], 39);
  EXPECT_TRUE(isConsistent(set));
}

// --- Removals -----------------------------------------------------------------------------

TEST(OrderedSetRemoval, SubrangeInPlaceOrRebuilt) {
  IdentitySet empty(range(0, 40));
  // Equal bounds describe an empty range, which is valid and removes nothing.
  empty.removeSubrange(5, 5);
  EXPECT_EQ(empty.count(), 40);

  IdentitySet three(range(0, 40));
  three.removeSubrange(2, 5);  // front path: 0, 1 renumbered, then bias drops by 3
  EXPECT_EQ(three._bias(), 60);
  const auto contents = three.unstable().hashTableContents();
  EXPECT_EQ(contents[0], 0);
  EXPECT_EQ(contents[1], 1);
  EXPECT_FALSE(contents[2]);
  EXPECT_EQ(contents[5], 2);
  EXPECT_EQ(contents[39], 36);
  EXPECT_TRUE(isConsistent(three));

  IdentitySet tail(range(0, 40));
  const auto* block = tail._table()->identity();
  tail.removeSubrange(30, 40);  // back path, nothing after the gap
  EXPECT_EQ(tail._table()->identity(), block);
  EXPECT_EQ(tail._bias(), 0);
  EXPECT_TRUE(isConsistent(tail));

  IdentitySet half(range(0, 40));
  // Twenty elements go at once. The other 20 are still above the scale-6 minimum of 16, yet the
  // table is rebuilt at the size they need, which is scale 5.
  half.removeSubrange(10, 30);
  EXPECT_NE(half._table()->identity(), block);
  EXPECT_EQ(half._scale(), 5);
  EXPECT_TRUE(isConsistent(half));

  IdentitySet most(range(0, 40));
  // Ten elements are left, too few for a table, so it is dropped instead of being rebuilt smaller.
  most.removeSubrange(0, 30);
  EXPECT_FALSE(most._table());
  EXPECT_EQ(toVector(most), range(30, 40));
}

TEST(OrderedSetRemoval, SubrangesAnywhereStayConsistent) {
  for (std::int64_t n : {17, 40, 130}) {
    // The start moves in steps of a fifth of the set, so ranges near the front, the middle and the
    // end are all tried. Lengths that would run past the end are skipped.
    for (std::int64_t lo = 0; lo < n; lo += n / 5) {
      for (std::int64_t len : {1, 2, 5, 9}) {
        if (lo + len > n) continue;
        Set set(range(0, n));
        set.removeSubrange(lo, lo + len);
        auto model = range(0, n);
        model.erase(model.begin() + lo, model.begin() + lo + len);
        ASSERT_EQ(toVector(set), model);
        ASSERT_TRUE(isConsistent(set)) << n << " " << lo << " " << len;
      }
    }
  }
}

TEST(OrderedSetRemoval, RemoveLastKeepsOrDropsTable) {
  IdentitySet nine(range(0, 9));
  // Nine elements would have no table by themselves; the reservation makes one with a minimum of
  // 8. The first removeLast therefore keeps it and the second drops it.
  nine.reserveCapacity(20);
  const auto* block = nine._table()->identity();
  EXPECT_EQ(nine.removeLast(), 8);
  EXPECT_EQ(nine._table()->identity(), block);
  EXPECT_EQ(nine.removeLast(), 7);
  EXPECT_FALSE(nine._table());
  EXPECT_EQ(nine.removeFirst(), 0);
  // After 8, 7 and 0 are gone, 1 to 6 remain. Two from the front and two from the back leave 3 and
  // 4.
  nine.removeFirst(2);
  nine.removeLast(2);
  EXPECT_EQ(toVector(nine), (std::vector<std::int64_t>{3, 4}));
}

TEST(OrderedSetRemovalDeathTest, RemovingFromEmptyIsFatal) {
  Set set;
  EXPECT_DEATH(set.removeLast(), "empty collection");
  // Asking to remove more elements than the set has is a broken precondition, not a request cut
  // down to the count.
  EXPECT_DEATH(set.removeFirst(1), "more items");
}

TEST(OrderedSetRemoval, RemoveAllKeepingCapacityReusesTable) {
  Set set(range(0, 20));
  const auto* block = set._table()->identity();
  set.removeAll(true);
  EXPECT_EQ(set._table()->identity(), block);
  // Twenty-four is the full capacity of scale 5, so these appends must fit the emptied table
  // without a new block.
  for (std::int64_t i = 0; i < 24; ++i) set.append(i + 100);
  EXPECT_EQ(set._table()->identity(), block);
  EXPECT_TRUE(isConsistent(set));
  set.removeAll();
  EXPECT_FALSE(set._table());
  EXPECT_TRUE(set.isEmpty());
}

TEST(OrderedSetRemoval, RemoveAllWhereKeepsOrderAndSurvivesThrows) {
  Set set(range(0, 40));
  set.removeAll([](std::int64_t v) { return v % 2 == 0; });
  auto odds = range(0, 40);
  std::erase_if(odds, [](std::int64_t v) { return v % 2 == 0; });
  EXPECT_EQ(toVector(set), odds);
  EXPECT_TRUE(isConsistent(set));

  OrderedSet<std::string> strings;
  for (int i = 0; i < 30; ++i) strings.append(std::string(20, 'a' + i % 26) + std::to_string(i));
  const auto before = strings.elements();
  int calls = 0;
  EXPECT_THROW(strings.removeAll([&](const std::string&) -> bool {
    // Every second element up to the failing call has been chosen for removal by then. Those
    // choices may take effect only once the predicate has answered for all elements.
    if (++calls == 20) throw std::runtime_error("boom");
    return calls % 2 == 0;
  }),
               std::runtime_error);
  EXPECT_EQ(strings.elements(), before);  // nothing lost, nothing moved
  EXPECT_TRUE(isConsistent(strings));
}

// --- Slices -------------------------------------------------------------------------------

TEST(OrderedSetSlice, KeepsBaseOffsets) {
  Set set(range(10, 20));
  const auto slice = set.slice(2, 5);
  EXPECT_EQ(slice.startIndex(), 2);
  EXPECT_EQ(slice.endIndex(), 5);
  EXPECT_EQ(slice[2], 12);
  EXPECT_EQ(slice._index(13), 3);
  // 17 is in the base set, but at offset 7, outside the slice's bounds of 2 and 5, so the lookup
  // has to check the range as well as the table.
  EXPECT_EQ(slice._index(17), std::nullopt);
  EXPECT_TRUE(slice.contains(14));
  EXPECT_FALSE(slice.contains(15));
  EXPECT_EQ(slice.description(), "[12, 13, 14]");
  set.removeAll();  // the slice holds its own copy
  EXPECT_EQ(slice.count(), 3);
  EXPECT_EQ(slice[4], 14);
}

TEST(OrderedSetSlice, EqualElementsAtDifferentBoundsAreEqual) {
  Set a{1, 2, 3, 4};
  Set b{9, 2, 3};
  EXPECT_EQ(a.slice(1, 3), b.slice(1, 3));
  EXPECT_EQ(a.slice(1, 3).hashValue(), b.slice(1, 3).hashValue());
  // The elements 2 and 3 sit at offsets 3 and 4 here instead of 1 and 2. Slice equality looks at
  // the elements in order and ignores the bounds.
  Set c{0, 7, 5, 2, 3};
  EXPECT_EQ(a.slice(1, 3), c.slice(3, 5));
  EXPECT_FALSE(a.slice(0, 2) == b.slice(1, 3));
}

TEST(OrderedSetSliceDeathTest, PositionOutsideSliceIsFatal) {
  Set set{1, 2, 3, 4};
  const auto slice = set.slice(1, 3);
  // Offset 0 is valid in the base set but lies before the slice's start of 1; slice positions are
  // not counted from zero.
  EXPECT_DEATH(slice[0], "Index out of range");
}

// --- Set algebra --------------------------------------------------------------------------

template <typename T>
std::vector<std::int64_t> v(std::initializer_list<T> values) {
  // Literals in a braced list make T an int, and the range constructor widens them to the 64-bit
  // elements that toVector returns.
  return std::vector<std::int64_t>(values.begin(), values.end());
}

TEST(OrderedSetAlgebra, ResultOrders) {
  const Set s{1, 2, 3};
  const std::vector<std::int64_t> seq{3, 4, 1, 5};
  // Members of the set keep their order and come first; new ones follow in the order in which the
  // argument gives them.
  EXPECT_EQ(toVector(s.unionWith(seq)), v({1, 2, 3, 4, 5}));
  EXPECT_EQ(toVector(s.appending(seq)), v({1, 2, 3, 4, 5}));
  EXPECT_EQ(toVector(s.unionWith(Set{3, 4, 1, 5})), v({1, 2, 3, 4, 5}));
  // The repeated 4 must count once. Toggling membership on each occurrence would remove it again.
  EXPECT_EQ(toVector(s.symmetricDifference(std::vector<std::int64_t>{4, 3, 5, 4})),
            v({1, 2, 4, 5}));
  EXPECT_EQ(toVector(s.symmetricDifference(Set{4, 3, 5})), v({1, 2, 4, 5}));
  EXPECT_EQ(toVector(s.symmetricDifference(Set{4, 3, 5}.unordered())), v({1, 2, 4, 5}));
  // The order comes from the set and not from the argument, so 3, 1, 1 still gives 1, 3.
  EXPECT_EQ(toVector(s.intersection(std::vector<std::int64_t>{3, 1, 1})), v({1, 3}));
  EXPECT_EQ(toVector(s.intersection(Set{3, 1})), v({1, 3}));
  EXPECT_EQ(toVector(s.subtracting(std::vector<std::int64_t>{2, 9})), v({1, 3}));
}

// A sequence of numbers that counts how many of them are read.
class CountedReads {
 public:
  // Counts dereferences only; advancing and comparing are free. The counter is reached through a
  // pointer, so copies of an iterator all add to the same total.
  class Iterator {
   public:
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    // The range's end has this type too, and the standard's sentinel requirements include default
    // construction.
    Iterator() = default;
    Iterator(const std::int64_t* at, int* reads) : at_(at), reads_(reads) {}
    std::int64_t operator*() const {
      ++*reads_;
      return *at_;
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const std::int64_t* at_ = nullptr;
    int* reads_ = nullptr;
  };

  CountedReads(const std::vector<std::int64_t>& values, int& reads)
      : values_(values), reads_(&reads) {}
  Iterator begin() const { return {values_.data(), reads_}; }
  Iterator end() const { return {values_.data() + values_.size(), reads_}; }

 private:
  // Held by reference, so the vector and the counter must both outlive this object and its
  // iterators.
  const std::vector<std::int64_t>& values_;
  int* reads_;
};
// Fails at compile time if the iterator stops meeting the concept, which is easier to read than an
// error from inside the set's templates.
static_assert(std::ranges::input_range<const CountedReads>);

TEST(OrderedSetAlgebra, SubtractionStopsWhenEmptied) {
  const Set s{1, 2, 3};
  int reads = 0;
  const std::vector<std::int64_t> seq{2, 1, 3, 7, 8};
  const CountedReads counted(seq, reads);
  // The first three numbers 2, 1 and 3 empty the result, so 7 and 8 must not be read.
  EXPECT_TRUE(s.subtracting(counted).isEmpty());
  EXPECT_EQ(reads, 3);
  const Set pair{1, 2};
  const auto same = pair.subtracting(std::vector<std::int64_t>{9});
  EXPECT_EQ(same, pair);
  // Nothing was removed, so the result shares the element storage of the original instead of
  // copying it.
  EXPECT_EQ(same._elementsIdentity(), pair._elementsIdentity());
}

TEST(OrderedSetAlgebra, FormOperationsReplaceSelf) {
  Set s{1, 2, 3, 4};
  // The steps give 1 2 3 4 5, then 2 3 4 5, then 2 4 5. The last one drops the shared 2 and adds
  // 9.
  s.formUnion(std::vector<std::int64_t>{5, 1});
  s.formIntersection(Set{5, 4, 3, 2});
  s.subtract(std::vector<std::int64_t>{3});
  s.formSymmetricDifference(std::vector<std::int64_t>{2, 9});
  EXPECT_EQ(toVector(s), v({4, 5, 9}));
}

TEST(OrderedSetAlgebra, EmptySelf) {
  const Set e;
  const std::vector<std::int64_t> seq{1, 2};
  const std::vector<std::int64_t> none;
  EXPECT_TRUE(e.subtracting(seq).isEmpty());
  EXPECT_TRUE(e.intersection(seq).isEmpty());
  EXPECT_TRUE(e.isSubset(seq));
  EXPECT_TRUE(e.isSubset(Set{1}));
  // An empty set is a strict subset of anything that has an element, but not of another empty
  // sequence.
  EXPECT_TRUE(e.isStrictSubset(seq));
  EXPECT_FALSE(e.isStrictSubset(none));
  EXPECT_FALSE(e.isStrictSuperset(seq));
  EXPECT_FALSE(e.isStrictSuperset(none));
  EXPECT_TRUE(e.isEqualSet(none));
  EXPECT_FALSE(e.isEqualSet(seq));
  EXPECT_TRUE(e.isDisjoint(seq));
  EXPECT_TRUE(e.isDisjoint(Set{1}));
}

TEST(OrderedSetAlgebra, PredicatesAcrossArgumentKinds) {
  const Set s{1, 2};
  // A plain sequence, a hashed set, an ordered set and a view must all agree.
  struct Case {
    // Repeats in the plain sequence must not be mistaken for extra members: 1, 2, 2 has three
    // entries but equals the set, so neither strict relation holds.
    std::vector<std::int64_t> other;
    bool subset, superset, strictSubset, strictSuperset, disjoint, equal;
  };
  const Case cases[] = {
      {{1, 2, 2}, true, true, false, false, false, true},
      {{2, 1, 3}, true, false, true, false, false, false},
      {{1}, false, true, false, true, false, false},
      {{}, false, true, false, true, true, false},
      {{3, 4}, false, false, false, false, true, false},
      {{2, 1, 2, 1}, true, true, false, false, false, true},
      {{2, 5}, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The hashed set and the ordered set have lost the repeats already, while the vector and the
    // list still carry them, so the duplicate handling is tested only through the latter two.
    const std::unordered_set<std::int64_t> hashed(c.other.begin(), c.other.end());
    const Set ordered(c.other);
    const std::list<std::int64_t> list(c.other.begin(), c.other.end());
    SCOPED_TRACE(::testing::PrintToString(c.other));
    for (const bool subset : {s.isSubset(c.other), s.isSubset(hashed), s.isSubset(ordered),
                              s.isSubset(ordered.unordered()), s.isSubset(list)}) {
      EXPECT_EQ(subset, c.subset);
    }
    for (const bool r : {s.isSuperset(c.other), s.isSuperset(hashed), s.isSuperset(ordered)}) {
      EXPECT_EQ(r, c.superset);
    }
    for (const bool r : {s.isStrictSubset(c.other), s.isStrictSubset(hashed),
                         s.isStrictSubset(ordered), s.isStrictSubset(list)}) {
      EXPECT_EQ(r, c.strictSubset);
    }
    for (const bool r : {s.isStrictSuperset(c.other), s.isStrictSuperset(hashed),
                         s.isStrictSuperset(ordered), s.isStrictSuperset(list)}) {
      EXPECT_EQ(r, c.strictSuperset);
    }
    for (const bool r : {s.isDisjoint(c.other), s.isDisjoint(hashed), s.isDisjoint(ordered)}) {
      EXPECT_EQ(r, c.disjoint);
    }
    for (const bool r : {s.isEqualSet(c.other), s.isEqualSet(hashed), s.isEqualSet(ordered)}) {
      EXPECT_EQ(r, c.equal);
    }
  }
}

TEST(OrderedSetAlgebra, LargeSetsSpillScratchBitsToTheHeap) {
  // The sizes come in pairs one element apart, at 64 and at 8192, so that both sides of each
  // boundary are run. For odd sizes n / 2 rounds down: 65 splits into 32 and 33.
  for (std::int64_t n : {64, 65, 8192, 8193}) {
    const Set s(range(0, n));
    auto half = range(0, n / 2);
    EXPECT_EQ(s.intersection(half).count(), n / 2);
    EXPECT_EQ(s.subtracting(half).count(), n - n / 2);
    EXPECT_TRUE(s.isSuperset(half));
    EXPECT_TRUE(s.isEqualSet(range(0, n)));
  }
}

// --- Construction, equality, hashing, text -------------------------------------------------

TEST(OrderedSetConstruction, FromSequencesKeepsFirstOccurrences) {
  EXPECT_EQ(toVector(Set{3, 1, 3, 2, 1}), v({3, 1, 2}));
  const std::list<std::int64_t> list{5, 5, 6};
  EXPECT_EQ(toVector(Set(list)), v({5, 6}));
  auto twenty = range(0, 20);
  // The repeated 3 comes when there are enough elements for a table, and the 20 after it shows
  // that reading goes on past a duplicate.
  twenty.push_back(3);
  twenty.push_back(20);
  EXPECT_EQ(toVector(Set(twenty)), range(0, 21));
  const std::set<std::int64_t> sorted{4, 2, 9};
  EXPECT_EQ(toVector(Set(sorted)), v({2, 4, 9}));
  EXPECT_EQ(toVector(Set(Set{7, 8}.slice(1, 2))), v({8}));
  // Building from a range follows the same threshold as appending one by one: no table at 15
  // elements, one at 16.
  EXPECT_FALSE(Set(range(0, 15))._table());
  EXPECT_TRUE(Set(range(0, 16))._table());
  EXPECT_TRUE(Set(range(0, 15)).unstable().hashTableContents().empty());
}

TEST(OrderedSetConstruction, UncheckedUniqueElementsCannotPlantDuplicates) {
  auto values = range(0, 20);
  values.push_back(5);
  // The caller's claim that the elements are unique is not relied on: the second 5 is dropped and
  // the first keeps its place.
  const auto set = Set::uncheckedUniqueElements(values);
  EXPECT_EQ(toVector(set), range(0, 20));
  EXPECT_TRUE(isConsistent(set));
}

TEST(OrderedSetEquality, OrderedAndUnordered) {
  const Set a{1, 2};
  const Set b{2, 1};
  EXPECT_NE(a, b);
  EXPECT_NE(a.hashValue(), b.hashValue());
  // The views ignore order, so equal members must also give equal hash values, whatever order they
  // were added in.
  EXPECT_EQ(a.unordered(), b.unordered());
  EXPECT_EQ(a.unordered().hashValue(), b.unordered().hashValue());
  EXPECT_FALSE(a.unordered() == (Set{1, 3}).unordered());
  EXPECT_EQ(std::hash<Set>()(a), a.hashValue());
}

TEST(OrderedSetUnorderedView, SetOperations) {
  auto view = Set{1, 2}.unordered();
  const auto inserted = view.insert(3);
  EXPECT_TRUE(inserted.inserted);
  EXPECT_EQ(inserted.memberAfterInsert, 3);
  EXPECT_FALSE(view.insert(1).inserted);
  // Returns the old member when there is one. For the missing 4 it returns nullopt and adds the
  // element.
  EXPECT_EQ(view.update(1), 1);
  EXPECT_EQ(view.update(4), std::nullopt);
  EXPECT_EQ(view.remove(2), 2);
  EXPECT_EQ(toVector(view.base()), v({1, 3, 4}));
  // The view has no order of its own, but its base does: the result follows 1, 4 from this view
  // and not 4, 1 from the argument.
  EXPECT_EQ(toVector(view.intersection(Set{4, 1}.unordered()).base()), v({1, 4}));
  EXPECT_FALSE(view.isEmpty());
  EXPECT_EQ(view.description(), "[1, 3, 4]");
}

TEST(OrderedSetText, ArrayForms) {
  EXPECT_EQ(Set().description(), "[]");
  EXPECT_EQ((OrderedSet<std::string>{"a", "b\"c"}).description(), "[\"a\", \"b\\\"c\"]");
  EXPECT_EQ((Set{1, 2, 3}).debugDescription(), "[1, 2, 3]");
}

TEST(OrderedSetEncoding, RoundTripAndDuplicateError) {
  const OrderedSet<std::string> set{"x", "y"};
  const nlohmann::json json = set;
  EXPECT_EQ(json.dump(), "[\"x\",\"y\"]");
  EXPECT_EQ(json.get<OrderedSet<std::string>>(), set);
  EXPECT_TRUE(nlohmann::json::array().get<Set>().isEmpty());
  try {
    Set::decode(nlohmann::json::parse("[1, 2, 1]"), {"root", "ids"});
    // Reached only if decode accepts the repeated 1, which it must reject.
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    // The offset names the repeat, the third value, and not the first occurrence at 0.
    EXPECT_STREQ(error.what(), "Decoded elements aren't unique (first duplicate at offset 2)");
    EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"root", "ids"}));
  }
  EXPECT_THROW(Set::decode(nlohmann::json::object()), DecodingError);
  // A wrong element type surfaces as the JSON library's own exception, whereas a wrong outer shape
  // gives a DecodingError.
  EXPECT_THROW(Set::decode(nlohmann::json::parse("[\"a\"]")), nlohmann::json::exception);
}

TEST(OrderedSetDifference, ProducesChangesInOrder) {
  using Change = CollectionChange<std::int64_t>;
  const Set target{1, 2, 3};
  const Set source{3, 1, 2};
  const auto diff = target.difference(source);
  // The numbers are the change's offset, the element, and its offset on the other side. Removals
  // count in the source and insertions in the target. Taking 3 and 1 out leaves 2; putting 1 at 0
  // and 3 at 2 gives the target. The order of the list is part of the check.
  const std::vector<Change> expected{
      {Change::Kind::insert, 0, 1, 1},
      {Change::Kind::remove, 0, 3, 2},
      {Change::Kind::remove, 1, 1, 0},
      {Change::Kind::insert, 2, 3, 0},
  };
  EXPECT_EQ(diff.changes, expected);
  EXPECT_EQ(source.applying(diff), target);
}

TEST(OrderedSetDifference, RandomPairsRoundTrip) {
  std::mt19937_64 random(11);
  for (int round = 0; round < 50; ++round) {
    auto a = range(0, 30);
    auto b = range(10, 40);
    std::shuffle(a.begin(), a.end(), random);
    std::shuffle(b.begin(), b.end(), random);
    // Lengths run from 0 to 29, so empty sets and sets with and without a table can occur. The
    // values 10 to 29 are common to both ranges, which allows moves as well as plain additions and
    // removals.
    a.resize(random() % 30);
    b.resize(random() % 30);
    const Set from(a);
    const Set to(b);
    EXPECT_EQ(from.applying(to.difference(from)), to);
  }
}

TEST(OrderedSetDifference, ApplyingThatDuplicatesIsAbsent) {
  using Change = CollectionChange<std::int64_t>;
  const Set set{1, 2};
  // The element 2 is already at offset 1 and this difference does not remove it, so the result
  // would hold it twice. Applying gives nullopt, as it does below for offset 5 in a set of two.
  CollectionDifference<std::int64_t> diff{{{Change::Kind::insert, 0, 2, std::nullopt}}};
  EXPECT_EQ(set.applying(diff), std::nullopt);
  CollectionDifference<std::int64_t> outOfRange{{{Change::Kind::remove, 5, 2, std::nullopt}}};
  EXPECT_EQ(set.applying(outOfRange), std::nullopt);
}

TEST(OrderedSetInspection, ExactScaleAndBias) {
  const auto set = IdentitySet::_forInspection(6, 10, range(0, 20));
  EXPECT_EQ(set._scale(), 6);
  EXPECT_EQ(set._bias(), 10);
  EXPECT_TRUE(isConsistent(set));
  // Scale 0 asks for a set without a table.
  const auto unhashed = IdentitySet::_forInspection(0, 0, range(0, 5));
  EXPECT_FALSE(unhashed._table());
  const auto internals = set.unstable();
  EXPECT_EQ(internals.capacity(), 48);
  EXPECT_EQ(internals.minimumCapacity(), 16);
  EXPECT_EQ(internals.reservedScale(), 0);
  EXPECT_FALSE(IdentitySet::UnstableInternals::isConsistencyCheckingEnabled);
}

TEST(OrderedSetInspectionDeathTest, InvalidRequestsAreFatal) {
  // At scale 5 the bias runs from 0 to 30, so 31 is the first invalid value.
  EXPECT_DEATH(IdentitySet::_forInspection(5, 31, range(0, 3)), "Invalid bias");
  // Scale 4 has 16 buckets, fewer than the 20 elements.
  EXPECT_DEATH(IdentitySet::_forInspection(4, 0, range(0, 20)), "Invalid scale");
}

}  // namespace
}  // namespace collections
