#pragma once
// UnsafeBitSet: a set of small unsigned integers kept as one bit each in words the caller owns.
//
// The ordered collections mark element offsets with it during set algebra, filtering and
// subset extraction: a set of n elements needs ceil(n / 64) words. The bit set is a view: it
// never allocates or frees, and copies alias the same words.
//
//   word 0                      word 1
//   +---------------------------+---------------------------+
//   | bit 63 ...   bit 1  bit 0 | bit 63 ...   bit 1  bit 0 |
//   +---------------------------+---------------------------+
//     member m lives in word m / 64 at bit m % 64
//
// `withTemporaryBitSet` lends one over zeroed scratch words: on the stack up to
// kMaximumStackWordCount words (8192 members), on the heap beyond that.
//
//   UnsafeBitSet::withTemporaryBitSet(2, [](UnsafeBitSet bits) { bits.insert(70); });

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "collections/bit_utilities.h"
#include "collections/precondition.h"

namespace collections {

class UnsafeBitSet {
 public:
  // One word of members 0 to 63. Iterating it yields its members in ascending order.
  //   Word w(0b1010);  // members 1 and 3
  struct Word {
    static constexpr int kCapacity = 64;
    std::uint64_t value = 0;

    constexpr Word() = default;
    constexpr explicit Word(std::uint64_t bits) : value(bits) {}
    static constexpr Word upTo(std::int64_t n) {
      return n >= kCapacity ? Word(~std::uint64_t{0}) : Word((std::uint64_t{1} << n) - 1);
    }
    static constexpr Word fromTo(std::int64_t from, std::int64_t to) {
      return upTo(to).subtracting(upTo(from));
    }
    static constexpr Word empty() { return Word(0); }
    static constexpr Word allBits() { return Word(~std::uint64_t{0}); }

    constexpr bool isEmpty() const { return value == 0; }
    constexpr bool isFull() const { return value == ~std::uint64_t{0}; }
    constexpr std::int64_t count() const { return std::popcount(value); }
    constexpr std::int64_t underestimatedCount() const { return count(); }
    constexpr bool contains(int bit) const { return (value >> bit) & 1; }
    constexpr bool insert(int bit) {
      const bool inserted = !contains(bit);
      value |= std::uint64_t{1} << bit;
      return inserted;
    }
    constexpr bool remove(int bit) {
      const bool removed = contains(bit);
      value &= ~(std::uint64_t{1} << bit);
      return removed;
    }
    constexpr void update(int bit, bool member) { member ? (void)insert(bit) : (void)remove(bit); }
    constexpr void insertAll(int upToBit) { value |= upTo(upToBit).value; }
    constexpr void removeAll(int upToBit) { value &= ~upTo(upToBit).value; }
    constexpr void removeAllThrough(int bit) { value &= ~upTo(bit + 1).value; }
    constexpr void removeAllFrom(int bit) { value &= upTo(bit).value; }
    constexpr std::optional<int> firstMember() const { return lastSetBit(value); }
    constexpr std::optional<int> lastMember() const { return firstSetBit(value); }
    // The n-th member (from 0); on success n becomes 0, otherwise n drops by this word's count.
    std::optional<int> nthElement(std::int64_t& n) const;
    std::optional<int> nthElementFromEnd(std::int64_t& n) const;

    constexpr Word complement() const { return Word(~value); }
    constexpr void formComplement() { value = ~value; }
    constexpr Word unionWith(Word other) const { return Word(value | other.value); }
    constexpr void formUnion(Word other) { value |= other.value; }
    constexpr Word intersection(Word other) const { return Word(value & other.value); }
    constexpr void formIntersection(Word other) { value &= other.value; }
    constexpr Word symmetricDifference(Word other) const { return Word(value ^ other.value); }
    constexpr void formSymmetricDifference(Word other) { value ^= other.value; }
    constexpr Word subtracting(Word other) const { return Word(value & ~other.value); }
    constexpr void subtract(Word other) { value &= ~other.value; }
    constexpr Word shiftedDown(int bits) const { return Word(bits >= 64 ? 0 : value >> bits); }
    constexpr Word shiftedUp(int bits) const { return Word(bits >= 64 ? 0 : value << bits); }
    static std::int64_t wordCount(std::int64_t bitCount);  // ceil(bitCount / 64)

    std::string description() const;  // lower-case hexadecimal, no prefix
    friend constexpr bool operator==(Word, Word) = default;

    // A word is its own iterator over its members.
    class Iterator {
     public:
      using value_type = int;
      using difference_type = std::ptrdiff_t;
      constexpr Iterator() = default;
      constexpr explicit Iterator(std::uint64_t bits) : bits_(bits) {}
      constexpr int operator*() const { return std::countr_zero(bits_); }
      constexpr Iterator& operator++() {
        bits_ &= bits_ - 1;
        return *this;
      }
      constexpr Iterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
      }
      constexpr bool operator==(std::default_sentinel_t) const { return bits_ == 0; }

     private:
      std::uint64_t bits_ = 0;
    };
    constexpr Iterator begin() const { return Iterator(value); }
    constexpr std::default_sentinel_t end() const { return {}; }
  };

  // A member value used as a position of the bit set's collection surface.
  struct Index {
    std::uint64_t value = 0;

    constexpr Index() = default;
    constexpr explicit Index(std::uint64_t v) : value(v) {}
    static Index fromSigned(std::int64_t v);             // v must not be negative
    static Index fromSplit(std::int64_t word, int bit);  // word * 64 + bit, checked
    constexpr std::int64_t word() const { return static_cast<std::int64_t>(value / 64); }
    constexpr int bit() const { return static_cast<int>(value % 64); }
    constexpr std::pair<std::int64_t, int> split() const { return {word(), bit()}; }
    // For a non-zero multiple of 64: (word - 1, 64), naming the word holding the bit before.
    constexpr std::pair<std::int64_t, int> endSplit() const {
      if (value != 0 && bit() == 0) return {word() - 1, 64};
      return split();
    }
    constexpr Index successor() const { return Index(value + 1); }
    Index predecessor() const;
    friend constexpr auto operator<=>(Index, Index) = default;
  };

  class Iterator {
   public:
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(std::span<std::uint64_t> words);
    std::optional<std::int64_t> next();

    // Range-for adapter.
    std::int64_t operator*() const { return current_; }
    Iterator& operator++() {
      advanceForRange();
      return *this;
    }
    void operator++(int) { advanceForRange(); }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void advanceForRange();
    std::span<std::uint64_t> words_;
    std::int64_t index_ = 0;
    std::uint64_t word_ = 0;
    std::int64_t current_ = 0;
    bool done_ = false;
  };

  // Wraps caller-owned words; `mutable` is documentation only and not kept.
  explicit UnsafeBitSet(std::span<std::uint64_t> words, bool isMutable = true) : words_(words) {
    (void)isMutable;
  }

  static std::int64_t wordCount(std::int64_t capacity);  // ceil(capacity / 64)
  std::int64_t wordCount() const { return static_cast<std::int64_t>(words_.size()); }
  std::int64_t capacity() const { return wordCount() * Word::kCapacity; }
  bool isWithinBounds(std::int64_t member) const { return member >= 0 && member < capacity(); }
  std::span<std::uint64_t> words() const { return words_; }

  bool contains(std::int64_t member) const {
    const auto w = static_cast<std::uint64_t>(member) / 64;
    if (w >= words_.size()) return false;
    return (words_[w] >> (member % 64)) & 1;
  }
  // `member` must be within bounds; not checked (callers size the set first).
  bool insert(std::int64_t member) {
    auto& w = words_[static_cast<std::size_t>(member / 64)];
    const auto bit = std::uint64_t{1} << (member % 64);
    const bool inserted = (w & bit) == 0;
    w |= bit;
    return inserted;
  }
  bool remove(std::int64_t member) {
    const auto w = static_cast<std::uint64_t>(member) / 64;
    if (w >= words_.size()) return false;
    const auto bit = std::uint64_t{1} << (member % 64);
    const bool removed = (words_[w] & bit) != 0;
    words_[w] &= ~bit;
    return removed;
  }
  void update(std::int64_t member, bool isMember) {
    isMember ? (void)insert(member) : (void)remove(member);
  }
  void insertAll(std::int64_t upTo);  // members 0 to upTo - 1; upTo <= capacity
  std::int64_t count() const;
  bool isEmpty() const;
  void ensureMutable() const {}

  Iterator makeIterator() const { return Iterator(words_); }
  Iterator begin() const { return Iterator(words_); }
  std::default_sentinel_t end() const { return {}; }

  // Bidirectional collection surface: indices are the members themselves.
  Index startIndex() const;
  Index endIndex() const { return Index(static_cast<std::uint64_t>(capacity())); }
  Index indexAfter(Index i) const;
  Index indexBefore(Index i) const;
  std::int64_t distance(Index from, Index to) const;
  Index index(Index i, std::int64_t offsetBy) const;
  std::optional<Index> index(Index i, std::int64_t offsetBy, Index limitedBy) const;
  std::int64_t operator[](Index i) const { return static_cast<std::int64_t>(i.value); }

  // Runs `body(UnsafeBitSet)` once over `wordCount` zeroed scratch words, which are released
  // when it returns or throws. Up to kMaximumStackWordCount words live on the stack.
  template <typename Body>
  static decltype(auto) withTemporaryBitSet(std::int64_t wordCount, Body&& body);
  template <typename Body>
  static decltype(auto) withTemporaryBitSetForCapacity(std::int64_t capacity, Body&& body) {
    return withTemporaryBitSet(UnsafeBitSet::wordCount(capacity), std::forward<Body>(body));
  }

  // 1024 bytes: small enough for any thread's stack, large enough for 8192 offsets.
  static constexpr std::int64_t kMaximumStackWordCount = 128;
  // wordCount * 8 must not overflow a 64-bit byte count.
  static constexpr std::int64_t kMaximumWordCount = (std::int64_t{1} << 60) - 1;

 private:
  std::span<std::uint64_t> words_;
};

namespace internal {
// Heap words for large temporary bit sets, zeroed, freed on destruction.
class HeapWords {
 public:
  explicit HeapWords(std::int64_t count);
  ~HeapWords();
  HeapWords(const HeapWords&) = delete;
  HeapWords& operator=(const HeapWords&) = delete;
  std::span<std::uint64_t> span() const { return words_; }

 private:
  std::span<std::uint64_t> words_;
};
}  // namespace internal

template <typename Body>
decltype(auto) UnsafeBitSet::withTemporaryBitSet(std::int64_t wordCount, Body&& body) {
  internal::precondition(wordCount >= 0 && wordCount <= kMaximumWordCount,
                         "Invalid temporary bit set word count");
  if (wordCount <= kMaximumStackWordCount) {
    std::uint64_t stack[kMaximumStackWordCount];
    std::span<std::uint64_t> words(stack, static_cast<std::size_t>(wordCount));
    std::fill(words.begin(), words.end(), std::uint64_t{0});
    return std::forward<Body>(body)(UnsafeBitSet(words));
  }
  internal::HeapWords heap(wordCount);
  return std::forward<Body>(body)(UnsafeBitSet(heap.span()));
}

}  // namespace collections
