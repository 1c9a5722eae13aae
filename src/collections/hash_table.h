#pragma once
// HashTable: the bit-packed open-addressing index behind every OrderedSet (and so every
// OrderedDictionary). It stores no elements and no hash values, only element offsets into
// the owner's element array, one per bucket, with linear probing.
//
// Storage is one shared block: a two-word header followed by the bucket words. Bucket b is a
// `scale`-bit field at bits scale*b .. scale*b + scale - 1 of the words read as one
// little-endian bit string, so fields may straddle two words. Scale 5 (32 buckets):
//
//   header  word 0: scale (bits 0-5) | block address << 6      -- the whole word is the seed
//           word 1: reservedScale (bits 0-5) | bias (bits 6-63, signed)
//   buckets word 0: b0 b1 ... b11 [b12 low 4 bits]
//           word 1: [b12 high bit] b13 ... b24 [b25 low 3 bits]
//           word 2: [b25 high 2 bits] b26 ... b31 | 32 zero bits
//   padding word:   always zero (see below)
//
// Hot paths (lookup, fill, recording an offset) read and write a field with one unaligned
// 64-bit access starting at the field's first byte: a field is at most 56 bits wide and
// starts at most 7 bits into that byte, so it always fits in the 8 bytes read. The zero
// padding word after the buckets keeps that access inside the block for the last buckets.
//
// A field holds 0 for an empty bucket, else m - ((offset - bias) mod m) with m = 2^scale - 1:
// changing `bias` by k renumbers every stored offset by k at once, which is how insertions
// and removals near the front stay cheap. Invariants kept by the owner: every offset 0 to
// count - 1 sits in exactly one bucket reachable from its element's ideal bucket; count is at
// most 3/4 of the buckets, so every probe meets an empty bucket; bias lies in 0 to m - 1.
//
//   auto table = HashTable::create<Traits>(std::span(elements), std::nullopt, 0);
//   table->read([&](HashTable::UnsafeHandle h) { return h.find<Traits>(x, elements); });

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "collections/precondition.h"

namespace collections::internal {

// An element offset or none, in one signed word (none is -1). Lookup results carry it so
// they stay in registers; it reads like std::optional and converts to one.
//   OptionalOffset found = 3;  if (found) use(*found);
class OptionalOffset {
 public:
  constexpr OptionalOffset() = default;
  constexpr OptionalOffset(std::nullopt_t) {}
  constexpr OptionalOffset(std::int64_t offset) : value_(offset) {}

  constexpr bool has_value() const { return value_ >= 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr std::int64_t operator*() const { return value_; }
  constexpr operator std::optional<std::int64_t>() const {
    return has_value() ? std::optional<std::int64_t>(value_) : std::nullopt;
  }
  friend constexpr bool operator==(OptionalOffset, OptionalOffset) = default;
  friend constexpr bool operator==(OptionalOffset a, std::nullopt_t) { return !a.has_value(); }

 private:
  static constexpr std::int64_t kNone = -1;
  std::int64_t value_ = kNone;
};

class HashTable {
 public:
  using Word = std::uint64_t;

  static constexpr int kMinimumScale = 5;   // no table has fewer than 32 buckets
  static constexpr int kMaximumScale = 56;  // scale * 2^scale must fit the bit arithmetic
  static constexpr std::int64_t kMaximumUnhashedCount = 15;  // owners this small search linearly
  static constexpr int kScaleBits = 6;  // header bits 0-5 hold a scale (up to 63)
  static constexpr Word kScaleMask = (Word{1} << kScaleBits) - 1;
  static constexpr int kHeaderWordCount = 2;
  static constexpr int kPaddingWordCount = 1;  // room for the last field's 8-byte access
  // Elements up to this size that copy trivially compare cheaply enough for lookups to
  // compare two candidates at once.
  static constexpr std::size_t kCheapElementSize = 16;
  static constexpr int kWordBits = 64;
  // A field read from its first byte starts at most this many bits into the word read.
  static constexpr int kMaximumFieldShift = 7;
  static_assert(kMaximumScale + kMaximumFieldShift <= kWordBits,
                "a field plus its bit shift fits one word");
  static_assert(std::endian::native == std::endian::little,
                "byte-addressed field access assumes little-endian words");

  // The two header words; accessors decode the packed fields.
  struct Header {
    Word scaleAndSeed = 0;
    Word reservedScaleAndBias = 0;

    int scale() const { return static_cast<int>(scaleAndSeed & kScaleMask); }
    std::int64_t seed() const { return static_cast<std::int64_t>(scaleAndSeed); }
    int reservedScale() const { return static_cast<int>(reservedScaleAndBias & kScaleMask); }
    void setReservedScale(int scale);
    std::int64_t bias() const {
      return static_cast<std::int64_t>(reservedScaleAndBias) >> kScaleBits;
    }
    // Normalised modulo 2^scale - 1 (not 2^scale) into 0 to 2^scale - 2.
    void setBias(std::int64_t bias);
    std::int64_t capacity() const;
    std::string debugFields() const;  // "(scale: 5, reservedScale: 0, bias: 0, seed: 1f0)"
    std::string description() const;
  };

  struct Bucket {
    std::int64_t offset = 0;
    friend bool operator==(Bucket, Bucket) = default;
    std::string description() const;  // "Bucket(@12)"
  };

  struct FindResult {
    OptionalOffset index;
    Bucket bucket;
  };

  class BucketIterator;

  // Pointers to one table's header and bucket words, lent for one read()/update() call.
  class UnsafeHandle {
   public:
    UnsafeHandle(Word* header, Word* buckets, bool readonly = false)
        : header_(header), buckets_(buckets) {
      (void)readonly;  // documentation only
    }

    Header header() const { return Header{header_[0], header_[1]}; }
    int scale() const { return static_cast<int>(header_[0] & kScaleMask); }
    std::uint64_t seed() const { return header_[0]; }
    int reservedScale() const { return static_cast<int>(header_[1] & kScaleMask); }
    void setReservedScale(int scale) const;
    std::int64_t bias() const { return static_cast<std::int64_t>(header_[1]) >> kScaleBits; }
    void setBias(std::int64_t bias) const;
    std::int64_t capacity() const;
    std::int64_t bucketCount() const { return std::int64_t{1} << scale(); }
    std::uint64_t bucketMask() const { return (std::uint64_t{1} << scale()) - 1; }
    std::int64_t bitCount() const { return scale() * bucketCount(); }
    std::int64_t wordCount() const { return (bitCount() + kWordBits - 1) / kWordBits; }
    void assertMutable() const {}

    Word& word(std::int64_t index) const { return buckets_[index]; }
    // Valid bits in a word: the last word of a scale-5 table holds only 32.
    int validBits(std::int64_t wordIndex) const;
    std::int64_t wordAfter(std::int64_t w) const { return w + 1 == wordCount() ? 0 : w + 1; }
    std::int64_t wordBefore(std::int64_t w) const { return w == 0 ? wordCount() - 1 : w - 1; }
    Bucket bucketAfter(Bucket b) const {
      return Bucket{b.offset + 1 == bucketCount() ? 0 : b.offset + 1};
    }
    Bucket bucketBefore(Bucket b) const {
      return Bucket{b.offset == 0 ? bucketCount() - 1 : b.offset - 1};
    }
    std::pair<std::int64_t, int> position(Bucket b) const {
      const auto bit = scale() * b.offset;
      return {bit / kWordBits, static_cast<int>(bit % kWordBits)};
    }

    std::uint64_t raw(Bucket b) const { return loadField(scale() * b.offset) & bucketMask(); }
    void setRaw(Bucket b, std::uint64_t value) const {
      storeField(scale() * b.offset, bucketMask(), value);
    }
    bool isOccupied(Bucket b) const { return raw(b) != 0; }
    std::optional<std::int64_t> operator[](Bucket b) const {
      const auto r = raw(b);
      if (r == 0) return std::nullopt;
      return valueForBucketContents(r);
    }
    void set(Bucket b, std::optional<std::int64_t> offset) const {
      setRaw(b, offset ? bucketContents(*offset) : 0);
    }
    std::int64_t valueForBucketContents(std::uint64_t raw) const {
      const auto m = static_cast<std::int64_t>(bucketMask());
      auto v = static_cast<std::int64_t>(raw ^ static_cast<std::uint64_t>(m)) + bias();
      if (v >= m) v -= m;
      return v;
    }
    std::uint64_t bucketContents(std::int64_t offset) const {
      const auto m = static_cast<std::int64_t>(bucketMask());
      auto a = offset - bias();
      if (a < 0) a += m;
      return static_cast<std::uint64_t>(a) ^ static_cast<std::uint64_t>(m);
    }

    Bucket idealBucket(std::uint64_t hashValue) const {
      return Bucket{static_cast<std::int64_t>(hashValue & bucketMask())};
    }
    template <typename Traits, typename K>
    Bucket idealBucketFor(const K& element) const {
      return idealBucket(Traits::hash(element, seed()));
    }
    BucketIterator bucketIterator(Bucket start) const;
    template <typename Traits, typename K>
    BucketIterator bucketIteratorFor(const K& element) const;

    // The element's offset and bucket, or absent and the first empty bucket on its probe
    // path: exactly where an append records it.
    // Always inlined: it is the whole of an owner's lookup, only a few dozen instructions.
    template <typename Traits, typename T, typename K>
    [[gnu::always_inline]] FindResult find(const K& item, std::span<const T> elements) const;

    // The first empty bucket on the element's probe path: where an append records it.
    template <typename Traits, typename K>
    Bucket firstUnoccupiedBucketFor(const K& element) const;

    // First bucket of the run of occupied buckets that contains `b`.
    Bucket firstOccupiedBucketInChain(Bucket b) const;

    // Backward-shift deletion: no tombstones, so probe lengths never degrade with churn.
    // `hashValueGenerator(offset, seed)` hashes the element stored under that offset.
    template <typename Generator>
    void deleteBucket(Bucket bucket, Generator&& hashValueGenerator) const;

    // Renumbers stored offsets before the owner inserts at `offset` (elements: the owner's
    // array before the insertion). Only the shorter side of the array is renumbered.
    template <typename Traits, typename T>
    void adjustContentsForInsertion(std::int64_t offset, std::span<const T> elements) const;
    // Renumbers stored offsets before the owner removes lo ..< hi, whose buckets are already
    // deleted (elements: the owner's array before the removal).
    template <typename Traits, typename T>
    void adjustContentsForRemoval(std::int64_t lo, std::int64_t hi,
                                  std::span<const T> elements) const;

    // The owner swapped the elements at offsets lv and rv; the buckets follow.
    void swapBucketValues(Bucket left, std::int64_t leftValue, Bucket right,
                          std::int64_t rightValue) const;
    template <typename Traits, typename T>
    void swapBucketValuesFor(const T& left, std::int64_t leftValue, const T& right,
                             std::int64_t rightValue) const {
      swapBucketValues(idealBucketFor<Traits>(left), leftValue, idealBucketFor<Traits>(right),
                       rightValue);
    }

    void clear() const;
    template <typename Traits, typename T>
    void fillUncheckedUniqueElements(std::span<const T> elements) const;
    // Inserts offsets 0, 1, ... and stops at the first element equal to an earlier one:
    // (false, its position), or (true, count).
    template <typename Traits, typename T>
    std::pair<bool, std::int64_t> fillUntilFirstDuplicate(std::span<const T> elements) const;

    double debugLoadFactor() const;
    std::vector<std::optional<std::int64_t>> debugContents() const;
    std::string debugDescription(std::string_view type) const;
    std::string description() const { return debugDescription("_HashTable.UnsafeHandle"); }

   private:
    // The 64 bits starting at bit `bit` of the bucket words (a field sits in the low bits).
    std::uint64_t loadField(std::int64_t bit) const {
      const auto position = static_cast<std::uint64_t>(bit);
      Word word;
      std::memcpy(&word, reinterpret_cast<const unsigned char*>(buckets_) + position / CHAR_BIT,
                  sizeof word);
      return word >> (position % CHAR_BIT);
    }
    void storeField(std::int64_t bit, std::uint64_t mask, std::uint64_t value) const {
      const auto position = static_cast<std::uint64_t>(bit);
      unsigned char* at = reinterpret_cast<unsigned char*>(buckets_) + position / CHAR_BIT;
      Word word;
      std::memcpy(&word, at, sizeof word);
      const auto shift = static_cast<int>(position % CHAR_BIT);
      word = (word & ~(mask << shift)) | (value << shift);
      std::memcpy(at, &word, sizeof word);
    }
    // Calls `change(offset)` for every occupied bucket in bucket order and stores the offset
    // it returns: the sweep that renumbers a long side of the owner's array.
    template <typename Change>
    void renumberEveryBucket(Change&& change) const;
    // The entry of `element`, stored under offset `from`, is set to `to`: the per-element
    // renumbering of a short side.
    template <typename Traits, typename T>
    void renumber(const T& element, std::int64_t from, std::int64_t to) const;

    // Probes from `bucket` on; `visit(bucket, raw)` returns true to stop at an occupied
    // bucket. Stops at the first empty bucket otherwise. Returns (bucket, raw).
    template <typename Visit>
    std::pair<std::int64_t, std::uint64_t> probeFrom(std::int64_t bucket, Visit&& visit) const;
    // The same from the element's ideal bucket.
    template <typename Traits, typename K, typename Visit>
    std::pair<std::int64_t, std::uint64_t> probe(const K& element, Visit&& visit) const;

    Word* header_;
    Word* buckets_;
  };

  // Linear-probing cursor. Buckets inside one word are read from the cached bits; one load
  // per word crossed.
  //   auto it = handle.bucketIterator(Bucket{31}); it.advance();  // now at bucket 0
  class BucketIterator {
   public:
    BucketIterator(UnsafeHandle table, Bucket start);

    Bucket currentBucket() const { return currentBucket_; }
    bool isOccupied() const { return currentRawValue_ != 0; }
    std::optional<std::int64_t> currentValue() const {
      if (currentRawValue_ == 0) return std::nullopt;
      return hashTable_.valueForBucketContents(currentRawValue_);
    }
    std::uint64_t currentRawValue() const { return currentRawValue_; }
    void setCurrentValue(std::optional<std::int64_t> value);
    void setCurrentRawValue(std::uint64_t raw);
    void advance();
    std::optional<std::int64_t> findNext() {
      advance();
      return currentValue();
    }
    // While occupied and not holding `value`, advance.
    void advanceUntil(std::int64_t value) {
      const auto raw = hashTable_.bucketContents(value);
      while (currentRawValue_ != 0 && currentRawValue_ != raw) advance();
    }
    void advanceToNextUnoccupiedBucket() {
      while (currentRawValue_ != 0) advance();
    }
    std::uint64_t nextBits() const { return nextBits_; }
    std::int64_t remainingBitCount() const { return remainingBitCount_; }
    bool wrappedAround() const { return wrappedAround_; }
    std::string description() const;

   private:
    UnsafeHandle hashTable_;
    Bucket currentBucket_;
    std::uint64_t currentRawValue_ = 0;
    std::uint64_t nextBits_ = 0;
    std::int64_t remainingBitCount_ = 0;
    bool wrappedAround_ = false;
  };

  // Sizing (pure).
  // 3/4 of the buckets (15 below scale 5) and 1/4 of them (0 below scale 5). Every append
  // asks, so these are shifts: 2^s * 0.75 and 2^s * 0.25 are exact for scales 5 to 56.
  static constexpr std::int64_t maximumCapacityForScale(int scale) {
    if (scale < kMinimumScale) return kMaximumUnhashedCount;
    return std::int64_t{3} << (scale - 2);
  }
  static constexpr std::int64_t minimumCapacityForScale(int scale) {
    if (scale < kMinimumScale) return 0;
    return std::int64_t{1} << (scale - 2);
  }
  static int scaleForCapacity(std::int64_t capacity);  // 0 up to 15, else >= 5

  explicit HashTable(std::shared_ptr<Word[]> storage) : storage_(std::move(storage)) {}
  // Zeroed buckets, bias 0, seed from the block's address.
  HashTable(int scale, int reservedScale);

  // A table for elements known to be distinct; absent when the chosen scale is below 5.
  template <typename Traits, typename T>
  static std::optional<HashTable> create(std::span<const T> elements, std::optional<int> scale,
                                         int reservedScale);
  // (table or absent, position of the first repeated element or count).
  template <typename Traits, typename T>
  static std::pair<std::optional<HashTable>, std::int64_t> createUntilFirstDuplicate(
      std::span<const T> elements, std::optional<int> scale, int reservedScale);

  HashTable copy() const;  // same header (seed included) and buckets, new block

  template <typename Operation>
  [[gnu::always_inline]] decltype(auto) read(Operation&& operation) const {
    return std::forward<Operation>(operation)(handle());
  }
  template <typename Operation>
  decltype(auto) update(Operation&& operation) {
    return std::forward<Operation>(operation)(handle());
  }

  Header header() const { return Header{storage_[0], storage_[1]}; }
  void setHeader(Header h) {
    storage_[0] = h.scaleAndSeed;
    storage_[1] = h.reservedScaleAndBias;
  }
  int scale() const { return header().scale(); }
  int reservedScale() const { return header().reservedScale(); }
  std::int64_t bias() const { return header().bias(); }
  std::int64_t seed() const { return header().seed(); }
  std::int64_t capacity() const { return maximumCapacityForScale(scale()); }
  std::int64_t minimumCapacity() const {
    return scale() == reservedScale() ? 0 : minimumCapacityForScale(scale());
  }
  std::int64_t wordCount() const { return handle().wordCount(); }

  bool isUnique() const { return storage_.use_count() == 1; }
  const void* identity() const { return storage_.get(); }
  const std::shared_ptr<Word[]>& storage() const { return storage_; }

  double debugLoadFactor() const { return handle().debugLoadFactor(); }
  std::vector<std::optional<std::int64_t>> debugContents() const {
    return handle().debugContents();
  }
  std::string description() const { return handle().debugDescription("_HashTable"); }
  std::string storageDescription() const { return handle().debugDescription("_HashTable.Storage"); }

 private:
  UnsafeHandle handle() const {
    return UnsafeHandle(storage_.get(), storage_.get() + kHeaderWordCount);
  }
  static int chooseScale(std::int64_t count, std::optional<int> scale, int reservedScale);

  std::shared_ptr<Word[]> storage_;
};

// ---------------------------------------------------------------------------------------------
// Template members.

inline HashTable::BucketIterator HashTable::UnsafeHandle::bucketIterator(Bucket start) const {
  return BucketIterator(*this, start);
}

template <typename Traits, typename K>
HashTable::BucketIterator HashTable::UnsafeHandle::bucketIteratorFor(const K& element) const {
  return BucketIterator(*this, idealBucketFor<Traits>(element));
}

template <typename Visit>
std::pair<std::int64_t, std::uint64_t> HashTable::UnsafeHandle::probeFrom(std::int64_t bucket,
                                                                          Visit&& visit) const {
  const auto s = static_cast<std::int64_t>(scale());
  const std::uint64_t mask = bucketMask();
  // Every probe meets an empty bucket within one lap while the load stays at most 3/4.
  for (std::uint64_t lap = 0;; ++lap) {
    const auto raw = loadField(s * bucket) & mask;
    if (raw == 0 || visit(bucket, raw)) return {bucket, raw};
    bucket = static_cast<std::int64_t>((static_cast<std::uint64_t>(bucket) + 1) & mask);
    if (lap > mask) [[unlikely]]
      preconditionFailure("Hash table has no unoccupied buckets");
  }
}

template <typename Traits, typename K, typename Visit>
std::pair<std::int64_t, std::uint64_t> HashTable::UnsafeHandle::probe(const K& element,
                                                                      Visit&& visit) const {
  return probeFrom(idealBucketFor<Traits>(element).offset, std::forward<Visit>(visit));
}

template <typename Traits, typename T, typename K>
[[gnu::always_inline]] inline HashTable::FindResult HashTable::UnsafeHandle::find(
    const K& item, std::span<const T> elements) const {
  const auto s = static_cast<std::int64_t>(scale());
  const std::uint64_t mask = bucketMask();
  const auto m = static_cast<std::int64_t>(mask);
  const auto b = bias();
  const T* data = elements.data();
  const auto decode = [&](std::uint64_t raw) {
    const auto v = static_cast<std::int64_t>(raw ^ mask) + b;
    return v >= m ? v - m : v;
  };
  auto bucket = idealBucketFor<Traits>(item).offset;
  if constexpr (std::is_trivially_copyable_v<T> && sizeof(T) <= kCheapElementSize) {
    // Most hits sit in their ideal bucket or the one after it, and which of the two is
    // hard to predict. For elements that compare in a few instructions both candidates are
    // read from one field load and compared before any branch on the outcome.
    if (2 * s + kMaximumFieldShift <= kWordBits && bucket != m) {
      const auto fields = loadField(s * bucket);
      const auto raw0 = fields & mask;
      if (raw0 == 0) return {std::nullopt, Bucket{bucket}};
      const auto raw1 = (fields >> s) & mask;
      const auto v0 = decode(raw0);
      const auto v1 = raw1 != 0 ? decode(raw1) : v0;  // an empty second bucket repeats v0
      const bool hit0 = Traits::equal(data[v0], item);
      const bool hit1 = Traits::equal(data[v1], item);
      if (hit0 || hit1)
        return hit0 ? FindResult{v0, Bucket{bucket}} : FindResult{v1, Bucket{bucket + 1}};
      if (raw1 == 0) return {std::nullopt, Bucket{bucket + 1}};
      bucket = static_cast<std::int64_t>((static_cast<std::uint64_t>(bucket) + 2) & mask);
    }
  }
  std::int64_t offset = 0;
  const auto [found, raw] = probeFrom(bucket, [&](std::int64_t, std::uint64_t raw) {
    offset = decode(raw);
    return Traits::equal(data[offset], item);
  });
  if (raw == 0) return {std::nullopt, Bucket{found}};
  return {offset, Bucket{found}};
}

template <typename Traits, typename K>
HashTable::Bucket HashTable::UnsafeHandle::firstUnoccupiedBucketFor(const K& element) const {
  return Bucket{probe<Traits>(element, [](std::int64_t, std::uint64_t) { return false; }).first};
}

template <typename Generator>
void HashTable::UnsafeHandle::deleteBucket(Bucket bucket, Generator&& hashValueGenerator) const {
  BucketIterator it(*this, bucket);
  it.advance();
  if (!it.isOccupied()) {
    setRaw(bucket, 0);
    return;
  }
  const auto start = firstOccupiedBucketInChain(bucket).offset;
  auto hole = bucket.offset;
  const auto mask = bucketMask();
  while (it.isOccupied()) {
    const auto ideal = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(hashValueGenerator(*it.currentValue(), seed())) & mask);
    const bool movable =
        start <= hole ? (start <= ideal && ideal <= hole) : (ideal >= start || ideal <= hole);
    if (movable) {
      setRaw(Bucket{hole}, it.currentRawValue());
      hole = it.currentBucket().offset;
    }
    it.advance();
  }
  setRaw(Bucket{hole}, 0);
}

template <typename Change>
void HashTable::UnsafeHandle::renumberEveryBucket(Change&& change) const {
  const auto s = static_cast<std::int64_t>(scale());
  const auto mask = bucketMask();
  for (std::int64_t b = 0, end = bucketCount(); b < end; ++b) {
    const auto raw = loadField(s * b) & mask;
    if (raw == 0) continue;
    const auto value = valueForBucketContents(raw);
    const auto renumbered = change(value);
    if (renumbered != value) storeField(s * b, mask, bucketContents(renumbered));
  }
}

template <typename Traits, typename T>
void HashTable::UnsafeHandle::renumber(const T& element, std::int64_t from, std::int64_t to) const {
  const auto target = bucketContents(from);
  const auto [bucket, raw] =
      probe<Traits>(element, [&](std::int64_t, std::uint64_t raw) { return raw == target; });
  precondition(raw != 0, "Hash table is inconsistent");
  set(Bucket{bucket}, to);
}

template <typename Traits, typename T>
void HashTable::UnsafeHandle::adjustContentsForInsertion(std::int64_t offset,
                                                         std::span<const T> elements) const {
  const auto n = static_cast<std::int64_t>(elements.size());
  const auto cap3 = maximumCapacityForScale(scale()) / 3;
  const auto at = [&](std::int64_t i) -> const T& { return elements[static_cast<std::size_t>(i)]; };
  if (offset < n / 2) {
    // Every stored offset moves up by one through the bias; the front moves back down.
    setBias(bias() + 1);
    if (offset <= cap3) {
      for (std::int64_t i = 1; i <= offset; ++i) renumber<Traits>(at(i - 1), i, i - 1);
    } else {
      renumberEveryBucket([&](std::int64_t v) { return v <= offset ? v - 1 : v; });
    }
    return;
  }
  if (n - offset - 1 <= cap3) {
    for (auto j = offset; j < n; ++j) renumber<Traits>(at(j), j, j + 1);
  } else {
    renumberEveryBucket([&](std::int64_t v) { return v >= offset ? v + 1 : v; });
  }
}

template <typename Traits, typename T>
void HashTable::UnsafeHandle::adjustContentsForRemoval(std::int64_t lo, std::int64_t hi,
                                                       std::span<const T> elements) const {
  const auto d = hi - lo;
  if (d < 1) return;
  const auto n = static_cast<std::int64_t>(elements.size());
  const auto cap3 = maximumCapacityForScale(scale()) / 3;
  const auto at = [&](std::int64_t i) -> const T& { return elements[static_cast<std::size_t>(i)]; };
  if (lo < (n - d) / 2) {
    // The front moves up over the gap, then everything moves down by d through the bias.
    if (lo < cap3) {
      for (std::int64_t i = 0; i < lo; ++i) renumber<Traits>(at(i), i, i + d);
    } else {
      renumberEveryBucket([&](std::int64_t v) { return v < lo ? v + d : v; });
    }
    setBias(bias() - d);
    return;
  }
  if (n - hi < cap3) {
    for (auto j = hi; j < n; ++j) renumber<Traits>(at(j), j, j - d);
  } else {
    renumberEveryBucket([&](std::int64_t v) { return v >= hi ? v - d : v; });
  }
}

template <typename Traits, typename T>
void HashTable::UnsafeHandle::fillUncheckedUniqueElements(std::span<const T> elements) const {
  for (std::size_t k = 0; k < elements.size(); ++k) {
    set(firstUnoccupiedBucketFor<Traits>(elements[k]), static_cast<std::int64_t>(k));
  }
}

template <typename Traits, typename T>
std::pair<bool, std::int64_t> HashTable::UnsafeHandle::fillUntilFirstDuplicate(
    std::span<const T> elements) const {
  for (std::size_t k = 0; k < elements.size(); ++k) {
    const auto& element = elements[k];
    const auto [bucket, raw] = probe<Traits>(element, [&](std::int64_t, std::uint64_t raw) {
      return Traits::equal(elements[static_cast<std::size_t>(valueForBucketContents(raw))],
                           element);
    });
    if (raw != 0) return {false, static_cast<std::int64_t>(k)};
    set(Bucket{bucket}, static_cast<std::int64_t>(k));
  }
  return {true, static_cast<std::int64_t>(elements.size())};
}

template <typename Traits, typename T>
std::optional<HashTable> HashTable::create(std::span<const T> elements, std::optional<int> scale,
                                           int reservedScale) {
  const int s = chooseScale(static_cast<std::int64_t>(elements.size()), scale, reservedScale);
  if (s < kMinimumScale) return std::nullopt;
  HashTable table(s, reservedScale);
  table.update([&](UnsafeHandle h) { h.fillUncheckedUniqueElements<Traits>(elements); });
  return table;
}

template <typename Traits, typename T>
std::pair<std::optional<HashTable>, std::int64_t> HashTable::createUntilFirstDuplicate(
    std::span<const T> elements, std::optional<int> scale, int reservedScale) {
  const auto count = static_cast<std::int64_t>(elements.size());
  const int s = chooseScale(count, scale, reservedScale);
  if (s >= kMinimumScale) {
    HashTable table(s, reservedScale);
    const auto end =
        table.update([&](UnsafeHandle h) { return h.fillUntilFirstDuplicate<Traits>(elements); })
            .second;
    return {std::move(table), end};
  }
  // Small: a plain quadratic scan (at most 15 elements).
  if (count <= 1) return {std::nullopt, count};
  for (std::int64_t i = 1; i < count; ++i) {
    for (std::int64_t j = 0; j < i; ++j) {
      if (Traits::equal(elements[static_cast<std::size_t>(j)],
                        elements[static_cast<std::size_t>(i)])) {
        return {std::nullopt, i};
      }
    }
  }
  return {std::nullopt, count};
}

}  // namespace collections::internal
