/*
 * Checks how BERT tokenization turns text into word pieces and ids. Most cases build a tokenizer
 * over one small shared vocabulary, changing only the JSON settings they examine. Others call the
 * basic splitter or the wordpiece step directly, or pass a vocabulary by value. Expected pieces
 * depend on the shared entries, so changing one can turn a result elsewhere into the unknown
 * token.
 */
#include <gtest/gtest.h>

#include <string>

#include "tokenizers/components_test_util.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/wordpiece_tokenizer.h"

namespace tokenizers {
namespace {

using testing::node;
using testing::Strings;

constexpr const char* kVocab = R"({"[UNK]": 0, "[CLS]": 1, "hello": 2, ",": 3, "world": 4,
  "!": 5, "un": 6, "##aff": 7, "##able": 8, "cafe": 9, "[": 10, "cls": 11, "]": 12,
  "a\nb": 13, "\u4e2d": 14, "\u6587": 15, "Hello": 16})";

// `extra` is spliced in after the model object closes, as its sibling, so a non-empty value must
// begin with a comma to keep the JSON valid.
BertTokenizer makeBert(const std::string& config = "{}", const std::string& extra = "",
                       const AddedTokens& added = {}) {
  return BertTokenizer(node(config),
                       node(std::string(R"({"model": {"vocab": )") + kVocab + "}" + extra + "}"),
                       added);
}

TEST(BertTokenizer, SplitsAtBlanksAndPunctuation) {
  const auto bert = makeBert();
  EXPECT_EQ(bert.tokenize("Hello, World!"), (Strings{"hello", ",", "world", "!"}));
  EXPECT_EQ(bert.tokenize("  hello\t\tworld "), (Strings{"hello", "world"}));
  // A line feed is no separator: it stays inside its word.
  EXPECT_EQ(bert.tokenize("a\nb"), Strings{"a\nb"});
  // Uses the splitter alone: through the vocabulary, pieces such as "x" would come out as the
  // unknown token and hide where the cuts fall.
  EXPECT_EQ(BasicTokenizer(true).tokenize("x$y~z\u00bfw"),
            (Strings{"x", "$", "y", "~", "z", "\u00bf", "w"}));
}

TEST(BertTokenizer, NeverSplitTokensOnlyAsWholeComponents) {
  const auto bert = makeBert();
  EXPECT_EQ(bert.tokenize("[CLS] hello"), (Strings{"[CLS]", "hello"}));
  EXPECT_EQ(bert.tokenize("[CLS],"), (Strings{"[", "cls", "]", ","}));
}

TEST(BertTokenizer, AccentsFoldOnlyWhenLowerCasing) {
  const auto lower = makeBert();
  EXPECT_EQ(lower.tokenize("Caf\u00e9"), Strings{"cafe"});
  EXPECT_EQ(lower.tokenize("Cafe\u0301"), Strings{"cafe"});
  const auto cased = makeBert(R"({"do_lower_case": false})");
  EXPECT_EQ(cased.tokenize("Caf\u00e9"), Strings{"[UNK]"});
  EXPECT_EQ(cased.tokenize("Hello"), Strings{"Hello"});
}

TEST(BertTokenizer, GreedyLongestMatchFirst) {
  const auto bert = makeBert();
  EXPECT_EQ(bert.tokenize("unaffable"), (Strings{"un", "##aff", "##able"}));
  // "un" and "##aff" match, but nothing matches the remaining "abl", so the pieces already found
  // are dropped and the whole word becomes one unknown token.
  EXPECT_EQ(bert.tokenize("unaffabl"), Strings{"[UNK]"});
  CanonicalVocabulary vocab = {{"a", 0}, {"##a", 1}};
  WordpieceTokenizer wordpiece(&vocab);
  // A word of 100 letters still splits, into "a" and 99 times "##a"; one letter more gives the
  // unknown token, although the vocabulary could cover it.
  EXPECT_EQ(wordpiece.tokenize(std::string(100, 'a')).size(), 100u);
  EXPECT_EQ(wordpiece.tokenize(std::string(101, 'a')), Strings{"[UNK]"});
  EXPECT_EQ(wordpiece.tokenize(""), Strings{});
}

TEST(BertTokenizer, ChineseCharactersStandAlone) {
  EXPECT_EQ(makeBert().tokenize("\u4e2d\u6587"), (Strings{"\u4e2d", "\u6587"}));
  EXPECT_EQ(makeBert(R"({"handle_chinese_chars": false})").tokenize("\u4e2d\u6587"),
            Strings{"[UNK]"});
}

TEST(BertTokenizer, VocabularyIsCanonical) {
  const auto bert = makeBert(R"({"do_lower_case": false})");
  EXPECT_EQ(bert.convertTokenToId("cafe"), 9);
  CanonicalVocabulary vocab = {{"caf\u00e9", 3}};
  BertTokenizer fromValues(vocab, std::nullopt, true, std::nullopt, std::nullopt, false, false);
  EXPECT_EQ(fromValues.convertTokenToId("cafe\u0301"), 3);
  // Lookup treats both spellings of the accented letter as equal, yet the token returned keeps the
  // spelling of the input.
  EXPECT_EQ(fromValues.tokenize("cafe\u0301"), Strings{"cafe\u0301"});
  EXPECT_EQ(fromValues.unknownTokenId(), std::nullopt);
  EXPECT_EQ(fromValues.convertTokenToId("zz"), std::nullopt);
}

TEST(BertTokenizer, ConfigurationReading) {
  // "[CLS]" has id 1 in the vocabulary, 21 in the added tokens and 30 in the argument, and 30
  // wins. "hello" moves from 2 to 20, while "world" keeps 4 because its added id is not a number.
  const auto bert = makeBert(R"({"unk_token": "<unk>", "bos_token": {"content": "[CLS]"},
                                 "eos_token": "[CLS]", "fuse_unk": "t"})",
                             R"(, "added_tokens": [{"id": 20, "content": "hello"},
                                                   {"id": "x", "content": "world"},
                                                   {"id": 21, "content": "[CLS]"}])",
                             {{"[CLS]", 30}});
  EXPECT_EQ(bert.unknownToken(), "[UNK]");
  EXPECT_EQ(bert.unknownTokenId(), 0);
  EXPECT_EQ(bert.bosToken(), std::nullopt);
  EXPECT_EQ(bert.eosTokenId(), 30);
  EXPECT_TRUE(bert.fuseUnknownTokens());
  EXPECT_EQ(bert.convertTokenToId("hello"), 20);
  EXPECT_EQ(bert.convertTokenToId("world"), 4);
  EXPECT_EQ(bert.convertIdToToken(30), "[CLS]");
  EXPECT_EQ(bert.convertIdToToken(99), std::nullopt);
  EXPECT_THROW(BertTokenizer(node("{}"), node(R"({"model": {"vocab": []}})"), {}), TokenizerError);
}

}  // namespace
}  // namespace tokenizers
