#include "tokenizers/bpe_merges.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>

#include "base/unicode.h"
#include "base/utf.h"

namespace tokenizers::internal {
namespace {

std::string canonicalForm(std::string_view text) {
  return base::isAscii(text) ? std::string(text) : base::nfc(text);
}

constexpr std::int64_t kNoRank = std::numeric_limits<std::int64_t>::max();

}  // namespace

MergeTable::MergeTable() {
  scalarIds_.fill(kNoSymbol);
}

void MergeTable::reserve(std::size_t merges) {
  rules_.reserve(merges);
  symbols_.reserve(merges + kDirectScalars);
}

SymbolId MergeTable::intern(std::string_view text) {
  std::string canonical = canonicalForm(text);
  if (const SymbolId found = findCanonical(canonical); found != kNoSymbol) return found;
  const auto id = static_cast<SymbolId>(symbols_.size());
  std::size_t offset = 0;
  const char32_t first = base::decodeUtf8(canonical, offset);
  if (offset == canonical.size() && first < kDirectScalars && !canonical.empty())
    scalarIds_[first] = id;
  symbols_.emplace(std::move(canonical), id);
  return id;
}

void MergeTable::addMerge(std::string_view a, std::string_view b, std::int64_t rank) {
  const SymbolId left = intern(a);
  const SymbolId right = intern(b);
  std::string joined(a);
  joined.append(b);
  const SymbolId merged = intern(joined);
  rules_.insert_or_assign(pairKey(left, right), MergeRule{rank, merged});
}

SymbolId MergeTable::findCanonical(const std::string& canonical) const {
  const auto found = symbols_.find(std::string_view(canonical));
  return found == symbols_.end() ? kNoSymbol : found->second;
}

SymbolId MergeTable::find(std::string_view text) const {
  if (base::isAscii(text)) {
    const auto found = symbols_.find(text);
    return found == symbols_.end() ? kNoSymbol : found->second;
  }
  return findCanonical(base::nfc(text));
}

std::vector<std::size_t> mergePlain(const MergeTable& table, const std::vector<SymbolId>& word) {
  struct Piece {
    SymbolId id;
    std::size_t start;
  };
  std::vector<Piece> pieces;
  pieces.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) pieces.push_back({word[i], i});
  std::vector<Piece> rebuilt;
  rebuilt.reserve(pieces.size());
  while (pieces.size() > 1) {
    const MergeRule* best = nullptr;
    SymbolId a = kNoSymbol, b = kNoSymbol;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      const MergeRule* rule = table.rule(pieces[i].id, pieces[i + 1].id);
      if (rule && (!best || rule->rank < best->rank)) {
        best = rule;
        a = pieces[i].id;
        b = pieces[i + 1].id;
      }
    }
    if (!best) break;
    rebuilt.clear();
    for (std::size_t i = 0; i < pieces.size();) {
      if (i + 1 < pieces.size() && pieces[i].id == a && pieces[i + 1].id == b) {
        rebuilt.push_back({best->merged, pieces[i].start});
        i += 2;
      } else {
        rebuilt.push_back(pieces[i]);
        ++i;
      }
    }
    std::swap(pieces, rebuilt);
  }
  std::vector<std::size_t> starts;
  starts.reserve(pieces.size());
  for (const Piece& piece : pieces) starts.push_back(piece.start);
  return starts;
}

std::vector<std::size_t> mergeWithHeap(const MergeTable& table, const std::vector<SymbolId>& word) {
  // The word as a doubly linked list over character positions; a merged symbol keeps the
  // position of its left part, and its right part's slot is marked dead.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t n = word.size();
  std::vector<SymbolId> ids(word);
  std::vector<std::size_t> next(n), previous(n);
  std::vector<bool> alive(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? i + 1 : kNone;
    previous[i] = i > 0 ? i - 1 : kNone;
  }

  struct Entry {
    std::int64_t rank;
    std::size_t position;
    bool operator>(const Entry& other) const {
      return rank != other.rank ? rank > other.rank : position > other.position;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  const auto pushPair = [&](std::size_t left) {
    if (left == kNone || next[left] == kNone) return;
    if (const MergeRule* rule = table.rule(ids[left], ids[next[left]]))
      heap.push({rule->rank, left});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) pushPair(i);

  std::vector<std::size_t> round;
  while (!heap.empty()) {
    // Every occurrence of the lowest rank, in word order (entries are ordered by position).
    const std::int64_t rank = heap.top().rank;
    round.clear();
    while (!heap.empty() && heap.top().rank == rank) {
      const std::size_t position = heap.top().position;
      heap.pop();
      if (round.empty() || round.back() != position) round.push_back(position);
    }
    for (const std::size_t left : round) {
      // Earlier merges of this round may have consumed or changed this occurrence.
      if (!alive[left] || next[left] == kNone) continue;
      const std::size_t right = next[left];
      const MergeRule* rule = table.rule(ids[left], ids[right]);
      if (!rule || rule->rank != rank) continue;
      ids[left] = rule->merged;
      alive[right] = false;
      next[left] = next[right];
      if (next[right] != kNone) previous[next[right]] = left;
      pushPair(previous[left]);
      pushPair(left);
    }
  }

  std::vector<std::size_t> starts;
  for (std::size_t i = n == 0 ? kNone : 0; i != kNone; i = next[i]) starts.push_back(i);
  return starts;
}

}  // namespace tokenizers::internal
