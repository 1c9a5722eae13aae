/*
 * Stores byte-pair merges as rules over small symbol ids and applies them to words. Loading goes
 * through addMerge, which interns both parts and their joined text, then files the rule under the
 * id pair; find and rule() later read the same two hash tables. The merge loops only read the
 * table and rewrite the caller's symbol list. They hold pointers into the rule slots, which growth
 * moves, so every merge has to be added before a loop runs.
 */
#include "tokenizers/bpe_merges.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include "base/unicode.h"
#include "base/utf.h"

namespace tokenizers::internal {
namespace {

// True when every scalar of the UTF-8 text is below U+0300, the first combining mark: such
// text is already in NFC (nothing composes with, or decomposes into, these scalars alone).
// Their UTF-8 lead bytes are ASCII or 0xC2..0xCB.
bool belowCombiningMarks(std::string_view text) {
  // U+02FF is written CB BF and U+0300 is CC 80, so the lead byte alone decides the range.
  constexpr unsigned char kFirstLead = 0xC2, kLastLead = 0xCB, kFirstContinuation = 0x80,
                          kLastContinuation = 0xBF;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstContinuation) continue;
    if (byte <= kLastContinuation) continue;  // checked with its lead byte below
    if (byte < kFirstLead || byte > kLastLead) return false;
  }
  // The loop judges bytes one at a time, so a stray continuation byte gets past it; this checks
  // the sequences. A false result only sends the caller through NFC.
  return base::isValidUtf8(text);
}

constexpr std::int64_t kNoRank = std::numeric_limits<std::int64_t>::max();

}  // namespace

MergeTable::MergeTable() {
  // Zero is a valid id, so unset entries need the explicit marker.
  scalarIds_.fill(kNoSymbol);
}

namespace {

constexpr std::size_t kMinimumSlots = 16;
constexpr unsigned kTagShift = 32;

// A power of two with room for `count` entries at half load.
std::size_t slotsFor(std::size_t count) {
  // For example 3 entries give the minimum of 16 slots, and 20 give 40, rounded up to 64. The
  // power of two lets a probe wrap with a mask instead of a division.
  return std::bit_ceil(std::max(kMinimumSlots, count * 2));
}

std::size_t textHash(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

// Takes the upper half because the low bits already choose the slot, so entries that collide there
// can still differ in tag. Equal tags prove nothing: the text compare decides.
std::uint32_t tagOf(std::size_t hash) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> kTagShift);
}

}  // namespace

void MergeTable::reserve(std::size_t merges) {
  // Every merge names at most one new symbol besides the characters.
  if (slotsFor(merges) > ruleSlots_.size()) growRules(slotsFor(merges));
  // With 1000 merges this makes room for 1768 symbols, so 4096 slots. It is a size hint:
  // insertCanonical still grows the table if more arrive.
  const std::size_t symbols = merges + kDirectScalars;
  if (slotsFor(symbols) > symbolSlots_.size()) growSymbols(slotsFor(symbols));
  symbolTexts_.reserve(symbols);
}

void MergeTable::growRules(std::size_t capacity) {
  std::vector<RuleSlot> old = std::exchange(ruleSlots_, std::vector<RuleSlot>(capacity));
  // A value-initialised key is 0, which is the real key of the pair (0, 0), so empty slots must be
  // marked before any rule is placed.
  for (RuleSlot& slot : ruleSlots_) slot.key = kEmptyPair;
  for (const RuleSlot& slot : old) {
    if (slot.key == kEmptyPair) continue;
    // ruleMask() already reflects the new capacity here. Keys are unique, so the first empty slot
    // is the right one, with no compare needed.
    std::size_t i = pairHash(slot.key) & ruleMask();
    while (ruleSlots_[i].key != kEmptyPair) i = (i + 1) & ruleMask();
    ruleSlots_[i] = slot;
  }
}

void MergeTable::growSymbols(std::size_t capacity) {
  symbolSlots_.assign(capacity, SymbolSlot{});
  const std::size_t mask = capacity - 1;
  // The slots can be rebuilt from the texts alone, because an id is its text's index.
  for (std::size_t id = 0; id < symbolTexts_.size(); ++id) {
    const std::size_t hash = textHash(symbolTexts_[id]);
    std::size_t i = hash & mask;
    while (symbolSlots_[i].id != kNoSymbol) i = (i + 1) & mask;
    symbolSlots_[i] = {tagOf(hash), static_cast<SymbolId>(id)};
  }
}

std::size_t MergeTable::symbolSlot(std::string_view canonical, std::size_t hash) const {
  const std::size_t mask = symbolSlots_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  // Ends only because at least half the slots are empty. The table must not have zero slots, or
  // the mask would wrap to all ones.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const SymbolSlot& slot = symbolSlots_[i];
    if (slot.id == kNoSymbol) return i;
    if (slot.tag == tag && symbolTexts_[static_cast<std::size_t>(slot.id)] == canonical) return i;
  }
}

SymbolId MergeTable::findCanonical(std::string_view canonical) const {
  if (symbolSlots_.empty()) return kNoSymbol;
  // A miss lands on an empty slot, whose id is kNoSymbol already.
  return symbolSlots_[symbolSlot(canonical, textHash(canonical))].id;
}

SymbolId MergeTable::insertCanonical(std::string_view canonical) {
  // Growing comes before the slot reference is taken, since it replaces the slots. The ninth
  // symbol in 16 slots asks for 18 and moves the table to 32.
  if ((symbolTexts_.size() + 1) * 2 > symbolSlots_.size())
    growSymbols(slotsFor(symbolTexts_.size() + 1));
  const std::size_t hash = textHash(canonical);
  SymbolSlot& slot = symbolSlots_[symbolSlot(canonical, hash)];
  if (slot.id != kNoSymbol) return slot.id;
  const auto id = static_cast<SymbolId>(symbolTexts_.size());
  slot = {tagOf(hash), id};
  symbolTexts_.emplace_back(canonical);
  std::size_t offset = 0;
  const char32_t first = canonical.empty() ? 0 : base::decodeUtf8(canonical, offset);
  // Only a text of exactly one low scalar gets a direct entry: "ab" stops decoding at offset 1 of
  // 2 and gets none. The range test also keeps the index inside the array.
  if (!canonical.empty() && offset == canonical.size() && first < kDirectScalars)
    scalarIds_[first] = id;
  return id;
}

SymbolId MergeTable::intern(std::string_view text) {
  if (belowCombiningMarks(text)) return insertCanonical(text);
  return insertCanonical(base::nfc(text));
}

void MergeTable::addMerge(std::string_view a, std::string_view b, std::int64_t rank) {
  const SymbolId left = intern(a);
  const SymbolId right = intern(b);
  scratch_.assign(a);
  scratch_.append(b);
  // Interning the result gives it an id that later merges can name as their own left or right
  // part.
  const SymbolId merged = intern(scratch_);
  if ((ruleCount_ + 1) * 2 > ruleSlots_.size()) growRules(slotsFor(ruleCount_ + 1));
  const std::uint64_t key = pairKey(left, right);
  std::size_t i = pairHash(key) & ruleMask();
  while (ruleSlots_[i].key != kEmptyPair && ruleSlots_[i].key != key) i = (i + 1) & ruleMask();
  if (ruleSlots_[i].key == kEmptyPair) {
    ++ruleCount_;
    // Merges written in canonical form (all of a byte-level vocabulary) keep no copy: the
    // symbol's own text is their spelling.
    std::int32_t spelling = kCanonicalSpelling;
    // Example: "e" plus a separate U+0301 interns as the single character U+00E9, so the joined
    // text differs from the symbol's text and is kept in spellings_.
    if (symbolTexts_[static_cast<std::size_t>(left)] != a ||
        symbolTexts_[static_cast<std::size_t>(right)] != b ||
        symbolTexts_[static_cast<std::size_t>(merged)] != scratch_) {
      spelling = static_cast<std::int32_t>(spellings_.size());
      spellings_.push_back(scratch_);
    }
    ruleSlots_[i] = {key, MergeRule{rank, merged, spelling}};
  } else {
    // The merged id needs no update: equivalent parts join to equivalent texts, which share one
    // id.
    ruleSlots_[i].rule.rank = rank;
  }
}

SymbolId MergeTable::find(std::string_view text) const {
  if (belowCombiningMarks(text)) return findCanonical(text);
  return findCanonical(base::nfc(text));
}

void mergePlain(const MergeTable& table, std::vector<Symbol>& symbols) {
  while (symbols.size() > 1) {
    const MergeRule* best = nullptr;
    SymbolId a = kNoSymbol, b = kNoSymbol;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const MergeRule* rule = table.rule(symbols[i].id, symbols[i + 1].id);
      // The strict comparison keeps the leftmost pair on equal ranks.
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
        // Keeping the left part's start lets a symbol's extent in the text be read from the next
        // symbol's start.
        symbols[write] = {best->merged, symbols[read].start, best->spelling};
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
      // Ordering by position within a rank makes the entries of a round come out left to right,
      // which decides how overlapping occurrences resolve.
      return rank != other.rank ? rank > other.rank : position > other.position;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  const auto pushPair = [&](std::size_t left) {
    // Accepts kNone, so callers can pass the neighbour of the first symbol unchecked. Queued
    // entries are never removed when their pair changes; the round below discards stale ones.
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
      // Equal entries leave the heap next to each other, so comparing with the last position
      // removes duplicates.
      if (round.empty() || round.back() != position) round.push_back(position);
    }
    // The round is collected in full before merging, so pairs pushed below wait for a later round
    // even at the same rank. For "a a a" it holds positions 0 and 1; merging at 0 kills 1, which
    // is then skipped, leaving "aa a".
    for (const std::size_t left : round) {
      // Earlier merges of this round may have consumed or changed this occurrence.
      if (!alive[left] || next[left] == kNone) continue;
      const std::size_t right = next[left];
      const MergeRule* rule = table.rule(symbols[left].id, symbols[right].id);
      // The rank stands for the pair here, which relies on no two pairs sharing a rank; the
      // tokenizer numbers its merges with a running count.
      if (!rule || rule->rank != rank) continue;
      symbols[left].id = rule->merged;
      symbols[left].spelling = rule->spelling;
      alive[right] = false;
      next[left] = next[right];
      if (next[right] != kNone) previous[next[right]] = left;
      // Only the pairs on either side of the merged symbol are new, so a merge adds at most two
      // entries.
      pushPair(previous[left]);
      pushPair(left);
    }
  }

  std::size_t write = 0;
  // Position 0 has no left neighbour to absorb it, so the list of live symbols starts there. The
  // write position never passes i, so nothing unread is overwritten.
  for (std::size_t i = n == 0 ? kNone : 0; i != kNone; i = next[i]) symbols[write++] = symbols[i];
  symbols.resize(write);
}

}  // namespace tokenizers::internal
