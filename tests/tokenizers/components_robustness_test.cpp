// Every component meets arbitrary bytes without failing: a tokenizer's caller may hand it
// text that is not well-formed UTF-8, and a vocabulary may hold tokens of any shape.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/utf.h"
#include "tokenizers/components_test_util.h"
#include "tokenizers/decoders.h"
#include "tokenizers/normalizers.h"
#include "tokenizers/post_processors.h"
#include "tokenizers/pre_tokenizers.h"

namespace tokenizers {
namespace {

using testing::node;
using testing::Strings;

// Short strings of random bytes, biased toward UTF-8 lead and continuation bytes and the
// characters the components look for.
Strings randomByteStrings(std::uint32_t seed, int count) {
  // The high bytes are pieces of real sequences, such as C3 A9 and E2 96 81, so random picks form
  // complete characters as well as broken ones. The characters of "<0x" and "##" can likewise
  // build byte-fallback and word-piece shapes.
  static constexpr unsigned char kBiased[] = {' ',  '\t', '\n', '\r', '\'', 's',  'a',  '1',
                                              '<',  '0',  'x',  '>',  '#',  '_',  0xC3, 0xA9,
                                              0xE2, 0x96, 0x81, 0xF0, 0x9F, 0x80, 0xFF, 0xC0};
  // The generator's sequence is fixed by the standard, so a seed yields the same strings on every
  // run and a failure can be repeated.
  std::mt19937 random(seed);
  // After the empty string come a byte that never occurs in UTF-8, a sequence cut short, an
  // overlong form, an encoded surrogate and a code point above U+10FFFF. They are added to count,
  // so 150 gives 156 strings.
  Strings texts = {"", "\xFF", "a\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  for (int i = 0; i < count; ++i) {
    std::string text;
    const std::size_t length = random() % 12;
    for (std::size_t j = 0; j < length; ++j) {
      // About half the bytes come from the table and the rest from the full range of 256 values.
      // Lengths run from 0 to 11, so further empty strings can occur.
      text.push_back(static_cast<char>(random() % 2 ? kBiased[random() % std::size(kBiased)]
                                                    : random() % 256));
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

constexpr int kTextsPerComponent = 150;

TEST(ComponentRobustnessTest, NormalizersAcceptAnyBytes) {
  // The pattern \s* also matches the empty string, so that replacement has to move forward by
  // itself at each position, including between the bytes of a broken sequence.
  const char* configs[] = {
      R"j({"type": "NFD"})j",
      R"j({"type": "NFC"})j",
      R"j({"type": "NFKD"})j",
      R"j({"type": "NFKC"})j",
      R"j({"type": "Lowercase"})j",
      R"j({"type": "Prepend", "prepend": "\u2581"})j",
      R"j({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})j",
      R"j({"type": "Replace", "pattern": {"Regex": "\\s*"}, "content": "$0-"})j",
      R"j({"type": "BertNormalizer"})j",
      R"j({"type": "Precompiled"})j",
      R"j({"type": "StripAccents"})j",
      R"j({"type": "Strip"})j",
  };
  const Strings texts = randomByteStrings(1, kTextsPerComponent);
  for (const char* json : configs) {
    const auto normalizer = NormalizerFactory::fromConfig(node(json));
    // A null result must end the test here, because the next line dereferences the pointer.
    ASSERT_NE(normalizer, nullptr) << json;
    for (const auto& text : texts) EXPECT_NO_THROW((*normalizer)(text)) << json;
  }
}

TEST(ComponentRobustnessTest, PreTokenizersAcceptAnyBytes) {
  // The pattern \b|x* can match without consuming anything, and the inverted split looks for a
  // character of two bytes whose halves also occur alone in the random strings.
  const char* configs[] = {
      R"j({"type": "ByteLevel"})j",
      R"j({"type": "ByteLevel", "add_prefix_space": true, "use_regex": false})j",
      R"j({"type": "Punctuation"})j",
      R"j({"type": "Digits", "individual_digits": true})j",
      R"j({"type": "Split", "pattern": {"Regex": "\\b|x*"}})j",
      R"j({"type": "Split", "pattern": {"String": "\u00E9"}, "invert": true})j",
      R"j({"type": "Whitespace"})j",
      R"j({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})j",
      R"j({"type": "BertPreTokenizer"})j",
  };
  const Strings texts = randomByteStrings(2, kTextsPerComponent);
  for (const char* json : configs) {
    const auto preTokenizer = PreTokenizerFactory::fromConfig(node(json));
    ASSERT_NE(preTokenizer, nullptr) << json;
    for (const auto& text : texts) {
      EXPECT_NO_THROW((*preTokenizer)(text, {PreTokenizerOption::firstSection})) << json;
    }
  }
}

TEST(ComponentRobustnessTest, DecodersAcceptAnyTokens) {
  const char* configs[] = {
      R"j({"type": "WordPiece", "prefix": "##", "cleanup": true})j",
      R"j({"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "})j",
      R"j({"type": "Fuse"})j",
      R"j({"type": "Strip", "content": " ", "start": 2, "stop": 2})j",
      R"j({"type": "Metaspace", "add_prefix_space": true})j",
  };
  const Strings tokens = randomByteStrings(3, kTextsPerComponent);
  for (const char* json : configs) {
    const auto decoder = DecoderFactory::fromConfig(node(json));
    ASSERT_NE(decoder, nullptr) << json;
    // A decoder gets the whole list in one call, so joining across neighbouring broken tokens is
    // exercised too, not just each token alone.
    EXPECT_NO_THROW((*decoder)(tokens)) << json;
  }
  // Byte-fallback tokens and byte-level runs always decode to well-formed text; the other
  // tokens of ByteFallback pass unchanged.
  const auto byteLevel = DecoderFactory::fromConfig(node(R"j({"type": "ByteLevel"})j"));
  for (const auto& text : (*byteLevel)(tokens)) EXPECT_TRUE(base::isValidUtf8(text));
  const auto byteFallback = DecoderFactory::fromConfig(node(R"j({"type": "ByteFallback"})j"));
  // FF is never valid, C3 is a lead byte whose continuation is missing because "x" comes next, and
  // E2 96 lacks its third byte at the end of the list. No run of bytes here forms a character.
  const Strings byteTokens = {"<0xFF>", "<0xC3>", "x", "<0xE2>", "<0x96>"};
  for (const auto& text : (*byteFallback)(byteTokens)) EXPECT_TRUE(base::isValidUtf8(text));
}

TEST(ComponentRobustnessTest, PostProcessorsAcceptAnyTokens) {
  const auto roberta = PostProcessorFactory::fromConfig(
      node(R"j({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})j"));
  const Strings tokens = randomByteStrings(4, kTextsPerComponent);
  const auto output = (*roberta)(tokens, tokens, true);
  // A pair is framed as <s> A </s></s> B </s>, which adds four tokens. With 156 tokens on each
  // side that makes 316, so empty and malformed tokens must be kept as well.
  EXPECT_EQ(output.size(), 2 * tokens.size() + 4);
}

// Components keep no state between calls: one instance serves several threads at once and
// each gets what it would get alone.
TEST(ComponentRobustnessTest, OneInstanceServesSeveralThreads) {
  const auto normalizer = NormalizerFactory::fromConfig(node(R"j({"type": "BertNormalizer"})j"));
  const auto preTokenizer = PreTokenizerFactory::fromConfig(node(R"j({"type": "ByteLevel"})j"));
  const auto decoder = DecoderFactory::fromConfig(node(R"j({"type": "ByteLevel"})j"));
  const std::string text = "Caf\u00E9 \u4E2D\u6587  \U0001F44D don't\n";
  const auto pipeline = [&] { return (*decoder)((*preTokenizer)((*normalizer)(text))); };
  const Strings expected = pipeline();
  constexpr int kThreads = 4;
  constexpr int kRepeats = 200;
  // Each thread counts in its own element. The elements are ints and not bools, since
  // std::vector<bool> packs its values and neighbouring writes would race.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The jthreads join when this block ends, so the counts are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRepeats; ++i) mismatches[t] += pipeline() != expected;
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
  // Agreement between threads would not show a result that is wrong everywhere, so the text itself
  // is checked. The accent and capital are gone, each Chinese character has gained a space on both
  // sides, and the newline has become a space.
  EXPECT_EQ(expected, Strings{"cafe  \u4E2D  \u6587   \U0001F44D don't "});
}

}  // namespace
}  // namespace tokenizers
