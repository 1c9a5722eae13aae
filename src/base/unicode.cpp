#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstring>
#include <stdexcept>

#include "base/hasher.h"
#include "base/utf.h"

namespace base {
namespace internal {
namespace {

enum class Form { nfc, nfd, nfkc, nfkd };

// The normalizer singletons are owned by ICU and safe to use from any thread.
const icu::Normalizer2& normalizer(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::nfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::nfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::nfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::nfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || n == nullptr)
    throw std::runtime_error(std::string("ICU normalizer unavailable: ") + u_errorName(status));
  return *n;
}

// ICU's UTF-8 entry points expect well-formed input; repairing first keeps every caller's
// ill-formed bytes to the one documented outcome (each maximal subpart becomes U+FFFD).
std::string normalize(std::string_view text, Form form) {
  if (isAscii(text)) return std::string(text);  // ASCII is invariant under all four forms
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = repairUtf8(text);
    text = repaired;
  }
  const auto& n = normalizer(form);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (n.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  n.normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("normalization failed: ") + u_errorName(status));
  return out;
}

}  // namespace
}  // namespace internal

std::string nfc(std::string_view text) {
  return internal::normalize(text, internal::Form::nfc);
}
std::string nfd(std::string_view text) {
  return internal::normalize(text, internal::Form::nfd);
}
std::string nfkc(std::string_view text) {
  return internal::normalize(text, internal::Form::nfkc);
}
std::string nfkd(std::string_view text) {
  return internal::normalize(text, internal::Form::nfkd);
}

bool isNfc(std::string_view text) {
  if (isAscii(text)) return true;
  if (!isValidUtf8(text)) return false;  // ill-formed bytes are in no normalization form
  UErrorCode status = U_ZERO_ERROR;
  const auto& n = internal::normalizer(internal::Form::nfc);
  const bool normalized =
      n.isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_SUCCESS(status) && normalized;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two different NFC texts are never canonically equal, so the normalizer runs only for
  // texts that are not already in NFC.
  if (isNfc(a) && isNfc(b)) return false;
  return nfc(a) == nfc(b);
}

int canonicalCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // Byte order of UTF-8 is scalar order, so comparing NFC bytes compares scalars.
  const int c = (isNfc(a) && isNfc(b)) ? a.compare(b) : nfc(a).compare(nfc(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::uint64_t canonicalHash(std::string_view text) {
  if (isNfc(text)) return Hasher::hashBytes(text);
  return Hasher::hashBytes(nfc(text));
}

}  // namespace base
