#include "tokenizers/unigram_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/graphemes.h"
#include "base/number_format.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

// The unknown piece scores this far below the lowest piece, and the lowest score is capped
// here, so an unknown character is never preferred over a real piece.
constexpr float kUnknownScorePenalty = 10;
constexpr float kMinScoreCap = 999;

}  // namespace
}  // namespace internal

// --- TokenLattice ---

std::string TokenLatticeNode::description() const {
  return "TokenLatticeNode(tokenId: " + std::to_string(tokenId) +
         ", startOffset: " + std::to_string(startOffset) + ", length: " + std::to_string(length) +
         ", score: " + base::formatFloat(score) + ", prev: " + (prev ? "true" : "false") +
         ", backtraceScore: " + base::formatFloat(backtraceScore) + ")";
}

TokenLattice::TokenLattice(std::vector<std::string_view> characters, TokenId bosTokenId,
                           TokenId eosTokenId)
    : characters_(std::move(characters)) {
  const std::size_t n = characters_.size();
  beginNodes_.resize(n + 1);
  endNodes_.resize(n + 1);
  nodes_.push_back({bosTokenId, 0, 0, 0, std::nullopt, 0});
  nodes_.push_back({eosTokenId, static_cast<std::int64_t>(n), 0, 0, std::nullopt, 0});
  beginNodes_[n].push_back(1);
  endNodes_[0].push_back(0);
}

void TokenLattice::insert(std::int64_t startOffset, std::int64_t length, float score,
                          TokenId tokenId) {
  const std::size_t index = nodes_.size();
  nodes_.push_back({tokenId, startOffset, length, score, std::nullopt, 0});
  beginNodes_[static_cast<std::size_t>(startOffset)].push_back(index);
  endNodes_[static_cast<std::size_t>(startOffset + length)].push_back(index);
}

std::vector<std::size_t> TokenLattice::viterbi() {
  // The best predecessor of a node is the first of the nodes ending where it starts with the
  // highest sum of backtrace score and its own score. Sums are rounded, so a predecessor whose
  // backtrace score is just below the highest may round to the same sum and, being earlier,
  // win: only those close enough to round alike are weighed for each node, which keeps the
  // search linear in the nodes where trying every pair would cost the square of the longest
  // piece at every position.
  const std::size_t n = characters_.size();
  std::vector<std::size_t> candidates;
  for (std::size_t pos = 0; pos <= n; ++pos) {
    if (beginNodes_[pos].empty()) return {};
    const std::vector<std::size_t>& ending = endNodes_[pos];
    candidates.clear();
    if (!ending.empty()) {
      std::size_t first = 0;  // the first ending node with the highest backtrace score
      for (std::size_t i = 1; i < ending.size(); ++i) {
        if (nodes_[ending[i]].backtraceScore > nodes_[ending[first]].backtraceScore) first = i;
      }
      const float highest = nodes_[ending[first]].backtraceScore;
      float largestScore = 0;
      for (const std::size_t right : beginNodes_[pos])
        largestScore = std::max(largestScore, std::fabs(nodes_[right].score));
      const float closeness =
          2 * (std::fabs(highest) + largestScore) * std::numeric_limits<float>::epsilon() +
          2 * std::numeric_limits<float>::denorm_min();
      for (std::size_t i = 0; i < first; ++i) {
        if (nodes_[ending[i]].backtraceScore >= highest - closeness)
          candidates.push_back(ending[i]);
      }
      candidates.push_back(ending[first]);
    }
    for (const std::size_t right : beginNodes_[pos]) {
      TokenLatticeNode& r = nodes_[right];
      r.prev.reset();
      std::optional<std::size_t> best;
      float bestScore = 0;
      for (const std::size_t left : candidates) {
        const float total = nodes_[left].backtraceScore + r.score;
        if (!best || total > bestScore) {
          best = left;
          bestScore = total;
        }
      }
      if (best) {
        r.prev = best;
        r.backtraceScore = bestScore;
      }
    }
  }
  const TokenLatticeNode& end = nodes_[beginNodes_[n].front()];
  if (!end.prev) return {};
  std::vector<std::size_t> path;
  for (std::optional<std::size_t> at = end.prev; at && nodes_[*at].prev; at = nodes_[*at].prev)
    path.push_back(*at);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::string> TokenLattice::tokens() {
  std::vector<std::string> texts;
  for (const std::size_t index : viterbi()) {
    const TokenLatticeNode& node = nodes_[index];
    std::string text;
    for (std::int64_t i = 0; i < node.length; ++i)
      text.append(characters_[static_cast<std::size_t>(node.startOffset + i)]);
    texts.push_back(std::move(text));
  }
  return texts;
}

// --- UnigramTokenizer ---

UnigramTokenizer::UnigramTokenizer(const hub::Config& tokenizerConfig,
                                   const hub::Config& tokenizerData, const AddedTokens&) {
  const hub::Config& model = tokenizerData["model"];
  const auto pieces = model["vocab"].array();
  if (!pieces) throw TokenizerError::missingVocab();
  vocab_.reserve(pieces->size());
  minScore_ = internal::kMinScoreCap;
  for (const hub::Config& entry : *pieces) {
    const auto parts = entry.array();
    if (!parts || parts->empty()) throw TokenizerError::malformedVocab();
    const auto token = (*parts)[0].string();
    const hub::Config& last = (*parts)[parts->size() - 1];
    const bool numeric =
        last.kind() == hub::Config::Kind::integer || last.kind() == hub::Config::Kind::floating;
    if (!token || !numeric) throw TokenizerError::malformedVocab();
    const float score = *last.floating();
    minScore_ = std::min(minScore_, score);
    vocab_.push_back({*token, score});
  }
  const auto unknownId = model["unkId"].integer();
  if (!unknownId) throw TokenizerError::malformedVocab();
  if (*unknownId < 0 || *unknownId >= static_cast<std::int64_t>(vocab_.size()))
    throw TokenizerConfigError("UnigramTokenizer unknown id " + std::to_string(*unknownId) +
                               " is outside the vocabulary");
  unknownTokenId_ = *unknownId;
  unknownPiece_ = {vocab_[static_cast<std::size_t>(*unknownId)].token,
                   minScore_ - internal::kUnknownScorePenalty};

  tokensToIds_.reserve(vocab_.size());
  for (std::size_t id = 0; id < vocab_.size(); ++id) {
    if (!tokensToIds_.emplace(vocab_[id].token, static_cast<TokenId>(id)).second)
      throw TokenizerConfigError("UnigramTokenizer vocabulary lists a piece twice: " +
                                 vocab_[id].token);
  }
  bosTokenId_ = internal::lookup(tokensToIds_, " ");
  eosToken_ = tokenizerConfig["eosToken"].string();
  if (eosToken_) eosTokenId_ = internal::lookup(tokensToIds_, *eosToken_);
  for (std::size_t id = 0; id < vocab_.size(); ++id) {
    const std::vector<std::string_view> characters = base::graphemes(vocab_[id].token);
    trie_.insert(std::vector<std::string>(characters.begin(), characters.end()), id);
  }
}

namespace {

// A piece of the vocabulary adds a node at every position whose text it spells, so a lattice
// holds at most characters x longest piece nodes. Real vocabularies keep pieces to a few
// dozen characters; a file whose pieces run to thousands of characters would make a lattice
// of gigabytes from a few kilobytes of text. 256 nodes a character, plus an allowance for
// short texts, keeps a lattice within about 64 bytes x 256 per character of its text.
constexpr std::size_t kMaxLatticeNodesPerCharacter = 256;
constexpr std::size_t kLatticeNodeAllowance = std::size_t{1} << 16;

std::size_t maxLatticeNodes(std::size_t characters) {
  return kMaxLatticeNodesPerCharacter * characters + kLatticeNodeAllowance;
}

[[noreturn]] void failLatticeTooLarge(std::size_t maxNodes, std::size_t characters) {
  throw TokenizerError::tooLong("the Unigram model's lattice would hold more than " +
                                std::to_string(maxNodes) + " nodes for " +
                                std::to_string(characters) + " characters");
}

}  // namespace

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text) const {
  std::size_t searchSteps = 0;
  return tokenize(text, searchSteps);
}

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text,
                                                    std::size_t& searchSteps) const {
  const std::vector<std::string_view> characters = base::graphemes(text);
  const std::vector<std::string> keys(characters.begin(), characters.end());

  TokenLattice lattice(characters, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
  const std::size_t maxNodes = maxLatticeNodes(characters.size());
  for (std::size_t start = 0; start < characters.size(); ++start) {
    bool coveredByOne = false;
    auto search = trie_.commonPrefixSearch(std::span<const std::string>(keys).subspan(start));
    while (const auto leaf = search.next()) {
      if (lattice.nodes().size() >= maxNodes) failLatticeTooLarge(maxNodes, characters.size());
      const auto id = static_cast<TokenId>(leaf->value);
      lattice.insert(static_cast<std::int64_t>(start), static_cast<std::int64_t>(leaf->length),
                     vocab_[leaf->value].score, id);
      coveredByOne = coveredByOne || leaf->length == 1;
    }
    searchSteps += search.consumed();
    if (!coveredByOne)
      lattice.insert(static_cast<std::int64_t>(start), 1, unknownPiece_.score, unknownTokenId_);
  }
  return lattice.tokens();
}

std::optional<TokenId> UnigramTokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = internal::lookup(tokensToIds_, token)) return id;
  return unknownTokenId_;
}

std::optional<std::string> UnigramTokenizer::convertIdToToken(TokenId id) const {
  if (id < 0 || id >= static_cast<TokenId>(vocab_.size())) return std::nullopt;
  return vocab_[static_cast<std::size_t>(id)].token;
}

}  // namespace tokenizers
