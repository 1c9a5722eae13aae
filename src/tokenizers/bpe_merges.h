#pragma once
// The merge table and merge loop of the byte-pair model.
//
// Symbols are compared under canonical equivalence, so every symbol text is interned once
// by its NFC form and the loop works on small integer ids:
//
//   symbols:  "a" -> 0   "b" -> 1   "ab" -> 2   "c" -> 3   (NFC text -> id)
//   rules:    (0, 1) -> {rank 0, merged 2}   (2, 3) -> {rank 1, merged 4}
//
// A character that no merge names has no id (kNoSymbol) and never merges.
//
// One round of the loop takes the pair of lowest rank and merges all its occurrences left to
// right without overlap ("a a a" with (a, a) gives "aa a"); rounds repeat until no pair has a
// rank. mergeWithHeap does this in O(n log n): every adjacent pair with a rank sits in a
// min-heap keyed by (rank, position); a round pops every entry of the lowest rank, then
// merges those still current in position order, pushing the pairs the merges create.
// mergePlain is the direct loop, O(n) per round; both give the same result, and short
// words take the plain loop because it is faster there.
//
//   std::vector<Symbol> word = {{0, 0}, {1, 1}, {3, 2}};
//   mergeWithHeap(table, word);   // word == {{4, 0}}: one symbol "abc" starting at 0

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizers/model_support.h"

namespace tokenizers::internal {

using SymbolId = std::int32_t;
inline constexpr SymbolId kNoSymbol = -1;

struct MergeRule {
  std::int64_t rank = 0;
  SymbolId merged = kNoSymbol;
};

class MergeTable {
 public:
  MergeTable();

  // The id of a symbol text (any spelling), creating one when new. Construction only.
  SymbolId intern(std::string_view text);
  // Stores (a, b) -> (rank, a + b); a pair given again takes the later rank.
  void addMerge(std::string_view a, std::string_view b, std::int64_t rank);

  // The id of a symbol text (any spelling); kNoSymbol when no merge names it.
  SymbolId find(std::string_view text) const;
  // The id of a character that is one scalar below kDirectScalars (stable under NFC on its
  // own, so its id needs no normalization).
  SymbolId findDirect(char32_t scalar) const { return scalarIds_[scalar]; }
  const MergeRule* rule(SymbolId a, SymbolId b) const {
    if (a < 0 || b < 0) return nullptr;
    const auto found = rules_.find(pairKey(a, b));
    return found == rules_.end() ? nullptr : &found->second;
  }
  std::size_t size() const { return rules_.size(); }
  void reserve(std::size_t merges);

  // Scalars below this have a direct id slot: none of them changes under NFC alone.
  static constexpr char32_t kDirectScalars = 0x300;

 private:
  static std::uint64_t pairKey(SymbolId a, SymbolId b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
  }
  SymbolId findCanonical(const std::string& canonical) const;

  std::unordered_map<std::string, SymbolId, TransparentStringHash, std::equal_to<>> symbols_;
  std::unordered_map<std::uint64_t, MergeRule> rules_;
  std::array<SymbolId, kDirectScalars> scalarIds_;
};

// One symbol of a word: its id and where it starts (a merged symbol keeps its left part's).
struct Symbol {
  SymbolId id;
  std::size_t start;
};

// Both loops replace the symbols of a word's characters with the final symbols, in place.
void mergePlain(const MergeTable& table, std::vector<Symbol>& symbols);
void mergeWithHeap(const MergeTable& table, std::vector<Symbol>& symbols);

// Words up to this many characters take the plain loop: its rounds cost less than heap
// upkeep when a round scans only a few pairs.
inline constexpr std::size_t kPlainMergeLimit = 24;

inline void merge(const MergeTable& table, std::vector<Symbol>& symbols) {
  if (symbols.size() <= kPlainMergeLimit)
    mergePlain(table, symbols);
  else
    mergeWithHeap(table, symbols);
}

}  // namespace tokenizers::internal
