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
// After the padding word come the tag bytes, one per bucket: 0 for an empty bucket, else
// 0x80 | the top seven bits of the element's hash. A lookup reads the tags of a group of
// consecutive buckets at once (sixteen with SSE2, else eight) and decodes only the buckets
// whose tag matches, so a miss rarely touches an element and a hit rarely touches the wrong
// one. The first group-width - 1 tags are repeated after the last, so a group read from any
// bucket follows the probe order. Tags are an index over the buckets, never part of them:
// bucket contents, the header and every description are as above.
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
#include <utility>
#include <vector>

#include "collections/precondition.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace collections::internal {

// A bucket's tag: 0 when empty, else 0x80 | the top seven bits of its element's hash.
using Tag = std::uint8_t;

// Bit masks over a group of consecutive tags, one bit per tag, lowest bit first; iterate
// with `for (; m; m &= m - 1) use(TagGroup::index(m))`.
//
// The word-wide group works on any machine: bit 7 of byte i stands for tag i. Its matches
// may also choose a tag just above a true match that differs from it only in the lowest
// bit (a borrow from the match); never an empty tag. Callers compare elements anyway.
class WordTagGroup {
 public:
  using Mask = std::uint64_t;
  static constexpr int kWidth = 8;

  explicit WordTagGroup(const Tag* at) { std::memcpy(&tags_, at, sizeof tags_); }
  Mask matches(Tag tag) const {
    const auto x = tags_ ^ (kLowBits * tag);
    return (x - kLowBits) & ~x & kHighBits;
  }
  Mask empties() const { return ~tags_ & kHighBits; }  // exact: occupied tags have bit 7 set
  static std::uint64_t index(Mask m) {
    return static_cast<std::uint64_t>(std::countr_zero(m)) / CHAR_BIT;
  }

 private:
  static constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
  static constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::uint64_t tags_;
};

#if defined(__SSE2__)
// Sixteen tags compared at once in one vector register: exact matches.
class VectorTagGroup {
 public:
  using Mask = std::uint32_t;
  static constexpr int kWidth = 16;

  explicit VectorTagGroup(const Tag* at)
      : tags_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))) {}
  Mask matches(Tag tag) const {
    return static_cast<Mask>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(tags_, _mm_set1_epi8(static_cast<char>(tag)))));
  }
  Mask empties() const { return static_cast<Mask>(~_mm_movemask_epi8(tags_)) & 0xffffu; }
  static std::uint64_t index(Mask m) { return static_cast<std::uint64_t>(std::countr_zero(m)); }

 private:
  __m128i tags_;
};
using TagGroup = VectorTagGroup;
#else
using TagGroup = WordTagGroup;
#endif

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
  static constexpr int kWordBits = 64;
  // A field read from its first byte starts at most this many bits into the word read.
  static constexpr int kMaximumFieldShift = 7;
  static_assert(kMaximumScale + kMaximumFieldShift <= kWordBits,
                "a field plus its bit shift fits one word");
  static_assert(std::endian::native == std::endian::little,
                "byte-addressed field access assumes little-endian words");
  // Tags read together by a lookup.
  static constexpr int kGroupWidth = TagGroup::kWidth;

  using Tag = internal::Tag;
  static constexpr Tag kOccupiedTagBit = 0x80;
  static constexpr int kTagShift = kWordBits - 7;  // the hash's top seven bits
  static constexpr Tag tagForHash(std::uint64_t hash) {
    return static_cast<Tag>(kOccupiedTagBit | (hash >> kTagShift));
  }
  static constexpr std::int64_t bucketWordCountForScale(int scale) {
    const auto bits = std::uint64_t(scale) << scale;
    return static_cast<std::int64_t>((bits + kWordBits - 1) / kWordBits);
  }
  // One tag per bucket and the first group-width - 1 again after the last.
  static constexpr std::int64_t tagCountForScale(int scale) {
    return (std::int64_t{1} << scale) + kGroupWidth - 1;
  }
  static constexpr std::int64_t tagWordCountForScale(int scale) {
    return (tagCountForScale(scale) + sizeof(Word) - 1) / sizeof(Word);
  }
  // Header, buckets, padding and tags: the words of one table's block.
  static constexpr std::int64_t blockWordCountForScale(int scale) {
    return kHeaderWordCount + bucketWordCountForScale(scale) + kPaddingWordCount +
           tagWordCountForScale(scale);
  }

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
    Tag tag = 0;  // the item's tag: what recording it in `bucket` stores beside its offset
  };

  class BucketIterator;

  // Pointers to one table's header, bucket words and tags, lent for one read()/update() call.
  class UnsafeHandle {
   public:
    UnsafeHandle(Word* header, Word* buckets, Tag* tags, std::uint64_t hashSeed)
        : header_(header), buckets_(buckets), tags_(tags), hashSeed_(hashSeed) {}

    Header header() const { return Header{header_[0], header_[1]}; }
    int scale() const { return static_cast<int>(header_[0] & kScaleMask); }
    std::uint64_t seed() const { return header_[0]; }
    // What the elements' hashes take as their seed: the table's seed keyed with the process
    // hash key, so bucket positions differ between tables and between runs and cannot be
    // planned from outside the process.
    std::uint64_t hashSeed() const { return hashSeed_; }
    int reservedScale() const { return static_cast<int>(header_[1] & kScaleMask); }
    void setReservedScale(int scale) const;
    std::int64_t bias() const { return static_cast<std::int64_t>(header_[1]) >> kScaleBits; }
    void setBias(std::int64_t bias) const;
    std::int64_t capacity() const;
    std::int64_t bucketCount() const { return std::int64_t{1} << scale(); }
    std::uint64_t bucketMask() const { return (std::uint64_t{1} << scale()) - 1; }
    std::int64_t bitCount() const { return scale() * bucketCount(); }
    std::int64_t wordCount() const { return bucketWordCountForScale(scale()); }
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
    // setRaw and set change a bucket's contents only: its tag stays. `record` fills an empty
    // bucket with both, `setTag` changes the tag alone.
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
    void record(Bucket b, std::int64_t offset, Tag tag) const {
      set(b, offset);
      setTag(b, tag);
    }
    Tag tag(Bucket b) const { return tags_[b.offset]; }
    void setTag(Bucket b, Tag tag) const {
      Tag* t = tags_;
      t[b.offset] = tag;
      if (b.offset < kGroupWidth - 1) t[bucketCount() + b.offset] = tag;
    }
    // Every occupied bucket tagged with its element's tag, every empty one with 0, and the
    // repeated tags equal to the first ones. For tests.
    template <typename Traits, typename T>
    bool debugTagsAreConsistent(std::span<const T> elements) const;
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
      return idealBucket(Traits::hash(element, hashSeed()));
    }
    BucketIterator bucketIterator(Bucket start) const;
    template <typename Traits, typename K>
    BucketIterator bucketIteratorFor(const K& element) const;

    // The element's offset and bucket, or absent and the first empty bucket on its probe
    // path: exactly where an append records it.
    // Always inlined: it is the whole of an owner's lookup, only a few dozen instructions.
    template <typename Traits, typename T, typename K>
    [[gnu::always_inline]] FindResult find(const K& item, std::span<const T> elements) const;

    // The first empty bucket on the probe path from the hash's ideal bucket.
    Bucket firstUnoccupiedBucket(std::uint64_t hash) const;
    // Records `offset` for an element known to be absent, in the first empty bucket on its
    // probe path: where a lookup finds it.
    template <typename Traits, typename K>
    void recordNew(const K& element, std::int64_t offset) const;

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

    // The owner swapped two elements: `left` was stored under `leftValue` and now sits at
    // `rightValue`, `right` the other way round. The buckets follow.
    template <typename Traits, typename T>
    void swapBucketValuesFor(const T& left, std::int64_t leftValue, const T& right,
                             std::int64_t rightValue) const {
      // Both buckets are found before either changes: in between, two would hold one offset.
      const auto leftBucket = bucketHolding<Traits>(left, leftValue);
      const auto rightBucket = bucketHolding<Traits>(right, rightValue);
      set(leftBucket, rightValue);
      set(rightBucket, leftValue);
    }

    // The bucket on the element's probe path that holds `offset` under the element's tag.
    // While offsets are being renumbered one at a time, two buckets may briefly hold the
    // same offset; matching the tag as well keeps each offset with its own element's tag (or
    // one just like it, which is as good).
    template <typename Traits, typename T>
    Bucket bucketHolding(const T& element, std::int64_t offset) const;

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

    Word* header_;
    Word* buckets_;
    Tag* tags_;
    std::uint64_t hashSeed_;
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

  explicit HashTable(std::shared_ptr<Word[]> storage);
  // Zeroed buckets and tags, bias 0, seed from the block's address.
  HashTable(int scale, int reservedScale) : HashTable(newBlock(scale, reservedScale)) {}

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

  double debugLoadFactor() const { return handle().debugLoadFactor(); }
  std::vector<std::optional<std::int64_t>> debugContents() const {
    return handle().debugContents();
  }
  std::string description() const { return handle().debugDescription("_HashTable"); }
  std::string storageDescription() const { return handle().debugDescription("_HashTable.Storage"); }

 private:
  UnsafeHandle handle() const {
    return UnsafeHandle(storage_.get(), storage_.get() + kHeaderWordCount, tags_, hashSeed_);
  }
  static int chooseScale(std::int64_t count, std::optional<int> scale, int reservedScale);
  static std::shared_ptr<Word[]> newBlock(int scale, int reservedScale);

  std::shared_ptr<Word[]> storage_;
  // Fixed for the block's life, kept here so that a lookup need not derive them.
  Tag* tags_ = nullptr;
  std::uint64_t hashSeed_ = 0;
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

template <typename Traits, typename T, typename K>
[[gnu::always_inline]] inline HashTable::FindResult HashTable::UnsafeHandle::find(
    const K& item, std::span<const T> elements) const {
  // One straight loop with every header field in a register: this is the whole of a lookup,
  // so it takes no closures (which the compiler keeps on the stack) and makes no calls.
  const Word seedWord = header_[0];
  const int s = static_cast<int>(seedWord & kScaleMask);
  const std::uint64_t mask = (std::uint64_t{1} << s) - 1;
  const auto m = static_cast<std::int64_t>(mask);
  // A bucket holding `raw` holds offset (raw ^ m) + bias = (m + bias) - raw, modulo m.
  const auto top = m + (static_cast<std::int64_t>(header_[1]) >> kScaleBits);
  const Tag* tags = tags_;
  const T* data = elements.data();
  const std::uint64_t hash = Traits::hash(item, hashSeed_);
  const Tag tag = tagForHash(hash);
  auto start = hash & mask;
  // The item's bucket is nearly always among the first after `start`: asking for its field
  // now, beside the tags, rather than after them keeps a hit to two dependent reads from
  // memory (tags and field together, then the element) in a table that does not fit a cache.
  __builtin_prefetch(reinterpret_cast<const unsigned char*>(buckets_) + s * start / CHAR_BIT);
  // Every probe meets an empty bucket within one lap while the load stays at most 3/4.
  for (std::uint64_t lap = 0;; lap += kGroupWidth) {
    const TagGroup group(tags + start);
    // Candidates past the first empty tag cannot hold the item (it would sit before the
    // empty bucket), but comparing them is harmless and rarer than a mask would cost.
    for (auto candidates = group.matches(tag); candidates != 0; candidates &= candidates - 1) {
      const auto bucket = (start + TagGroup::index(candidates)) & mask;
      const auto raw = loadField(static_cast<std::int64_t>(s * bucket)) & mask;
      auto offset = top - static_cast<std::int64_t>(raw);
      if (offset >= m) offset -= m;
      if (Traits::equal(data[offset], item)) {
        return {offset, Bucket{static_cast<std::int64_t>(bucket)}, tag};
      }
    }
    if (const auto empties = group.empties()) {
      const auto bucket = (start + TagGroup::index(empties)) & mask;
      return {std::nullopt, Bucket{static_cast<std::int64_t>(bucket)}, tag};
    }
    start = (start + kGroupWidth) & mask;
    if (lap > mask) [[unlikely]]
      preconditionFailure("Hash table has no unoccupied buckets");
  }
}

inline HashTable::Bucket HashTable::UnsafeHandle::firstUnoccupiedBucket(std::uint64_t hash) const {
  const auto mask = bucketMask();
  auto start = hash & mask;
  for (std::uint64_t lap = 0;; lap += kGroupWidth) {
    if (const auto empties = TagGroup(tags_ + start).empties()) {
      return Bucket{static_cast<std::int64_t>((start + TagGroup::index(empties)) & mask)};
    }
    start = (start + kGroupWidth) & mask;
    if (lap > mask) [[unlikely]]
      preconditionFailure("Hash table has no unoccupied buckets");
  }
}

template <typename Traits, typename K>
void HashTable::UnsafeHandle::recordNew(const K& element, std::int64_t offset) const {
  const std::uint64_t hash = Traits::hash(element, hashSeed());
  record(firstUnoccupiedBucket(hash), offset, tagForHash(hash));
}

template <typename Traits, typename T>
bool HashTable::UnsafeHandle::debugTagsAreConsistent(std::span<const T> elements) const {
  const auto n = bucketCount();
  for (std::int64_t b = 0; b < n; ++b) {
    const auto offset = (*this)[Bucket{b}];
    const Tag expected =
        offset ? tagForHash(Traits::hash(elements[static_cast<std::size_t>(*offset)], hashSeed()))
               : 0;
    if (tag(Bucket{b}) != expected) return false;
  }
  for (std::int64_t b = 0; b < kGroupWidth - 1; ++b) {
    if (tags_[n + b] != tags_[b]) return false;
  }
  return true;
}

template <typename Generator>
void HashTable::UnsafeHandle::deleteBucket(Bucket bucket, Generator&& hashValueGenerator) const {
  BucketIterator it(*this, bucket);
  it.advance();
  if (!it.isOccupied()) {
    setRaw(bucket, 0);
    setTag(bucket, 0);
    return;
  }
  const auto start = firstOccupiedBucketInChain(bucket).offset;
  auto hole = bucket.offset;
  const auto mask = bucketMask();
  while (it.isOccupied()) {
    const auto ideal = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(hashValueGenerator(*it.currentValue(), hashSeed())) & mask);
    const bool movable =
        start <= hole ? (start <= ideal && ideal <= hole) : (ideal >= start || ideal <= hole);
    if (movable) {
      setRaw(Bucket{hole}, it.currentRawValue());
      setTag(Bucket{hole}, tag(it.currentBucket()));
      hole = it.currentBucket().offset;
    }
    it.advance();
  }
  setRaw(Bucket{hole}, 0);
  setTag(Bucket{hole}, 0);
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
HashTable::Bucket HashTable::UnsafeHandle::bucketHolding(const T& element,
                                                         std::int64_t offset) const {
  const auto hash = Traits::hash(element, hashSeed());
  const auto tag = tagForHash(hash);
  const auto target = bucketContents(offset);
  const auto [bucket, raw] = probeFrom(
      static_cast<std::int64_t>(hash & bucketMask()),
      [&](std::int64_t b, std::uint64_t raw) { return raw == target && tags_[b] == tag; });
  precondition(raw != 0, "Hash table is inconsistent");
  return Bucket{bucket};
}

template <typename Traits, typename T>
void HashTable::UnsafeHandle::renumber(const T& element, std::int64_t from, std::int64_t to) const {
  set(bucketHolding<Traits>(element, from), to);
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
    recordNew<Traits>(elements[k], static_cast<std::int64_t>(k));
  }
}

template <typename Traits, typename T>
std::pair<bool, std::int64_t> HashTable::UnsafeHandle::fillUntilFirstDuplicate(
    std::span<const T> elements) const {
  for (std::size_t k = 0; k < elements.size(); ++k) {
    const auto found = find<Traits>(elements[k], elements.first(k));
    if (found.index) return {false, static_cast<std::int64_t>(k)};
    record(found.bucket, static_cast<std::int64_t>(k), found.tag);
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
