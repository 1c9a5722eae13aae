#pragma once
// The merge table and merge loop of the byte-pair model.
//
// Symbols are compared under canonical equivalence, so every symbol text is interned once
// by its NFC form and the loop works on small integer ids:
//
//   symbols:  "a" -> 0   "b" -> 1   "ab" -> 2   "c" -> 3   (NFC text -> id)
//   rules:    (0, 1) -> {rank 0, merged 2}   (2, 3) -> {rank 1, merged 4}
//
// A character that no merge names has no id (kNoSymbol) and never merges. A merged symbol is
// spelled as its merge spells a + b, whatever spelling of the pair the text used, so that
// the exact vocabulary lookup finds the merge's own symbol.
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
#include <vector>

#include "tokenizers/model_support.h"

namespace tokenizers::internal {

using SymbolId = std::int32_t;
inline constexpr SymbolId kNoSymbol = -1;
// The spelling of a symbol that no merge made: the text's own characters.
inline constexpr std::int32_t kTextSpelling = -1;
// The spelling of a merged symbol whose merge wrote a, b and a + b in canonical form: the
// symbol's canonical text, which is also the text's own spelling wherever the text's
// characters are all below U+0300 (canonical already, and equivalent to the merge's).
inline constexpr std::int32_t kCanonicalSpelling = -2;

struct MergeRule {
  std::int64_t rank = 0;
  SymbolId merged = kNoSymbol;
  // kCanonicalSpelling, or the index of the merge's a + b text (spelling()).
  std::int32_t spelling = kCanonicalSpelling;
};

class MergeTable {
 public:
  MergeTable();

  // The id of a symbol text (any spelling), creating one when new. Construction only.
  SymbolId intern(std::string_view text);
  // Stores (a, b) -> (rank, a + b); a pair given again takes the later rank and keeps the
  // spelling it was first given.
  void addMerge(std::string_view a, std::string_view b, std::int64_t rank);
  // The a + b text of a rule's merge.
  const std::string& spelling(std::int32_t index) const {
    return spellings_[static_cast<std::size_t>(index)];
  }
  // The canonical (NFC) text of a symbol.
  const std::string& canonicalText(SymbolId id) const {
    return symbolTexts_[static_cast<std::size_t>(id)];
  }

  // The id of a symbol text (any spelling); kNoSymbol when no merge names it.
  SymbolId find(std::string_view text) const;
  // The id of a character that is one scalar below kDirectScalars (stable under NFC on its
  // own, so its id needs no normalization).
  SymbolId findDirect(char32_t scalar) const { return scalarIds_[scalar]; }
  const MergeRule* rule(SymbolId a, SymbolId b) const {
    if (a < 0 || b < 0 || ruleSlots_.empty()) return nullptr;
    const std::uint64_t key = pairKey(a, b);
    for (std::size_t i = pairHash(key) & ruleMask();; i = (i + 1) & ruleMask()) {
      const RuleSlot& slot = ruleSlots_[i];
      if (slot.key == key) return &slot.rule;
      if (slot.key == kEmptyPair) return nullptr;
    }
  }
  std::size_t size() const { return ruleCount_; }
  void reserve(std::size_t merges);

  // Scalars below this have a direct id slot: none of them changes under NFC alone.
  static constexpr char32_t kDirectScalars = 0x300;

 private:
  // Both tables are open-addressed with linear probing, at most half full, so that loading
  // tens of thousands of merges makes no allocation per merge and a lookup touches one or
  // two adjacent slots.
  struct RuleSlot {
    std::uint64_t key;
    MergeRule rule;
  };
  // A symbol slot: 32 bits of the text's hash to skip most text compares, and the id
  // (kNoSymbol when empty); the text itself is symbolTexts_[id].
  struct SymbolSlot {
    std::uint32_t tag = 0;
    SymbolId id = kNoSymbol;
  };
  // No pair of two valid ids has all bits set.
  static constexpr std::uint64_t kEmptyPair = ~std::uint64_t{0};

  static std::uint64_t pairKey(SymbolId a, SymbolId b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
  }
  static std::size_t pairHash(std::uint64_t key) { return static_cast<std::size_t>(mix64(key)); }
  std::size_t ruleMask() const { return ruleSlots_.size() - 1; }
  // The slot of the canonical text: its id, or the empty slot where it would go.
  std::size_t symbolSlot(std::string_view canonical, std::size_t hash) const;
  SymbolId findCanonical(std::string_view canonical) const;
  SymbolId insertCanonical(std::string_view canonical);
  void growRules(std::size_t capacity);
  void growSymbols(std::size_t capacity);

  std::vector<SymbolSlot> symbolSlots_;
  std::vector<std::string> symbolTexts_;  // NFC text by id
  std::vector<RuleSlot> ruleSlots_;
  std::size_t ruleCount_ = 0;
  std::array<SymbolId, kDirectScalars> scalarIds_;
  std::string scratch_;                 // the joined text of the merge being added
  std::vector<std::string> spellings_;  // a + b of the merges not written in canonical form
};

// One symbol of a word: its id, where it starts (a merged symbol keeps its left part's), and
// its spelling when a merge made it.
struct Symbol {
  Symbol() = default;
  Symbol(SymbolId id, std::size_t start, std::int32_t spelling = kTextSpelling)
      : id(id), spelling(spelling), start(start) {}

  SymbolId id = kNoSymbol;
  std::int32_t spelling = kTextSpelling;  // beside id, so a symbol stays 16 bytes
  std::size_t start = 0;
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
