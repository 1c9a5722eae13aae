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
  ASSERT_EQ(found.size(), kRun + 2);
  EXPECT_EQ(found[kRun], (base::TextRange{kRun, kRun + 2}));
  // The combining accent is stepped over with its letter.
  EXPECT_EQ(found.back(), (base::TextRange{kRun + 2, kRun + 2}));
  std::string marks = "e";
  for (int i = 0; i < 100; ++i) marks += "\u0301";
  EXPECT_EQ(ranges(marks + "z", "b*", CompareOptions::regularExpression).size(), 2u);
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

}  // namespace
}  // namespace tokenizers
