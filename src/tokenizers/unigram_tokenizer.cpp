#include "tokenizers/unigram_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/graphemes.h"
#include "base/number_format.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "tokenizers/held_bytes_budget.h"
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
  if (characters_.size() > kMostPositions)
    throw TokenizerError::tooLong("a piece of more than " + std::to_string(kMostPositions) +
                                  " characters for the Unigram model's lattice");
  const auto n = static_cast<std::uint32_t>(characters_.size());
  nodes_.push_back({bosTokenId, 0, 0, 0, 0, kNone});
  nodes_.push_back({eosTokenId, n, 0, 0, 0, kNone});
}

void TokenLattice::insert(std::int64_t startOffset, std::int64_t length, float score,
                          TokenId tokenId) {
  if (nodes_.size() >= kMostPositions)
    throw TokenizerError::tooLong("more than " + std::to_string(kMostPositions) +
                                  " nodes in the Unigram model's lattice");
  nodes_.push_back({tokenId, static_cast<std::uint32_t>(startOffset),
                    static_cast<std::uint32_t>(length), score, 0, kNone});
}

std::vector<TokenLatticeNode> TokenLattice::nodes() const {
  std::vector<TokenLatticeNode> result;
  result.reserve(nodes_.size());
  for (const Node& node : nodes_) {
    TokenLatticeNode& made = result.emplace_back();
    made.tokenId = node.tokenId;
    made.startOffset = node.start;
    made.length = node.length;
    made.score = node.score;
    if (node.prev != kNone) made.prev = node.prev;
    made.backtraceScore = node.backtraceScore;
  }
  return result;
}

template <typename Position>
TokenLattice::Index TokenLattice::indexBy(Position position, std::uint32_t left) const {
  // A counting sort: stable, so each position's nodes keep the order they were made in.
  const std::size_t n = characters_.size();
  Index index;
  index.starts.assign(n + 2, 0);
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    if (i != left) ++index.starts[position(nodes_[i]) + 1];
  }
  for (std::size_t p = 1; p < index.starts.size(); ++p) index.starts[p] += index.starts[p - 1];
  index.order.resize(index.starts.back());
  std::vector<std::uint32_t> next(index.starts.begin(), index.starts.end() - 1);
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    if (i != left) index.order[next[position(nodes_[i])]++] = i;
  }
  return index;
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
  base::internal::WorkSteps weighings(internal::kLatticeWeighings);
  // The start node begins nowhere and the end node ends nowhere.
  const Index beginning = indexBy([](const Node& node) { return node.start; }, 0);
  const Index ending = indexBy([](const Node& node) { return node.start + node.length; }, 1);
  std::vector<std::uint32_t> records;
  for (std::size_t pos = 0; pos <= n; ++pos) {
    const std::span<const std::uint32_t> begins = beginning.at(pos);
    const std::span<const std::uint32_t> ends = ending.at(pos);
    if (begins.empty()) return {};
    const bool ordered = collectRecords(ends, records);
    weighings += ends.size();
    for (const std::uint32_t right : begins) {
      weighings += linkBestPredecessor(nodes_[right], ends, records, ordered);
    }
  }
  return bestPath();
}

bool TokenLattice::collectRecords(std::span<const std::uint32_t> ends,
                                  std::vector<std::uint32_t>& records) const {
  records.clear();
  bool ordered = true;
  for (const std::uint32_t left : ends) {
    const float score = nodes_[left].backtraceScore;
    ordered = ordered && !std::isnan(score);
    if (records.empty() || score > nodes_[records.back()].backtraceScore) records.push_back(left);
  }
  return ordered;
}

std::uint64_t TokenLattice::linkBestPredecessor(Node& right, std::span<const std::uint32_t> ends,
                                                const std::vector<std::uint32_t>& records,
                                                bool ordered) const {
  right.prev = kNone;
  if (ends.empty()) return 0;
  const auto sum = [&](std::uint32_t left) { return nodes_[left].backtraceScore + right.score; };
  if (!ordered || !std::isfinite(right.score)) {
    std::uint32_t best = ends.front();
    for (const std::uint32_t left : ends) {
      if (sum(left) > sum(best)) best = left;
    }
    right.prev = best;
    right.backtraceScore = sum(best);
    return ends.size();
  }
  const float highest = sum(records.back());
  std::uint64_t weighings = 1;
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
  right.prev = records[low];
  right.backtraceScore = highest;
  return weighings;
}

std::vector<std::size_t> TokenLattice::bestPath() const {
  const Node& end = nodes_[1];
  if (end.prev == kNone) return {};
  std::vector<std::size_t> path;
  for (std::uint32_t at = end.prev; at != kNone && nodes_[at].prev != kNone; at = nodes_[at].prev)
    path.push_back(at);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::string> TokenLattice::tokens() {
  std::vector<std::string> texts;
  for (const std::size_t index : viterbi()) {
    const Node& node = nodes_[index];
    std::string text;
    for (std::uint32_t i = 0; i < node.length; ++i) text.append(characters_[node.start + i]);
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
// the lattice, at the size it really holds, is held within the encode's HeldBytesBudget, each
// node charged before it is made.
constexpr std::string_view kLatticeStep = "the Unigram model's lattice";
constexpr std::string_view kPrefixSearchStep = "the Unigram model's prefix search";

}  // namespace

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text) const {
  HeldBytesCharge held(kLatticeStep);
  // Its characters, and the two node lists of each position and the end.
  std::vector<std::string_view> characters = base::graphemes(text);
  held.charge((characters.size() + 1) * TokenLattice::kPositionBytes);
  held.charge(2 * TokenLattice::kNodeBytes);  // the start and end nodes
  TokenLattice lattice(std::move(characters), bosTokenId_.value_or(0), eosTokenId_.value_or(0));
  const std::vector<std::string_view>& keys = lattice.characters();
  // The prefix searches walk as deep as the text spells a piece from each position: a piece
  // of 60,000 characters over a long run of its first makes that the text times 60,000.
  // The walk is the lattice's pattern work, spent from the encode's pattern budget.
  base::internal::WorkSteps prefixSteps(internal::kPrefixSteps);
  base::RegexBudget::Steps spent(kPrefixSearchStep);
  for (std::size_t start = 0; start < keys.size(); ++start) {
    bool coveredByOne = false;
    auto search = trie_.commonPrefixSearch(std::span<const std::string_view>(keys).subspan(start));
    while (const auto leaf = search.next()) {
      held.charge(TokenLattice::kNodeBytes);
      const auto id = static_cast<TokenId>(leaf->value);
      lattice.insert(static_cast<std::int64_t>(start), static_cast<std::int64_t>(leaf->length),
                     vocab_[leaf->value].score, id);
      coveredByOne = coveredByOne || leaf->length == 1;
    }
    prefixSteps += search.consumed();
    spent.add(search.consumed());
    if (!coveredByOne) {
      held.charge(TokenLattice::kNodeBytes);
      lattice.insert(static_cast<std::int64_t>(start), 1, unknownPiece_.score, unknownTokenId_);
    }
  }
  spent.flush();
  return lattice.tokens();
}

std::optional<TokenId> UnigramTokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = internal::lookup(tokensToIds_, token)) return id;
  return unknownTokenId_;
}

std::optional<std::string_view> UnigramTokenizer::tokenView(TokenId id) const {
  if (id < 0 || id >= static_cast<TokenId>(vocab_.size())) return std::nullopt;
  return std::string_view(vocab_[static_cast<std::size_t>(id)].token);
}

std::optional<std::string> UnigramTokenizer::convertIdToToken(TokenId id) const {
  if (id < 0 || id >= static_cast<TokenId>(vocab_.size())) return std::nullopt;
  return vocab_[static_cast<std::size_t>(id)].token;
}

}  // namespace tokenizers
