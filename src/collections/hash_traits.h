#pragma once
// HashTraits<T>: how the ordered collections hash and compare their elements.
//
// A trait supplies
//   static std::uint64_t hash(const T& value, std::uint64_t seed);  // seeded, well mixed
//   static bool equal(const T& a, const T& b);
// Equal elements must hash equally under the same seed. Every hash table mixes in its own
// seed, and the default traits also mix in the process's hash key, so bucket positions differ
// between tables and between runs and are never stored.
//
// Strings compare by canonical equivalence: "é" (U+00E9) equals "e\u0301". Their hash is that
// of the NFC form, so both land in the same bucket. ASCII text (already NFC) skips the
// normaliser entirely.
//
// Defaults exist for integers, std::string, and any type with a member
// `void hashInto(base::Hasher&) const` and operator==. Anything else specialises the trait.
//
//   HashTraits<std::string>::equal("caf\u00e9", "cafe\u0301") == true

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hasher.h"
#include "base/unicode.h"

namespace collections {

namespace internal {

// The process hash key folded into one word, fetched once.
std::uint64_t processKeyWord();

// A keyed 64-bit integer hash: one 64x64->128 multiply folded back to 64 bits, which spreads
// every input bit over the low bits that pick the bucket.
inline std::uint64_t mixInteger(std::uint64_t value, std::uint64_t seed) {
  static const std::uint64_t key = processKeyWord();
  constexpr std::uint64_t kMultiplierA = 0x9e3779b97f4a7c15ull;       // 2^64 / golden ratio
  constexpr std::uint64_t kMultiplierB = 0xbf58476d1ce4e5b9ull;       // splitmix64 constant
  const std::uint64_t multiplier = (key ^ seed ^ kMultiplierB) | 1u;  // odd: a bijection
  const unsigned __int128 product =
      static_cast<unsigned __int128>(value ^ seed ^ kMultiplierA) * multiplier;
  const auto folded =
      static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  return folded ^ (folded >> 29);
}

inline bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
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
    return internal::hashCanonicalString(value, seed);
  }
  static bool equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (internal::isAscii(a) && internal::isAscii(b)) return false;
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
