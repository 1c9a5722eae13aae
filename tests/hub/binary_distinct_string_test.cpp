/*
 * Checks a string type that stores UTF-16 units and compares, hashes and orders by those units, so
 * two spellings of the same visible text remain different keys. Counting, indexing and slicing
 * work on grapheme clusters instead, so a position is a character number and not a unit number.
 * Replacement is the exception to unit comparison, since it matches canonically equivalent text.
 * The tests share two spellings of one word and otherwise build their own values, so they can run
 * in any order.
 */
#include "hub/binary_distinct_string.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace hub {
namespace {

// Both render as the same four characters. The first ends in one unit, U+00E9; the second ends in
// "e" plus the combining accent U+0301, which makes five units.
const char* const kPrecomposed = "caf\u00E9";
const char* const kDecomposed = "cafe\u0301";

TEST(BinaryDistinctStringTest, CanonicallyEquivalentFormsAreDistinctKeys) {
  const BinaryDistinctString composed(kPrecomposed);
  const BinaryDistinctString decomposed(kDecomposed);
  EXPECT_NE(composed, decomposed);
  EXPECT_EQ(composed.value().size(), 4u);
  EXPECT_EQ(decomposed.value().size(), 5u);

  // Separate entries need equality to stay unit-based: if the two forms compared equal, the second
  // assignment could overwrite the first and leave one entry.
  std::unordered_map<BinaryDistinctString, int> map;
  map[composed] = 1;
  map[decomposed] = 2;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(composed), 1);
  EXPECT_EQ(map.at(decomposed), 2);
}

TEST(BinaryDistinctStringTest, KeepsUnitsExactlyAndRoundTripsText) {
  const std::u16string units = {0x0041, 0xD800, 0x0042};  // an unpaired surrogate survives
  // Compared through value() because a lone surrogate has no valid UTF-8 form, so a trip through
  // string() could not prove that it was kept.
  EXPECT_EQ(BinaryDistinctString(units).value(), units);
  EXPECT_EQ(BinaryDistinctString("h\u00E9\U0001F600").string(), "h\u00E9\U0001F600");
  EXPECT_EQ(BinaryDistinctString("x").description(), "x");
}

TEST(BinaryDistinctStringTest, CharacterOutsideBmpIsOneCharacterOfTwoUnits) {
  const BinaryDistinctString smile("\U0001F600");
  EXPECT_EQ(smile.count(), 1);
  EXPECT_EQ(smile.value().size(), 2u);
  const auto characters = smile.characters();
  ASSERT_EQ(characters.size(), 1u);
  // The surrogate pair is worked out from 0x1F600 - 0x10000 = 0xF600: the upper ten bits 0x3D give
  // 0xD83D, the lower ten bits 0x200 give 0xDE00.
  EXPECT_EQ(characters[0].bytes(), (std::u16string{0xD83D, 0xDE00}));
}

TEST(BinaryDistinctStringTest, CountAndIterationFollowGraphemeClusters) {
  const BinaryDistinctString text(kDecomposed);
  EXPECT_EQ(text.count(), 4);
  EXPECT_EQ(text.endIndex(), 4);
  const auto characters = text.characters();
  ASSERT_EQ(characters.size(), 4u);
  EXPECT_EQ(characters[3].bytes(), (std::u16string{u'e', 0x0301}));
  // Joining the characters again must give back the same five units, so splitting into clusters
  // neither composes nor drops the accent.
  EXPECT_EQ(BinaryDistinctString(characters), text);
  EXPECT_EQ(BinaryDistinctString(characters[3]).string(), "e\u0301");
}

TEST(BinaryDistinctStringTest, OrdersByUnsignedUnitsWithPrefixFirst) {
  const BinaryDistinctString abc("abc");
  EXPECT_LT(BinaryDistinctString("ab"), abc);
  EXPECT_LT(BinaryDistinctString(""), BinaryDistinctString("a"));
  EXPECT_FALSE(abc < abc);
  EXPECT_LE(abc, abc);
  EXPECT_GT(BinaryDistinctString("abd"), abc);
  // 0xE000 has its top bit set: unsigned order puts it after 'A'.
  EXPECT_LT(BinaryDistinctString(u"A"), BinaryDistinctString(u"\uE000"));
  // Surrogates order below U+FF01 by units, although the scalar U+1F600 is larger.
  EXPECT_LT(BinaryDistinctString("\U0001F600"), BinaryDistinctString("\uFF01"));
}

TEST(BinaryDistinctStringTest, EqualValuesHashAlike) {
  const BinaryDistinctStringHash hash;
  // The narrow and the UTF-16 constructor must end in the same units, or a key built one way would
  // not be found when looked up the other way.
  EXPECT_EQ(hash(BinaryDistinctString("token")), hash(BinaryDistinctString(u"token")));
  EXPECT_EQ(std::hash<BinaryDistinctString>{}(BinaryDistinctString("")),
            hash(BinaryDistinctString()));
}

TEST(BinaryDistinctStringTest, PrefixAndSuffix) {
  struct Case {
    const char* value;
    const char* affix;
    bool prefix;
    bool suffix;
  };
  // An empty affix matches every value, the empty one included, and an affix longer than the value
  // matches nothing. Matching is by unit, so it may split a cluster.
  const Case cases[] = {
      {"hello", "", true, true},          {"hello", "he", true, false},
      {"hello", "lo", false, true},       {"hello", "hello", true, true},
      {"he", "hello", false, false},      {"", "", true, true},
      {kDecomposed, "e", false, false},  // the last unit is the combining accent
      {kPrecomposed, "caf", true, false},
  };
  for (const auto& c : cases) {
    const BinaryDistinctString value(c.value);
    EXPECT_EQ(value.hasPrefix(BinaryDistinctString(c.affix)), c.prefix)
        << c.value << " / " << c.affix;
    EXPECT_EQ(value.hasSuffix(BinaryDistinctString(c.affix)), c.suffix)
        << c.value << " / " << c.affix;
  }
}

TEST(BinaryDistinctStringTest, ConcatenationJoinsUnits) {
  // The result keeps two units and is not composed into U+00E9.
  EXPECT_EQ(BinaryDistinctString("e") + BinaryDistinctString(u"\u0301"),
            BinaryDistinctString(u"e\u0301"));
}

TEST(BinaryDistinctStringTest, LowercasedUsesFullMapping) {
  EXPECT_EQ(BinaryDistinctString("HeLLo \u00C9").lowercased(),
            BinaryDistinctString("hello \u00E9"));
  // U+0130 lowers to two scalars under the full mapping.
  EXPECT_EQ(BinaryDistinctString("\u0130").lowercased(), BinaryDistinctString("i\u0307"));
}

TEST(BinaryDistinctStringTest, ReplacingOccurrencesMatchesCanonicalEquivalents) {
  struct Case {
    const char* value;
    const char* target;
    const char* replacement;
    const char* expected;
  };
  // The search runs from the left without overlap: in "aaa" the first two units become "b" and the
  // last "a" stays, giving "ba". An empty target changes nothing. A canonical match replaces the
  // whole cluster, so no stray accent follows the "E".
  const Case cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "aa", "b", "ba"},
      {"nothing", "x", "y", "nothing"},
      {"abc", "", "y", "abc"},
      {kDecomposed, "\u00E9", "E", "cafE"},
      {kPrecomposed, "e\u0301", "E", "cafE"},
      {"\u2581hi\u2581there", "\u2581", " ", " hi there"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BinaryDistinctString(c.value)
                  .replacingOccurrences(BinaryDistinctString(c.target),
                                        BinaryDistinctString(c.replacement))
                  .string(),
              c.expected)
        << c.value;
  }
}

TEST(BinaryDistinctStringTest, IndexOffsetByChecksBounds) {
  const BinaryDistinctString text("abc");
  // The end position 3 is a valid result, one past the last character; 4 and -1 are not. A sum
  // that does not fit in 64 bits throws overflow_error, which is not derived from out_of_range, so
  // a handler for one does not catch the other.
  EXPECT_EQ(text.index(0, 3), 3);
  EXPECT_EQ(text.index(3, -3), 0);
  EXPECT_THROW(text.index(0, 4), std::out_of_range);
  EXPECT_THROW(text.index(0, -1), std::out_of_range);
  EXPECT_THROW(text.index(INT64_MAX, 1), std::overflow_error);
  try {
    text.index(2, 2);
    FAIL();
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Index out of bounds");
  }
}

TEST(BinaryDistinctStringTest, IndexLimitedByTestsOnlyTheUpperSide) {
  const BinaryDistinctString text("abc");
  // The limit itself may be reached: 1 + 2 = 3 passes with limit 3 and gives nullopt with limit 2.
  // Overflow still throws instead of counting as past the limit.
  EXPECT_EQ(text.index(1, 2, 3), 3);
  EXPECT_EQ(text.index(1, 2, 2), std::nullopt);
  EXPECT_EQ(text.index(1, -5, 0), -4);  // below the limit still returns the sum
  EXPECT_THROW(text.index(INT64_MAX, 1, INT64_MAX), std::overflow_error);
}

TEST(BinaryDistinctStringTest, Slicing) {
  const BinaryDistinctString text("abcd");
  // Ranges are half-open, so equal bounds give an empty string, and a start at the end position 4
  // is still allowed.
  EXPECT_EQ(text.slice(2, 2), BinaryDistinctString());
  EXPECT_EQ(text.slice(0, 0), BinaryDistinctString());
  EXPECT_EQ(text.slice(0, 4), text);
  EXPECT_EQ(text.slice(1, 3), BinaryDistinctString("bc"));
  EXPECT_EQ(text.slice(1), BinaryDistinctString("bcd"));
  EXPECT_EQ(text.slice(4), BinaryDistinctString());
  EXPECT_THROW(text.slice(0, 5), std::out_of_range);
  EXPECT_THROW(text.slice(-1, 2), std::out_of_range);
  EXPECT_THROW(text.slice(5), std::out_of_range);

  const BinaryDistinctString wide("a\U0001F600b");
  // Positions count characters: "b" is at 2 although it is the fourth unit, and the slice never
  // cuts the surrogate pair.
  EXPECT_EQ(wide.slice(1, 2).value(), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(wide.slice(2), BinaryDistinctString("b"));
  EXPECT_EQ(BinaryDistinctString().slice(0, 0), BinaryDistinctString());
}

TEST(BinaryDistinctStringTest, MergeLetsTheStrategyDecideClashes) {
  std::unordered_map<BinaryDistinctString, int> target = {{"a", 1}, {"b", 2}};
  const std::map<std::string, int> other = {{"b", 20}, {"c", 30}};
  // The strategy gets the current value first and the incoming one second. For "b" it keeps 2 over
  // 20; "c" has no clash and is inserted as 30.
  merge(target, other, [](int current, int) { return current; });
  EXPECT_EQ(target.size(), 3u);
  EXPECT_EQ(target.at("b"), 2);
  EXPECT_EQ(target.at("c"), 30);

  const auto summed = merging(target, std::unordered_map<BinaryDistinctString, int>{{"a", 10}},
                              [](int current, int incoming) { return current + incoming; });
  EXPECT_EQ(summed.at("a"), 11);
  EXPECT_EQ(target.at("a"), 1);  // the receiver is unchanged
}

TEST(BinaryDistinctCharacterTest, DescriptionListsUnitsInHex) {
  // Units are padded to at least two hex digits, so a newline gives 0x0A, while longer ones such
  // as 0x301 get no leading zero.
  EXPECT_EQ(BinaryDistinctCharacter("\u00E9").description(),
            "BinaryDistinctCharacter('\u00E9', bytes: [\"0xE9\"])");
  EXPECT_EQ(BinaryDistinctCharacter("e\u0301").description(),
            "BinaryDistinctCharacter('e\u0301', bytes: [\"0x65\", \"0x301\"])");
  EXPECT_EQ(BinaryDistinctCharacter("\n").description(),
            "BinaryDistinctCharacter('\n', bytes: [\"0x0A\"])");
}

TEST(BinaryDistinctCharacterTest, EqualityIsByUnits) {
  EXPECT_EQ(BinaryDistinctCharacter("x"), BinaryDistinctCharacter(std::u16string(u"x")));
  EXPECT_NE(BinaryDistinctCharacter("\u00E9"), BinaryDistinctCharacter("e\u0301"));
  // Checked while compiling, so a type that stops meeting the concept breaks the build of this
  // test instead of failing at run time.
  static_assert(StringConvertible<BinaryDistinctString>);
  static_assert(StringConvertible<std::string>);
}

}  // namespace
}  // namespace hub
