/*
 * Exercises an insertion-ordered map that keeps keys and values in two parallel sequences,
 * checking that both stay in step. Most cases build a small dictionary, apply one operation and
 * compare its text form, which shows order and contents together. Larger ones pair key "k" + i
 * with value i, so a key separated from its value is easy to spot, and confirm with isConsistent
 * that the key set still agrees with its lookup table. Failure cases throw from a callback and
 * check what state is left. Views, slices and JSON coding are tested on top of the same
 * dictionary.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "collections/ordered_dictionary.h"
#include "test_support.h"

namespace collections {
namespace {

using Dict = OrderedDictionary<std::string, std::int64_t>;
using testing::isConsistent;

std::vector<std::string> keysOf(const Dict& d) {
  return std::vector<std::string>(d.keys().begin(), d.keys().end());
}
std::vector<std::int64_t> valuesOf(const Dict& d) {
  return d._values();
}

// The value repeats the number in the key, so a test can check after any reordering that a pair is
// still together. Sizes of 16 and up also go beyond the point where lookups work without a hash
// table.
Dict numbered(int n) {
  Dict d;
  for (int i = 0; i < n; ++i) d.set("k" + std::to_string(i), i);
  return d;
}

// --- Keyed access -------------------------------------------------------------------------

TEST(OrderedDictionaryCore, AssignmentKeepsPositionRemovalClosesGap) {
  Dict d;
  d.set("a", 1);
  d.set("b", 2);
  d.set("c", 3);
  // Assigning to an existing key replaces the value and keeps position 0; it does not move the
  // entry to the end.
  d.set("a", 10);
  EXPECT_EQ(d.description(), "[\"a\": 10, \"b\": 2, \"c\": 3]");
  d.set("b", std::nullopt);
  EXPECT_EQ(d.description(), "[\"a\": 10, \"c\": 3]");
  // Assigning nullopt removes a key, and for an absent key it does nothing.
  d.set("zzz", std::nullopt);
  EXPECT_EQ(d.count(), 2);
  EXPECT_EQ(d.get("c"), 3);
  EXPECT_EQ(d.get("b"), std::nullopt);
  EXPECT_EQ(d.indexForKey("c"), 1);
  EXPECT_EQ(d.find("nope"), nullptr);
}

TEST(OrderedDictionaryCore, ReadWithDefaultDoesNotInsert) {
  Dict d{{"a", 1}};
  // Reading with a default returns the produced value without storing it, while modify with a
  // default appends the key and then runs the callback on the stored value.
  EXPECT_EQ(d.get("x", [] { return std::int64_t{42}; }), 42);
  EXPECT_EQ(d.count(), 1);
  d.modify(
      "x", [] { return std::int64_t{0}; }, [](std::int64_t& v) { v = 7; });
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(d.get("x"), 7);
}

TEST(OrderedDictionaryCore, InPlaceUpdateCommitsWhatTheSlotHolds) {
  struct Case {
    std::string key;
    std::optional<std::int64_t> newValue;
    std::string expected;
  };
  for (const auto& c : {
           Case{"b", 20, "[\"a\": 1, \"b\": 20, \"c\": 3]"},
           Case{"b", std::nullopt, "[\"a\": 1, \"c\": 3]"},
           Case{"c", std::nullopt, "[\"a\": 1, \"b\": 2]"},  // the last entry
           Case{"a", std::nullopt, "[\"b\": 2, \"c\": 3]"},
           Case{"x", std::nullopt, "[\"a\": 1, \"b\": 2, \"c\": 3]"},
           Case{"x", 9, "[\"a\": 1, \"b\": 2, \"c\": 3, \"x\": 9]"},
       }) {
    Dict d{{"a", 1}, {"b", 2}, {"c", 3}};
    // What the slot holds when the callback returns decides the outcome: a value updates the entry
    // or appends a new key, and an empty slot removes the key. For the absent "x", leaving the
    // slot empty changes nothing.
    d.modify(c.key, [&](std::optional<std::int64_t>& slot) { slot = c.newValue; });
    EXPECT_EQ(d.description(), c.expected) << c.key;
  }
}

TEST(OrderedDictionaryCore, InPlaceUpdateCommitsOnThrow) {
  Dict d = numbered(20);
  // Throwing does not roll the update back. The slot's content at the time of the throw is still
  // committed, so 33 is stored under "k3", and the reset slot below removes "k4".
  EXPECT_THROW(d.modify("k3",
                        [](std::optional<std::int64_t>& slot) {
                          slot = 33;
                          throw std::runtime_error("boom");
                        }),
               std::runtime_error);
  EXPECT_EQ(d.get("k3"), 33);
  EXPECT_EQ(d.indexForKey("k3"), 3);
  EXPECT_THROW(d.modify("k4",
                        [](std::optional<std::int64_t>& slot) {
                          slot.reset();
                          throw std::runtime_error("boom");
                        }),
               std::runtime_error);
  EXPECT_EQ(d.count(), 19);
  EXPECT_EQ(d.get("k4"), std::nullopt);
  // Removing "k4" closes the gap, so "k5" moves from 5 to 4. The keys and the lookup table have to
  // be repaired even while the exception is on its way out.
  EXPECT_EQ(d.indexForKey("k5"), 4);
  EXPECT_TRUE(isConsistent(d.keys()));
}

TEST(OrderedDictionaryCore, InPlaceUpdateDoesNotCopyNestedStorage) {
  OrderedDictionary<std::string, std::vector<int>> d;
  d.set("list", std::vector<int>{1, 2, 3});
  const int* before = d.find("list")->data();
  d.modify("list", [](std::optional<std::vector<int>>& slot) { slot->push_back(4); });
  EXPECT_EQ(d.find("list")->size(), 4u);
  (void)before;  // the vector may reallocate on push_back; what matters is one owner
  const int* data = d.find("list")->data();
  // Moving a vector keeps its buffer while copying allocates another, so the same data pointer
  // inside the callback shows that the value was moved into the slot.
  d.modify("list", [&](std::optional<std::vector<int>>& slot) { EXPECT_EQ(slot->data(), data); });
}

TEST(OrderedDictionaryCore, UpdateValueForms) {
  Dict d{{"a", 1}, {"b", 2}};
  EXPECT_EQ(d.updateValue(5, "a"), 1);
  EXPECT_EQ(d.updateValue(6, "c"), std::nullopt);
  // The last argument is an insertion offset, which matters just for new keys: "b" keeps index 1,
  // while "z" below goes in at 0 and pushes the others back by one.
  auto r = d.updateValue(7, "b", 0);
  EXPECT_EQ(r.originalMember, 2);
  EXPECT_EQ(r.index, 1);  // existing key: requested offset ignored
  r = d.updateValue(8, "z", 0);
  EXPECT_EQ(r.originalMember, std::nullopt);
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(d.description(), "[\"z\": 8, \"a\": 5, \"b\": 7, \"c\": 6]");
  // The missing "n" is appended with the default 1, the callback doubles it in place, and the
  // callback's own result, 2, is passed back to the caller.
  const auto doubled = d.updateValueWithDefault(
      "n", [] { return std::int64_t{1}; },
      [](std::int64_t& v) {
        v *= 2;
        return v;
      });
  EXPECT_EQ(doubled, 2);
  // "m" goes in at offset 1, giving z, m, a, b, c, n. Removing "a" then leaves the order checked
  // at the end.
  d.updateValueInsertingDefault(
      "m", [] { return std::int64_t{0}; }, 1, [](std::int64_t& v) { v = 3; });
  EXPECT_EQ(d.indexForKey("m"), 1);
  EXPECT_EQ(d.removeValue("a"), 5);
  EXPECT_EQ(d.removeValue("a"), std::nullopt);
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"z", "m", "b", "c", "n"}));
}

// The default has to be produced before the key is inserted. Otherwise a throw would leave a key
// without a value, which is why the key count is checked separately from the dictionary's count.
TEST(OrderedDictionaryCore, ThrowingDefaultProducerLeavesNoKeyBehind) {
  Dict d{{"a", 1}};
  EXPECT_THROW(
      d.modify(
          "b", []() -> std::int64_t { throw std::runtime_error("boom"); }, [](std::int64_t&) {}),
      std::runtime_error);
  EXPECT_THROW(
      d.updateValueWithDefault(
          "b", []() -> std::int64_t { throw std::runtime_error("boom"); }, [](std::int64_t&) {}),
      std::runtime_error);
  EXPECT_EQ(d.count(), 1);
  EXPECT_EQ(d.keys().count(), 1);
}

TEST(OrderedDictionaryCore, MergeCombinesInSequenceOrder) {
  Dict d{{"a", 10}};
  const std::vector<std::pair<std::string, std::int64_t>> pairs{{"b", 1}, {"a", 2}, {"b", 3}};
  // Pairs are taken in order, and a repeat within the input combines with what was just inserted:
  // "a" becomes 10 + 2 = 12, and "b" starts at 1 and becomes 1 + 3 = 4.
  d.merge(pairs, [](std::int64_t x, std::int64_t y) { return x + y; });
  EXPECT_EQ(d.description(), "[\"a\": 12, \"b\": 4]");
  // The combine function gets the existing value first, so returning x keeps everything as it was.
  // merging works on a copy and leaves d alone.
  const auto merged = d.merging(pairs, [](std::int64_t x, std::int64_t) { return x; });
  EXPECT_EQ(merged, d);
}

TEST(OrderedDictionaryCore, MergeStopsAtFailingCombine) {
  Dict d{{"a", 1}};
  const std::vector<std::pair<std::string, std::int64_t>> pairs{
      {"a", 1}, {"n", 5}, {"a", 2}, {"m", 6}};
  int calls = 0;
  // Combining happens for existing keys only. The first "a" gives 1 + 1 = 2, "n" is inserted
  // without a call, and the second "a" throws. Earlier changes stay, and "m" is not reached.
  EXPECT_THROW(d.merge(pairs,
                       [&](std::int64_t x, std::int64_t y) -> std::int64_t {
                         if (++calls == 2) throw std::runtime_error("boom");
                         return x + y;
                       }),
               std::runtime_error);
  EXPECT_EQ(d.description(), "[\"a\": 2, \"n\": 5]");
}

TEST(OrderedDictionaryCore, Transforms) {
  const Dict d{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(d.filter([](auto e) { return e.value != 2; }).description(), "[\"a\": 1, \"c\": 3]");
  EXPECT_EQ(d.filter([](auto) { return true; }), d);
  const auto strings = d.mapValues([](std::int64_t v) { return std::to_string(v * 2); });
  EXPECT_EQ(strings.description(), "[\"a\": \"2\", \"b\": \"4\", \"c\": \"6\"]");
  EXPECT_TRUE(Dict().mapValues([](std::int64_t v) { return v; }).isEmpty());
  // An empty optional drops the entry and a filled one keeps it under the same key, possibly with
  // another value type: 1 and 3 give 0.5 and 1.5, while 2 disappears.
  const auto odd = d.compactMapValues(
      [](std::int64_t v) { return v % 2 ? std::optional<double>(v / 2.0) : std::nullopt; });
  EXPECT_EQ(odd.description(), "[\"a\": 0.5, \"c\": 1.5]");
  EXPECT_THROW(d.mapValues([](std::int64_t) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

TEST(OrderedDictionaryCore, CopiesAreIndependent) {
  Dict a = numbered(30);
  Dict b = a;
  // The three edits cover overwriting, appending and removing. If the copies shared storage that
  // was changed in place, at least one of them would show in a.
  b.set("k0", 100);
  b.set("new", 1);
  b.removeValue("k7");
  EXPECT_EQ(a, numbered(30));
  EXPECT_TRUE(isConsistent(a.keys()));
  EXPECT_TRUE(isConsistent(b.keys()));
  EXPECT_EQ(b.get("k0"), 100);
}

// --- Construction -------------------------------------------------------------------------

TEST(OrderedDictionaryConstruction, UniqueKeysAndGrouping) {
  EXPECT_TRUE(
      Dict::uniqueKeysWithValues(std::vector<std::pair<std::string, std::int64_t>>{}).isEmpty());
  const std::vector<std::pair<std::string, std::int64_t>> ab{{"a", 1}, {"b", 2}};
  const std::vector<std::pair<std::string, std::int64_t>> ba{{"b", 2}, {"a", 1}};
  EXPECT_NE(Dict::uniqueKeysWithValues(ab), Dict::uniqueKeysWithValues(ba));
  EXPECT_THROW(Dict({{"a", 1}, {"a", 2}}), std::invalid_argument);
  EXPECT_EQ(Dict::uniqueKeys(std::vector<std::string>{"x", "y"}, std::vector<std::int64_t>{1, 2})
                .description(),
            "[\"x\": 1, \"y\": 2]");
  EXPECT_THROW(
      Dict::uniqueKeys(std::vector<std::string>{"x", "x"}, std::vector<std::int64_t>{1, 2}),
      std::invalid_argument);
  // Multiplying the first argument by ten makes the argument order visible: the earlier 1 and the
  // later 3 give 13, where swapped arguments would give 31.
  const auto combined = Dict::uniquingKeys(
      std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"b", 2}, {"a", 3}},
      [](std::int64_t x, std::int64_t y) { return x * 10 + y; });
  EXPECT_EQ(combined.description(), "[\"a\": 13, \"b\": 2]");

  const std::vector<std::string> words{"ant", "bee", "axe"};
  const auto groups = OrderedDictionary<char, std::vector<std::string>>::grouping(
      words, [](const std::string& w) { return w[0]; });
  EXPECT_EQ(groups.count(), 2);
  EXPECT_EQ(*groups.find('a'), (std::vector<std::string>{"ant", "axe"}));
  // Groups are ordered by the first appearance of their key, and the words inside a group keep
  // their input order.
  EXPECT_EQ(groups.keys()[1], 'b');
}

TEST(OrderedDictionaryConstructionDeathTest, MismatchedLengthsAreFatal) {
  // Unequal lengths end the process, unlike a repeated key, which throws std::invalid_argument.
  EXPECT_DEATH(Dict::uniqueKeys(std::vector<std::string>{"x"}, std::vector<std::int64_t>{1, 2}),
               "Mismatching element counts");
}

TEST(OrderedDictionaryConstruction, UncheckedFormsAssignRepeats) {
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (int i = 0; i < 20; ++i) pairs.push_back({"k" + std::to_string(i), i});
  pairs.push_back({"k3", 99});
  // Despite the unchecked form, a repeated key overwrites the earlier value in its old position:
  // "k3" stays at index 3 with 99, and the count stays at 20.
  const auto d = Dict::uncheckedUniqueKeysWithValues(pairs);
  EXPECT_EQ(d.count(), 20);
  EXPECT_EQ(d.get("k3"), 99);
  EXPECT_EQ(d.indexForKey("k3"), 3);
  EXPECT_TRUE(isConsistent(d.keys()));
  std::vector<std::string> keys;
  std::vector<std::int64_t> values;
  for (const auto& [k, v] : pairs) {
    keys.push_back(k);
    values.push_back(v);
  }
  EXPECT_EQ(Dict::uncheckedUniqueKeys(keys, values), d);
  // Dropping the repeat leaves twenty distinct keys, more than the fifteen that can do without a
  // hash table, so one must exist after this path too.
  keys.pop_back();
  values.pop_back();
  const auto clean = Dict::uncheckedUniqueKeys(keys, values);
  EXPECT_TRUE(clean.keys()._table());
  EXPECT_TRUE(isConsistent(clean.keys()));
}

// --- Reordering and removal ---------------------------------------------------------------

TEST(OrderedDictionaryReorder, SwapPartitionSortShuffleReverse) {
  Dict d = numbered(20);
  d.swapAt(0, 19);
  EXPECT_EQ(d.indexForKey("k19"), 0);
  EXPECT_EQ(d.get("k19"), 19);
  // Entries that satisfy the predicate go to the back, and the result is the index of the first of
  // them. Ten of the twenty values are odd, so the even ones start at 10.
  const auto pivot = d.partition([](auto e) { return e.value % 2 == 0; });
  EXPECT_EQ(pivot, 10);
  for (const auto [key, value] : d) EXPECT_EQ(d.indexForKey(key) >= pivot, value % 2 == 0);
  EXPECT_TRUE(isConsistent(d.keys()));

  d.sort([](auto a, auto b) { return a.value < b.value; });
  EXPECT_EQ(d, numbered(20));
  d.shuffle(std::mt19937_64(5));
  for (const auto [key, value] : d) EXPECT_EQ(key, "k" + std::to_string(value));
  EXPECT_TRUE(isConsistent(d.keys()));
  // Without a predicate the sort goes by key, and strings compare character by character, so "k10"
  // comes right after "k1" and "k9" ends up last.
  d.sort();
  EXPECT_EQ(d.keys()[0], "k0");
  EXPECT_EQ(d.keys()[1], "k1");
  EXPECT_EQ(d.keys()[2], "k10");
  d.reverse();
  EXPECT_EQ(d.keys()[0], "k9");
  EXPECT_EQ(d.get("k9"), 9);
}

TEST(OrderedDictionaryReorder, SortOfAscendingKeysIsIdentityAndDropsReservation) {
  auto d = Dict::withMinimumCapacity(100, true);
  d.set("a", 1);
  d.set("b", 2);
  const auto before = d;
  d.sort();
  EXPECT_EQ(d, before);
  // Sorting gives up the reserved capacity even when the order was already right, so a caller who
  // wants the reservation to last must make it again afterwards.
  EXPECT_EQ(d.keys()._reservedScale(), 0);
}

TEST(OrderedDictionaryReorder, ShuffleOfOneDrawsNothing) {
  struct CountingGenerator {
    using result_type = std::uint64_t;
    // The generator is handed over as a temporary, so it counts through a pointer to a variable
    // that the test can still read afterwards.
    int* draws;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() {
      ++*draws;
      return 0;
    }
  };
  int draws = 0;
  Dict one{{"a", 1}};
  one.shuffle(CountingGenerator{&draws});
  EXPECT_EQ(draws, 0);
}

TEST(OrderedDictionaryReorder, ThrowingSortChangesNothing) {
  Dict d = numbered(30);
  int calls = 0;
  EXPECT_THROW(d.sort([&](auto a, auto b) {
    // Merely confirming an order of thirty entries takes 29 comparisons, so the failure strikes
    // well into the sort. The dictionary must come out as it was, with no half-sorted state.
    if (++calls == 40) throw std::runtime_error("boom");
    return a.value > b.value;
  }),
               std::runtime_error);
  EXPECT_EQ(d, numbered(30));
}

TEST(OrderedDictionaryRemoval, PositionalRemovals) {
  Dict d = numbered(40);
  const auto removed = d.removeAt(5);
  EXPECT_EQ(removed.key, "k5");
  EXPECT_EQ(removed.value, 5);
  d.removeSubrange(0, 3);
  EXPECT_EQ(d.removeFirst().key, "k3");
  EXPECT_EQ(d.removeLast().key, "k39");
  // "k5" is already gone, so the first two entries are now "k4" and "k6", and the last two are
  // "k38" and "k37". From 40 entries, 1 + 3 + 1 + 1 + 2 + 2 = 10 are removed, leaving 30.
  d.removeFirst(2);
  d.removeLast(2);
  EXPECT_EQ(keysOf(d).front(), "k7");
  EXPECT_EQ(keysOf(d).back(), "k36");
  EXPECT_EQ(d.count(), 30);
  for (const auto [key, value] : d) EXPECT_EQ(key, "k" + std::to_string(value));
  EXPECT_TRUE(isConsistent(d.keys()));
  d.removeAll(true);
  EXPECT_TRUE(d.isEmpty());
  // An emptied dictionary must accept new keys again.
  d.set("x", 1);
  EXPECT_EQ(d.count(), 1);
}

TEST(OrderedDictionaryRemoval, RemoveAllWhere) {
  Dict d = numbered(20);
  // A predicate that matches nothing must leave the order untouched as well as the contents.
  d.removeAll([](auto) { return false; });
  EXPECT_EQ(d, numbered(20));
  d.removeAll([](auto e) { return e.value % 2 == 1; });
  std::vector<std::int64_t> evens;
  for (int i = 0; i < 20; i += 2) evens.push_back(i);
  EXPECT_EQ(valuesOf(d), evens);
  for (const auto [key, value] : d) EXPECT_EQ(key, "k" + std::to_string(value));
  EXPECT_TRUE(isConsistent(d.keys()));
}

TEST(OrderedDictionaryRemoval, ThrowingPredicateRemovesNothingAndLosesNothing) {
  Dict d = numbered(30);
  int calls = 0;
  EXPECT_THROW(d.removeAll([&](auto e) -> bool {
    if (++calls == 20) throw std::runtime_error("boom");
    return e.value % 3 == 0;
  }),
               std::runtime_error);
  EXPECT_EQ(d.count(), 30);
  for (const auto [key, value] : d) EXPECT_EQ(key, "k" + std::to_string(value));
  // The failed removal may leave the entries in another order, so a sorted copy is compared with
  // the original. Guaranteed are the full count and the pairing of keys with values.
  auto sorted = d;
  sorted.sort([](auto a, auto b) { return a.value < b.value; });
  EXPECT_EQ(sorted, numbered(30));
  EXPECT_TRUE(isConsistent(d.keys()));
}

// --- Views and iteration ------------------------------------------------------------------

TEST(OrderedDictionaryViews, IteratorSeesTheOldDictionary) {
  Dict d{{"a", 1}, {"b", 2}};
  // The iterator works on the dictionary as it was at this point, so the later overwrite,
  // insertion and removal are not visible through it.
  auto it = d.makeIterator();
  d.set("a", 100);
  d.set("c", 3);
  d.removeValue("b");
  auto first = it.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "a");
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(it.next()->key, "b");
  EXPECT_FALSE(it.next());
  // Calling next again after the end keeps returning nothing.
  EXPECT_FALSE(it.next());
}

TEST(OrderedDictionaryViews, ValuesMoveWithoutKeys) {
  Dict d{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  d.modifyValues([](Dict::Values& values) { values.swapAt(0, 1); });
  EXPECT_EQ(d.description(), "[\"a\": 2, \"b\": 1, \"c\": 3, \"d\": 4]");
  // The values are 2, 1, 3, 4 at this point. Those below 3 go to the back, so the pivot is 2, and
  // the keys stay where they are: "a" now has a value of at least 3.
  const auto pivot = d.modifyValues(
      [](Dict::Values& values) { return values.partition([](std::int64_t v) { return v < 3; }); });
  EXPECT_EQ(pivot, 2);
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_GE(*d.find("a"), 3);
  EXPECT_LT(*d.find("d"), 3);
  d.modifyValues([](Dict::Values& values) {
    values.set(0, 10);
    values.modify(1, [](std::int64_t& v) { v = 20; });
    values.withUnsafeMutableBufferPointer([](std::span<std::int64_t> s) { s[2] = 30; });
  });
  // Partitioning does not promise an order within each half, so the last value may be 1 or 2 and
  // is read back for the comparison.
  EXPECT_EQ(d.values().description(), "[10, 20, 30, " + std::to_string(d._values()[3]) + "]");
  EXPECT_THROW(d.modifyValues([](Dict::Values& values) {
    values.set(3, 40);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(d.get("d"), 40);  // the view's dictionary comes back even on failure
  EXPECT_EQ(d.values(), d.values());
  EXPECT_EQ(d.values().elements(), (std::vector<std::int64_t>{10, 20, 30, 40}));
}

TEST(OrderedDictionaryViews, ElementsAndSlices) {
  const Dict d{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  const auto elements = d.elements();
  EXPECT_EQ(elements[1].key, "b");
  EXPECT_EQ(elements.description(), d.description());
  // A slice keeps the offsets of its base: it starts at 1, and "c" is found at 2 rather than 1. A
  // key outside the range counts as absent even though the base dictionary holds it.
  const auto slice = elements.slice(1, 3);
  EXPECT_EQ(slice.startIndex(), 1);
  EXPECT_EQ(slice.count(), 2);
  EXPECT_EQ(slice.indexForKey("c"), 2);
  EXPECT_EQ(slice.indexForKey("a"), std::nullopt);
  EXPECT_EQ(slice.description(), "[\"b\": 2, \"c\": 3]");
  EXPECT_EQ(slice.keys().description(), "[\"b\", \"c\"]");
  EXPECT_EQ(slice.values().size(), 2u);
  const auto empty = elements.slice(2, 2);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.description(), "[:]");
  Dict edited = d;
  edited.modifyElements([](Dict::Elements& view) {
    // Removing "a" leaves b, c, d, and the swap then works on the new positions, giving c, b, d.
    // The edits reach the dictionary once the callback is done.
    view.removeAt(0);
    view.swapAt(0, 1);
  });
  EXPECT_EQ(edited.description(), "[\"c\": 3, \"b\": 2, \"d\": 4]");
}

TEST(OrderedDictionaryViews, IndexLimitedByMatchesTheSet) {
  using Set = OrderedSet<std::string>;
  EXPECT_EQ(Set::index(1, 2, 3), 3);
  // Starting at 1, two steps would end at 3, beyond the limit of 2, so there is no result. With a
  // negative distance the limit works the same way from the other side.
  EXPECT_EQ(Set::index(1, 2, 2), std::nullopt);
  // The views share the dictionary's offsets: a limit exactly at the destination is
  // reached, one step short of it stops the move.
  EXPECT_EQ(Dict::Elements::index(1, 2, 3), 3);
  EXPECT_EQ(Dict::Elements::index(1, 2, 2), std::nullopt);
  EXPECT_EQ(Dict::Values::index(4, -2, 2), 2);
  EXPECT_EQ(Dict::Values::index(4, -2, 3), std::nullopt);
  EXPECT_EQ(Dict::Elements::SubSequence::index(2, 1, 0), 3);  // limit behind: no effect
}

TEST(OrderedDictionaryText, StreamsPrintTheTextForms) {
  const Dict d{{"a", 1}, {"b", 2}};
  std::ostringstream out;
  out << d << ' ' << d.keys() << ' ' << d.values() << ' ' << d.elements().slice(1, 2) << ' '
      << d.keys().unordered();
  EXPECT_EQ(out.str(), R"(["a": 1, "b": 2] ["a", "b"] [1, 2] ["b": 2] ["a", "b"])");
}

// --- Equality, hashing, text, encoding ----------------------------------------------------

TEST(OrderedDictionaryEquality, OrderMatters) {
  const Dict a{{"a", 1}, {"b", 2}};
  const Dict b{{"b", 2}, {"a", 1}};
  EXPECT_NE(a, b);
  // The hash has to depend on order, since dictionaries with the same pairs in another order are
  // unequal.
  EXPECT_NE(a.hashValue(), b.hashValue());
  EXPECT_EQ(a, (Dict{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(a.hashValue(), (Dict{{"a", 1}, {"b", 2}}).hashValue());
  EXPECT_NE(a, (Dict{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(std::hash<Dict>()(a), a.hashValue());
}

TEST(OrderedDictionaryText, DictionaryForms) {
  EXPECT_EQ(Dict().description(), "[:]");
  EXPECT_EQ((OrderedDictionary<std::int64_t, std::int64_t>{{1, 2}, {3, 4}}).description(),
            "[1: 2, 3: 4]");
  // Quotes inside a key are escaped, so the text can't be mistaken for the end of the key.
  EXPECT_EQ((Dict{{"q\"t", 1}}).debugDescription(), "[\"q\\\"t\": 1]");
}

TEST(OrderedDictionaryEncoding, FlatArrayRoundTrip) {
  const Dict d{{"b", 2}, {"a", 1}};
  // Keys and values alternate in one flat array because order is part of equality, and a default
  // nlohmann::json object would sort its keys and lose it.
  const nlohmann::json json = d;
  EXPECT_EQ(json.dump(), "[\"b\",2,\"a\",1]");
  EXPECT_EQ(json.get<Dict>(), d);
  EXPECT_EQ(nlohmann::json(Dict()).dump(), "[]");
  EXPECT_TRUE(nlohmann::json::array().get<Dict>().isEmpty());
  // Nested: a dictionary of sets.
  OrderedDictionary<std::string, OrderedSet<std::int64_t>> nested;
  // The inner set has its own array encoding, and its order, 3 before 1, must survive as well.
  nested.set("s", OrderedSet<std::int64_t>{3, 1});
  const nlohmann::json nestedJson = nested;
  EXPECT_EQ(nestedJson.dump(), "[\"s\",[3,1]]");
  EXPECT_EQ((nestedJson.get<OrderedDictionary<std::string, OrderedSet<std::int64_t>>>()), nested);
}

TEST(OrderedDictionaryEncoding, DecodeErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Offsets count positions in the flat array, not pairs, so the key of the fourth pair is at 6.
  // In the first case the repeated key also lacks a value, and the duplicate is what gets
  // reported, so that check comes first.
  for (const auto& c : {
           Case{R"(["k", 1, "k"])", "Duplicate key at offset 2"},
           Case{R"(["k", 1, "k", 2])", "Duplicate key at offset 2"},
           Case{R"(["k", 1, "j"])", "Unkeyed container reached end before value in key-value pair"},
           Case{R"(["a", 1, "b", 2, "c", 3, "b", 4])", "Duplicate key at offset 6"},
       }) {
    try {
      Dict::decode(nlohmann::json::parse(c.json), {"root"});
      // Reached only when decoding wrongly succeeds; without it such a case would pass unnoticed.
      ADD_FAILURE() << c.json;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_EQ(error.codingPath(), std::vector<std::string>{"root"});
    }
  }
  // An object in place of an array is reported as a DecodingError, whereas a value of the wrong
  // type lets the JSON library's own exception through. Callers must be ready for both.
  EXPECT_THROW(Dict::decode(nlohmann::json::parse(R"({"a": 1})")), DecodingError);
  EXPECT_THROW(Dict::decode(nlohmann::json::parse(R"(["a", "not a number"])")),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace collections
