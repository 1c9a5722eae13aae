#pragma once
// Canonical equivalence and normalization forms.
//
// String equality in Quillo is canonical equivalence: "é" (U+00E9) equals "e\u0301". Equality,
// hashing and ordering therefore work on the NFC form; a quick check skips the normalizer
// for text already in NFC (all ASCII, most real text). Ordering is by the Unicode scalar
// values of the NFC forms, which for UTF-8 equals byte order.
//
// Every operation here is linear in the text, whatever it holds: the normalizer puts each
// combining mark in its place by walking back over the marks before it, so a long run of
// marks (after decomposition: U+0F73 is a starter that becomes two marks) reaches it only
// in canonical order, put there by a counting sort of our own.

#include <unicode/uversion.h>

#include "base/work_count.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace base {

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);

bool isNfc(std::string_view text);  // exact (the normalizer's maybe-answers are resolved)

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

// Orders texts by a locale's collation with differences of case ignored (ICU's collator at
// secondary strength). Texts reach the collator in NFD but for their Hangul syllables (see
// prepare()), made by our own linear normalizer: a collator whose locale normalizes (vi, el)
// would otherwise put each run of marks in order itself, by insertion, at the square of the
// run's length; one whose locale does not would order canonically equivalent texts apart; and
// even a normalizing one ranks some composed spellings apart from their decomposed equivalents
// (Vietnamese U+1EE3 U+0302 against o U+031B U+0323 U+0302). One collator per thread.
class CaseInsensitiveCollator {
 public:
  // The current locale's collation; the root collation under the POSIX locale, whose
  // code-point order cannot ignore case.
  CaseInsensitiveCollator();
  // The collation of the ICU locale `locale` ("vi_VN").
  explicit CaseInsensitiveCollator(const char* locale);
  ~CaseInsensitiveCollator();
  CaseInsensitiveCollator(const CaseInsensitiveCollator&) = delete;
  CaseInsensitiveCollator& operator=(const CaseInsensitiveCollator&) = delete;

  // Puts `text` in the form compare() reads: its NFD form (ill-formed bytes repaired), made in
  // time linear in the text, except that Hangul syllables stay composed: the collator
  // decomposes them itself, with the same order as their jamo, and decomposed they would hold
  // three times the bytes. ASCII and NFD text stay as they are.
  static void prepare(std::string& text);

  // <0, 0, >0; `a` and `b` as prepare() leaves them.
  int compare(std::string_view a, std::string_view b) const;

 private:
  std::unique_ptr<icu::Collator> collator_;
};

namespace internal {

// The normalizer's counters in a WorkCount (base/work_count.h): what it (or a collator, which
// normalizes as it reads) was handed on the counting thread: the texts, their bytes, and the
// steps its ordering of marks takes on them (for each mark of the fully decomposed text, the
// marks before it in its run with a higher combining class). Linear operations keep the steps
// within a constant times the bytes.
//   internal::WorkCount count;  nfc(text);  count[internal::kMarkOrderingSteps]
inline constexpr std::string_view kNormalizedTexts = "normalizer: texts";
inline constexpr std::string_view kNormalizedBytes = "normalizer: bytes";
inline constexpr std::string_view kMarkOrderingSteps = "normalizer: mark ordering steps";

}  // namespace internal

}  // namespace base
