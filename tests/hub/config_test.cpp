/*
 * Checks the Config value type itself: how its kinds are built, read, compared, hashed and
 * printed. Readers return an optional, or a given default when the value is of an unsuitable kind,
 * and lookups on the wrong kind or a missing key give a null Config, so neither throws. Equality
 * is looser than kind and crosses some of them, while the hash keeps kinds apart. Dictionaries
 * keep their entries in order, but neither equality nor hash depends on it.
 */
#include "hub/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hub {
namespace {

using Dictionary = Config::Dictionary;
using Array = Config::Array;

// Names the token case explicitly, because a Config cannot be constructed from a std::uint64_t,
// the type of an id.
Config token(std::uint64_t id, const char* text) {
  return Config(Config::Token{id, BinaryDistinctString(text)});
}

TEST(ConfigTest, KindsFollowTheCaseOrder) {
  EXPECT_EQ(Config("x").kind(), Config::Kind::string);
  EXPECT_EQ(Config(7).kind(), Config::Kind::integer);
  EXPECT_EQ(Config(true).kind(), Config::Kind::boolean);
  EXPECT_EQ(Config(1.5f).kind(), Config::Kind::floating);
  EXPECT_EQ(Config(Dictionary{}).kind(), Config::Kind::dictionary);
  EXPECT_EQ(Config(Array{}).kind(), Config::Kind::array);
  EXPECT_EQ(token(1, "a").kind(), Config::Kind::token);
  EXPECT_EQ(Config().kind(), Config::Kind::null);
  // Pins the number of the last kind: with counting from 0, adding or removing a kind before null
  // would shift it.
  EXPECT_EQ(static_cast<int>(Config::Kind::null), 7);
  EXPECT_EQ(Config(0.1).floating(), 0.1f);  // the floating case is 32-bit
}

TEST(ConfigTest, CharacterLiteralsAreTextAndSmallIntegersNumbers) {
  // Character types become strings, encoded as text. A code point above U+FFFF is held as two
  // UTF-16 units, so U+1F600 is stored as D83D DE00.
  EXPECT_EQ(Config('a').string(), "a");
  EXPECT_EQ(Config(U'\u00E9').string(), "\u00E9");
  EXPECT_EQ(Config(U'\U0001F600').binaryDistinctString()->value(),
            (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(BinaryDistinctString(U'\u00E9'), BinaryDistinctString("\u00E9"));
  // The 8-bit integer types are usually aliases of character types, yet they have to stay numbers.
  EXPECT_EQ(Config(std::int8_t{-3}).integer(), -3);
  EXPECT_EQ(Config(std::uint8_t{200}).integer(), 200);
  EXPECT_EQ(Config(std::uint32_t{4000000000u}).integer(), 4000000000);
  static_assert(!std::is_constructible_v<Config, std::uint64_t>, "an id may not fit int64");
}

TEST(ConfigTest, BooleanRule) {
  struct Case {
    Config node;
    std::optional<bool> expected;
  };
  // Among integers only 1 is true; every other one listed, 2 and -1 included, is false rather than
  // absent. Strings must match a known word exactly, so "yes" and " true" give nothing, and
  // neither does a float.
  const Case cases[] = {
      {Config(1), true},
      {Config(0), false},
      {Config(2), false},
      {Config(-1), false},
      {Config(true), true},
      {Config(false), false},
      {Config(1.0f), std::nullopt},
      {Config("TRUE"), true},
      {Config("t"), true},
      {Config("1"), true},
      {Config("False"), false},
      {Config("F"), false},
      {Config("0"), false},
      {Config("yes"), std::nullopt},
      {Config(" true"), std::nullopt},
      {Config(), std::nullopt},
      {Config(Array{Config(1)}), std::nullopt},
      {token(1, "t"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node.boolean(), c.expected) << c.node;
    EXPECT_EQ(c.node.value().boolean(), c.expected) << c.node;
    // The default replaces only an absent answer: "yes" with default true gives true, but the
    // integer 2 still gives false.
    EXPECT_EQ(c.node.boolean(true), c.expected.value_or(true)) << c.node;
  }
}

// Conversion goes one way: an integer can be read as a float, but a float is never read as an
// integer, even when it is whole. Strings are not parsed as numbers, and a boolean is not an
// integer.
TEST(ConfigTest, NumericAndTextAccessorsDoNotStretch) {
  EXPECT_EQ(Config(3).floating(), 3.0f);
  // 16777217 is 2^24 + 1, the first whole number that a 32-bit float cannot hold.
  EXPECT_EQ(Config(16777217).floating(), 16777216.0f);  // the nearest float
  EXPECT_EQ(Config(3.0f).integer(), std::nullopt);
  EXPECT_EQ(Config(3.0f).floating(), 3.0f);
  EXPECT_EQ(Config("3").floating(), std::nullopt);
  EXPECT_EQ(Config("3").integer(), std::nullopt);
  EXPECT_EQ(Config(true).integer(), std::nullopt);
  EXPECT_EQ(Config(5).string(), std::nullopt);
  EXPECT_EQ(Config(5).string("fallback"), "fallback");
  EXPECT_EQ(Config("abc").string("fallback"), "abc");
  EXPECT_EQ(Config(5).integer(9), 5);
  EXPECT_EQ(Config().integer(9), 9);
  EXPECT_EQ(Config().floating(2.5f), 2.5f);
  EXPECT_TRUE(Config().isNull());
  EXPECT_FALSE(Config(0).isNull());
  EXPECT_EQ(Config("k").binaryDistinctString(), BinaryDistinctString("k"));
  EXPECT_EQ(Config(1).binaryDistinctString(BinaryDistinctString("d")), BinaryDistinctString("d"));
  EXPECT_FALSE(Config(1).dictionary().has_value());
  EXPECT_FALSE(Config(1).array().has_value());
  EXPECT_EQ(Config(1).array(Array{Config(2)}).size(), 1u);
}

// Each get<T> must agree with the named accessor for T, default included, so a change to one
// accessor has to show up in both forms.
TEST(ConfigTest, GetFormsFollowTheirAccessors) {
  const Config text("hi");
  EXPECT_EQ(text.get<std::string>(), "hi");
  EXPECT_EQ(Config(4).get<std::string>("d"), "d");
  EXPECT_EQ(Config(4).get<std::int64_t>(), 4);
  EXPECT_EQ(Config(4).get<float>(), 4.0f);
  EXPECT_EQ(Config("t").get<bool>(), true);
  EXPECT_EQ(Config(1).get<bool>(false), true);
  EXPECT_EQ(Config(4).get<BinaryDistinctString>(), std::nullopt);
  EXPECT_EQ(text.stringValue(), "hi");
  EXPECT_EQ(Config(1).boolValue(), true);
  EXPECT_EQ(Config(7).intValue(), 7);
  EXPECT_EQ(Config(1).get<std::int64_t>(std::int64_t{5}), 1);
  EXPECT_EQ(Config("x").get<float>(1.5f), 1.5f);
  EXPECT_EQ(Config(Array{Config(1)}).get<Array>()->size(), 1u);
  EXPECT_EQ(Config(Array{Config(1)}).arrayValue()->size(), 1u);
  EXPECT_EQ(Config(Dictionary{{"a", Config(1)}}).get<Dictionary>()->size(), 1u);
  EXPECT_EQ(Config(1).get<Dictionary>(Dictionary{{"d", Config(2)}}).size(), 1u);
  // The text comes first in the array and the id second, while the resulting TokenValue holds the
  // id first.
  EXPECT_EQ(Config(Array{Config("x"), Config(3)}).get<Config::TokenValue>(),
            (Config::TokenValue{3, "x"}));
  EXPECT_EQ(Config(Array{Config("x"), Config(3)}).tokenValue(), (Config::TokenValue{3, "x"}));
  EXPECT_EQ(Config(Dictionary{{"a", Config(1)}}).get<Config::IntegerMap>()->at("a"), 1);
  EXPECT_EQ(Config(Array{Config("b"), Config(2)}).get<std::vector<BinaryDistinctString>>(),
            std::vector<BinaryDistinctString>{BinaryDistinctString("b")});
}

TEST(ConfigTest, ListAndMapReadersSkipOtherCases) {
  const Config list(Array{Config("a"), Config(1), Config("b"), Config()});
  // Elements of another kind are skipped without failing the whole read. A list without any string
  // gives an empty vector, whereas a value that is no list gives nothing at all.
  EXPECT_EQ(list.stringList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      list.binaryDistinctStringList(),
      (std::vector<BinaryDistinctString>{BinaryDistinctString("a"), BinaryDistinctString("b")}));
  EXPECT_EQ(Config(Array{Config(1)}).stringList(), std::vector<std::string>{});
  EXPECT_EQ(Config("a").stringList(), std::nullopt);
  EXPECT_EQ(Config("a").get<std::vector<std::string>>({"x"}), std::vector<std::string>{"x"});

  const Config vocab(Dictionary{{"a", Config(0)}, {"b", Config("1")}, {"c", Config(2)}});
  const auto map = vocab.integerMap();
  ASSERT_TRUE(map.has_value());
  // The string "1" is left out, not parsed, so just "a" and "c" remain.
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("a"), 0);
  EXPECT_EQ(map->at("c"), 2);
  EXPECT_EQ(Config(Array{}).integerMap(), std::nullopt);
}

TEST(ConfigTest, TokenRule) {
  using TokenValue = Config::TokenValue;
  struct Case {
    Config node;
    std::optional<TokenValue> expected;
  };
  // An array reads as a token only as [text, id], the reverse of the [id, text] order that JSON
  // decoding expects. Exactly two elements are needed, and the id must be a non-negative integer;
  // a float such as 3.0 is refused.
  const Case cases[] = {
      {token(3, "x"), TokenValue{3, "x"}},
      {Config(Array{Config("x"), Config(3)}), TokenValue{3, "x"}},
      {Config(Array{Config(3), Config("x")}), std::nullopt},
      {Config(Array{Config("x"), Config(3), Config(4)}), std::nullopt},
      {Config(Array{Config("x"), Config(3.0f)}), std::nullopt},
      {Config(Array{Config("x"), Config(-1)}), std::nullopt},  // no id can be made of it
      {Config("x"), std::nullopt},
      {Config(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node.token(), c.expected) << c.node;
  }
  EXPECT_EQ(Config().token(TokenValue{9, "d"}), (TokenValue{9, "d"}));
}

// The key is tried as given first, and only if that fails in its snake_case form: "modelType" is
// then looked up as "model_type".
TEST(ConfigTest, MemberLookupFallsBackToSnakeCase) {
  const Config config(Dictionary{{"model_type", Config("vevader")}, {"vocab_size", Config(5)}});
  EXPECT_EQ(config["modelType"].string(), "vevader");
  EXPECT_EQ(config["model_type"].string(), "vevader");
  EXPECT_EQ(config["vocabSize"].integer(), 5);
  EXPECT_TRUE(config["missing"].isNull());
  // Looking up a member of null gives null again, so a chain of keys needs no check at each step.
  EXPECT_TRUE(config["modelType"]["deeper"]["still"].isNull());

  const Config both(Dictionary{{"modelType", Config("camel")}, {"model_type", Config("snake")}});
  // With both spellings present the exact one wins, whatever else is stored.
  EXPECT_EQ(both["modelType"].string(), "camel");
  // No other form is tried: snake_case never finds camelCase, case is never folded.
  const Config camelOnly(Dictionary{{"modelType", Config(1)}});
  EXPECT_TRUE(camelOnly["model_type"].isNull());
  EXPECT_TRUE(camelOnly["MODELTYPE"].isNull());
}

TEST(ConfigTest, LookupOnOtherCasesGivesNullOrAbsent) {
  const Config list(Array{Config("a"), Config("b")});
  const Config text("abc");
  const Config map(Dictionary{{"a", Config(1)}});
  EXPECT_TRUE(list["a"].isNull());
  EXPECT_TRUE(text["a"].isNull());
  // A null pointer means that the value is no dictionary. For a dictionary without the key, the
  // pointer is valid and leads to a null Config.
  EXPECT_EQ(list.optionalMember("a"), nullptr);
  EXPECT_EQ(text.optionalMember("a"), nullptr);
  ASSERT_NE(map.optionalMember("missing"), nullptr);
  EXPECT_TRUE(map.optionalMember("missing")->isNull());
  EXPECT_EQ(map.optionalMember("a")->integer(), 1);

  // Integer indexes work on arrays alone. A negative index or one past the end gives null.
  EXPECT_TRUE(map[0].isNull());
  EXPECT_TRUE(list[-1].isNull());
  EXPECT_TRUE(list[2].isNull());
  EXPECT_EQ(list[1].string(), "b");
}

TEST(ConfigTest, UncamelCase) {
  // An underscore goes before a capital that follows a character which is not one, and then
  // everything is lowered. A run of capitals gets a single underscore, so "useHTTPProxy" gives
  // "use_httpproxy". A leading capital gets none. An existing underscore does not count as a
  // capital, so "under_Score" ends up with two.
  const std::pair<const char*, const char*> cases[] = {
      {"chatTemplate", "chat_template"},
      {"tokenizerClass", "tokenizer_class"},
      {"addPrefixSpace", "add_prefix_space"},
      {"SpecialToken", "special_token"},
      {"useHTTPProxy", "use_httpproxy"},
      {"model2Type", "model2_type"},
      {"already_snake", "already_snake"},
      {"under_Score", "under__score"},
      {"lowercase", "lowercase"},
      {"", ""},
      {"\u00C9t\u00C9", "\u00E9t_\u00E9"},
      {"a\u01C5b", "a_\u01C6b"},  // a title-case letter counts as upper case
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(Config::uncamelCase(input).string(), expected) << input;
  }
}

TEST(ConfigTest, EqualityAcrossCases) {
  struct Case {
    Config left;
    Config right;
    bool equal;
  };
  // An integer meets a boolean through the boolean rule, where only 1 is true, so 5 equals false.
  // It meets a float through the nearest float. Equality is therefore not transitive: 1 equals
  // both true and 1.0f, but those two differ. A string may equal a boolean but not an integer, and
  // NaN does not equal even itself.
  const Case cases[] = {
      {Config(1), Config(true), true},
      {Config(1), Config(1.0f), true},
      {Config(0), Config(false), true},
      {Config(5), Config(false), true},
      {Config(2), Config(2.0f), true},
      {Config(2), Config(2.5f), false},
      {Config(16777217), Config(16777216.0f), true},  // through the nearest float
      {Config(-1), Config(true), false},
      {Config("t"), Config(true), true},
      {Config("no"), Config(false), false},
      {Config("1"), Config(1), false},
      {Config(1.0f), Config(true), false},
      {Config(std::nanf("")), Config(std::nanf("")), false},
      {Config("x"), Config("x"), true},
      {Config("\u00E9"), Config("e\u0301"), false},
      {token(3, "x"), token(3, "x"), true},
      {token(3, "x"), Config(Array{Config(3), Config("x")}), false},
      {Config(Array{Config(1), Config("a")}), Config(Array{Config(true), Config("a")}), true},
      {Config(Array{Config(1)}), Config(Array{Config(1), Config(1)}), false},
      {Config(), Config(), true},
      {Config(), Config(0), false},
      {Config(Dictionary{{"a", Config(1)}}), Config(Dictionary{{"a", Config(true)}}), true},
      {Config(Dictionary{{"a", Config(1)}}), Config(Dictionary{{"b", Config(1)}}), false},
      {Config(Dictionary{{"a", Config(1)}}), Config(Dictionary{}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.left == c.right, c.equal) << c.left << " vs " << c.right;
    // Both directions are checked, since each mixed pair of kinds has to give the same answer
    // whichever side it stands on.
    EXPECT_EQ(c.right == c.left, c.equal) << c.right << " vs " << c.left;
  }
}

TEST(ConfigTest, DictionariesInAnyOrderAreEqualAndHashAlike) {
  std::vector<Dictionary::Entry> forward;
  std::vector<Dictionary::Entry> backward;
  for (int i = 0; i < 40; ++i) {  // large enough to use the hashed index
    forward.emplace_back("key" + std::to_string(i), Config(i));
  }
  backward.assign(forward.rbegin(), forward.rend());
  const Config a{Dictionary(forward)};
  const Config b{Dictionary(backward)};
  EXPECT_EQ(a, b);
  // Equal dictionaries must hash alike, so the hash may not depend on the order of entries. The
  // small pair below checks the same for dictionaries without the hashed index.
  EXPECT_EQ(ConfigHash{}(a), ConfigHash{}(b));
  EXPECT_EQ(a["key17"].integer(), 17);
  EXPECT_TRUE(a["key40"].isNull());

  const Config small1(Dictionary{{"x", Config(1)}, {"y", Config(2)}});
  const Config small2(Dictionary{{"y", Config(2)}, {"x", Config(1)}});
  EXPECT_EQ(ConfigHash{}(small1), ConfigHash{}(small2));
}

// Equality across kinds does not carry over to the hash: 1 equals true, yet their hashes differ.
// Code that finds a Config by hash must therefore use the same kind it was stored with.
TEST(ConfigTest, HashSeparatesCasesThatCompareEqual) {
  const ConfigHash hash;
  EXPECT_EQ(Config(1), Config(true));
  EXPECT_NE(hash(Config(1)), hash(Config(true)));
  EXPECT_NE(hash(Config(2)), hash(Config(2.0f)));
  // Positive and negative zero compare equal within one kind, so they need the same hash although
  // their bits differ.
  EXPECT_EQ(hash(Config(0.0f)), hash(Config(-0.0f)));
  EXPECT_EQ(hash(Config("ab")), hash(Config(std::string("ab"))));
  // Unlike dictionary entries, array elements count by position, so swapping them changes the
  // hash.
  EXPECT_NE(hash(Config(Array{Config(1), Config(2)})), hash(Config(Array{Config(2), Config(1)})));
}

TEST(ConfigTest, RepeatedKeyKeepsTheLaterValue) {
  // The repeated "a" must collapse in both storage forms: 3 entries leave 2 with no extras, and 23
  // leave 22 with twenty.
  for (int extra : {0, 20}) {  // linear and hashed dictionaries
    std::vector<Dictionary::Entry> entries = {{"a", Config(1)}, {"b", Config(2)}, {"a", Config(3)}};
    for (int i = 0; i < extra; ++i) entries.emplace_back("k" + std::to_string(i), Config(i));
    const Config config{Dictionary(std::move(entries))};
    EXPECT_EQ(config["a"].integer(), 3);
    EXPECT_EQ(config.dictionary()->size(), 2u + extra);
  }
}

// The same rule as for keys read from JSON, here for a dictionary built directly: keys that differ
// only in Unicode composition are not merged.
TEST(ConfigTest, CanonicallyEquivalentKeysStayApart) {
  const Config config(Dictionary{{"\u00E9", Config(1)}, {"e\u0301", Config(2)}});
  EXPECT_EQ(config.dictionary()->size(), 2u);
  EXPECT_EQ(config["\u00E9"].integer(), 1);
  EXPECT_EQ(config["e\u0301"].integer(), 2);
}

TEST(ConfigTest, Description) {
  // Floats print as short text that still shows their kind: whole ones keep ".0", negative zero
  // keeps its sign, and very large or small ones use an exponent. Strings are quoted, but the text
  // of a token is not. Nesting repeats the doubled brackets, so an empty array inside an array
  // prints as [[[[]]]].
  const std::pair<Config, const char*> cases[] = {
      {Config("a b"), "\"a b\""},
      {Config(-42), "-42"},
      {Config(true), "true"},
      {Config(2.0f), "2.0"},
      {Config(0.1f), "0.1"},
      {Config(1e-5f), "1e-05"},
      {Config(-0.0f), "-0.0"},
      {Config(1e20f), "1e+20"},
      {Config(16777216.0f), "16777216.0"},
      {Config(INT64_MIN), "-9223372036854775808"},
      {Config(false), "false"},
      {Config(Config::Token{UINT64_MAX, "x y"}), "(18446744073709551615, x y)"},
      {Config(Array{Config(Array{}), Config(Dictionary{{"k", Config("v")}})}),
       "[[[[]], {[k: \"v\"]}]]"},
      {Config(Dictionary{}), "{[:]}"},
      {Config(Dictionary{{"a", Config(1)}, {"b", Config("x")}}), "{[a: 1, b: \"x\"]}"},
      {Config(Array{}), "[[]]"},
      {Config(Array{Config(1), Config()}), "[[1, null]]"},
      {token(3, "x"), "(3, x)"},
      {Config(), "null"},
  };
  for (const auto& [node, expected] : cases) {
    EXPECT_EQ(node.description(), expected);
    EXPECT_EQ(node.value().description(), expected);
  }
}

TEST(ConfigTest, CopiesShareImmutablePayloads) {
  const Config original(Array{Config("a"), Config(Dictionary{{"k", Config(1)}})});
  const Config copy = original;
  EXPECT_EQ(copy, original);
  // Equal begin() positions show that both values use the same stored elements; comparing contents
  // alone could not tell sharing from a deep copy.
  EXPECT_EQ(copy.array()->begin(), original.array()->begin());
  EXPECT_EQ(copy[1]["k"].integer(), 1);
}

}  // namespace
}  // namespace hub
