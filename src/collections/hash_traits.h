#pragma once
// HashTraits<T>: how the ordered collections hash and compare their elements.
//
// A trait supplies
//   static std::uint64_t hash(const T& value, std::uint64_t seed);  // seeded, well mixed
//   static bool equal(const T& a, const T& b);
// Equal elements must hash equally under the same seed. The seed carries the keying: a hash
// table passes its own seed keyed with the process's hash key (see keyedSeed), so bucket
// positions differ between tables and between runs and are never stored. Every bit of the
// hash counts: the low bits pick the bucket, the top seven fill the bucket's tag.
//
// Strings compare by canonical equivalence: "é" (U+00E9) equals "e\u0301". Their hash is that
// of the NFC form, so both land in the same bucket. ASCII text (already NFC) skips the
// normaliser entirely and is hashed inline.
//
// Defaults exist for integers, std::string, and any type with a member
// `void hashInto(base::Hasher&) const` and operator==. Anything else specialises the trait.
//
//   HashTraits<std::string>::equal("caf\u00e9", "cafe\u0301") == true

#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/hasher.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace collections {

namespace internal {

// A table's seed keyed with the process hash key: the seed its elements' hashes take.
std::uint64_t keyedSeed(std::uint64_t tableSeed);

// 64x64 -> 128-bit multiply folded to 64 bits: the mixing step of the hashes below.
inline std::uint64_t foldedMultiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A 64-bit integer hash keyed by the seed: one folded multiply by an odd multiplier drawn from
// the seed, then the product's middle bits folded into its low ones. Without that last step
// consecutive keys would fill consecutive buckets (the low bits of a product depend only on
// the low bits of its factors), and runs of occupied buckets make linear probing slow.
inline std::uint64_t mixInteger(std::uint64_t value, std::uint64_t seed) {
  constexpr std::uint64_t kOffset = 0x9e3779b97f4a7c15ull;  // 2^64 / golden ratio
  constexpr int kFoldShift = 29;
  const auto folded = foldedMultiply(value ^ seed ^ kOffset, seed | 1u);
  return folded ^ (folded >> kFoldShift);
}

inline std::uint64_t load64(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}
inline std::uint64_t load32(const char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// A hash of a byte string keyed by the seed, built for short keys: every byte is read once
// through (possibly overlapping) 4- or 8-byte loads, each pair of words is mixed by one folded
// multiply with the state, and the length goes into the final mix.
inline std::uint64_t hashBytes(std::string_view text, std::uint64_t seed) {
  constexpr std::uint64_t kOdd0 = 0xa0761d6478bd642full;  // arbitrary odd constants with
  constexpr std::uint64_t kOdd1 = 0xe7037ed1a0b428dbull;  // evenly spread bits
  constexpr std::uint64_t kOdd2 = 0x8ebc6af09c88c6e3ull;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t state = foldedMultiply(seed ^ kOdd0, kOdd1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // Four 4-byte loads from both ends cover every byte of 4 to 16.
      const std::size_t middle = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + middle);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - middle);
    } else if (n > 0) {
      a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
          (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t rest = n;
    for (; rest > 16; rest -= 16, p += 16) {
      state = foldedMultiply(load64(p) ^ kOdd1, load64(p + 8) ^ state);
    }
    a = load64(p + rest - 16);
    b = load64(p + rest - 8);
  }
  return foldedMultiply(foldedMultiply(a ^ kOdd1, b ^ state) ^ kOdd0 ^ n, kOdd2 ^ state);
}

// Byte equality with the common outcomes inline: different lengths, or a difference in the
// first or last eight bytes, answer without a call.
inline bool sameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  if (n >= kWord) {
    if (load64(a.data()) != load64(b.data())) return false;
    if (load64(a.data() + n - kWord) != load64(b.data() + n - kWord)) return false;
    return n <= 2 * kWord || std::memcmp(a.data(), b.data(), n) == 0;
  }
  return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
}

std::uint64_t hashCanonicalString(std::string_view text, std::uint64_t seed);
bool canonicalStringsEqual(std::string_view a, std::string_view b);

}  // namespace internal

template <typename T>
struct HashTraits;

template <std::integral T>
struct HashTraits<T> {
  static std::uint64_t hash(T value, std::uint64_t seed) {
    return internal::mixInteger(static_cast<std::uint64_t>(value), seed);
  }
  static bool equal(T a, T b) { return a == b; }
};

template <>
struct HashTraits<std::string> {
  static std::uint64_t hash(std::string_view value, std::uint64_t seed) {
    // ASCII text is its own NFC form; anything else is normalised first.
    if (base::isAscii(value)) return internal::hashBytes(value, seed);
    return internal::hashCanonicalString(value, seed);
  }
  static bool equal(std::string_view a, std::string_view b) {
    if (internal::sameBytes(a, b)) return true;
    if (base::isAscii(a) && base::isAscii(b)) return false;
    return internal::canonicalStringsEqual(a, b);
  }
};

template <typename T>
concept SelfHashing = requires(const T& value, base::Hasher& hasher) {
  value.hashInto(hasher);
  { value == value } -> std::convertible_to<bool>;
};

template <SelfHashing T>
struct HashTraits<T> {
  static std::uint64_t hash(const T& value, std::uint64_t seed) {
    base::Hasher hasher(seed);
    value.hashInto(hasher);
    return hasher.finalize();
  }
  static bool equal(const T& a, const T& b) { return a == b; }
};

// Feeds one element into a hasher, as the collections' own hashInto does for each element.
template <typename T, typename Traits = HashTraits<T>>
void hashElementInto(base::Hasher& hasher, const T& value) {
  if constexpr (SelfHashing<T>) {
    value.hashInto(hasher);
  } else {
    constexpr std::uint64_t kElementSeed = 0;  // the hasher itself carries the key
    hasher.combine(Traits::hash(value, kElementSeed));
  }
}

}  // namespace collections
