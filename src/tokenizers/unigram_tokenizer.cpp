#include "tokenizers/unigram_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/graphemes.h"
#include "base/number_format.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "tokenizers/text_budget.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/work_counters.h"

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
  // The best predecessor of a node is the first of the nodes ending where it starts whose sum
  // (backtrace score + the node's own score, rounded to float) is the highest. Rounding never
  // reverses an order, so that node is always a record: an ending node whose backtrace score
  // beats every one before it. The records rise, and so do their rounded sums, so the first
  // record that reaches the highest sum is found by halving: the search costs the nodes times
  // the logarithm of the longest piece, where weighing every pair would cost the square of
  // the longest piece at every position. A NaN, or a node scored infinite (whose sum with an
  // opposite infinity is NaN), breaks the ordering: such nodes weigh every pair as written.
  const std::size_t n = characters_.size();
  std::size_t weighings = 0;
  const auto counted = [&](std::vector<std::size_t> path) {
    if (internal::WorkCounts* counts = internal::countedWork())
      counts->latticeWeighings += weighings;
    return path;
  };
  std::vector<std::size_t> records;
  for (std::size_t pos = 0; pos <= n; ++pos) {
    if (beginNodes_[pos].empty()) return counted({});
    const std::vector<std::size_t>& ending = endNodes_[pos];
    records.clear();
    bool ordered = true;
    for (const std::size_t left : ending) {
      const float score = nodes_[left].backtraceScore;
      ordered = ordered && !std::isnan(score);
      if (records.empty() || score > nodes_[records.back()].backtraceScore) records.push_back(left);
    }
    weighings += ending.size();
    for (const std::size_t right : beginNodes_[pos]) {
      TokenLatticeNode& r = nodes_[right];
      r.prev.reset();
      if (ending.empty()) continue;
      const auto sum = [&](std::size_t left) { return nodes_[left].backtraceScore + r.score; };
      if (!ordered || !std::isfinite(r.score)) {
        std::size_t best = ending.front();
        for (const std::size_t left : ending) {
          if (sum(left) > sum(best)) best = left;
        }
        weighings += ending.size();
        r.prev = best;
        r.backtraceScore = sum(best);
        continue;
      }
      const float highest = sum(records.back());
      std::size_t low = 0, high = records.size() - 1;  // records[high] reaches the highest
      while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        ++weighings;
        if (sum(records[middle]) < highest) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      ++weighings;
      r.prev = records[low];
      r.backtraceScore = highest;
    }
  }
  const TokenLatticeNode& end = nodes_[beginNodes_[n].front()];
  if (!end.prev) return counted({});
  std::vector<std::size_t> path;
  for (std::optional<std::size_t> at = end.prev; at && nodes_[*at].prev; at = nodes_[*at].prev)
    path.push_back(*at);
  std::reverse(path.begin(), path.end());
  return counted(std::move(path));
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

// A piece of the vocabulary adds a node at every position whose text it spells, so pieces of
// hundreds of characters over a run that spells them all make hundreds of nodes a character:
// the lattice, and the character tables it is built on, are held within the encode's
// TextBudget, each charged before it is made.
constexpr std::string_view kLatticeStep = "the Unigram model's lattice";
constexpr std::string_view kPrefixSearchStep = "the Unigram model's prefix search";
// A node, and its places in the lists of nodes beginning and ending at a position.
constexpr std::size_t kNodeBytes = sizeof(TokenLatticeNode) + 2 * sizeof(std::size_t);
// A position's two lists of nodes.
constexpr std::size_t kPositionBytes = 2 * sizeof(std::vector<std::size_t>);

}  // namespace

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text) const {
  HeldBytes held(kLatticeStep);
  const std::vector<std::string_view> characters = base::graphemes(text);
  std::size_t keyBytes = characters.size() * (sizeof(std::string_view) + kPositionBytes);
  for (const std::string_view character : characters)
    keyBytes += TextBudget::heldBytes(character.size());
  held.charge(keyBytes + kPositionBytes + 2 * kNodeBytes);  // with the start and end nodes
  const std::vector<std::string> keys(characters.begin(), characters.end());

  TokenLattice lattice(characters, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
  // The prefix searches walk as deep as the text spells a piece from each position: a piece
  // of 60,000 characters over a long run of its first makes that the text times 60,000.
  // The walk is the lattice's pattern work, spent from the encode's pattern budget.
  std::size_t prefixSteps = 0;
  base::RegexBudget::Steps spent(kPrefixSearchStep);
  for (std::size_t start = 0; start < characters.size(); ++start) {
    bool coveredByOne = false;
    auto search = trie_.commonPrefixSearch(std::span<const std::string>(keys).subspan(start));
    while (const auto leaf = search.next()) {
      held.charge(kNodeBytes);
      const auto id = static_cast<TokenId>(leaf->value);
      lattice.insert(static_cast<std::int64_t>(start), static_cast<std::int64_t>(leaf->length),
                     vocab_[leaf->value].score, id);
      coveredByOne = coveredByOne || leaf->length == 1;
    }
    prefixSteps += search.consumed();
    spent.add(search.consumed());
    if (!coveredByOne) {
      held.charge(kNodeBytes);
      lattice.insert(static_cast<std::int64_t>(start), 1, unknownPiece_.score, unknownTokenId_);
    }
  }
  spent.flush();
  if (internal::WorkCounts* counts = internal::countedWork()) counts->prefixSteps += prefixSteps;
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
