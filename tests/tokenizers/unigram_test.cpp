#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/regex.h"
#include "support/comma_locale.h"
#include "tokenizers/components_test_util.h"
#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"
#include "tokenizers/unigram_tokenizer.h"
#include "tokenizers/work_counters.h"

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
PreTrainedTokenizer tokenizerWithPiecesOfA(std::size_t longest, const TextLimits& limits = {}) {
  testing::Json pieces = testing::Json::array({testing::Json::array({"<unk>", -100})});
  for (std::size_t length = 1; length <= longest; ++length)
    pieces.push_back(testing::Json::array({std::string(length, 'a'), -1}));
  const testing::Json definition = {
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}}}};
  return PreTrainedTokenizer(testing::tree({{"tokenizer_class", "XLMRobertaTokenizer"}}),
                             testing::tree(definition), true, limits);
}

// Room for the lattices of the growth tests, which are large on purpose.
constexpr TextLimits kRoomyLimits{1 << 16, 1 << 20};

// Pieces "a", "aa", ... up to `longest` characters over a run of "a": every position has a
// candidate of every length, and the prefix searches walk each candidate's characters once
// in all (giving a copy of the prefix for each candidate would cost the square of the
// longest piece at every position).
TEST(UnigramTokenizer, LatticeWorkGrowsWithTheTextTimesTheLongestPiece) {
  constexpr std::size_t kLongest = 100;
  constexpr std::size_t kText = 8 * kLongest;
  const std::string text(kText, 'a');
  std::size_t steps[2] = {};
  for (const std::size_t factor : {1, 2}) {
    const auto tokenizer = tokenizerWithPiecesOfA(kLongest * factor, kRoomyLimits);
    const auto& model = dynamic_cast<const UnigramTokenizer&>(tokenizer.model());
    const base::internal::WorkCount counted;
    const auto tokens = model.tokenize(text);
    steps[factor - 1] = counted[internal::kPrefixSteps];
    // The fewest pieces win: runs of the longest piece.
    EXPECT_EQ(tokens, Strings(8 / factor, std::string(kLongest * factor, 'a')));
    EXPECT_EQ(tokenizer.encode(text, false),
              std::vector<TokenId>(8 / factor, static_cast<TokenId>(kLongest * factor)));
  }
  EXPECT_LE(steps[0], kText * (kLongest + 1));
  EXPECT_LE(steps[1], 2 * steps[0] + kText);
}

// The same run: at every position about `longest` nodes end and as many begin, all their
// sums tied. The best-path search weighs each beginning node against a few of the ending
// ones, so its work grows with the nodes; weighing every pair would grow with the nodes
// times the longest piece, sixteen times as much for a piece sixteen times as long.
TEST(UnigramTokenizer, BestPathWorkGrowsWithTheNodesNotTheirPairs) {
  constexpr std::size_t kLongest = 16;
  constexpr std::size_t kText = 64 * kLongest;
  const std::string text(kText, 'a');
  std::size_t weighings[2] = {};
  for (const std::size_t factor : {1, 16}) {
    const auto tokenizer = tokenizerWithPiecesOfA(kLongest * factor, kRoomyLimits);
    const base::internal::WorkCount counted;
    EXPECT_EQ(tokenizer.tokenize(text), Strings(64 / factor, std::string(kLongest * factor, 'a')));
    weighings[factor == 1 ? 0 : 1] = counted[internal::kLatticeWeighings];
  }
  // Each node is weighed once as an ending node and a few times (the halving) as a
  // beginning one.
  EXPECT_LE(weighings[0], 4 * kText * kLongest);
  EXPECT_LE(weighings[1], 64 * weighings[0]);
}

// The best path by halving over the records is the path of weighing every pair, ties (the
// earlier node wins) and rounded sums included: random lattices over a few scores that sum
// to equal and to nearly equal floats.
TEST(TokenLattice, RecordSearchFindsThePathOfWeighingEveryPair) {
  std::mt19937 random(7);
  const float scores[] = {-1.0f, -2.0f, -3.0f, -0.5f, -1.5f, -1e-7f, -16777216.0f, -1.0000001f};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(scores) - 1), length(1, 5),
      count(0, 4), size(1, 24);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = size(random);
    const std::vector<std::string_view> characters(n, "a");
    TokenLattice lattice(characters, 0, 0);
    for (std::size_t start = 0; start < n; ++start) {
      lattice.insert(static_cast<std::int64_t>(start), 1, scores[pick(random)], 1);
      for (std::size_t k = count(random); k > 0; --k) {
        const std::size_t len = std::min(length(random), n - start);
        lattice.insert(static_cast<std::int64_t>(start), static_cast<std::int64_t>(len),
                       scores[pick(random)], static_cast<TokenId>(len));
      }
    }
    // Every pair, as written: nodes by position, in insertion order.
    std::vector<TokenLatticeNode> nodes = lattice.nodes();
    for (std::size_t pos = 0; pos <= n; ++pos) {
      for (std::size_t r = 0; r < nodes.size(); ++r) {
        if (static_cast<std::size_t>(nodes[r].startOffset) != pos || (r == 1 && pos != n)) continue;
        if (r == 0) continue;
        nodes[r].prev.reset();
        for (std::size_t l = 0; l < nodes.size(); ++l) {
          if (l == 1 || static_cast<std::size_t>(nodes[l].startOffset + nodes[l].length) != pos)
            continue;
          const float total = nodes[l].backtraceScore + nodes[r].score;
          if (!nodes[r].prev || total > nodes[r].backtraceScore) {
            nodes[r].prev = l;
            nodes[r].backtraceScore = total;
          }
        }
      }
    }
    std::vector<std::size_t> expected;
    for (auto at = nodes[1].prev; at && nodes[*at].prev; at = nodes[*at].prev)
      expected.push_back(*at);
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(lattice.viterbi(), expected) << "round " << round;
  }
}

// Pieces of hundreds of characters over a run that spells them all would make a lattice of
// text x longest piece nodes: 500-character pieces over 1,000 "a" make 375,000, some tens of
// megabytes, past the bound of the encode (128 bytes a byte of input and 1 MiB). The lattice
// is refused as it grows; a tenth of the text fits.
TEST(UnigramTokenizer, ALatticeBeyondTheEncodesBoundIsRefused) {
  const auto tokenizer = tokenizerWithPiecesOfA(500);
  try {
    tokenizer.encode(std::string(1000, 'a'), false);
    FAIL() << "a lattice of 375,000 nodes was built";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::tooLong);
    EXPECT_TRUE(error.payload().starts_with("the Unigram model's lattice would bring "))
        << error.what();
    EXPECT_TRUE(error.payload().ends_with(" past its bound of 1176576 bytes")) << error.what();
  }
  EXPECT_EQ(tokenizer.encode(std::string(100, 'a'), false), std::vector<TokenId>{100});
}

// A piece of two thousand "a" and a "b" over a run of "a" is spelled two thousand characters
// deep from every position and never completed: 32 million steps of prefix search over 16 KB
// that add no node. The searches spend the encode's pattern budget, as a pattern's
// backtracking would.
TEST(UnigramTokenizer, PrefixSearchesSpendTheEncodesPatternBudget) {
  const std::string piece = std::string(2000, 'a') + "b";
  const testing::Json pieces =
      testing::Json::array({testing::Json::array({"<unk>", -100}), testing::Json::array({"a", -1}),
                            testing::Json::array({piece, -1})});
  const PreTrainedTokenizer tokenizer(
      testing::tree({{"tokenizer_class", "XLMRobertaTokenizer"}}),
      testing::tree({{"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}}}}), true);
  EXPECT_EQ(tokenizer.encode(piece, false), std::vector<TokenId>{2});
  EXPECT_EQ(tokenizer.encode(std::string(4000, 'a'), false).size(), 4000u);
  try {
    tokenizer.encode(std::string(16384, 'a'), false);
    ADD_FAILURE() << "the searches finished";
  } catch (const base::RegexTimeoutError& error) {
    EXPECT_STREQ(error.what(),
                 "the Unigram model's prefix search took too long over the whole text");
  }
}

// A vocabulary of every 1- to 5-gram of a small alphabet, over a megabyte of its characters
// without a blank (unspaced CJK or Thai), has five nodes at every character: 1.6 million
// nodes for the CJK text. The lattice is held at its real size (a node, its places in the
// lists by position, a character's own entries), well inside the encode's bound, and gives
// the ids an encode without a bound gives.
TEST(UnigramTokenizer, DenseVocabulariesEncodeAMegabyteOfUnspacedText) {
  struct Case {
    const char* what;
    std::vector<std::string> alphabet;
  };
  const Case cases[] = {
      {"CJK", {"\u4e2d", "\u6587", "\u5b57", "\u8a00", "\u8a9e", "\u4eba"}},
      {"Thai", {"\u0e01", "\u0e32", "\u0e23", "\u0e19", "\u0e21\u0e35", "\u0e2a\u0e48"}},
  };
  for (const Case& c : cases) {
    testing::Json pieces = testing::Json::array(
        {testing::Json::array({"<unk>", 0}), testing::Json::array({"\u2581", -3})});
    std::vector<std::string> grams = {""};
    for (int length = 1; length <= 5; ++length) {
      std::vector<std::string> longer;
      for (const std::string& gram : grams) {
        for (const std::string& character : c.alphabet) {
          longer.push_back(gram + character);
          // Scores that favour no single length: the best path mixes them.
          pieces.push_back(testing::Json::array(
              {longer.back(),
               -1.0 - 1.3 * length - 0.01 * static_cast<double>(pieces.size() % 7)}));
        }
      }
      grams = std::move(longer);
    }
    const testing::Json definition = {
        {"pre_tokenizer",
         {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}}}};
    const auto tokenizer = [&](const TextLimits& limits) {
      return PreTrainedTokenizer(testing::tree({{"tokenizer_class", "T5Tokenizer"}}),
                                 testing::tree(definition), true, limits);
    };
    std::mt19937 random(5);
    std::string text;
    while (text.size() < (std::size_t{1} << 20)) {
      text +=
          c.alphabet[std::uniform_int_distribution<std::size_t>(0, c.alphabet.size() - 1)(random)];
    }
    const PreTrainedTokenizer standard = tokenizer({});
    std::vector<TokenId> ids;
    try {
      ids = standard.encode(text, false);
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.what << ": " << error.what();
      continue;
    }
    EXPECT_GT(ids.size(), text.size() / 20) << c.what;
    const std::string sample = text.substr(0, 16 << 10);
    EXPECT_EQ(standard.encode(sample, false),
              tokenizer({std::size_t{1} << 20, std::size_t{1} << 40}).encode(sample, false))
        << c.what;
  }
}

}  // namespace
}  // namespace tokenizers
