#include "tokenizers/held_bytes_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/text_corpus.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"

namespace tokenizers {
namespace {

using testing::Json;

// 64 bytes per input byte and 256 more: a text of 20 bytes may hold 1536 bytes. A token
// costs its text, the string that holds it and its id: a one-byte token 41 bytes.
constexpr TextLimits kSmallLimits{64, 256};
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
TEST(HeldBytesBudget, EveryGrowingStepIsRefusedByName) {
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
       {{"normalizer", {{"type", "Prepend"}, {"prepend", std::string(10000, 'a')}}}},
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
      EXPECT_TRUE(error.payload().ends_with(" bytes, past its bound of 1536 bytes"))
          << c.what << ": " << error.what();
    }
  }
}

TEST(HeldBytesBudget, TheMessageGivesTheSizeAndTheBound) {
  const PreTrainedTokenizer tokenizer = tokenizerWith(
      {{"normalizer",
        {{"type", "Sequence"}, {"normalizers", repeated(replace({{"String", "a"}}, "aa"), 40)}}}});
  // The text's one section (52 bytes: its string and text), then 40, 80, 160, 320 and 640
  // bytes fit in 1536; the sixth doubling would bring them to 2572.
  try {
    tokenizer.encode(std::string(kInput, 'a'));
    ADD_FAILURE() << "encoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the Replace normalizer would bring the text this encode has "
                 "made to 2572 bytes, past its bound of 1536 bytes");
  }
}

// The model's tokens and the post-processor's are charged one by one, each with its string
// and id, before they are stored, so the refusal names the first token past the bound, not
// the whole list.
TEST(HeldBytesBudget, TokenListsAreChargedBeforeTheyAreBuilt) {
  // 200 unknown two-byte characters, two six-byte tokens of 46 bytes each, with 32 bytes a
  // byte of input (13056): after the section (432 bytes) and the merge of its 200 symbols
  // (11200, given back), 274 tokens fit, the 275th would bring them to 13082.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  try {
    PreTrainedTokenizer(
        testing::tree({{"tokenizer_class", "GPT2Tokenizer"}}),
        testing::tree(
            {{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", Json::array()}}}}),
        true, TextLimits{32, 256})
        .encode(accents);
    ADD_FAILURE() << "encoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the tokenizing model would bring the text this encode has "
                 "made to 13082 bytes, past its bound of 13056 bytes");
  }
  // After the section (52 bytes) and the model's 20 tokens (820), four special tokens of 100
  // bytes (140 each) fit in 1536; the fifth would bring them to 1572.
  try {
    tokenizerWith({{"post_processor", templateProcessing(longSpecials(20, 100))}})
        .encode(std::string(kInput, 'a'));
    ADD_FAILURE() << "encoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the post-processor would bring the text this encode has "
                 "made to 1572 bytes, past its bound of 1536 bytes");
  }
  // Within the bound both give their tokens.
  EXPECT_EQ(tokenizerWith(Json::object()).encode("ab"), (std::vector<TokenId>{0}));
  EXPECT_EQ(tokenizerWith({{"post_processor", templateProcessing({sequenceA(), sequenceA()})}})
                .encode("aa"),
            (std::vector<TokenId>{0, 0, 0, 0}));
}

// A template that names the tokens sixty-three times over a megabyte would hold sixty-three
// million tokens, gigabytes of strings, though their text is only 63 MB: each token is
// charged its string and id, so the copies stop at the bound (128 MiB and 1 MiB) after a few
// million.
TEST(HeldBytesBudget, ATemplateRepeatingTheTokensIsChargedWhatTheTokensHold) {
  const Json definition = {
      {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", Json::array()}}},
      {"post_processor", templateProcessing(Json(std::vector<Json>(63, sequenceA())))}};
  const PreTrainedTokenizer tokenizer(testing::tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                      testing::tree(definition), true);
  try {
    tokenizer.encode(std::string(std::size_t{1} << 20, 'a'));
    ADD_FAILURE() << "encoded";
  } catch (const TokenizerError& error) {
    EXPECT_TRUE(error.payload().starts_with("the post-processor would bring")) << error.what();
    EXPECT_TRUE(error.payload().ends_with("past its bound of 135266304 bytes")) << error.what();
  }
}

// Decoding, the input is the ids: the tokens they stand for are charged as they are looked
// up (in batches of 64 KiB), so a few thousand ids of a long token are refused before their
// text is made.
TEST(HeldBytesBudget, DecodeIsBoundedByItsIds) {
  const std::string longToken(10000, 'x');
  const Json definition = {
      {"model",
       {{"type", "BPE"}, {"vocab", {{"a", 0}, {longToken, 1}}}, {"merges", Json::array()}}}};
  const PreTrainedTokenizer tokenizer(testing::tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                      testing::tree(definition), true);
  // 1,000 ids: 8,000 bytes of input and a bound of 2,072,576 bytes. Tokens of 10,032 bytes
  // are charged seven at a time (70,224): 29 batches fit, the 30th would pass the bound.
  try {
    tokenizer.decode(std::vector<TokenId>(1000, 1));
    ADD_FAILURE() << "decoded";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Input is too long: the tokens of the ids would bring the text this decode has "
                 "made to 2106720 bytes, past its bound of 2072576 bytes");
  }
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += longToken;
  EXPECT_EQ(tokenizer.decode(std::vector<TokenId>(10, 1)), ten);
}

// The same forty doublings as decoder steps, over the twenty tokens of 160 bytes of ids: each
// token's replacement is charged before it is built, so the eighth doubling stops at its
// second token.
TEST(HeldBytesBudget, DecodeStepsAreChargedAsTheyGrow) {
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
                 "made to 10732 bytes, past its bound of 10496 bytes");
  }
  // Three doublings fit.
  const PreTrainedTokenizer few = tokenizerWith(
      {{"decoder",
        {{"type", "Sequence"}, {"decoders", repeated(replace({{"String", "a"}}, "aa"), 3)}}}});
  EXPECT_EQ(few.decode(ids), std::string(8 * kInput, 'a'));
}

// Real pipelines stay far inside the default bound, and inside a small one too.
TEST(HeldBytesBudget, OrdinaryPipelinesFitTheBound) {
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

// The byte-level shape of current files (no normalizer; Split by the byte-level pattern, then
// ByteLevel without its own pattern; TemplateProcessing) cuts digits between commas or blanks
// into pieces of a byte. Pieces are ranges into one text (16 bytes and their text), each
// stage's list is let go once the next is made, and the post-processor takes the model's
// tokens over: some 60 bytes are held for such a piece at once (its range and the token,
// string and id), where charging every copy ever made came to 149.
TEST(HeldBytesBudget, PiecesOfAByteAreChargedWhatIsHeldAtOnce) {
  const auto tokenizer = [](const TextLimits& limits) {
    return PreTrainedTokenizer(
        testing::tree(testing::shapeConfig(testing::Shape::byteLevelSplit)),
        testing::tree(testing::shapeDefinition(testing::Shape::byteLevelSplit)), true, limits);
  };
  const PreTrainedTokenizer standard = tokenizer({});
  const PreTrainedTokenizer unbounded = tokenizer({std::size_t{1} << 20, std::size_t{1} << 40});
  const std::string csv = testing::corpusText(testing::TextKind::csv, 50000);
  const std::string digits = testing::corpusText(testing::TextKind::digits, 60000);
  for (const std::string* text : {&csv, &digits}) {
    const std::vector<TokenId> ids = standard.encode(*text);
    EXPECT_EQ(ids, unbounded.encode(*text));
    EXPECT_EQ(ids.size(), text->size() + 1);  // a token a byte, and the template's own
    // Both sides of what the pipeline holds, with an allowance too small to hide it.
    EXPECT_EQ(tokenizer({72, 4096}).encode(*text), ids);
    EXPECT_THROW(tokenizer({48, 4096}).encode(*text), TokenizerError);
  }
}

// A decode holds the tokens of a part of its ids at a time (about 64 KB of their text)
// and what it has decoded: 40,000 ids of a 400-byte token make 16 MB of text within the
// bound of 41 MB, which holding every token, every piece and the joined text at once passed.
// 200,000 ids of a 1,000-byte token (1,032 bytes a token held, past the 1,024 an id allows) are
// refused before any text is made.
TEST(HeldBytesBudget, ADecodeHoldsAPartOfItsTokensAtATime) {
  const std::string token400(400, 'x');
  const std::string token1000(1000, 'y');
  const Json definition = {{"model",
                            {{"type", "BPE"},
                             {"vocab", {{"a", 0}, {token400, 1}, {token1000, 2}}},
                             {"merges", Json::array()}}},
                           {"decoder", {{"type", "ByteLevel"}}}};
  const PreTrainedTokenizer tokenizer(testing::tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                      testing::tree(definition), true);
  std::size_t parts = 0;
  std::size_t largest = 0;
  std::string text;
  tokenizer.decode(std::vector<TokenId>(40000, 1), false, [&](std::string_view part) {
    ++parts;
    largest = std::max(largest, part.size());
    text.append(part);
  });
  EXPECT_EQ(text.size(), 40000 * token400.size());
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  EXPECT_GT(parts, 10u);
  EXPECT_LT(largest, (std::size_t{1} << 16) + 2 * token400.size());
  EXPECT_EQ(tokenizer.decode(std::vector<TokenId>(40000, 1)), text);

  parts = 0;
  try {
    tokenizer.decode(std::vector<TokenId>(200000, 2), false, [&](std::string_view) { ++parts; });
    ADD_FAILURE() << "decoded";
  } catch (const TokenizerError& error) {
    EXPECT_TRUE(error.payload().starts_with("the tokens of the ids would bring")) << error.what();
  }
  EXPECT_EQ(parts, 0u);
}

}  // namespace
}  // namespace tokenizers
