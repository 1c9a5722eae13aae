#include <gtest/gtest.h>

#include <string>

#include "base/regex.h"
#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/string_split.h"
#include "tokenizers/tokenizer_fixtures.h"

namespace tokenizers {
namespace {

using testing::Json;
using testing::tree;

TEST(StringSplitting, EmptyMatchesStepOneCharacterEach) {
  // Every position of the run is an empty match of "b*"; each step costs one character.
  constexpr std::size_t kRun = 160000;
  const std::string text = std::string(kRun, 'a') + "bb" + "e\u0301";
  const auto found = ranges(text, "b*", CompareOptions::regularExpression);
  // An empty match at each "a", "bb", an empty match before the accented e, one at the end.
  ASSERT_EQ(found.size(), kRun + 3);
  EXPECT_EQ(found[kRun], (base::TextRange{kRun, kRun + 2}));
  EXPECT_EQ(found[kRun + 1], (base::TextRange{kRun + 2, kRun + 2}));
  // The combining accent is stepped over with its letter.
  EXPECT_EQ(found.back(), (base::TextRange{text.size(), text.size()}));
  std::string marks = "e";
  for (int i = 0; i < 100; ++i) marks += "\u0301";
  // One character however many marks it carries: empty matches before it, before "z", at the
  // end.
  EXPECT_EQ(ranges(marks + "z", "b*", CompareOptions::regularExpression).size(), 3u);
}

TEST(StringSplitting, RunawayExpressionFailsTheEncoding) {
  const Json definition = {
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", "(a+)+b"}}}, {"behavior", "Isolated"}}},
      {"model", {{"vocab", {{"a", 0}}}, {"merges", Json::array()}}}};
  const PreTrainedTokenizer tokenizer(tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                      tree(definition), true);
  EXPECT_EQ(tokenizer.encode("ab").size(), 1u);
  EXPECT_THROW(tokenizer.encode(std::string(28, 'a')), base::RegexTimeoutError);
}

// Each piece backtracks far below the per-match limit, but one encoding of many pieces adds up:
// the encoding's one budget stops it, whether the pattern sees the whole text or the pieces
// an earlier stage cut.
TEST(StringSplitting, RunawayExpressionIsBoundedPerEncoding) {
  const Json split = {
      {"type", "Split"}, {"pattern", {{"Regex", "(a+)+b|x"}}}, {"behavior", "Isolated"}};
  const Json whole = split;
  const Json pieces = {{"type", "Sequence"},
                       {"pretokenizers", {{{"type", "WhitespaceSplit"}}, split}}};
  std::string hostile;
  for (int i = 0; i < 150; ++i) hostile.append(15, 'a').append("x ");
  for (const Json& preTokenizer : {whole, pieces}) {
    const Json definition = {
        {"pre_tokenizer", preTokenizer},
        {"model", {{"vocab", {{"a", 0}, {"x", 1}}}, {"merges", Json::array()}}}};
    const PreTrainedTokenizer tokenizer(tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                        tree(definition), true);
    // A few pieces fit in the budget.
    EXPECT_EQ(tokenizer.encode(hostile.substr(0, 17 * 4)).size(), 4u * 16);
    EXPECT_THROW(tokenizer.encode(hostile), base::RegexTimeoutError) << preTokenizer.dump();
    EXPECT_THROW(tokenizer.tokenize(hostile), base::RegexTimeoutError) << preTokenizer.dump();
  }
}

// A pattern of a thousand empty groups matches at every position and hands back a thousand
// ranges each time: over 8 KB, eight million ranges, some 200 MB had the matches been
// collected before anything was asked. Matches go by one at a time, and reading their groups
// spends the encoding's pattern budget, so the pass is refused long before; a short text
// fits.
TEST(StringSplitting, ExpressionOfManyGroupsSpendsTheBudgetAsItsMatchesAreRead) {
  std::string groups;
  for (int i = 0; i < 1000; ++i) groups += "()";
  const Json replace = {
      {"normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", groups}}}, {"content", ""}}}};
  const Json split = {
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", groups}}}, {"behavior", "Isolated"}}}};
  for (Json definition : {replace, split}) {
    definition["model"] = {{"vocab", {{"a", 0}}}, {"merges", Json::array()}};
    const PreTrainedTokenizer tokenizer(tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                        tree(definition), true);
    EXPECT_EQ(tokenizer.encode(std::string(100, 'a')).size(), 100u) << definition.dump(-1);
    EXPECT_THROW(tokenizer.encode(std::string(8192, 'a')), base::RegexTimeoutError)
        << definition.dump(-1);
  }
}

// The added tokens are found by walking a trie in place of their pattern, and the walk is
// the pattern's work: an added token of a thousand "a" and a "b" over a run of "a" is walked
// a thousand bytes deep from every position, 32 million steps over 32 KB. The walk spends the
// encoding's pattern budget, so it is refused as the expression's backtracking would be.
TEST(StringSplitting, AddedTokenScanSpendsTheEncodingsPatternBudget) {
  const Json definition = {
      {"added_tokens", {{{"id", 1}, {"content", std::string(1000, 'a') + "b"}}}},
      {"model", {{"vocab", {{"a", 0}}}, {"merges", Json::array()}}}};
  const PreTrainedTokenizer tokenizer(tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                      tree(definition), true);
  EXPECT_EQ(tokenizer.encode(std::string(1000, 'a') + "b"), std::vector<TokenId>{1});
  EXPECT_EQ(tokenizer.encode(std::string(2000, 'a')).size(), 2000u);
  try {
    tokenizer.encode(std::string(32768, 'a'));
    ADD_FAILURE() << "the scan finished";
  } catch (const base::RegexTimeoutError& error) {
    EXPECT_STREQ(error.what(), "the added-token scan took too long over the whole text");
  }
}

}  // namespace
}  // namespace tokenizers
