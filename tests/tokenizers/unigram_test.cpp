#include <gtest/gtest.h>

#include <string>

#include "support/comma_locale.h"
#include "tokenizers/components_test_util.h"
#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"
#include "tokenizers/unigram_tokenizer.h"

namespace tokenizers {
namespace {

using testing::node;
using testing::Strings;

UnigramTokenizer makeUnigram(const std::string& vocab,
                             const std::string& extra = R"(, "unk_id": 0)",
                             const std::string& config = "{}") {
  return UnigramTokenizer(node(config), node(R"({"model": {"vocab": )" + vocab + extra + "}}"), {});
}

TEST(UnigramTokenizer, HighestScoringSegmentationWins) {
  struct Case {
    const char* abScore;
    Strings expected;
  };
  for (const Case& c : {Case{"-1.5", {"ab"}}, Case{"-2.5", {"a", "b"}}, Case{"-2", {"ab"}}}) {
    const auto unigram = makeUnigram(
        std::string(R"([["<unk>", 0], ["a", -1], ["b", -1], ["ab", )") + c.abScore + "]]");
    EXPECT_EQ(unigram.tokenize("ab"), c.expected) << c.abScore;
  }
}

TEST(UnigramTokenizer, UnknownCharactersAreSpelledAsInTheText) {
  const auto unigram = makeUnigram(R"([["<unk>", -1], ["a", -20], ["b", -1.5]])");
  EXPECT_EQ(unigram.unknownTokenScore(), -30);
  EXPECT_EQ(unigram.tokenize("azb"), (Strings{"a", "z", "b"}));
  EXPECT_EQ(unigram.convertTokenToId("z"), 0);
  EXPECT_EQ(unigram.tokenize(""), Strings{});
  EXPECT_EQ(makeUnigram(R"([["<unk>", 1000], ["a", 2000]])").unknownTokenScore(), 989);
}

TEST(UnigramTokenizer, UnknownNodeWhereOnlyLongerPiecesMatch) {
  // Only "xy" starts at 0; the one-character unknown node there lets "x" + "yz" win.
  const auto unigram = makeUnigram(R"([["<unk>", -1], ["xy", -9], ["yz", -1], ["z", -9]])");
  EXPECT_EQ(unigram.unknownTokenScore(), -19);
  EXPECT_EQ(unigram.tokenize("xyz"), (Strings{"xy", "z"}));
  const auto cheap = makeUnigram(R"([["<unk>", -1], ["xy", -30], ["yz", -1], ["z", -20]])");
  EXPECT_EQ(cheap.tokenize("xyz"), (Strings{"x", "yz"}));
}

// The pieces that start at a position come from the trie: every prefix piece, however the
// vocabulary orders them, and only prefixes.
TEST(UnigramTokenizer, TrieFindsEveryPieceStartingAtAPosition) {
  const auto unigram = makeUnigram(
      R"([["<unk>", -1], ["abcd", -1], ["a", -3], ["abc", -9], ["ab", -9], ["bcd", -2],
          ["b", -9], ["c", -9], ["d", -9]])");
  EXPECT_EQ(unigram.tokenize("abcd"), Strings{"abcd"});
  EXPECT_EQ(unigram.tokenize("abcdbcd"), (Strings{"abcd", "bcd"}));
  EXPECT_EQ(unigram.tokenize("abc"), Strings{"abc"});
  EXPECT_EQ(unigram.tokenize("abd"), (Strings{"ab", "d"}));
}

TEST(UnigramTokenizer, CanonicalTrieHitMissingFromIdsAddsNoNode) {
  // The trie finds the decomposed piece for a composed é, but the exact id map lacks that
  // spelling: the unknown node covers the position.
  const auto unigram = makeUnigram("[[\"<unk>\", -1], [\"e\u0301\", -1], [\"x\", -1]]");
  EXPECT_EQ(unigram.tokenize("\u00e9x"), (Strings{"\u00e9", "x"}));
  EXPECT_EQ(unigram.convertTokenToId("\u00e9"), 0);
  EXPECT_EQ(unigram.tokenize("e\u0301x"), (Strings{"e\u0301", "x"}));
  EXPECT_EQ(unigram.convertTokenToId("e\u0301"), 1);
}

TEST(UnigramTokenizer, FixedSettings) {
  const auto unigram =
      makeUnigram(R"([["<unk>", -1], [" ", -2], ["</s>", -3, "x", 4]])", R"(, "unk_id": 0)",
                  R"({"eos_token": "</s>", "unk_token": "?"})");
  EXPECT_EQ(unigram.bosToken(), " ");
  EXPECT_EQ(unigram.bosTokenId(), 1);
  EXPECT_EQ(unigram.eosTokenId(), 2);
  EXPECT_EQ(unigram.unknownToken(), "<unk>");
  EXPECT_TRUE(unigram.fuseUnknownTokens());
  EXPECT_EQ(unigram.convertIdToToken(-1), std::nullopt);
  EXPECT_EQ(unigram.convertIdToToken(3), std::nullopt);
  EXPECT_EQ(unigram.convertIdToToken(2), "</s>");
  EXPECT_EQ(unigram.minScore(), -2);
}

TEST(UnigramTokenizer, ConstructionRejections) {
  struct Case {
    const char* vocab;
    const char* extra;
    TokenizerError::Kind kind;
  };
  const Case cases[] = {
      {R"({"a": 1})", R"(, "unk_id": 0)", TokenizerError::Kind::missingVocab},
      {R"([["a"], ["b", 1]])", R"(, "unk_id": 0)", TokenizerError::Kind::malformedVocab},
      {R"([["a", 1], []])", R"(, "unk_id": 0)", TokenizerError::Kind::malformedVocab},
      {R"([["a", "1"]])", R"(, "unk_id": 0)", TokenizerError::Kind::malformedVocab},
      {R"([[1, 1]])", R"(, "unk_id": 0)", TokenizerError::Kind::malformedVocab},
      {R"([["a", 1]])", R"(, "unk_id": "0")", TokenizerError::Kind::malformedVocab},
      {R"([["a", 1]])", R"(, "unk_id": null)", TokenizerError::Kind::malformedVocab},
  };
  for (const Case& c : cases) {
    try {
      makeUnigram(c.vocab, c.extra);
      ADD_FAILURE() << c.vocab << c.extra;
    } catch (const TokenizerError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.vocab << c.extra;
    }
  }
  EXPECT_THROW(makeUnigram(R"([["a", 1]])", R"(, "unk_id": 1)"), TokenizerConfigError);
  EXPECT_THROW(makeUnigram(R"([["a", 1]])", R"(, "unk_id": -1)"), TokenizerConfigError);
  EXPECT_THROW(makeUnigram(R"([["a", 1], ["a", 2]])"), TokenizerConfigError);
}

TEST(TokenLattice, NodeDescription) {
  TokenLattice lattice({"a", "b"}, 0, 0);
  lattice.insert(0, 2, -3.5f, 5);
  lattice.viterbi();
  EXPECT_EQ(lattice.nodes()[2].description(),
            "TokenLatticeNode(tokenId: 5, startOffset: 0, length: 2, score: -3.5, prev: true, "
            "backtraceScore: -3.5)");
}

// Scores are read, and descriptions written, with "." whatever the process locale.
TEST(UnigramTokenizer, NumbersIgnoreACommaDecimalLocale) {
  const quillo_test::ScopedCommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.failure();
  for (const auto& [abScore, expected] :
       {std::pair{"-1.5", Strings{"ab"}}, std::pair{"-2.5", Strings{"a", "b"}}}) {
    const auto unigram = makeUnigram(
        std::string(R"([["<unk>", 0], ["a", -1.25], ["b", -1], ["ab", )") + abScore + "]]");
    EXPECT_EQ(unigram.tokenize("ab"), expected) << abScore;
    EXPECT_EQ(unigram.minScore(), std::string(abScore) == "-2.5" ? -2.5f : -1.5f);
    EXPECT_EQ(unigram.unknownTokenScore(), unigram.minScore() - 10);
  }
  TokenLattice lattice({"a", "b"}, 0, 0);
  lattice.insert(0, 2, -3.25f, 5);
  lattice.viterbi();
  EXPECT_EQ(lattice.nodes()[2].description(),
            "TokenLatticeNode(tokenId: 5, startOffset: 0, length: 2, score: -3.25, prev: true, "
            "backtraceScore: -3.25)");
}

TEST(UnigramTokenizer, LongTextHasNoDeepRecursion) {
  const auto unigram = makeUnigram(R"([["<unk>", -1], ["a", -1]])");
  EXPECT_EQ(unigram.tokenize(std::string(200000, 'a')).size(), 200000u);
}

// A tokenizer.json whose Unigram vocabulary holds "a", "aa", ... up to `longest` characters.
PreTrainedTokenizer tokenizerWithPiecesOfA(std::size_t longest) {
  testing::Json pieces = testing::Json::array({testing::Json::array({"<unk>", -100})});
  for (std::size_t length = 1; length <= longest; ++length)
    pieces.push_back(testing::Json::array({std::string(length, 'a'), -1}));
  const testing::Json definition = {
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}}}};
  return PreTrainedTokenizer(testing::tree({{"tokenizer_class", "XLMRobertaTokenizer"}}),
                             testing::tree(definition), true);
}

// Pieces "a", "aa", ... up to `longest` characters over a run of "a": every position has a
// candidate of every length, and the prefix searches walk each candidate's characters once
// in all (giving a copy of the prefix for each candidate would cost the square of the
// longest piece at every position).
TEST(UnigramTokenizer, LatticeWorkGrowsWithTheTextTimesTheLongestPiece) {
  const auto tokenizerFor = tokenizerWithPiecesOfA;
  constexpr std::size_t kLongest = 100;
  constexpr std::size_t kText = 8 * kLongest;
  const std::string text(kText, 'a');
  std::size_t steps[2] = {};
  for (const std::size_t factor : {1, 2}) {
    const auto tokenizer = tokenizerFor(kLongest * factor);
    const auto& model = dynamic_cast<const UnigramTokenizer&>(tokenizer.model());
    const auto tokens = model.tokenize(text, steps[factor - 1]);
    // The fewest pieces win: runs of the longest piece.
    EXPECT_EQ(tokens, Strings(8 / factor, std::string(kLongest * factor, 'a')));
    EXPECT_EQ(tokenizer.encode(text, false),
              std::vector<TokenId>(8 / factor, static_cast<TokenId>(kLongest * factor)));
  }
  EXPECT_LE(steps[0], kText * (kLongest + 1));
  EXPECT_LE(steps[1], 2 * steps[0] + kText);
}

// Pieces of hundreds of characters over a run that spells them all would make a lattice of
// text x longest piece nodes: 500-character pieces over 1,000 "a" make 375,000, past the
// 256 a character (plus 65,536) the lattice may hold. Ten times fewer characters still fit.
TEST(UnigramTokenizer, ALatticeBeyondItsBoundIsRefused) {
  const auto tokenizer = tokenizerWithPiecesOfA(500);
  try {
    tokenizer.encode(std::string(1000, 'a'), false);
    FAIL() << "a lattice of 375,000 nodes was built";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::tooLong);
    EXPECT_STREQ(error.what(),
                 "Input is too long: the Unigram model's lattice would hold more than 321536 "
                 "nodes for 1000 characters");
  }
  EXPECT_EQ(tokenizer.encode(std::string(100, 'a'), false), std::vector<TokenId>{100});
}

}  // namespace
}  // namespace tokenizers
