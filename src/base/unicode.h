#pragma once
// Canonical equivalence and normalization forms.
//
// String equality in Quillo is canonical equivalence: "é" (U+00E9) equals "e\u0301". Equality,
// hashing and ordering therefore work on the NFC form; a quick check skips the normalizer
// for text already in NFC (all ASCII, most real text). Ordering is by the Unicode scalar
// values of the NFC forms, which for UTF-8 equals byte order.

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Linear in the text, however many combining marks follow a character.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);

bool isNfc(std::string_view text);  // quick check, exact (maybe-answers are resolved)

bool canonicallyEqual(std::string_view a, std::string_view b);

// <0, 0, >0 comparing the NFC forms by scalar value.
int canonicalCompare(std::string_view a, std::string_view b);

// Hash of the NFC form with the process's hasher: equal for canonically equal strings.
std::uint64_t canonicalHash(std::string_view text);

// Function objects for hashed containers keyed by canonically-compared strings.
struct CanonicalHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return canonicalHash(s); }
};
struct CanonicalEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
};

namespace internal {

// What the normalization forms hand the normalizer: the well-formed `text` with every long
// run of combining marks put in canonical order (a canonically equivalent text), so that the
// normalizer's insertion of each mark in its place costs a bounded number of steps; empty
// when no run needs it.
std::string withLongMarkRunsOrdered(std::string_view text);

}  // namespace internal

}  // namespace base
