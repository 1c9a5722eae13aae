#pragma once
// UnigramTokenizer: the SentencePiece-style unigram model. The vocabulary is a list of pieces
// with 32-bit float scores (a piece's id is its position). To tokenize one piece of text, every
// vocabulary piece that starts at every character position is put into a lattice, and the
// segmentation with the highest total score wins (Viterbi search, float32 sums).
//
//   positions:  0   1   2          "ab", pieces a(-1) b(-1) ab(-1.5)
//   nodes:      [a ][b ]           a+b = -2, ab = -1.5: the result is "ab"
//               [ab    ]
//
// Rules the search keeps:
//   - ties keep the first-inserted predecessor (the one starting earliest);
//   - wherever no one-character piece was inserted at a position, a one-character unknown
//     node covers it, scored min(999, lowest score) - 10, so a complete path always exists;
//   - tokens are spelled as in the text, and only a piece the text spells exactly adds a
//     node (a canonically equivalent spelling the exact id map lacks adds none), so a
//     character trie of the exact spellings finds the candidates with their ids, one step
//     per character walked: a lattice costs O(characters x longest piece);
//   - the best predecessor of a node is found among the rising records of the nodes ending
//     where it starts, by halving: the search costs O(nodes x log longest piece).
// Positions and lengths count characters (grapheme clusters). Immutable after construction,
// safe to share between threads; each call builds its own lattice.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/config.h"
#include "tokenizers/model_support.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/trie.h"

namespace tokenizers {

struct TokenLatticeNode {
  TokenId tokenId = 0;
  std::int64_t startOffset = 0;
  std::int64_t length = 0;
  float score = 0;
  std::optional<std::size_t> prev;  // index of the best predecessor in the lattice
  float backtraceScore = 0;

  // "TokenLatticeNode(tokenId: 5, startOffset: 0, length: 2, score: -3.5, prev: true,
  // backtraceScore: -3.5)"
  std::string description() const;
};

class TokenLattice {
 public:
  TokenLattice(std::vector<std::string_view> characters, TokenId bosTokenId, TokenId eosTokenId);
  void insert(std::int64_t startOffset, std::int64_t length, float score, TokenId tokenId);
  // Indices of the nodes of the best path, start to end (start and end nodes left out).
  std::vector<std::size_t> viterbi();
  // The text of each node of the best path.
  std::vector<std::string> tokens();
  // The nodes in the order they were made: the start node, the end node, then as inserted.
  std::vector<TokenLatticeNode> nodes() const;
  const std::vector<std::string_view>& characters() const { return characters_; }

  // What the lattice holds for a node: the node and its places in the lists of nodes that
  // begin and end at a position.
  static constexpr std::size_t kNodeBytes = 32 + 2 * sizeof(std::uint32_t);
  // What it holds for a position: its character, where its two lists start, and a cursor
  // while they are sorted.
  static constexpr std::size_t kPositionBytes =
      sizeof(std::string_view) + 3 * sizeof(std::uint32_t);
  // The most characters, and nodes, a lattice can hold: positions are 32 bits.
  static constexpr std::size_t kMostPositions = 0xFFFFFFF0u;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Node {
    TokenId tokenId = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    float score = 0;
    float backtraceScore = 0;
    std::uint32_t prev = kNone;
  };
  static_assert(sizeof(Node) + 2 * sizeof(std::uint32_t) == kNodeBytes);

  // The nodes by the position they begin (or end) at, in the order they were made: the nodes
  // of position p are order[starts[p]] .. order[starts[p + 1]].
  struct Index {
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> order;
    std::span<const std::uint32_t> at(std::size_t p) const {
      return {order.data() + starts[p], starts[p + 1] - starts[p]};
    }
  };
  template <typename Position>
  Index indexBy(Position position, std::uint32_t left) const;
  // Gathers the records among the nodes ending at a position (see viterbi()) and says whether
  // their scores are ordered (none is NaN).
  bool collectRecords(std::span<const std::uint32_t> ends,
                      std::vector<std::uint32_t>& records) const;
  // Links `right` to its best predecessor among `ends`; returns the weighings it took.
  std::uint64_t linkBestPredecessor(Node& right, std::span<const std::uint32_t> ends,
                                    const std::vector<std::uint32_t>& records, bool ordered) const;
  // The path back from the end node, start to end, without the start and end nodes.
  std::vector<std::size_t> bestPath() const;

  std::vector<std::string_view> characters_;
  std::deque<Node> nodes_;  // grows in blocks: no spare half, no copy as it grows
};

class UnigramTokenizer : public PreTrainedTokenizerModel {
 public:
  struct SentencePieceToken {
    std::string token;
    float score = 0;
  };

  // `addedTokens` is accepted and not used: added tokens never enter this model's ids.
  UnigramTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                   const AddedTokens& addedTokens);

  // Within an encode, the lattice is held within its HeldBytesBudget.
  std::vector<std::string> tokenize(std::string_view text) const override;
  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;
  std::optional<std::string_view> tokenView(TokenId id) const override;

  std::optional<std::string> bosToken() const override { return std::string(" "); }
  std::optional<TokenId> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<TokenId> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override { return unknownPiece_.token; }
  std::optional<TokenId> unknownTokenId() const override { return unknownTokenId_; }
  float unknownTokenScore() const { return unknownPiece_.score; }
  bool fuseUnknownTokens() const override { return true; }
  float minScore() const { return minScore_; }

 private:
  std::vector<SentencePieceToken> vocab_;
  SentencePieceToken unknownPiece_;
  TokenId unknownTokenId_ = 0;
  float minScore_ = 0;
  TokenToIdMap tokensToIds_;
  std::optional<TokenId> bosTokenId_;
  std::optional<std::string> eosToken_;
  std::optional<TokenId> eosTokenId_;
  // Every piece as its characters, spelled exactly, with its id as the value: a candidate
  // the canonical comparison would find but the exact id map lacks adds no node, so only
  // exact spellings ever make one, and the trie gives their ids directly.
  Trie<std::string, TransparentStringHash, std::equal_to<>> trie_;
};

// The T5 class name's model: the unigram model unchanged.
class T5Tokenizer : public UnigramTokenizer {
 public:
  using UnigramTokenizer::UnigramTokenizer;
};

}  // namespace tokenizers
