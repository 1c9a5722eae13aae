#include "tokenizers/normalizers.h"

#include <gtest/gtest.h>

#include "tokenizers/components_test_util.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {
namespace {

using testing::expectRejected;
using testing::node;

std::string normalized(const std::string& json, const std::string& text) {
  const auto normalizer = NormalizerFactory::fromConfig(node(json));
  EXPECT_NE(normalizer, nullptr) << json;
  if (!normalizer) return "<no normalizer>";
  return (*normalizer)(text);
}

struct Case {
  const char* json;
  std::string text;
  std::string expected;
};

void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(normalized(c.json, c.text), c.expected) << c.json << " on '" << c.text << "'";
  }
}

// "é" composed and decomposed, and a few texts every table reuses.
const std::string kComposedE = "\u00E9";
const std::string kDecomposedE = "e\u0301";
const std::string kThumbsUp = "\U0001F44D\U0001F3FD";  // emoji with a skin-tone modifier

TEST(NormalizerTest, UnicodeFormsAndLowercase) {
  runTable({
      {R"j({"type": "NFD"})j", "Caf" + kComposedE, "Caf" + kDecomposedE},
      {R"j({"type": "NFD"})j", "\u30AC", "\u30AB\u3099"},
      {R"j({"type": "NFD"})j", "\u4E2D " + kThumbsUp, "\u4E2D " + kThumbsUp},
      {R"j({"type": "NFC"})j", "Caf" + kDecomposedE, "Caf" + kComposedE},
      {R"j({"type": "NFC"})j", "\uFB01 \uFF21", "\uFB01 \uFF21"},  // compatibility forms stay
      {R"j({"type": "NFKD"})j", "\uFB01" + kComposedE, "fi" + kDecomposedE},
      {R"j({"type": "NFKC"})j", "\uFF21" + kDecomposedE + "\u2460", "A" + kComposedE + "1"},
      {R"j({"type": "NFKC"})j", "a \t\n b", "a \t\n b"},
      {R"j({"type": "Lowercase"})j", "HeLLo WORLD", "hello world"},
      {R"j({"type": "Lowercase"})j", "\u00C9" + std::string("E\u0301"), kComposedE + kDecomposedE},
      // One character may become several: capital I with dot above.
      {R"j({"type": "Lowercase"})j", "\u0130", "i\u0307"},
      // The default mapping's one context rule: a capital sigma ending a word is final.
      {R"j({"type": "Lowercase"})j", "\u039F\u0394\u039F\u03A3 \u03A3\u0391",
       "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1"},
      {R"j({"type": "Lowercase"})j", "\u4E2D\u6587 " + kThumbsUp, "\u4E2D\u6587 " + kThumbsUp},
      {R"j({"type": "Lowercase"})j", "", ""},
  });
}

TEST(NormalizerTest, PrependAndStrip) {
  runTable({
      {R"j({"type": "Prepend", "prepend": "\u2581"})j", "", "\u2581"},
      {R"j({"type": "Prepend", "prepend": "\u2581"})j", "hi", "\u2581hi"},
      {R"j({"type": "Prepend"})j", "hi", "hi"},
      {R"j({"type": "Prepend", "prepend": 7})j", "hi", "hi"},
      {R"j({"type": "Strip"})j", "\u3000 hi there \n", "hi there"},
      {R"j({"type": "Strip"})j", " \t\r\n\u00A0\u2028", ""},
      {R"j({"type": "Strip"})j", "", ""},
      {R"j({"type": "Strip"})j", "\r\n" + kDecomposedE + "\r\n", kDecomposedE},
      {R"j({"type": "Strip", "stripLeft": false})j", "  hi \n", "  hi"},
      {R"j({"type": "Strip", "strip_right": "f"})j", "  hi \n", "hi \n"},
      {R"j({"type": "Strip", "stripLeft": 0, "stripRight": 0})j", " hi ", " hi "},
      {R"j({"type": "Strip"})j", " \u4E2D " + kThumbsUp + " ", "\u4E2D " + kThumbsUp},
  });
}

TEST(NormalizerTest, Replace) {
  runTable({
      {R"j({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})j", "a  b c",
       "a\u2581\u2581b\u2581c"},
      // With both members the literal search wins: "." is no wildcard here.
      {R"j({"type": "Replace", "pattern": {"String": ".", "Regex": "b"}, "content": "!"})j", "a.b",
       "a!b"},
      {R"j({"type": "Replace", "pattern": {"String": " "}})j", "a b", "a b"},
      {R"j({"type": "Replace", "pattern": {"String": ""}, "content": "x"})j", "ab", "ab"},
      {R"j({"type": "Replace", "content": "x"})j", "ab", "ab"},
      {R"j({"type": "Replace", "pattern": {"Regex": "(a)(b)"}, "content": "$2$1"})j", "abab",
       "baba"},
      {R"j({"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "})j", "a \t\n b\u3000c",
       "a b c"},
      // A backslash in the template makes the next character literal.
      {R"j({"type": "Replace", "pattern": {"Regex": "(a)"}, "content": "\\$1"})j", "ba", "b$1"},
      // An expression that matches the empty string still moves on.
      {R"j({"type": "Replace", "pattern": {"Regex": "x*"}, "content": "-"})j", "ab", "-a-b-"},
      {R"j({"type": "Replace", "pattern": {"String": "\u00E9"}, "content": "e"})j", "caf\u00E9",
       "cafe"},
  });
}

TEST(NormalizerTest, BertDefaults) {
  runTable({
      {R"j({"type": "Bert"})j", "\u00C4\tB", "a b"},
      {R"j({"type": "BertNormalizer"})j", "\u00C4\tB", "a b"},
      {R"j({"type": "BertNormalizer"})j", "\u4E2D\u6587", " \u4E2D  \u6587 "},
      {R"j({"type": "BertNormalizer"})j", "Caf" + kDecomposedE, "cafe"},
      {R"j({"type": "BertNormalizer"})j", "a\r\nb", "a b"},
      {R"j({"type": "BertNormalizer"})j", kThumbsUp + "  x", kThumbsUp + "  x"},
      // The ideograph ranges outside the main block: extension A and B, compatibility. The
      // accent step decomposes (NFD) and never recomposes, so the compatibility ideograph
      // U+F900 ends as its canonical equivalent U+8C48 and a Hangul syllable as its jamo.
      {R"j({"type": "BertNormalizer"})j", "\u3400\U00020000\uF900", " \u3400  \U00020000  \u8C48 "},
      {R"j({"type": "BertNormalizer", "stripAccents": false})j", "\uF900", " \uF900 "},
      // Kana and Hangul are not set apart.
      {R"j({"type": "BertNormalizer"})j", "\u3042\uAC00", "\u3042\u1100\u1161"},
  });
}

TEST(NormalizerTest, BertFlags) {
  runTable({
      // "stripAccents" follows "lowercase" when not given or unreadable.
      {R"j({"type": "BertNormalizer", "lowercase": false})j", "\u00C4b", "\u00C4b"},
      {R"j({"type": "BertNormalizer", "lowercase": false, "strip_accents": null})j", "\u00C4b",
       "\u00C4b"},
      {R"j({"type": "BertNormalizer", "lowercase": false, "stripAccents": true})j", "\u00C4b",
       "Ab"},
      {R"j({"type": "BertNormalizer", "stripAccents": false})j", "\u00C4B", "\u00E4b"},
      {R"j({"type": "BertNormalizer", "clean_text": false, "lowercase": false})j", "a\tb\u200B",
       "a\tb\u200B"},
      {R"j({"type": "BertNormalizer", "handle_chinese_chars": false})j", "\u4E2D\u6587",
       "\u4E2D\u6587"},
      {R"j({"type": "BertNormalizer", "clean_text": "F", "handle_chinese_chars": "0",
           "lowercase": "false"})j",
       "\u4E2D\t\u00C4", "\u4E2D\t\u00C4"},
  });
}

TEST(NormalizerTest, BertCleanText) {
  struct CleanCase {
    std::string text;
    std::string expected;
  };
  const CleanCase cases[] = {
      {"a\r\nb", "a b"},  // one character, one space
      {"a\tb\nc\rd", "a b c d"},
      {std::string("a\u200Bb") + '\0' + "c", "abc"},  // Cf and NUL removed
      {"a\u00A0b\u3000c", "a\u00A0b\u3000c"},         // other white space stays
      {"x\uFFFDy\u0007z", "xyz"},
      {"\uE000\u00AD\u0378ok", "ok"},  // private use, soft hyphen (Cf), unassigned
      {"Caf" + kDecomposedE + " " + kThumbsUp, "Caf" + kDecomposedE + " " + kThumbsUp},
      // Judged by the first scalar of each character: a joiner on its own goes, one inside an
      // emoji sequence or attached to a space stays with its character.
      {"\u200Dx \U0001F468\u200D\U0001F469", "x \U0001F468\u200D\U0001F469"},
      {"a \u200D", "a \u200D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BertNormalizer::cleanText(c.text), c.expected) << c.text;
}

TEST(NormalizerTest, BertStripAccentsRemovesOnlyTheCombiningDiacriticsBlock) {
  EXPECT_EQ(BertNormalizer::stripAccents(kComposedE), "e");
  EXPECT_EQ(BertNormalizer::stripAccents(kDecomposedE), "e");
  EXPECT_EQ(BertNormalizer::stripAccents("\u00C5ngstr\u00F6m"), "Angstrom");
  // The voicing mark U+3099 lies outside U+0300..U+036F and nothing is recomposed.
  EXPECT_EQ(BertNormalizer::stripAccents("\u30AC"), "\u30AB\u3099");
  EXPECT_EQ(BertNormalizer::stripAccents("\u4E2D" + kThumbsUp), "\u4E2D" + kThumbsUp);
}

TEST(NormalizerTest, Precompiled) {
  const char* json = R"j({"type": "Precompiled", "precompiled_charsmap": "AAAA"})j";
  const std::string nul(1, '\0');
  runTable({
      {json, "a\u000Bb\u001Fc\u007Fd", "abcd"},
      {json, "a" + nul + "b\u0080c", "a" + nul + "b\u0080c"},
      {json, "\u008F\u009F\u0085", "\u0085"},  // only U+008F and U+009F of that range go
      {json, "a\u2581b\u200Bc\td", "a b c d"},
      {json, "\u1680\u2028\u2029\uFEFF\uFFFD\u000C\r\n", "        "},
      {json, "\uFF21", "A"},
      {json, "\uFF21\uFF5E\uFF22", "A\uFF5EB"},
      {json, "\uFF5E\uFF21", "\uFF5EA"},
      {json, "\uFF5E\uFF5E", "\uFF5E\uFF5E"},
      {json, "~", "~"},
      {json, "Caf" + kDecomposedE + "\uFB01", "Caf" + kComposedE + "fi"},
      {json, "\u4E2D " + kThumbsUp, "\u4E2D " + kThumbsUp},
      {json, "", ""},
  });
}

TEST(NormalizerTest, StripAccentsRemovesEveryNonspacingMark) {
  runTable({
      {R"j({"type": "StripAccents"})j", "Caf" + kDecomposedE, "Cafe"},
      // A composed letter holds no mark: an NFD step has to come first.
      {R"j({"type": "StripAccents"})j", "Caf" + kComposedE, "Caf" + kComposedE},
      {R"j({"type": "StripAccents"})j", "\u30AB\u3099", "\u30AB"},
      {R"j({"type": "StripAccents"})j", "a\u0301\u0316", "a"},
      // Spacing marks (Mc) and enclosing marks (Me) are not nonspacing.
      {R"j({"type": "StripAccents"})j", "\u0915\u093E\u20DD", "\u0915\u093E\u20DD"},
      {R"j({"type": "StripAccents"})j", "\u4E2D " + kThumbsUp + " \uFF21",
       "\u4E2D " + kThumbsUp + " \uFF21"},
      {R"j({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}]})j",
       "Caf" + kComposedE + " \u00C5ngstr\u00F6m \u30AC", "Cafe Angstrom \u30AB"},
      {R"j({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"},
           {"type": "NFC"}]})j",
       "\u1EC7 \u00F1", "e n"},
  });
}

TEST(NormalizerTest, Sequence) {
  runTable({
      {R"j({"type": "Sequence", "normalizers": []})j", "A b", "A b"},
      {R"j({"type": "Sequence", "normalizers": [{"no_type": 1}, {"type": "Lowercase"}]})j", "A B",
       "a b"},
      // Applied in order: the prefix is added before the spaces are replaced.
      {R"j({"type": "Sequence", "normalizers": [
           {"type": "Prepend", "prepend": " "},
           {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]})j",
       "a b", "\u2581a\u2581b"},
      {R"j({"type": "Sequence", "normalizers": [
           {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
           {"type": "Prepend", "prepend": " "}]})j",
       "a b", " a\u2581b"},
      {R"j({"type": "Sequence", "normalizers": [{"type": "Sequence", "normalizers": [
           {"type": "NFKC"}]}, {"type": "Lowercase"}]})j",
       "\uFF21", "a"},
  });
}

TEST(NormalizerTest, FactoryGivesNothingWithoutAType) {
  EXPECT_EQ(NormalizerFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(NormalizerFactory::fromConfig(node(R"j({"lowercase": true})j")), nullptr);
  EXPECT_EQ(NormalizerFactory::fromConfig(node(R"j({"type": 3})j")), nullptr);
  EXPECT_EQ(NormalizerFactory::fromConfig(node(R"j({"type": null})j")), nullptr);
  EXPECT_EQ(NormalizerFactory::fromConfig(node(R"j(["NFC"])j")), nullptr);
  EXPECT_EQ(NormalizerFactory::fromConfig(node(R"j({"normalizer": null})j")["normalizer"]),
            nullptr);
}

TEST(NormalizerTest, FactoryRejections) {
  const auto build = [](const std::string& json) { NormalizerFactory::fromConfig(node(json)); };
  const std::pair<const char*, const char*> cases[] = {
      {R"j({"type": "Unigram"})j", "Unsupported Normalizer type: Unigram"},
      {R"j({"type": ""})j", "Unsupported Normalizer type: "},
      {R"j({"type": "nfc"})j", "Unsupported Normalizer type: nfc"},
      {R"j({"type": "Sequence"})j", "No normalizers in Sequence"},
      {R"j({"type": "Sequence", "normalizers": {"type": "NFC"}})j", "No normalizers in Sequence"},
      {R"j({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Foo"}]})j",
       "Unsupported Normalizer type: Foo"},
      {R"j({"type": "Replace", "pattern": {"Regex": "("}, "content": "x"})j",
       "Cannot build regexp from ("},
      {R"j({"type": "Sequence", "normalizers": [
           {"type": "Replace", "pattern": {"Regex": "[a-"}, "content": ""}]})j",
       "Cannot build regexp from [a-"},
  };
  for (const auto& [json, message] : cases) expectRejected(build, json, message);
}

TEST(StringReplacePatternTest, FromConfig) {
  // Without "content" there is no pattern, whatever "pattern" holds (even a broken regexp).
  EXPECT_FALSE(StringReplacePattern::from(node(R"j({"pattern": {"Regex": "("}})j")));
  EXPECT_FALSE(StringReplacePattern::from(node(R"j({"content": 1, "pattern": {"String": "a"}})j")));
  EXPECT_FALSE(StringReplacePattern::from(node(R"j({"content": "x"})j")));
  EXPECT_FALSE(StringReplacePattern::from(node(R"j({"content": "x", "pattern": {"Regex": 1}})j")));
  // A "String" member wins even over an expression that would not compile.
  const auto literal = StringReplacePattern::from(
      node(R"j({"content": "x", "pattern": {"String": "(", "Regex": "("}})j"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->kind(), StringReplacePattern::Kind::string);
  EXPECT_EQ(literal->apply("a(b("), "axbx");
  const auto regexp =
      StringReplacePattern::from(node(R"j({"content": "", "pattern": {"Regex": "\\d"}})j"));
  ASSERT_TRUE(regexp);
  EXPECT_EQ(regexp->kind(), StringReplacePattern::Kind::regexp);
  EXPECT_EQ(regexp->apply("a1b22"), "ab");
}

}  // namespace
}  // namespace tokenizers
