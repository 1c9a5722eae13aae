/*
 * Out-of-line half of string hashing: keys table seeds per process and handles text that may need
 * normalising.
 */
#include "collections/hash_traits.h"

namespace collections::internal {

std::uint64_t keyedSeed(std::uint64_t tableSeed) {
  const auto key = base::processHashKey();
  constexpr std::uint64_t kOdd = 0xd6e8feb86659fd93ull;
  // When tableSeed equals k0 the product is zero, so the result is k0.
  return foldedMultiply(tableSeed ^ key.k0, key.k1 ^ kOdd) ^ key.k0;
}

std::uint64_t hashCanonicalString(std::string_view text, std::uint64_t seed) {
  // Both paths must share hashBytes and seed, or equivalent spellings would hash apart.
  if (base::isAscii(text) || base::isNfc(text)) return hashBytes(text, seed);
  return hashBytes(base::nfc(text), seed);
}

bool canonicalStringsEqual(std::string_view a, std::string_view b) {
  return base::canonicallyEqual(a, b);
}

}  // namespace collections::internal
