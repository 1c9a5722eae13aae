#include "collections/hash_traits.h"

namespace collections::internal {

std::uint64_t processKeyWord() {
  const auto key = base::processHashKey();
  constexpr int kRotation = 32;
  return key.k0 ^ ((key.k1 << kRotation) | (key.k1 >> kRotation));
}

std::uint64_t hashCanonicalString(std::string_view text, std::uint64_t seed) {
  if (base::isAscii(text) || base::isNfc(text)) return hashBytes(text, seed);
  return hashBytes(base::nfc(text), seed);
}

bool canonicalStringsEqual(std::string_view a, std::string_view b) {
  return base::canonicallyEqual(a, b);
}

}  // namespace collections::internal
