// String keys compare by canonical equivalence: "é" precomposed (U+00E9) and "e" + combining
// acute (U+0065 U+0301) are one key. Data can bring both spellings into paths that promise
// unique keys; none of them may plant a key twice.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "collections/ordered_dictionary.h"
#include "collections/ordered_set.h"
#include "test_support.h"

namespace collections {
namespace {

using testing::isConsistent;

// In UTF-8 these are five and six bytes, so a bytewise comparison tells them apart.
const std::string kComposed = "caf\u00e9";
const std::string kDecomposed = "cafe\u0301";

// Distinct keys key0, key1 and so on, none equivalent to the spellings under test; they let each
// test run on a small and on a larger collection.
std::vector<std::string> fillerKeys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("key" + std::to_string(i));
  return keys;
}

TEST(CanonicalKeys, TraitsEquateAndHashSpellingsAlike) {
  using Traits = HashTraits<std::string>;
  ASSERT_NE(kComposed, kDecomposed);
  EXPECT_TRUE(Traits::equal(kComposed, kDecomposed));
  EXPECT_FALSE(Traits::equal("abc", "abd"));
  for (std::uint64_t seed : {0ull, 1ull, 0xfeedull}) {
    // Equal keys must hash alike under every seed, or a lookup with the other spelling would start
    // probing in the wrong place.
    EXPECT_EQ(Traits::hash(kComposed, seed), Traits::hash(kDecomposed, seed));
  }
  EXPECT_NE(Traits::hash("abc", 1), Traits::hash("abc", 2));  // the table seed matters
}

TEST(CanonicalKeys, SetTreatsSpellingsAsOneElement) {
  for (int filler : {0, 30}) {
    OrderedSet<std::string> set(fillerKeys(filler));
    EXPECT_TRUE(set.append(kComposed).inserted);
    EXPECT_FALSE(set.append(kDecomposed).inserted);
    EXPECT_TRUE(set.contains(kDecomposed));
    // Removal by the other spelling hands back the element as it was stored; the comparison here
    // is bytewise, so the composed form is required.
    EXPECT_EQ(set.remove(kDecomposed), kComposed);
    EXPECT_EQ(set.count(), filler);
  }
}

TEST(CanonicalKeys, UncheckedSetConstructionKeepsFirstSpelling) {
  for (int filler : {0, 30}) {
    auto keys = fillerKeys(filler);
    keys.push_back(kComposed);
    keys.push_back(kDecomposed);
    const auto set = OrderedSet<std::string>::uncheckedUniqueElements(keys);
    EXPECT_EQ(set.count(), filler + 1);
    // The first spelling stays and the second is dropped, so the fillers plus one element remain,
    // with the composed form last.
    EXPECT_EQ(set.last(), kComposed);
    EXPECT_TRUE(isConsistent(set));
  }
}

TEST(CanonicalKeys, StandardSetsWithBothSpellingsAreChecked) {
  // The standard set compares bytes and therefore holds three elements, which must collapse to two
  // in the ordered set.
  const std::unordered_set<std::string> both{kComposed, kDecomposed, "x"};
  const OrderedSet<std::string> set(both);
  EXPECT_EQ(set.count(), 2);
  EXPECT_TRUE(isConsistent(set));
  // Two elements against three: comparing sizes alone would wrongly call these sets different.
  EXPECT_TRUE((OrderedSet<std::string>{kComposed, "x"}).isEqualSet(both));
}

TEST(CanonicalKeys, UncheckedDictionaryConstructionAssigns) {
  for (int filler : {0, 30}) {
    std::vector<std::pair<std::string, int>> pairs;
    for (const auto& k : fillerKeys(filler)) pairs.push_back({k, 0});
    pairs.push_back({kComposed, 1});
    pairs.push_back({"tea", 2});
    pairs.push_back({kDecomposed, 3});
    // The later spelling overwrites the value but neither moves the key nor adds one: café stays
    // at index filler, before tea, and its value goes from 1 to 3.
    const auto d = OrderedDictionary<std::string, int>::uncheckedUniqueKeysWithValues(pairs);
    EXPECT_EQ(d.count(), filler + 2);
    EXPECT_EQ(d.indexForKey(kDecomposed), filler);
    EXPECT_EQ(d.get(kComposed), 3);
    EXPECT_TRUE(isConsistent(d.keys()));

    std::vector<std::string> keys;
    std::vector<int> values;
    for (const auto& [k, v] : pairs) {
      keys.push_back(k);
      values.push_back(v);
    }
    // Separate key and value sequences must give the same result as pairs, repeats included.
    EXPECT_EQ((OrderedDictionary<std::string, int>::uncheckedUniqueKeys(keys, values)), d);
  }
}

TEST(CanonicalKeys, CheckedDictionaryConstructionReportsTheRepeat) {
  const std::vector<std::pair<std::string, int>> pairs{{kComposed, 1}, {kDecomposed, 2}};
  // Unlike the unchecked path, this one refuses the second spelling instead of assigning its
  // value.
  EXPECT_THROW((OrderedDictionary<std::string, int>::uniqueKeysWithValues(pairs)),
               std::invalid_argument);
}

TEST(CanonicalKeys, DecodingReportsCanonicalDuplicates) {
  // A flat array alternating keys and values. The offset in the message counts array elements, so
  // the second key is at 2, not at pair number 1.
  const nlohmann::json pairs = {kComposed, 1, kDecomposed, 2};
  try {
    OrderedDictionary<std::string, int>::decode(pairs);
    // Reached only if decoding accepted the repeat; without it the test would pass when nothing is
    // thrown.
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_STREQ(error.what(), "Duplicate key at offset 2");
  }
  const nlohmann::json elements = {"x", kComposed, kDecomposed};
  try {
    OrderedSet<std::string>::decode(elements);
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_STREQ(error.what(), "Decoded elements aren't unique (first duplicate at offset 2)");
  }
}

TEST(CanonicalKeys, SortOrdersByScalarValuesOfNfc) {
  // Normalisation serves the comparison only: the decomposed é sorts as U+00E9, after U+00E8, yet
  // is still stored in its two-scalar spelling.
  OrderedSet<std::string> set{"b", "e\u0301", "a", "\u00e8"};
  set.sort();
  // U+00E8 < U+00E9 once both are composed; plain byte order would put "e\u0301" first.
  EXPECT_EQ(set.elements(), (std::vector<std::string>{"a", "b", "\u00e8", "e\u0301"}));
}

}  // namespace
}  // namespace collections
