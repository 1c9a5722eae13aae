#include "tokenizers/text_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"

namespace tokenizers {
namespace {

using testing::Json;

// 4 bytes per input byte and 256 more: a text of 20 bytes may make 336 bytes of text.
constexpr TextLimits kSmallLimits{4, 256};
constexpr std::size_t kInput = 20;

PreTrainedTokenizer tokenizerWith(Json components) {
  Json definition = {
      {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", Json::array()}}}};
  definition.update(components);
  return PreTrainedTokenizer(testing::tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                             testing::tree(definition), true, kSmallLimits);
}

Json replace(Json pattern, const std::string& content) {
  return {{"type", "Replace"}, {"pattern", pattern}, {"content", content}};
}

Json repeated(const Json& step, int times) {
  Json steps = Json::array();
  for (int i = 0; i < times; ++i) steps.push_back(step);
  return steps;
}

Json sequenceA() {
  return {{"Sequence", {{"id", "A"}, {"type_id", 0}}}};
}

// `count` special tokens of `bytes` bytes each, then the sequence.
Json longSpecials(int count, std::size_t bytes) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i)
    items.push_back({{"SpecialToken", {{"id", std::string(bytes, 'S')}, {"type_id", 0}}}});
  items.push_back(sequenceA());
  return items;
}

Json templateProcessing(const Json& single) {
  return {{"type", "TemplateProcessing"}, {"single", single}, {"pair", single}};
}

// Components that grow the text without end, each refused before it holds more than the
// bound, with the step that grew it named: whether the growth comes at once (a long
// replacement text) or step by step (forty doublings).
TEST(TextBudget, EveryGrowingStepIsRefusedByName) {
  const Json doubling = replace({{"String", "a"}}, "aa");
  const std::string blanks(kInput, ' ');
  struct Case {
    const char* what;
    Json components;
    std::string text;
    std::string step;
  };
  const Case cases[] = {
      {"forty doublings",
       {{"normalizer", {{"type", "Sequence"}, {"normalizers", repeated(doubling, 40)}}}},
       std::string(kInput, 'a'),
       "the Replace normalizer"},
      {"forty pattern doublings",
       {{"normalizer",
         {{"type", "Sequence"}, {"normalizers", repeated(replace({{"Regex", "a"}}, "$0$0"), 40)}}}},
       std::string(kInput, 'a'),
       "the Replace normalizer"},
      {"a long replacement",
       {{"normalizer", replace({{"String", " "}}, std::string(1000, 'a'))}},
       blanks,
       "the Replace normalizer"},
      {"a long prefix",
       {{"normalizer", {{"type", "Prepend"}, {"prepend", std::string(1000, 'a')}}}},
       blanks,
       "the Prepend normalizer"},
      {"a long Metaspace replacement",
       {{"pre_tokenizer",
         {{"type", "Metaspace"}, {"replacement", "_"}, {"str_rep", std::string(100, '_')}}}},
       blanks,
       "the Metaspace pre-tokenizer"},
      {"forty byte-level passes",
       {{"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers", repeated({{"type", "ByteLevel"}, {"use_regex", false}}, 40)}}}},
       std::string(kInput, '\xff'),
       "the ByteLevel pre-tokenizer"},
      {"long special tokens",
       {{"post_processor", templateProcessing(longSpecials(20, 100))}},
       std::string(kInput, 'a'),
       "the post-processor"},
      {"forty post-processors that double the tokens",
       {{"post_processor",
         {{"type", "Sequence"},
          {"processors", repeated(templateProcessing({sequenceA(), sequenceA()}), 40)}}}},
       std::string(kInput, 'a'),
       "the post-processor"},
  };
  for (const Case& c : cases) {
    const PreTrainedTokenizer tokenizer = tokenizerWith(c.components);
    try {
      tokenizer.encode(c.text);
      ADD_FAILURE() << c.what << ": encoded";
    } catch (const TokenizerError& error) {
      EXPECT_EQ(error.kind(), TokenizerError::Kind::tooLong) << c.what;
      EXPECT_TRUE(
          error.payload().starts_with(c.step + " would bring the text this encode has made to "))
          << c.what << ": " << error.what();
      EXPECT_TRUE(error.payload().ends_with(" bytes, past its bound of 336 bytes"))
          << c.what << ": " << error.what();
    }
  }
}

TEST(TextBudget, TheMessageGivesTheSizeAndTheBound) {
  const PreTrainedTokenizer tokenizer = tokenizerWith(
      {{"normalizer",
        {{"type", "Sequence"}, {"normalizers", repeated(replace({{"String", "a"}}, "aa"), 40)}}}});
  // 40, 80 and 160 bytes fit in 336; the fourth doubling would bring them to 600.
  try {
    tokenizer.encode(std::string(kInput, 'a'));
    ADD_FAILURE() << "encoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the Replace normalizer would bring the text this encode has "
                 "made to 600 bytes, past its bound of 336 bytes");
  }
}

// The model's tokens and the post-processor's are charged one by one before they are
// stored, so the refusal names the first token past the bound, not the whole list.
TEST(TextBudget, TokenListsAreChargedBeforeTheyAreBuilt) {
  // 200 unknown bytes, a six-byte token each: 176 tokens fill the bound of 1056 bytes.
  try {
    tokenizerWith(Json::object()).encode(std::string(200, 'b'));
    ADD_FAILURE() << "encoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the tokenizing model would bring the text this encode has "
                 "made to 1062 bytes, past its bound of 1056 bytes");
  }
  // After the model's 20 bytes, three special tokens of 100 bytes fit in 336; the fourth
  // would bring them to 420.
  try {
    tokenizerWith({{"post_processor", templateProcessing(longSpecials(20, 100))}})
        .encode(std::string(kInput, 'a'));
    ADD_FAILURE() << "encoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the post-processor would bring the text this encode has "
                 "made to 420 bytes, past its bound of 336 bytes");
  }
  // Within the bound both give their tokens.
  EXPECT_EQ(tokenizerWith(Json::object()).encode("ab"), (std::vector<TokenId>{0}));
  EXPECT_EQ(tokenizerWith({{"post_processor", templateProcessing({sequenceA(), sequenceA()})}})
                .encode("aa"),
            (std::vector<TokenId>{0, 0, 0, 0}));
}

// The same forty doublings as decoder steps, over the text of twenty tokens: each token's
// replacement is charged before it is built, so the fourth doubling stops at its first
// token (280 bytes and 8 more for it would be 344).
TEST(TextBudget, DecodeIsBoundedByTheTextOfItsTokens) {
  const PreTrainedTokenizer tokenizer = tokenizerWith(
      {{"decoder",
        {{"type", "Sequence"}, {"decoders", repeated(replace({{"String", "a"}}, "aa"), 40)}}}});
  const std::vector<TokenId> ids(kInput, 0);
  try {
    tokenizer.decode(ids);
    ADD_FAILURE() << "decoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the Replace decoder would bring the text this decode has "
                 "made to 344 bytes, past its bound of 336 bytes");
  }
  // Three doublings fit.
  const PreTrainedTokenizer few = tokenizerWith(
      {{"decoder",
        {{"type", "Sequence"}, {"decoders", repeated(replace({{"String", "a"}}, "aa"), 3)}}}});
  EXPECT_EQ(few.decode(ids), std::string(8 * kInput, 'a'));
}

// Real pipelines stay far inside the default bound, and inside a small one too.
TEST(TextBudget, OrdinaryPipelinesFitTheBound) {
  const PreTrainedTokenizer llama(testing::tree(testing::llamaConfig()),
                                  testing::tree(testing::llamaDefinition()), true, kSmallLimits);
  const std::vector<TokenId> ids = llama.encode("Hello world");
  EXPECT_EQ(llama.decode(ids, true), "Hello world");
  const PreTrainedTokenizer engine(testing::tree(testing::engineConfig()),
                                   testing::tree(testing::engineDefinition()), true, kSmallLimits);
  const std::string text = "Hello world, the quick brown fox \xc3\xa9\xe4\xb8\xad";
  EXPECT_EQ(engine.decode(engine.encode(text)), text);
  EXPECT_EQ(engine.textLimits(), kSmallLimits);
  EXPECT_EQ(PreTrainedTokenizer(testing::tree(testing::engineConfig()),
                                testing::tree(testing::engineDefinition()), true)
                .textLimits(),
            TextLimits{});
}

}  // namespace
}  // namespace tokenizers
