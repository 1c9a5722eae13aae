/*
 * Checks the pre-tokenizers, which cut text into pieces ahead of the model, and the split helpers
 * that do the cutting. Pre-tokenizers are mostly built from JSON through the factory and then
 * compared with exact lists of pieces; configurations it refuses are compared by message. The
 * byte-level scanner is checked against the regular expression it stands for, on random texts from
 * a fixed seed, and on ill-formed bytes for complete coverage. The last tests call split and
 * ranges directly, where offsets count bytes but empty matches advance by whole characters.
 */
#include "tokenizers/pre_tokenizers.h"

#include <gtest/gtest.h>

#include <random>

#include "base/regex.h"
#include "base/utf.h"
#include "tokenizers/byte_level_scanner.h"
#include "tokenizers/byte_level_table.h"
#include "tokenizers/components_test_util.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {
namespace {

using testing::node;
using testing::Strings;

// Builds the pre-tokenizer anew on each call, so no row of a table can depend on an earlier one.
// An absent pre-tokenizer is recorded as a failure naming the JSON.
Strings run(const std::string& json, const std::string& text, PreTokenizerOptions options = {}) {
  auto preTokenizer = PreTokenizerFactory::fromConfig(node(json));
  EXPECT_NE(preTokenizer, nullptr) << json;
  // EXPECT_NE does not stop the function, so this return keeps the next line from dereferencing
  // null.
  if (!preTokenizer) return {};
  return (*preTokenizer)(text, options);
}

// One row is one configuration, one text and the exact pieces in order. Rows are independent, so a
// new one can go anywhere.
TEST(PreTokenizerTest, Table) {
  const std::string G = "\u0120";  // the byte-level space
  // The mark Metaspace rows put in place of a space. The cut falls before each mark, so "a  b"
  // without a prefix gives "a", the mark alone, and the mark with "b". Without a configured
  // replacement the space itself stays, as in "a", " b".
  const std::string M = "\u2581";
  struct Case {
    std::string json;
    std::string text;
    Strings expected;
    // Empty by default, so a row names options only when its result depends on them, as the rows
    // with the "first" prepend scheme do.
    PreTokenizerOptions options = {};
  };
  // Some rows matter as pairs. Empty text gives no piece when the byte-level expression is used,
  // but one empty piece when it is off. The byte-level prefix goes on pieces, not on the text:
  // "Hello, world" yields a marked comma too. BertPreTokenizer cuts "..." into three pieces where
  // Punctuation keeps one. For Split, "invert" drops the separators of a String pattern, while the
  // Regex rows keep them with or without it. An unknown prepend scheme such as "sometimes" still
  // adds the prefix.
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
      // White-space runs: a run before text leaves its last character to the next piece, a
      // run at the end stays whole, and only U+0020 joins the following piece.
      {R"({"type": "ByteLevel"})", "hi  ", {"hi", G + G}},
      {R"({"type": "ByteLevel"})", "  x", {G, G + "x"}},
      {R"({"type": "ByteLevel"})", "a\n\nb", {"a", "\u010A", "\u010A", "b"}},
      {R"({"type": "ByteLevel"})", "a \u00A0b", {"a", G, "\u00C2\u0142", "b"}},
      // A space before an apostrophe goes with it: contractions never begin with a space.
      {R"({"type": "ByteLevel"})", "don't 's'S", {"don", "'t", G + "'", "s", "'", "S"}},
      {R"({"type": "ByteLevel"})", "x 42%", {"x", G + "42", "%"}},
      // Accents: a composed letter is a letter; a combining mark is neither letter nor number.
      {R"({"type": "ByteLevel"})", "caf\u00E9", {"caf\u00C3\u00A9"}},
      {R"({"type": "ByteLevel"})", "cafe\u0301", {"cafe", "\u00CC\u0123"}},
      // An emoji with its skin tone, then punctuation: one piece of "other" characters.
      {R"({"type": "ByteLevel"})",
       "hi \U0001F44D\U0001F3FD!",
       {"hi", G + "\u00F0\u0141\u0133\u012F\u00F0\u0141\u0131\u00BD!"}},
      {R"({"type": "Whitespace"})", "  hello   world ", {"hello", "world"}},
      {R"({"type": "Whitespace"})", "a\u3000b\u00A0c\r\nd", {"a", "b", "c", "d"}},
      {R"({"type": "Whitespace"})",
       "\u4E2D\u6587 \u30C6\u30B9\u30C8",
       {"\u4E2D\u6587", "\u30C6\u30B9\u30C8"}},
      {R"({"type": "BertPreTokenizer"})", "\u4E2D\u6587,ok", {"\u4E2D\u6587", ",", "ok"}},
      {R"({"type": "BertPreTokenizer"})", "\u00BFQue\u0301?", {"\u00BF", "Que\u0301", "?"}},
      {R"({"type": "BertPreTokenizer"})", "a+b \U0001F44D", {"a", "+", "b", "\U0001F44D"}},
      {R"({"type": "Punctuation"})", "a - b", {"a ", "-", " b"}},
      {R"({"type": "Digits"})", "a\u0661\u0662b\u00BD", {"a", "\u0661\u0662", "b\u00BD"}},
      {R"({"type": "Metaspace"})", "a b", {"a", " b"}},
      // An empty replacement matches everywhere: the text falls apart into characters.
      {R"({"type": "Metaspace", "replacement": "", "add_prefix_space": true})",
       "e\u0301 \U0001F44D\U0001F3FD",
       {"e\u0301", "\U0001F44D\U0001F3FD"}},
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
      {R"({"type": "Split", "pattern": {"Regex": "\\s+"}})", "a  b", {"a", "  ", "b"}},
      {R"({"type": "Split", "pattern": {"Regex": "\\p{Han}"}})",
       "a\u4E2D\u6587b",
       {"a", "\u4E2D", "\u6587", "b"}},
      {R"({"type": "Split", "pattern": {"String": "\u00E9"}, "invert": true})",
       "caf\u00E9s",
       {"caf", "s"}},
      {R"({"type": "Split", "pattern": {"String": ",", "Regex": "b"}})", "ab,c", {"ab", ",", "c"}},
      {R"({"type": "Split"})", "a b", {"a b"}},
      {R"({"type": "Split", "pattern": {"Regex": "x*"}})", "ab", {"a", "b"}},  // empty matches
      // A literal is never compiled, and wins over an expression that would not compile.
      {R"({"type": "Split", "pattern": {"String": "(", "Regex": "(("}})", "a(b", {"a", "(", "b"}},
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
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, {"type": "Digits"}]})",
       "ab12 cd",
       {"ab", "12", "cd"}},
      {R"({"type": "Sequence", "pretokenizers": []})", "a b", {"a b"}},
      {R"({"type": "Sequence", "pretokenizers": [{"no_type": 1},
           {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true}]})",
       "a b",
       {M + "a", M + "b"}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The rows have no
  // names, so the message identifies one by its JSON and text.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.json, c.text, c.options), c.expected) << c.json << " on '" << c.text << "'";
  }
}

// Options reach each member of a sequence unchanged for each piece; they are not narrowed to the
// first piece.
TEST(PreTokenizerTest, SequenceFeedsEveryPieceWithTheSameOptions) {
  // Whitespace comes first, so Metaspace sees "a" and "b" as separate texts and no space is left
  // for it to replace. Any mark in the result therefore comes from the prefix alone.
  const auto sequence = PreTokenizerFactory::fromConfig(node(
      R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"},
          {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true,
           "prepend_scheme": "first"}]})"));
  // "b" gets the mark as well, though it is not at the start of the text, because firstSection is
  // handed on with both pieces.
  EXPECT_EQ((*sequence)("a b", {PreTokenizerOption::firstSection}),
            (Strings{"\u2581a", "\u2581b"}));
  // Without the option the "first" scheme adds nothing, so the same sequence returns bare words.
  EXPECT_EQ((*sequence)("a b"), (Strings{"a", "b"}));
  // A list of texts gives one flat list: "a b" contributes two pieces and "c" one, with no nesting
  // by input.
  EXPECT_EQ(sequence->preTokenize(Strings{"a b", "c"}), (Strings{"a", "b", "c"}));
}

// Two outcomes are kept apart. A configuration with no string under "type" means there is no
// pre-tokenizer and gives null; a string that names none, or a type with unusable settings,
// throws.
TEST(PreTokenizerTest, FactoryRejectionsAndAbsence) {
  EXPECT_EQ(PreTokenizerFactory::fromConfig(node(R"({"add_prefix_space": true})")), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(node(R"({"type": 3})")), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(node(R"(["type"])")), nullptr);
  // Note that an empty type string is refused rather than taken as absent, and that an error
  // inside a Sequence surfaces with the inner member's own message.
  const std::pair<const char*, const char*> rejected[] = {
      {R"({"type": ""})", "Unsupported PreTokenizer type: "},
      {R"({"type": "Foo"})", "Unsupported PreTokenizer type: Foo"},
      {R"({"type": "Sequence"})", "No pretokenizers in Sequence"},
      {R"({"type": "Sequence", "pretokenizers": {}})", "No pretokenizers in Sequence"},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Bar"}]})",
       "Unsupported PreTokenizer type: Bar"},
      // An expression that does not compile would match nowhere and hand the model pieces
      // it was never trained on: refused, as a Replace normalizer's is.
      {R"({"type": "Split", "pattern": {"Regex": "l(("}, "behavior": "Isolated"})",
       "Cannot build regexp from l(("},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": "["}}]})",
       "Cannot build regexp from ["},
      {R"({"type": "Metaspace", "replacement": "("})", "Cannot build regexp from ("},
  };
  for (const auto& [json, message] : rejected) {
    // The message is compared as well as the type, which EXPECT_THROW alone would not do. An
    // exception of an unrelated type escapes the catch and fails the test.
    try {
      PreTokenizerFactory::fromConfig(node(json));
      // Reached only when the factory accepted the configuration; without it, a missing exception
      // would pass unnoticed.
      ADD_FAILURE() << json;
    } catch (const TokenizerConfigError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(PreTokenizerTest, ByteLevelFieldsAndOptionRawValue) {
  // Constructed directly, so the configuration needs no "type"; only the factory looks at that.
  const ByteLevelPreTokenizer byteLevel(node(R"({"trim_offsets": false})"));
  EXPECT_FALSE(byteLevel.trimOffsets());
  // These two fields are not in the configuration, so the checks fix their defaults: no prefix
  // space, and splitting by the expression.
  EXPECT_FALSE(byteLevel.addPrefixSpace());
  EXPECT_TRUE(byteLevel.useRegex());
  // Pins the size of what RE() returns, so an accidental edit to it shows up here.
  EXPECT_EQ(ByteLevelPreTokenizer::RE().size(), 74u);
  EXPECT_EQ(preTokenizerOptionFromRawValue("firstSection"), PreTokenizerOption::firstSection);
  // "first" is a value of prepend_scheme and not an option's raw value; names must match in full,
  // and any other gives an empty optional.
  EXPECT_EQ(preTokenizerOptionFromRawValue("first"), std::nullopt);
}

// Random texts for the scanner's differential test. Half are drawn from pieces chosen to
// meet the pattern's corners (contractions, a space before each class, white-space runs of
// every kind, marks, emoji); half are random scalars from all of Unicode, weighted toward
// the ranges where the classes change often.
class RandomText {
 public:
  // The same seed gives the same texts everywhere: the standard fixes the output of mt19937, and
  // the draws below use the remainder operator because the results of the standard distributions
  // differ between libraries.
  explicit RandomText(std::uint32_t seed) : random_(seed) {}

  // The limit counts pieces, not bytes or characters; a single piece can be an eight-byte emoji
  // with its skin tone.
  std::string fromPieces(std::size_t maxLength) {
    // Static, so the list is built once and not on every round. Changing its length or order
    // changes all texts drawn after it from the same seed.
    static const std::vector<std::string> kPieces = {
        "a",      "Z",      "7",          " ",
        "  ",     "\t",     "\n",         "\r\n",
        "'",      "s",      "t",          "re",
        "ve",     "m",      "ll",         "d",
        "S",      "'S",     "!",          ".",
        "$",      "\u00E9", "e\u0301",    "\u0301",
        "\u4E2D", "\u0663", "\u2167",     "\u00BD",
        "\u00A0", "\u3000", "\u2028",     "\u0085",
        "\u000B", "\u000C", "\u200B",     "\u180E",
        "\uFEFF", "\u2581", "\u0120",     "\u1680",
        "\u202F", "\u205F", "\U0001F600", "\U0001F44D\U0001F3FD",
        "\u200D", "\uE000",
    };
    std::string text;
    // The added one makes the limit itself reachable and keeps the divisor above zero. A limit of
    // 16 gives lengths 0 to 16, so empty texts are tried too.
    const std::size_t length = random_() % (maxLength + 1);
    for (std::size_t i = 0; i < length; ++i) text += kPieces[random_() % kPieces.size()];
    return text;
  }

  // Here the limit counts scalars. Each takes one to four bytes in UTF-8, so a limit of 16 gives
  // at most 64 bytes.
  std::string fromScalars(std::size_t maxLength) {
    std::string text;
    const std::size_t length = random_() % (maxLength + 1);
    for (std::size_t i = 0; i < length; ++i) base::appendUtf8(text, scalar());
    return text;
  }

 private:
  // Draws twice for most values: first one of six equally likely groups, then a value within it.
  // Surrogates are never returned, since they are not scalars and have no well-formed UTF-8.
  char32_t scalar() {
    // Gives white space outside ASCII a fair share of the draws; picked evenly from the whole
    // range, it would hardly ever occur.
    static constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                               0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    constexpr char32_t kLastScalar = 0x10FFFF;
    constexpr char32_t kFirstSurrogate = 0xD800;
    constexpr char32_t kSurrogateCount = 0x800;
    // A plain space has a group to itself, as it is the one character that joins the piece after
    // it. It comes up in at least one draw in six.
    switch (random_() % 6) {
      case 0:
        return static_cast<char32_t>(random_() % 0x80);  // ASCII, controls included
      case 1:
        // The remainder is at most 0x57F, so the highest value is 0x5FF.
        return static_cast<char32_t>(0x80 + random_() % 0x580);  // Latin to Armenian
      case 2:
        return kWhiteSpace[random_() % std::size(kWhiteSpace)];
      case 3:
        return U' ';
      case 4: {
        const char32_t c = static_cast<char32_t>(random_() % 0x10000);  // the BMP
        // Replaces the 0x800 values from 0xD800 to 0xDFFF: 0xDC00 becomes 'x', while 0xE000 is
        // kept.
        return c >= kFirstSurrogate && c < kFirstSurrogate + kSurrogateCount ? U'x' : c;
      }
      default:
        // The divisor is 0x10FFFF - 0xFFFF = 0x100000, so values run from 0x10000 to 0x10FFFF,
        // both included.
        return static_cast<char32_t>(0x10000 + random_() % (kLastScalar - 0xFFFF));
    }
  }

  std::mt19937 random_;
};

// The hand-written scanner must give exactly the regular expression's matches, and the
// pre-tokenizer exactly the matches spelled through the byte table.
TEST(ByteLevelScannerTest, AgreesWithTheRegularExpression) {
  // The reference is compiled from the pattern constant itself, so a change to the pattern without
  // the matching change in the scanner fails here.
  const base::Regex regex(internal::kByteLevelSplitPattern);
  const ByteLevelPreTokenizer preTokenizer(hub::Config{});
  RandomText random(12345);
  constexpr int kRounds = 3000;
  constexpr std::size_t kMaxLength = 16;
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds use chosen pieces and odd rounds random scalars, 1500 texts of each kind. Both
    // draw from one generator, so changing either kind changes the other's texts as well.
    const std::string text =
        round % 2 == 0 ? random.fromPieces(kMaxLength) : random.fromScalars(kMaxLength);
    std::vector<base::TextRange> expected;
    Strings expectedPieces;
    for (const auto& match : regex.matches(text)) {
      expected.push_back(match.range);
      std::string spelled;
      for (const char byte : text.substr(match.range.begin, match.range.size())) {
        // The cast is needed where char is signed: the byte 0xC3 would otherwise be negative and a
        // wrong index into the table.
        spelled += byteEncoder()[static_cast<unsigned char>(byte)];
      }
      expectedPieces.push_back(spelled);
    }
    // Ranges are compared before pieces, so a failure here points at the scanner and one on the
    // next line at the spelling. ASSERT stops at the first bad text instead of reporting
    // thousands.
    ASSERT_EQ(internal::byteLevelSplitRanges(text), expected) << "'" << text << "'";
    ASSERT_EQ(preTokenizer(text), expectedPieces) << "'" << text << "'";
  }
}

// Ill-formed bytes never reach the scanner from a tokenizer, but must not break it: the
// pieces still cover every byte, in order.
TEST(ByteLevelScannerTest, IllFormedBytesAreCoveredWithoutGaps) {
  // The four texts have a byte that can never occur in UTF-8, a character cut short, a space
  // before a lone lead byte, and stray continuation bytes with a lead byte at the end.
  for (const std::string& text : {std::string("a\xFF b"), std::string("\xE2\x82"),
                                  std::string(" \xC3"), std::string("x\x80\x80 y\xF0")}) {
    std::size_t covered = 0;
    // Each range has to start where the last one ended and hold at least one byte, which rules out
    // gaps, overlaps and empty pieces.
    for (const auto& range : internal::byteLevelSplitRanges(text)) {
      ASSERT_EQ(range.begin, covered);
      ASSERT_GT(range.end, range.begin);
      covered = range.end;
    }
    // Closes the argument at the far end: without it, a scanner that gave up early, or returned
    // nothing, would pass.
    EXPECT_EQ(covered, text.size());
  }
}

TEST(StringSplitTest, Behaviors) {
  using B = SplitDelimiterBehavior;
  struct Case {
    std::string text;
    B behavior;
    Strings expected;
  };
  // The two adjacent commas tell the behaviors apart. Dropping them leaves no empty piece between.
  // Merged with the previous piece, the first joins "b" and the second, with nothing before it,
  // stands alone. Merged with the next, the first stands alone and the second joins "c".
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

TEST(StringSplitTest, BehaviorsWithARegularExpression) {
  using B = SplitDelimiterBehavior;
  // The text ends in a separator. Merged with the next piece it has nothing to join, so the last "
  // " remains a piece of its own.
  const std::pair<B, Strings> spaces[] = {
      {B::dropped, {"a", "b", "c"}},
      {B::keptAlone, {"a", "  ", "b", " ", "c", " "}},
      {B::mergedWithPrevious, {"a  ", "b ", "c "}},
      {B::mergedWithNext, {"a", "  b", " c", " "}},
  };
  for (const auto& [behavior, expected] : spaces) {
    // A run of blanks is one separator here, so the two blanks after "a" stay together.
    EXPECT_EQ(split("a  b c ", "\\s+", CompareOptions::regularExpression, behavior), expected)
        << static_cast<int>(behavior);
  }
  // A separator that matches the empty string cuts between characters and never loops.
  for (const B behavior : {B::dropped, B::keptAlone, B::mergedWithPrevious, B::mergedWithNext}) {
    // The text is three characters made of five code points. All four behaviors agree because an
    // empty separator has no text to drop, keep or merge.
    EXPECT_EQ(split("e\u0301\u4E2D\U0001F44D\U0001F3FD", "x*", CompareOptions::regularExpression,
                    behavior),
              (Strings{"e\u0301", "\u4E2D", "\U0001F44D\U0001F3FD"}))
        << static_cast<int>(behavior);
  }
  EXPECT_EQ(split("a\u2581b\u2581", "\u2581", CompareOptions::literal, B::mergedWithNext),
            (Strings{"a", "\u2581b", "\u2581"}));
  // An expression that does not compile matches nowhere.
  EXPECT_EQ(split("a(b", "(", CompareOptions::regularExpression, B::keptAlone), Strings{"a(b"});
}

TEST(StringSplitTest, Ranges) {
  // Ranges are half-open byte offsets: the comma in "a,b" is {1, 2}.
  EXPECT_EQ(ranges("a,b", ",", CompareOptions::literal), (std::vector<base::TextRange>{{1, 2}}));
  // Occurrences never overlap.
  EXPECT_EQ(ranges("aaa", "aa", CompareOptions::literal), (std::vector<base::TextRange>{{0, 2}}));
  // An empty occurrence moves the search one character (grapheme cluster) on.
  EXPECT_EQ(ranges("\U0001F44D\U0001F3FD", "x*", CompareOptions::regularExpression),
            (std::vector<base::TextRange>{{0, 0}, {8, 8}}));
  // Empty text still has one position, so an expression that can match nothing is found there
  // once, while "a" is not found.
  EXPECT_TRUE(ranges("", "a", CompareOptions::regularExpression).empty());
  EXPECT_EQ(ranges("", "x*", CompareOptions::regularExpression),
            (std::vector<base::TextRange>{{0, 0}}));
}

TEST(StringSplitTest, RangesAlwaysAdvance) {
  // An empty match moves one character on; one at the very end ends the search.
  const auto found = ranges("a\u00E9", "x*", CompareOptions::regularExpression);
  // The matches lie at 0, 1 and 3: the step over the accented letter is two bytes, and offset 2
  // would fall inside it.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1], (base::TextRange{1, 1}));
  EXPECT_EQ(found[2], (base::TextRange{3, 3}));
  // An empty literal is found nowhere, while an empty expression, used below, is found between
  // characters.
  EXPECT_TRUE(ranges("abc", "", CompareOptions::literal).empty());
  EXPECT_TRUE(split("abc", "", CompareOptions::regularExpression, true, true) ==
              (Strings{"a", "b", "c"}));
  EXPECT_EQ(split("e\u0301x", "", CompareOptions::regularExpression, false, true),
            (Strings{"e\u0301", "x"}));
}

// Covers the overload taking a compiled expression. The whole match is taken out of the text but
// only its captured group is returned, so blanks matched outside the group vanish.
TEST(StringSplitTest, SplitByRegexKeepsTheHighestGroup) {
  const base::Regex addedTokens(R"(\s*(X)|(Y)\s*)");
  // The match is " X" and the item "X". The blank after it survives in " b", since this
  // alternative takes blanks only in front; the other takes them only behind, as the next check
  // shows.
  EXPECT_EQ(split("a X b", addedTokens), (Strings{"a", "X", " b"}));
  EXPECT_EQ(split("aY c", addedTokens), (Strings{"a", "Y", "c"}));
  EXPECT_EQ(split("none", addedTokens), (Strings{"none"}));
  // Empty text comes back as one empty item, unlike the behavior-based split, which returns no
  // piece for it.
  EXPECT_EQ(split("", addedTokens), (Strings{""}));
  // Neighboring matches leave no empty item between them.
  EXPECT_EQ(split("XY", addedTokens), (Strings{"X", "Y"}));
  // Without groups, the whole match is the item.
  EXPECT_EQ(split("a\u4E2Db\u4E2D", base::Regex("\u4E2D")),
            (Strings{"a", "\u4E2D", "b", "\u4E2D"}));
}

}  // namespace
}  // namespace tokenizers
