#include "tokenizers/pre_tokenizers.h"

#include <gtest/gtest.h>

#include <random>

#include "base/regex.h"
#include "tokenizers/byte_level_scanner.h"
#include "tokenizers/components_test_util.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {
namespace {

using testing::node;
using testing::Strings;

Strings run(const std::string& json, const std::string& text, PreTokenizerOptions options = {}) {
  auto preTokenizer = PreTokenizerFactory::fromConfig(node(json));
  EXPECT_NE(preTokenizer, nullptr) << json;
  if (!preTokenizer) return {};
  return (*preTokenizer)(text, options);
}

TEST(PreTokenizerTest, Table) {
  const std::string G = "\u0120";  // the byte-level space
  const std::string M = "\u2581";
  struct Case {
    std::string json;
    std::string text;
    Strings expected;
    PreTokenizerOptions options = {};
  };
  const Case cases[] = {
      {R"({"type": "ByteLevel"})", "Hello world", {"Hello", G + "world"}},
      {R"({"type": "ByteLevel", "add_prefix_space": true})",
       "Hello, world",
       {G + "Hello", G + ",", G + "world"}},
      {R"({"type": "ByteLevel", "useRegex": false})", "a b", {"a" + G + "b"}},
      {R"({"type": "ByteLevel"})", "", {}},
      {R"({"type": "ByteLevel", "use_regex": 0})", "", {""}},
      {R"({"type": "ByteLevel"})", "I'm", {"I", "'m"}},
      {R"({"type": "ByteLevel"})", "I'M", {"I", "'", "M"}},
      {R"({"type": "ByteLevel"})", "a  b", {"a", G, G + "b"}},
      {R"({"type": "ByteLevel"})", "\u00E9", {"\u00C3\u00A9"}},
      {R"({"type": "ByteLevel"})",
       "\u4E2D\u6587 ok\n",
       {"\u00E4\u00B8\u0143\u00E6\u0138\u0129", G + "ok", "\u010A"}},
      {R"({"type": "Whitespace"})", "  hello   world ", {"hello", "world"}},
      {R"({"type": "WhitespaceSplit"})", " \t\n", {}},
      {R"({"type": "BertPreTokenizer"})", "Hello, world!", {"Hello", ",", "world", "!"}},
      {R"({"type": "BertPreTokenizer"})", "a...b", {"a", ".", ".", ".", "b"}},
      {R"({"type": "Punctuation"})", "Hello, world!", {"Hello", ",", " world", "!"}},
      {R"({"type": "Punctuation"})", "a...b", {"a", "...", "b"}},
      {R"({"type": "Punctuation"})", "x$y", {"x", "$", "y"}},
      {R"({"type": "Digits"})", "abc123def", {"abc", "123", "def"}},
      {R"({"type": "Digits", "individual_digits": true})",
       "abc123def",
       {"abc", "1", "2", "3", "def"}},
      {R"({"type": "Split", "pattern": {"String": ","}})",
       "a,b,,c",
       {"a", ",", "b", ",", ",", "c"}},
      {R"({"type": "Split", "pattern": {"String": ","}, "invert": true})",
       "a,b,,c",
       {"a", "b", "c"}},
      {R"({"type": "Split", "pattern": {"Regex": "\\s+"}, "invert": true})",
       "a  b",
       {"a", "  ", "b"}},
      {R"({"type": "Split", "pattern": {"String": ",", "Regex": "b"}})", "ab,c", {"ab", ",", "c"}},
      {R"({"type": "Split"})", "a b", {"a b"}},
      {R"({"type": "Split", "pattern": {"Regex": "x*"}})", "ab", {"a", "b"}},  // empty matches
      {R"({"type": "Split", "pattern": {"Regex": "("}})", "a(b", {"a(b"}},     // matches nowhere
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})",
       "Hello world",
       {M + "Hello", M + "world"}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "first"})",
       "Hello world",
       {M + "Hello", M + "world"},
       {PreTokenizerOption::firstSection}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "first"})",
       "Hello world",
       {"Hello", M + "world"}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "never"})",
       "Hello world",
       {"Hello", M + "world"}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "never"})",
       " Hello",
       {M + "Hello"}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "never"})",
       "a  b",
       {"a", M, M + "b"}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})", "", {M}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "never"})",
       "",
       {}},
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "sometimes"})",
       "Hi",
       {M + "Hi"}},
      {R"({"type": "Metaspace", "replacement": "(", "add_prefix_space": true})", "a b", {"(a(b"}},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, {"type": "Digits"}]})",
       "ab12 cd",
       {"ab", "12", "cd"}},
      {R"({"type": "Sequence", "pretokenizers": []})", "a b", {"a b"}},
      {R"({"type": "Sequence", "pretokenizers": [{"no_type": 1},
           {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true}]})",
       "a b",
       {M + "a", M + "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.json, c.text, c.options), c.expected) << c.json << " on '" << c.text << "'";
  }
}

TEST(PreTokenizerTest, SequenceFeedsEveryPieceWithTheSameOptions) {
  const auto sequence = PreTokenizerFactory::fromConfig(node(
      R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"},
          {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "first"}]})"));
  EXPECT_EQ((*sequence)("a b", {PreTokenizerOption::firstSection}),
            (Strings{"\u2581a", "\u2581b"}));
  EXPECT_EQ((*sequence)("a b"), (Strings{"a", "b"}));
  EXPECT_EQ(sequence->preTokenize(Strings{"a b", "c"}), (Strings{"a", "b", "c"}));
}

TEST(PreTokenizerTest, FactoryRejectionsAndAbsence) {
  EXPECT_EQ(PreTokenizerFactory::fromConfig(node(R"({"add_prefix_space": true})")), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(node(R"({"type": 3})")), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(node(R"(["type"])")), nullptr);
  const std::pair<const char*, const char*> rejected[] = {
      {R"({"type": ""})", "Unsupported PreTokenizer type: "},
      {R"({"type": "Foo"})", "Unsupported PreTokenizer type: Foo"},
      {R"({"type": "Sequence"})", "No pretokenizers in Sequence"},
      {R"({"type": "Sequence", "pretokenizers": {}})", "No pretokenizers in Sequence"},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Bar"}]})",
       "Unsupported PreTokenizer type: Bar"},
  };
  for (const auto& [json, message] : rejected) {
    try {
      PreTokenizerFactory::fromConfig(node(json));
      ADD_FAILURE() << json;
    } catch (const TokenizerConfigError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(PreTokenizerTest, ByteLevelFieldsAndOptionRawValue) {
  const ByteLevelPreTokenizer byteLevel(node(R"({"trim_offsets": false})"));
  EXPECT_FALSE(byteLevel.trimOffsets());
  EXPECT_FALSE(byteLevel.addPrefixSpace());
  EXPECT_TRUE(byteLevel.useRegex());
  EXPECT_EQ(ByteLevelPreTokenizer::RE().size(), 74u);
  EXPECT_EQ(preTokenizerOptionFromRawValue("firstSection"), PreTokenizerOption::firstSection);
  EXPECT_EQ(preTokenizerOptionFromRawValue("first"), std::nullopt);
}

// The scanner must give exactly the regular expression's matches.
TEST(ByteLevelScannerTest, AgreesWithTheRegularExpression) {
  const base::Regex regex(internal::kByteLevelSplitPattern);
  const std::vector<std::string> alphabet = {
      "a",      "Z",          "7",      " ",      " ",      "\t",     "\n",     "\r\n",   "'",
      "s",      "t",          "re",     "ve",     "m",      "ll",     "d",      "!",      ".",
      "\u00E9", "e\u0301",    "\u4E2D", "\u0663", "\u00A0", "\u3000", "\u2028", "\u0085", "\u000B",
      "\u200B", "\U0001F600", "\u00BD", "\u2581", "\u0120", "S",      "$",      "\u0301", "\u2167",
  };
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    std::vector<base::TextRange> expected;
    for (const auto& match : regex.matches(text)) expected.push_back(match.range);
    ASSERT_EQ(internal::byteLevelSplitRanges(text), expected) << "'" << text << "'";
  }
}

TEST(StringSplitTest, Behaviors) {
  using B = SplitDelimiterBehavior;
  struct Case {
    std::string text;
    B behavior;
    Strings expected;
  };
  const Case cases[] = {
      {"a,b,,c", B::dropped, {"a", "b", "c"}},
      {"a,b,,c", B::keptAlone, {"a", ",", "b", ",", ",", "c"}},
      {"a,b,,c", B::mergedWithPrevious, {"a,", "b,", ",", "c"}},
      {"a,b,,c", B::mergedWithNext, {"a", ",b", ",", ",c"}},
      {",a", B::mergedWithNext, {",a"}},
      {"", B::dropped, {}},
      {"abc", B::keptAlone, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, ",", CompareOptions::literal, c.behavior), c.expected) << c.text;
  }
}

TEST(StringSplitTest, RangesAlwaysAdvance) {
  // An empty match moves one character on; one at the very end ends the search.
  const auto found = ranges("a\u00E9", "x*", CompareOptions::regularExpression);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1], (base::TextRange{1, 1}));
  EXPECT_EQ(found[2], (base::TextRange{3, 3}));
  EXPECT_TRUE(ranges("abc", "", CompareOptions::literal).empty());
  EXPECT_TRUE(split("abc", "", CompareOptions::regularExpression, true, true) ==
              (Strings{"a", "b", "c"}));
  EXPECT_EQ(split("e\u0301x", "", CompareOptions::regularExpression, false, true),
            (Strings{"e\u0301", "x"}));
}

TEST(StringSplitTest, SplitByRegexKeepsTheHighestGroup) {
  const base::Regex addedTokens(R"(\s*(X)|(Y)\s*)");
  EXPECT_EQ(split("a X b", addedTokens), (Strings{"a", "X", " b"}));
  EXPECT_EQ(split("aY c", addedTokens), (Strings{"a", "Y", "c"}));
  EXPECT_EQ(split("none", addedTokens), (Strings{"none"}));
  EXPECT_EQ(split("", addedTokens), (Strings{""}));
}

}  // namespace
}  // namespace tokenizers
