#include "tokenizers/bpe_merges.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>

#include "base/unicode.h"
#include "base/utf.h"

namespace tokenizers::internal {
namespace {

// True when every scalar of the UTF-8 text is below U+0300, the first combining mark: such
// text is already in NFC (nothing composes with, or decomposes into, these scalars alone).
// Their UTF-8 lead bytes are ASCII or 0xC2..0xCB.
bool belowCombiningMarks(std::string_view text) {
  constexpr unsigned char kFirstLead = 0xC2, kLastLead = 0xCB, kFirstContinuation = 0x80,
                          kLastContinuation = 0xBF;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstContinuation) continue;
    if (byte <= kLastContinuation) continue;  // checked with its lead byte below
    if (byte < kFirstLead || byte > kLastLead) return false;
  }
  return base::isValidUtf8(text);
}

std::string canonicalForm(std::string_view text) {
  return belowCombiningMarks(text) ? std::string(text) : base::nfc(text);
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
  if (belowCombiningMarks(text)) {
    const auto found = symbols_.find(text);
    return found == symbols_.end() ? kNoSymbol : found->second;
  }
  return findCanonical(base::nfc(text));
}

void mergePlain(const MergeTable& table, std::vector<Symbol>& symbols) {
  while (symbols.size() > 1) {
    const MergeRule* best = nullptr;
    SymbolId a = kNoSymbol, b = kNoSymbol;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const MergeRule* rule = table.rule(symbols[i].id, symbols[i + 1].id);
      if (rule && (!best || rule->rank < best->rank)) {
        best = rule;
        a = symbols[i].id;
        b = symbols[i + 1].id;
      }
    }
    if (!best) return;
    // Rebuilt in place: the write position never passes the read position.
    std::size_t write = 0;
    for (std::size_t read = 0; read < symbols.size(); ++write) {
      if (read + 1 < symbols.size() && symbols[read].id == a && symbols[read + 1].id == b) {
        symbols[write] = {best->merged, symbols[read].start};
        read += 2;
      } else {
        symbols[write] = symbols[read];
        ++read;
      }
    }
    symbols.resize(write);
  }
}

void mergeWithHeap(const MergeTable& table, std::vector<Symbol>& symbols) {
  // The word as a doubly linked list over character positions; a merged symbol keeps the
  // position of its left part, and its right part's slot is marked dead.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t n = symbols.size();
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
    if (const MergeRule* rule = table.rule(symbols[left].id, symbols[next[left]].id))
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
      const MergeRule* rule = table.rule(symbols[left].id, symbols[right].id);
      if (!rule || rule->rank != rank) continue;
      symbols[left].id = rule->merged;
      alive[right] = false;
      next[left] = next[right];
      if (next[right] != kNone) previous[next[right]] = left;
      pushPair(previous[left]);
      pushPair(left);
    }
  }

  std::size_t write = 0;
  for (std::size_t i = n == 0 ? kNone : 0; i != kNone; i = next[i]) symbols[write++] = symbols[i];
  symbols.resize(write);
}

}  // namespace tokenizers::internal
