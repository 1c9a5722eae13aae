/*
 * Checks the ways between JSON and a Config tree. bomPreservingJsonObject reads text and turns
 * booleans into integers, while convertToBinaryDistinctKeys applies the same rules to an already
 * parsed nlohmann value. Decoding with get<Config>() follows other rules: booleans stay booleans
 * and an [id, text] pair becomes a token. Encoding goes back through nlohmann's implicit
 * conversion. Malformed text must always end in JsonReadError, and since Config equality crosses
 * kinds, many tests check kind() separately.
 */
#include "hub/config_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace hub {
namespace {

TEST(ConfigJsonTest, FileRoadClassifiesValues) {
  const Config config = bomPreservingJsonObject(R"({"a": true, "b": 2.0, "c": 2.5, "d": null})");
  ASSERT_EQ(config.kind(), Config::Kind::dictionary);
  EXPECT_EQ(config["a"].kind(), Config::Kind::integer);
  EXPECT_EQ(config["a"].integer(), 1);
  EXPECT_EQ(config["a"].boolean(), true);
  EXPECT_EQ(config["b"].kind(), Config::Kind::integer);
  EXPECT_EQ(config["b"].integer(), 2);
  EXPECT_EQ(config["c"].kind(), Config::Kind::floating);
  EXPECT_EQ(config["c"].floating(), 2.5f);
  EXPECT_TRUE(config["d"].isNull());
  ASSERT_NE(config.optionalMember("d"), nullptr);
  // optionalMember gives a non-null pointer for absent keys of a dictionary too, so the count of 4
  // is what proves that the null entry was stored.
  EXPECT_EQ(config.dictionary()->size(), 4u);
}

TEST(ConfigJsonTest, NumberClassification) {
  struct Case {
    const char* json;
    Config::Kind kind;
    Config expected;
  };
  // The value decides, not the spelling: a whole number that fits int64 is an integer, so "2.0",
  // "2e0" and "1e3" all qualify and "-0.0" becomes 0. 9223372036854775808 is one above INT64_MAX
  // and turns floating. 1e300 is a valid double but too large for a float, so it becomes infinity.
  const Case cases[] = {
      {"2", Config::Kind::integer, Config(2)},
      {"2.0", Config::Kind::integer, Config(2)},
      {"2e0", Config::Kind::integer, Config(2)},
      {"-7", Config::Kind::integer, Config(-7)},
      {"-0.0", Config::Kind::integer, Config(0)},
      {"1e3", Config::Kind::integer, Config(1000)},
      {"9223372036854775807", Config::Kind::integer, Config(INT64_MAX)},
      {"-9223372036854775808", Config::Kind::integer, Config(INT64_MIN)},
      {"9223372036854775808", Config::Kind::floating, Config(9223372036854775808.0f)},
      {"18446744073709551616", Config::Kind::floating, Config(18446744073709551616.0f)},
      {"2.5", Config::Kind::floating, Config(2.5f)},
      {"0.1", Config::Kind::floating, Config(0.1f)},
      {"1e-05", Config::Kind::floating, Config(1e-5f)},
      {"1e300", Config::Kind::floating, Config(INFINITY)},
      {"true", Config::Kind::integer, Config(1)},
      {"false", Config::Kind::integer, Config(0)},
      {"\"2\"", Config::Kind::string, Config("2")},
      {"null", Config::Kind::null, Config()},
  };
  for (const auto& c : cases) {
    const Config node = bomPreservingJsonObject(std::string("[") + c.json + "]")[0];
    // Equality alone would not do here, because Config(2) also equals Config(2.0f).
    EXPECT_EQ(node.kind(), c.kind) << c.json;
    EXPECT_EQ(node, c.expected) << c.json;
  }
  // The nearest float, not the double.
  EXPECT_EQ(bomPreservingJsonObject("[0.1]")[0].value().variant(), Config::Data::Variant(0.1f));
}

// The rule that turns booleans into integers reaches values nested in arrays and objects, not just
// top-level members.
TEST(ConfigJsonTest, NoBooleanNodeComesFromAFile) {
  const Config config = bomPreservingJsonObject(R"({"x": [true, false, {"y": true}]})");
  EXPECT_EQ(config["x"][0].kind(), Config::Kind::integer);
  EXPECT_EQ(config["x"][1].integer(), 0);
  EXPECT_EQ(config["x"][2]["y"].integer(), 1);
  EXPECT_EQ(config["x"][0], Config(true));  // still equal to a boolean literal
}

// A byte order mark is text when it stands inside a string or a key, and must survive there in the
// same number: two marks stay two.
TEST(ConfigJsonTest, ByteOrderMarks) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string json;
    // An empty value here means that reading must throw, so no case can expect an empty string.
    std::string expected;
  };
  const Case cases[] = {
      {"[\"" + bom + "x\"]", bom + "x"},
      {"[\"a" + bom + "b\"]", "a" + bom + "b"},
      {"[\"" + bom + "\"]", bom},
      {"[\"" + bom + bom + "\"]", bom + bom},
      // An escaped quote is no string opening: the mark after it is kept once, not doubled.
      {"[\"a\\\"" + bom + "b\"]", "a\"" + bom + "b"},
      {bom + "[\"x\"]", "x"},      // a mark opening the document is skipped
      {"[" + bom + "\"x\"]", ""},  // outside strings it is no JSON at all
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) {
      EXPECT_THROW(bomPreservingJsonObject(c.json), JsonReadError);
      continue;
    }
    EXPECT_EQ(bomPreservingJsonObject(c.json)[0].string(), c.expected);
  }
  // The mark must also survive at the start of a string that is not the first in the document.
  EXPECT_EQ(bomPreservingJsonObject("[\"a\",\"" + bom + "\"]")[1].string(), bom);
  const Config keyed = bomPreservingJsonObject("{\"" + bom + "k\": 1}");
  EXPECT_EQ(keyed[BinaryDistinctString(bom + "k")].integer(), 1);
}

// The first key is the single code point U+00E9, the second is "e" followed by a combining accent.
// They look the same, but keys are compared without normalization.
TEST(ConfigJsonTest, CanonicallyEquivalentKeysStayTwoEntries) {
  const Config config = bomPreservingJsonObject("{\"\u00E9\": 1, \"e\u0301\": 2}");
  EXPECT_EQ(config.dictionary()->size(), 2u);
  EXPECT_EQ(config["\u00E9"].integer(), 1);
  EXPECT_EQ(config["e\u0301"].integer(), 2);
}

TEST(ConfigJsonTest, RepeatedKeyKeepsTheLaterValue) {
  const Config config = bomPreservingJsonObject(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(config["a"].integer(), 3);
  EXPECT_EQ(config.dictionary()->size(), 2u);
}

TEST(ConfigJsonTest, KeepsDocumentOrderAndEscapes) {
  const Config config = bomPreservingJsonObject(
      R"({"z": "a\"b\\c\u00e9\ud83d\ude00", "a": [1, [2, {}], []], "m": {}})");
  EXPECT_EQ(config["z"].string(), "a\"b\\c\u00E9\U0001F600");
  // The description shows strings unescaped, arrays as [[...]] and dictionaries as {[...]}, with
  // {[:]} for an empty one. So [2, {}] prints as [[2, {[:]}]]. The order z, a, m is that of the
  // document, not alphabetical.
  EXPECT_EQ(config.description(),
            "{[z: \"a\"b\\c\u00E9\U0001F600\", a: [[1, [[2, {[:]}]], [[]]]], m: {[:]}]}");
}

// Enough keys to exercise lookup in a large dictionary. The values run from 0 to 1999, so
// "tok2000" is the first absent key and must give null.
TEST(ConfigJsonTest, LargeObjectLooksUpEveryKey) {
  std::string json = "{";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) json += ',';
    json += "\"tok" + std::to_string(i) + "\":" + std::to_string(i);
  }
  json += "}";
  const Config vocab = bomPreservingJsonObject(json);
  ASSERT_EQ(vocab.dictionary()->size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(vocab["tok" + std::to_string(i)].integer(), i);
  }
  EXPECT_TRUE(vocab["tok2000"].isNull());
  EXPECT_EQ(vocab.integerMap()->size(), 2000u);
}

TEST(ConfigJsonTest, MalformedJsonIsAnErrorNeverACrash) {
  // Numbers count as malformed only beyond the double range: 1e400 is refused, while 1e300 is read
  // as an infinite float. The last case nests far past the depth limit and must stop with an error
  // instead of exhausting the stack.
  const std::string cases[] = {
      "",
      "{",
      "[1, 2",
      "{\"a\" 1}",
      "{\"a\": }",
      "[1,]",
      "nul",
      "\"unterminated",
      "{\"a\": 1} trailing",
      "[\"\\ud800\"]",   // unpaired surrogate escape
      "[\"\xC3\x28\"]",  // ill-formed UTF-8
      "[01]",
      "[NaN]",
      "[1e400]",  // beyond the double range
      std::string(100000, '['),
  };
  for (const auto& json : cases) {
    EXPECT_THROW(bomPreservingJsonObject(json), JsonReadError) << json.substr(0, 20);
  }
  try {
    bomPreservingJsonObject("{\"a\": }");
    FAIL();
  } catch (const JsonReadError& error) {
    EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos) << error.what();
  }
}

// Every proper prefix of a document is malformed, and random damage to one is either still
// JSON or the reader's error: never a crash, a hang or another exception.
TEST(ConfigJsonTest, DamagedDocumentsGiveTheReadersError) {
  // The document is an object on purpose: its closing brace is the last byte, so no shorter prefix
  // can be complete. A bare number would not do, since "1" is a valid prefix of "12".
  const std::string document =
      R"({"model": {"type": "BPE", "vocab": {"a": 0, "\u00e9": 1, "\ud83d\ude00": 2},)"
      R"( "merges": [["a", "b"], "a b"], "dropout": 0.1, "fuse_unk": false},)"
      R"( "added_tokens": [{"id": 3, "content": "<s>", "special": true}], "x": null})";
  ASSERT_EQ(bomPreservingJsonObject(document).kind(), Config::Kind::dictionary);
  for (std::size_t length = 0; length < document.size(); ++length) {
    EXPECT_THROW(bomPreservingJsonObject(document.substr(0, length)), JsonReadError) << length;
  }
  // A xorshift generator with a fixed seed, so each run damages the document in the same way and a
  // failure can be repeated. The seed must not be zero, because zero would map to itself forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  constexpr int kDamagedCopies = 3000;
  for (int round = 0; round < kDamagedCopies; ++round) {
    std::string damaged = document;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position is drawn anew for each edit, as inserting and erasing change the length. At
      // most four bytes can be erased, so the text never becomes empty and the remainder is always
      // defined.
      const std::size_t at = next() % damaged.size();
      const auto byte = static_cast<char>(next() & 0xFF);
      switch (next() % 3) {
        case 0:
          damaged[at] = byte;
          break;
        case 1:
          damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          damaged.erase(at, 1);
          break;
      }
    }
    // Only JsonReadError is accepted; any other exception leaves the loop and fails the test.
    // Building the description makes a tree that was read get walked in full.
    try {
      const Config config = bomPreservingJsonObject(damaged);
      (void)config.description();
    } catch (const JsonReadError&) {
    }
  }
}

TEST(ConfigJsonTest, NestingUpToTheLimitIsRead) {
  const std::size_t depth = kMaxJsonNestingDepth;
  const std::string json = std::string(depth, '[') + std::string(depth, ']');
  Config node = bomPreservingJsonObject(json);
  EXPECT_EQ(node.kind(), Config::Kind::array);
  // One more pair of brackets takes the depth to kMaxJsonNestingDepth + 1, the first that is
  // refused.
  EXPECT_THROW(bomPreservingJsonObject("[" + json + "]"), JsonReadError);
}

TEST(ConfigJsonTest, ParsedValuesConvertByTheFileRoadRules) {
  const char* const text =
      R"({"a": true, "b": 2.0, "c": 2.5, "d": null, "e": [false, "x", {"\u00e9": 1, "e\u0301": 2}],)"
      R"( "f": 18446744073709551615, "g": -3, "h": 0.1})";
  const Config converted = convertToBinaryDistinctKeys(nlohmann::json::parse(text));
  // nlohmann::json sorts object keys, so the two trees may differ in order, which dictionary
  // equality ignores. It also lets an integer equal a boolean, hence the kind checks that follow.
  EXPECT_EQ(converted, bomPreservingJsonObject(text));
  EXPECT_EQ(converted["a"].kind(), Config::Kind::integer);
  EXPECT_EQ(converted["b"].kind(), Config::Kind::integer);
  EXPECT_EQ(converted["c"].kind(), Config::Kind::floating);
  EXPECT_EQ(converted["e"][0].integer(), 0);
  EXPECT_EQ(converted["e"][2].dictionary()->size(), 2u);
  // 18446744073709551615 fits nlohmann's unsigned type but not int64, so it becomes floating.
  EXPECT_EQ(converted["f"].kind(), Config::Kind::floating);
  EXPECT_EQ(converted["h"].floating(), 0.1f);
  EXPECT_EQ(convertToBinaryDistinctKeys(nlohmann::json("s")).string(), "s");
}

TEST(ConfigJsonTest, ConvertingAValueOfNoJsonKindFails) {
  // Parsing text never yields a binary value, so one has to be built in code to reach this error.
  const nlohmann::json binary = nlohmann::json::binary({1, 2});
  try {
    convertToBinaryDistinctKeys(nlohmann::json{{"k", binary}});
    FAIL();
  } catch (const ConfigConversionError& error) {
    EXPECT_STREQ(error.what(), R"(unknown type: binary {"bytes":[1,2],"subtype":null})");
  }
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* innermost = &deep;
  // The chain starts with one array and gains kMaxJsonNestingDepth more, one level too many. The
  // pointer stays valid because a parent is not touched again once its child has been added.
  for (std::size_t i = 0; i < kMaxJsonNestingDepth; ++i) {
    innermost->push_back(nlohmann::json::array());
    innermost = &innermost->back();
  }
  EXPECT_THROW(convertToBinaryDistinctKeys(deep), JsonReadError);
}

// A document need not be an object or array, and white space around the value is allowed.
TEST(ConfigJsonTest, ScalarDocuments) {
  EXPECT_EQ(bomPreservingJsonObject("\"x\"").string(), "x");
  EXPECT_EQ(bomPreservingJsonObject(" 5 ").integer(), 5);
  EXPECT_TRUE(bomPreservingJsonObject("null").isNull());
}

TEST(ConfigJsonTest, DecodingKeepsBooleansAndReadsTokens) {
  struct Case {
    const char* json;
    Config::Kind kind;
    std::string description;
  };
  // A token needs exactly two elements, a whole non-negative id and then a string; 3.0 counts as
  // 3. The id may use the full uint64 range, so 1e19 fits while 2e19 leaves a plain array. Outside
  // a token, 9223372036854775808 exceeds int64 and becomes floating. A number too large for a
  // float, such as -1e39, decodes to null here, not to infinity as in bomPreservingJsonObject.
  const Case cases[] = {
      {"[3, \"x\"]", Config::Kind::token, "(3, x)"},
      {"[\"x\", 3]", Config::Kind::array, "[[\"x\", 3]]"},
      {"[-3, \"x\"]", Config::Kind::array, "[[-3, \"x\"]]"},
      {"[3.0, \"x\"]", Config::Kind::token, "(3, x)"},
      {"[3, \"x\", 4]", Config::Kind::array, "[[3, \"x\", 4]]"},
      {"true", Config::Kind::boolean, "true"},
      {"false", Config::Kind::boolean, "false"},
      {"7", Config::Kind::integer, "7"},
      {"2.0", Config::Kind::integer, "2"},
      {"0.5", Config::Kind::floating, "0.5"},
      {"\"s\"", Config::Kind::string, "\"s\""},
      {"null", Config::Kind::null, "null"},
      {"{\"k\": [true]}", Config::Kind::dictionary, "{[k: [[true]]]}"},
      // Beyond the float range no single value fits, and a number is no list or map.
      {"1e300", Config::Kind::null, "null"},
      {"[-1e39, 3.4e38]", Config::Kind::array, "[[null, 3.4e+38]]"},
      {"9223372036854775808", Config::Kind::floating, "9.223372e+18"},
      {"[18446744073709551615, \"x\"]", Config::Kind::token, "(18446744073709551615, x)"},
      {"[1e19, \"x\"]", Config::Kind::token, "(10000000000000000000, x)"},
      {"[2e19, \"x\"]", Config::Kind::array, "[[2e+19, \"x\"]]"},
      {"[0.5, \"x\"]", Config::Kind::array, "[[0.5, \"x\"]]"},
  };
  for (const auto& c : cases) {
    const Config node = nlohmann::json::parse(c.json).get<Config>();
    EXPECT_EQ(node.kind(), c.kind) << c.json;
    EXPECT_EQ(node.description(), c.description) << c.json;
  }
}

TEST(ConfigJsonTest, Encoding) {
  struct Case {
    Config node;
    const char* json;
  };
  // A float is written with its short text, 0.1 and not the digits of its double expansion, and a
  // whole float keeps ".0". Decoding that "2.0" gives the integer 2, so the kind can change on the
  // way back although the values compare equal.
  const Case cases[] = {
      {Config(Config::Token{3, "x"}), R"([3,"x"])"},
      {Config("a\"b"), R"("a\"b")"},
      {Config(-4), "-4"},
      {Config(true), "true"},
      {Config(0.1f), "0.1"},
      {Config(2.0f), "2.0"},
      {Config(), "null"},
      {Config(Config::Array{Config(1), Config("x")}), R"([1,"x"])"},
      {Config(Config::Dictionary{{"k", Config(Config::Array{})}}), R"({"k":[]})"},
  };
  for (const auto& c : cases) {
    const nlohmann::json json = c.node;
    EXPECT_EQ(json.dump(), c.json) << c.node;
  }
  // A token and a two-element [whole number, string] array both decode back as a token.
  const nlohmann::json encoded = Config(Config::Array{Config(3), Config("x")});
  EXPECT_EQ(encoded.get<Config>(), Config(Config::Token{3, "x"}));
}

// JSON has no spelling for NaN or infinity, so encoding throws, also when the value sits deep in
// an array. The exception comes from the conversion inside the assignment.
TEST(ConfigJsonTest, EncodingANonFiniteFloatFails) {
  nlohmann::json json;
  EXPECT_THROW(json = Config(std::nanf("")), ConfigEncodingError);
  EXPECT_THROW(json = Config(Config::Array{Config(1), Config(INFINITY)}), ConfigEncodingError);
}

TEST(ConfigJsonTest, EncodeDecodeRoundTrip) {
  // The tree avoids what decoding would read differently: it holds no boolean and no [whole
  // number, string] pair, which would come back as a token and not equal the array.
  const Config original = bomPreservingJsonObject(
      R"({"model": {"type": "BPE", "vocab": {"a": 0, "b\u0301": 1}, "merges": ["a b"],
          "dropout": 0.25, "flags": [1, 0]}})");
  const nlohmann::json encoded = original;
  EXPECT_EQ(encoded.get<Config>(), original);
  EXPECT_EQ(bomPreservingJsonObject(encoded.dump()), original);
}

}  // namespace
}  // namespace hub
