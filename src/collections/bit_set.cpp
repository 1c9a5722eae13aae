/*
 * Works on a set of non-negative integers kept as bits in 64-bit words: member 70 is bit 6 of word
 * 1. Searches, counts and moves by rank go word by word, masking the word they start in and taking
 * the others whole. An Index holds a position in the set, and endIndex() is returned when a
 * forward search finds no further member. Calls outside the stated ranges are stopped by
 * precondition checks.
 */
#include "collections/bit_set.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/hex.h"

namespace collections {

namespace internal {

// Never returns, which is why indexBefore() can end with this call and no return value.
void preconditionFailure(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

HeapWords::HeapWords(std::int64_t count) {
  auto* words = std::allocator<std::uint64_t>().allocate(static_cast<std::size_t>(count));
  words_ = std::span<std::uint64_t>(words, static_cast<std::size_t>(count));
  // The allocator hands out storage without setting it, so this fill is what makes the set start
  // empty.
  std::fill(words_.begin(), words_.end(), std::uint64_t{0});
}

HeapWords::~HeapWords() {
  // deallocate() must get the same count as allocate() did, so words_ has to keep spanning the
  // whole block.
  std::allocator<std::uint64_t>().deallocate(words_.data(), words_.size());
}

}  // namespace internal

namespace {
constexpr std::int64_t kBitsPerWord = UnsafeBitSet::Word::kCapacity;
}

// `n` is the number of members to skip, and is updated for the caller to carry into the next word.
// With words of 3 and 5 members, n = 4 leaves the first word as 1 and picks the second member of
// the next.
std::optional<int> UnsafeBitSet::Word::nthElement(std::int64_t& n) const {
  const auto c = count();
  if (n < c) {
    const auto bit = bitRanked(value, n);
    internal::precondition(bit.has_value(), "Bit set rank out of range");
    n = 0;
    return bit;
  }
  n -= c;
  return std::nullopt;
}

std::optional<int> UnsafeBitSet::Word::nthElementFromEnd(std::int64_t& n) const {
  const auto c = count();
  if (n < c) {
    // Turns a rank from the top into one from the bottom: of 5 members, n = 0 asks for rank 4, the
    // highest.
    const auto bit = bitRanked(value, c - 1 - n);
    internal::precondition(bit.has_value(), "Bit set rank out of range");
    n = 0;
    return bit;
  }
  n -= c;
  return std::nullopt;
}

std::int64_t UnsafeBitSet::Word::wordCount(std::int64_t bitCount) {
  // The upper bound keeps the rounding addition below from overflowing. 0 bits need 0 words, 64
  // need one and 65 need two.
  internal::precondition(bitCount >= 0 && bitCount <= INT64_MAX - (kBitsPerWord - 1),
                         "Bit count out of range");
  return (bitCount + kBitsPerWord - 1) / kBitsPerWord;
}

std::string UnsafeBitSet::Word::description() const {
  return base::hexNumber(value);
}

UnsafeBitSet::Index UnsafeBitSet::Index::fromSigned(std::int64_t v) {
  internal::precondition(v >= 0, "Negative bit set index");
  return Index(static_cast<std::uint64_t>(v));
}

UnsafeBitSet::Index UnsafeBitSet::Index::fromSplit(std::int64_t word, int bit) {
  // Divides the limit rather than multiplying `word`, so the check itself cannot overflow.
  internal::precondition(word >= 0 && word <= (INT64_MAX - bit) / kBitsPerWord,
                         "Bit set index overflow");
  return Index(static_cast<std::uint64_t>(word * kBitsPerWord + bit));
}

UnsafeBitSet::Index UnsafeBitSet::Index::predecessor() const {
  internal::precondition(value > 0, "Bit set index has no predecessor");
  return Index(value - 1);
}

// Finds the first member at once; next() then hands out the member already found and looks for the
// following one.
UnsafeBitSet::Iterator::Iterator(std::span<std::uint64_t> words) : words_(words) {
  word_ = words_.empty() ? 0 : words_[0];
  advanceForRange();
}

std::optional<std::int64_t> UnsafeBitSet::Iterator::next() {
  if (done_) return std::nullopt;
  const auto result = current_;
  advanceForRange();
  return result;
}

// word_ is a copy of the current word holding the members not yet handed out, so later changes to
// that word in the set are not seen.
void UnsafeBitSet::Iterator::advanceForRange() {
  while (word_ == 0) {
    ++index_;
    if (index_ >= static_cast<std::int64_t>(words_.size())) {
      done_ = true;
      index_ = static_cast<std::int64_t>(words_.size());
      return;
    }
    word_ = words_[static_cast<std::size_t>(index_)];
  }
  current_ = std::countr_zero(word_) + kBitsPerWord * index_;
  // Clears the lowest set bit, the one just reported: 10100 & 10011 leaves 10000.
  word_ &= word_ - 1;
}

std::int64_t UnsafeBitSet::wordCount(std::int64_t capacity) {
  internal::precondition(capacity >= 0, "Negative bit set capacity");
  return Word::wordCount(capacity);
}

void UnsafeBitSet::insertAll(std::int64_t upTo) {
  internal::precondition(upTo >= 0 && upTo <= capacity(), "Bit set insertAll out of range");
  if (upTo == 0) return;
  const auto full = static_cast<std::size_t>(upTo / kBitsPerWord);
  std::fill(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(full), ~std::uint64_t{0});
  // upTo = 70 fills word 0 and adds bits 0 to 5 of word 1. When nothing is left over, words_[full]
  // may lie past the end and must not be touched.
  if (const auto rest = upTo % kBitsPerWord; rest != 0) words_[full] |= Word::upTo(rest).value;
}

std::int64_t UnsafeBitSet::count() const {
  std::int64_t total = 0;
  for (auto w : words_) total += std::popcount(w);
  return total;
}

bool UnsafeBitSet::isEmpty() const {
  return std::all_of(words_.begin(), words_.end(), [](auto w) { return w == 0; });
}

UnsafeBitSet::Index UnsafeBitSet::startIndex() const {
  for (std::size_t w = 0; w < words_.size(); ++w) {
    if (words_[w] != 0) {
      return Index::fromSplit(static_cast<std::int64_t>(w), std::countr_zero(words_[w]));
    }
  }
  return endIndex();
}

// `i` need not be a member: the result is the first member above it.
UnsafeBitSet::Index UnsafeBitSet::indexAfter(Index i) const {
  internal::precondition(i < endIndex(), "Bit set index out of range");
  auto [w, b] = i.split();
  auto word = Word(words_[static_cast<std::size_t>(w)]);
  word.removeAllThrough(b);
  if (auto m = word.firstMember()) return Index::fromSplit(w, *m);
  for (++w; w < wordCount(); ++w) {
    if (auto m = Word(words_[static_cast<std::size_t>(w)]).firstMember()) {
      return Index::fromSplit(w, *m);
    }
  }
  return endIndex();
}

UnsafeBitSet::Index UnsafeBitSet::indexBefore(Index i) const {
  internal::precondition(i <= endIndex(), "Bit set index out of range");
  auto [w, b] = i.endSplit();
  // b may be 64 (the whole word before the boundary counts).
  if (w < wordCount()) {
    auto word = Word(words_[static_cast<std::size_t>(w)]);
    word.removeAllFrom(b);
    if (b == 64) word = Word(words_[static_cast<std::size_t>(w)]);
    if (auto m = word.lastMember()) return Index::fromSplit(w, *m);
  }
  for (--w; w >= 0; --w) {
    if (auto m = Word(words_[static_cast<std::size_t>(w)]).lastMember()) {
      return Index::fromSplit(w, *m);
    }
  }
  internal::preconditionFailure("Bit set index has no predecessor");
}

// Counts the members from the lower index up to, but not including, the higher one, and negates
// the count when going backwards.
std::int64_t UnsafeBitSet::distance(Index from, Index to) const {
  internal::precondition(from <= endIndex() && to <= endIndex(), "Bit set index out of range");
  if (from == to) return 0;
  const bool negative = to < from;
  const auto lo = negative ? to : from;
  const auto hi = negative ? from : to;
  std::int64_t total = 0;
  if (lo.word() == hi.word()) {
    total = Word::fromTo(lo.bit(), hi.bit()).intersection(Word(words_[lo.word()])).count();
  } else {
    // With members 3, 70 and 130, going from 3 to 130 counts 1 in word 0, 1 in word 1 and none
    // below bit 2 of word 2, giving 2.
    total = Word(words_[lo.word()]).subtracting(Word::upTo(lo.bit())).count();
    for (auto w = lo.word() + 1; w < hi.word(); ++w) total += std::popcount(words_[w]);
    // At the end position there may be no word left to read.
    if (hi.word() < wordCount()) {
      total += Word(words_[hi.word()]).intersection(Word::upTo(hi.bit())).count();
    }
  }
  return negative ? -total : total;
}

UnsafeBitSet::Index UnsafeBitSet::index(Index i, std::int64_t offsetBy) const {
  // The limit is the far end in the direction of travel, so it never cuts the walk short.
  auto result = index(i, offsetBy, offsetBy >= 0 ? endIndex() : Index(0));
  internal::precondition(result.has_value(), "Bit set index offset out of range");
  return *result;
}

std::optional<UnsafeBitSet::Index> UnsafeBitSet::index(Index i, std::int64_t offsetBy,
                                                       Index limit) const {
  internal::precondition(i <= endIndex(), "Bit set index out of range");
  if (offsetBy == 0) return i;
  if (offsetBy > 0) {
    // A limit lying behind the direction of travel is ignored.
    const bool limited = limit >= i;
    internal::precondition(i < endIndex(), "Bit set index offset out of range");
    std::int64_t n = offsetBy;
    auto [w, b] = i.split();
    // Bit b stays in, so a member at `i` has rank 0. From 3 in {3, 10, 70}, an offset of 2 uses up
    // both members of word 0 and finds 70 at rank 0 of word 1.
    auto word = Word(words_[w]).subtracting(Word::upTo(b));
    std::optional<Index> found;
    if (auto m = word.nthElement(n)) {
      found = Index::fromSplit(w, *m);
    } else {
      for (++w; w < wordCount(); ++w) {
        // Stops here because walking on could run out of members, which is a failure rather than
        // an empty result.
        if (limited && w > limit.word()) return std::nullopt;
        if (auto m2 = Word(words_[w]).nthElement(n)) {
          found = Index::fromSplit(w, *m2);
          break;
        }
      }
    }
    if (!found) {
      // n == 0 means the members ran out exactly, so the move lands on the end; more left over is
      // a move beyond it.
      internal::precondition(n == 0, "Bit set index offset out of range");
      found = endIndex();
    }
    if (limited && *found > limit) return std::nullopt;
    return found;
  }
  const bool limited = limit <= i;
  // One step back is the nearest member below `i`, rank 0 from the top, hence the -1. From 70 in
  // {3, 10, 70}, an offset of -2 gives n = 1, which picks 3 in word 0.
  std::int64_t n = -offsetBy - 1;
  auto [w, b] = i.endSplit();
  std::optional<Index> found;
  if (w < wordCount()) {
    auto word = b == 64 ? Word(words_[w]) : Word(words_[w]).intersection(Word::upTo(b));
    if (auto m = word.nthElementFromEnd(n)) found = Index::fromSplit(w, *m);
  }
  while (!found) {
    --w;
    internal::precondition(w >= 0, "Bit set index offset out of range");
    if (limited && w < limit.word()) return std::nullopt;
    if (auto m = Word(words_[w]).nthElementFromEnd(n)) found = Index::fromSplit(w, *m);
  }
  if (limited && *found < limit) return std::nullopt;
  return found;
}

}  // namespace collections
