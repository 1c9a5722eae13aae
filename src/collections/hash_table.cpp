/*
 * Packs a hash table into one block of 64-bit words: a header, buckets of `scale` bits laid end to
 * end, a padding word and a tag array. A raw bucket value of 0 means empty. The sizing functions
 * pick the scale, newBlock lays out and seeds the block, and the handle edits the header and
 * buckets in place. BucketIterator reads the buckets as a stream of bits, holding the unread bits
 * of its current word, and may wrap past the last bucket once. Chain walks rely on an empty bucket
 * to stop them.
 */
#include "collections/hash_table.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/number_format.h"
#include "collections/description.h"
#include "collections/hash_traits.h"

namespace collections::internal {

namespace {

constexpr double kMaximumLoadFactor = 0.75;
// The token for an empty bucket in the contents line, and the widest table that prints one.
constexpr std::string_view kEmptyBucketToken = "_";
constexpr std::int64_t kMaximumPrintedBucketCount = 128;
constexpr std::size_t kIteratorFieldWidth = 4;

std::string leftPadded(std::string text, std::size_t width, char fill) {
  if (text.size() < width) text.insert(text.begin(), width - text.size(), fill);
  return text;
}

std::string binaryString(std::uint64_t value) {
  if (value == 0) return "0";
  std::string text;
  for (; value != 0; value >>= 1) text.insert(text.begin(), (value & 1) ? '1' : '0');
  return text;
}

}  // namespace

// --- Header --------------------------------------------------------------------------------

void HashTable::Header::setReservedScale(int scale) {
  // The scale must fit in kScaleMask, or its high bits would spill into the bias stored above it.
  reservedScaleAndBias = (reservedScaleAndBias & ~kScaleMask) | static_cast<Word>(scale);
}

// The bias is kept in 0 to m - 1, where m is 2^scale - 1. Only one correction is made, so the
// argument may stray by at most m: at scale 5 (m = 31), -1 is stored as 30 and 31 as 0.
void HashTable::Header::setBias(std::int64_t bias) {
  const auto m = (std::int64_t{1} << this->scale()) - 1;
  if (bias < 0) bias += m;
  if (bias >= m) bias -= m;
  reservedScaleAndBias =
      (static_cast<Word>(bias) << kScaleBits) | (reservedScaleAndBias & kScaleMask);
}

std::int64_t HashTable::Header::capacity() const {
  return maximumCapacityForScale(scale());
}

std::string HashTable::Header::debugFields() const {
  return "(scale: " + std::to_string(scale()) +
         ", reservedScale: " + std::to_string(reservedScale()) +
         ", bias: " + std::to_string(bias()) + ", seed: " + hexString(seed()) + ")";
}

std::string HashTable::Header::description() const {
  return "_HashTable.Header" + debugFields();
}

std::string HashTable::Bucket::description() const {
  return "Bucket(@" + std::to_string(offset) + ")";
}

// --- Sizing --------------------------------------------------------------------------------

int HashTable::scaleForCapacity(std::int64_t capacity) {
  if (capacity <= kMaximumUnhashedCount) return 0;
  const auto q =
      static_cast<std::int64_t>(std::ceil(static_cast<double>(capacity) / kMaximumLoadFactor));
  // At least capacity + 1 buckets are asked for, so one stays empty. Subtracting 1 makes bit_width
  // round up to a power of two: capacity 96 gives q = 128, n = 127 and scale 7, while 97 gives q =
  // 130 and scale 8.
  const auto n = std::max(q, capacity + 1) - 1;
  return std::bit_width(static_cast<std::uint64_t>(n));
}

int HashTable::chooseScale(std::int64_t count, std::optional<int> scale, int reservedScale) {
  // Taking the largest means a requested or reserved scale can enlarge the table but never make it
  // too small for `count`.
  return std::max({scaleForCapacity(count), scale.value_or(0), reservedScale});
}

// --- Storage -------------------------------------------------------------------------------

HashTable::HashTable(std::shared_ptr<Word[]> storage) : storage_(std::move(storage)) {
  tags_ = reinterpret_cast<Tag*>(storage_.get() + kHeaderWordCount +
                                 bucketWordCountForScale(scale()) + kPaddingWordCount);
  // The tag pointer and the keyed seed are not stored in the block; they are derived again for
  // each table built over one.
  hashSeed_ = keyedSeed(seed());
}

std::shared_ptr<HashTable::Word[]> HashTable::newBlock(int scale, int reservedScale) {
  precondition(scale >= kMinimumScale && scale <= kMaximumScale, "Invalid hash table scale");
  // One block: header, zeroed buckets, the zero padding word and zeroed tags together.
  auto block = std::make_shared<Word[]>(static_cast<std::size_t>(blockWordCountForScale(scale)));
  const auto address = reinterpret_cast<std::uintptr_t>(block.get());
  // The seed is the block's own address, shifted above the scale bits, so it differs between
  // blocks alive at the same time.
  block[0] = static_cast<Word>(scale) | (static_cast<Word>(address) << kScaleBits);
  // The bias, in the upper bits of this word, starts at 0.
  block[1] = static_cast<Word>(reservedScale);
  return block;
}

HashTable HashTable::copy() const {
  const auto total = static_cast<std::size_t>(blockWordCountForScale(scale()));
  // Zeroing is skipped because the copy below overwrites every word. The seed is copied too, not
  // taken from the new address, so the copied bucket positions and tags still match it.
  auto block = std::make_shared_for_overwrite<Word[]>(total);
  std::copy_n(storage_.get(), total, block.get());
  return HashTable(std::move(block));
}

// --- Handle --------------------------------------------------------------------------------

void HashTable::UnsafeHandle::setReservedScale(int scale) const {
  auto h = header();
  h.setReservedScale(scale);
  // The edit was made on a local header; only the word shared by reserved scale and bias needs
  // writing back.
  header_[1] = h.reservedScaleAndBias;
}

void HashTable::UnsafeHandle::setBias(std::int64_t bias) const {
  auto h = header();
  h.setBias(bias);
  header_[1] = h.reservedScaleAndBias;
}

std::int64_t HashTable::UnsafeHandle::capacity() const {
  return maximumCapacityForScale(scale());
}

int HashTable::UnsafeHandle::validBits(std::int64_t wordIndex) const {
  constexpr int kLastWordBitsAtMinimumScale = 32;  // 160 bits = 2 * 64 + 32
  // From scale 6 up, scale * 2^scale is a multiple of 64, so the buckets fill their last word
  // exactly.
  return scale() == kMinimumScale && wordIndex == wordCount() - 1 ? kLastWordBitsAtMinimumScale
                                                                  : kWordBits;
}

// Walks backwards to the first empty bucket and returns the one after it. If no bucket were empty,
// the loop would not end.
HashTable::Bucket HashTable::UnsafeHandle::firstOccupiedBucketInChain(Bucket b) const {
  while (true) {
    const auto c = bucketBefore(b);
    if (!isOccupied(c)) return bucketAfter(c);
    b = c;
  }
}

// The header is left alone, so scale, seed and bias survive.
void HashTable::UnsafeHandle::clear() const {
  std::fill_n(buckets_, wordCount(), Word{0});
  std::fill_n(tags_, tagCountForScale(scale()), Tag{0});
}

double HashTable::UnsafeHandle::debugLoadFactor() const {
  std::int64_t occupied = 0;
  BucketIterator it(*this, Bucket{0});
  // The walk starts and ends at bucket 0, so the test has to come after the step; the single wrap
  // is within what the iterator permits.
  do {
    if (it.isOccupied()) ++occupied;
    it.advance();
  } while (it.currentBucket().offset != 0);
  return static_cast<double>(occupied) / static_cast<double>(bucketCount());
}

std::vector<std::optional<std::int64_t>> HashTable::UnsafeHandle::debugContents() const {
  std::vector<std::optional<std::int64_t>> contents;
  contents.reserve(static_cast<std::size_t>(bucketCount()));
  BucketIterator it(*this, Bucket{0});
  do {
    contents.push_back(it.currentValue());
    it.advance();
  } while (it.currentBucket().offset != 0);
  return contents;
}

std::string HashTable::UnsafeHandle::debugDescription(std::string_view type) const {
  std::string text(type);
  text += header().debugFields();
  text += "\n  load factor: " + base::formatDouble(debugLoadFactor());
  if (bucketCount() < kMaximumPrintedBucketCount) {
    text += "\n  ";
    bool first = true;
    for (const auto& value : debugContents()) {
      if (!first) text += ' ';
      first = false;
      text += value ? std::to_string(*value) : std::string(kEmptyBucketToken);
    }
  }
  return text;
}

// --- Cursor --------------------------------------------------------------------------------

HashTable::BucketIterator::BucketIterator(UnsafeHandle table, Bucket start)
    : hashTable_(table), currentBucket_(start) {
  const int s = table.scale();
  const auto m = table.bucketMask();
  const auto p = s * start.offset;
  const auto w = p / kWordBits;
  const int k = static_cast<int>(p % kWordBits);
  const int e = k + s;
  if (e <= kWordBits) {
    const auto word = table.word(w);
    currentRawValue_ = (word >> k) & m;
    remainingBitCount_ = table.validBits(w) - e;
    // When the bucket ends at bit 64, shifting by e would be undefined, hence the explicit 0.
    nextBits_ = remainingBitCount_ == 0 ? 0 : word >> e;
  } else {
    // The bucket straddles two words. At scale 5, bucket 12 starts at bit 60: four bits come from
    // word 0 and one from word 1, leaving 63 unread.
    const auto w2 = table.wordAfter(w);
    currentRawValue_ = ((table.word(w) >> k) | (table.word(w2) << (kWordBits - k))) & m;
    nextBits_ = table.word(w2) >> (e - kWordBits);
    remainingBitCount_ = table.validBits(w2) - (e - kWordBits);
  }
}

void HashTable::BucketIterator::advance() {
  const int s = hashTable_.scale();
  const auto m = hashTable_.bucketMask();
  currentBucket_.offset += 1;
  if (currentBucket_.offset == hashTable_.bucketCount()) {
    // A second wrap means a whole lap found nothing to stop the caller's search.
    if (wrappedAround_) preconditionFailure("Hash table has no unoccupied buckets");
    wrappedAround_ = true;
    currentBucket_.offset = 0;
  }
  if (remainingBitCount_ >= s) {
    currentRawValue_ = nextBits_ & m;
    nextBits_ >>= s;
    remainingBitCount_ -= s;
    return;
  }
  auto i = (s * currentBucket_.offset) / kWordBits;
  // Leftover bits mean the bucket starts in the word already loaded, so the rest comes from the
  // next one. With none left, it starts at bit 0 of word i.
  if (remainingBitCount_ > 0) i = hashTable_.wordAfter(i);
  const auto word = hashTable_.word(i);
  const auto used = s - static_cast<int>(remainingBitCount_);
  // The leftover bits are the low part of the value. The OR needs nextBits_ to be zero above them.
  currentRawValue_ = (nextBits_ | (word << remainingBitCount_)) & m;
  nextBits_ = word >> used;
  remainingBitCount_ = hashTable_.validBits(i) - used;
}

void HashTable::BucketIterator::setCurrentValue(std::optional<std::int64_t> value) {
  // An absent value is written as raw 0, the empty marker.
  setCurrentRawValue(value ? hashTable_.bucketContents(*value) : 0);
}

void HashTable::BucketIterator::setCurrentRawValue(std::uint64_t raw) {
  // XOR with the difference flips just the bits that change, so the old value needs no clearing.
  // This requires currentRawValue_ to match the table still and `raw` to fit in `scale` bits;
  // otherwise other bits are damaged. Tags are not updated here.
  const auto delta = raw ^ currentRawValue_;
  const int s = hashTable_.scale();
  const auto [w, k] = hashTable_.position(currentBucket_);
  hashTable_.word(w) ^= delta << k;
  // With k = 60 and s = 5, the shift above wrote the low four bits, and delta >> 4 puts the fifth
  // in the next word.
  if (k + s > kWordBits) hashTable_.word(hashTable_.wordAfter(w)) ^= delta >> (kWordBits - k);
  currentRawValue_ = raw;
}

std::string HashTable::BucketIterator::description() const {
  const auto value = currentValue();
  return "BucketIterator(scale: " + std::to_string(hashTable_.scale()) + ", bucket: " +
         leftPadded(std::to_string(currentBucket_.offset), kIteratorFieldWidth, ' ') + ", value: " +
         (value ? leftPadded(std::to_string(*value), kIteratorFieldWidth, ' ') : " nil") +
         ", bits: " +
         leftPadded(binaryString(nextBits_), static_cast<std::size_t>(remainingBitCount_), '0') +
         " (" + std::to_string(remainingBitCount_) + " bits))";
}

}  // namespace collections::internal
