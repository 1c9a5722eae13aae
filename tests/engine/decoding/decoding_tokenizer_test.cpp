/*
 * Checks how the wrapper finds special and language tokens and how it groups token ids into words.
 * The ids and texts come from FakeTokenizer, so each expected split can be worked out from the
 * small maps in the tests. Each result pairs a list of words with a list of id groups, and both
 * are compared to show that no id is lost or moved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoding_test_support.h"
#include "engine/models/vevader_tokenizer.h"

namespace engine {
namespace {

using namespace engine_test;

TEST(VevaderTokenizerWrapper, LooksUpSpecialTokensWithFallbacks) {
  // Held by value because the wrapper is a temporary that is gone after this statement.
  SpecialTokens found = makeTokenizer()->specialTokens();
  EXPECT_EQ(found.endToken, kEnd);
  EXPECT_EQ(found.specialTokenBegin, found.endToken);
  EXPECT_EQ(found.startOfTranscriptToken, kStart);
  EXPECT_EQ(found.timeTokenBegin, kTime);
  EXPECT_EQ(found.whitespaceToken, 220);

  // A vocabulary without any special token falls back to the multilingual ids.
  auto bare = std::make_shared<FakeTokenizer>(false);
  // Id 7 differs from the fallback 50257, so the checks below can tell a successful lookup from
  // the fallback, and show that specialTokenBegin follows the end token that was found.
  bare->add(7, "<|endoftext|>");
  VevaderTokenizerWrapper wrapper(bare, std::nullopt);
  EXPECT_EQ(wrapper.specialTokens().endToken, 7);
  EXPECT_EQ(wrapper.specialTokens().specialTokenBegin, 7);
  EXPECT_EQ(wrapper.specialTokens().noSpeechToken, 50362);
  EXPECT_EQ(wrapper.specialTokens().timeTokenBegin, 50364);
  EXPECT_EQ(wrapper.specialTokens().whitespaceToken, 220);
  // Language tokens have no fallback: a vocabulary without them gives an empty set.
  EXPECT_TRUE(wrapper.allLanguageTokens().empty());
}

TEST(VevaderTokenizerWrapper, LanguageTokensAreTheExistingLanguageIds) {
  auto tokenizer = makeTokenizer();
  const std::set<std::int64_t>& languages = tokenizer->allLanguageTokens();
  EXPECT_EQ(languages.size(), ml::testLanguageCodes().size());
  EXPECT_TRUE(languages.contains(kEnglish));
  EXPECT_FALSE(languages.contains(kEnd));
}

TEST(VevaderTokenizerWrapper, SplitsEnglishAtBlanksWithPunctuationApart) {
  auto tokenizer = makeTokenizer({{1, " Hello"}, {2, " wor"}, {3, "ld"}, {4, "."}});
  // "ld" has no leading blank and joins " wor", the full stop stands alone, and the end token
  // forms a word of its own.
  WordTokens split = tokenizer->splitToWordTokens({1, 2, 3, 4, kEnd});
  EXPECT_EQ(split.words, (std::vector<std::string>{" Hello", " world", ".", "<|endoftext|>"}));
  EXPECT_EQ(split.wordTokens, (std::vector<std::vector<std::int64_t>>{{1}, {2, 3}, {4}, {kEnd}}));
  EXPECT_TRUE(tokenizer->splitToWordTokens({}).words.empty());
}

TEST(VevaderTokenizerWrapper, SplitsJapaneseIntoCompleteCharacters) {
  // "こ" is E3 81 93: token 5 ends inside it, so it waits for token 6 to complete it.
  auto tokenizer = makeTokenizer({{5, "\xE3\x81"}, {6, "\x93"}, {7, "ん"}, {8, " de"}});
  // Token 7 comes twice to show that equal neighbours remain two words with one id each.
  WordTokens split = tokenizer->splitToWordTokens({5, 6, 7, 7});
  EXPECT_EQ(split.words, (std::vector<std::string>{"こ", "ん", "ん"}));
  EXPECT_EQ(split.wordTokens, (std::vector<std::vector<std::int64_t>>{{5, 6}, {7}, {7}}));
}

}  // namespace
}  // namespace engine
