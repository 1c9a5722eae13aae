#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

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

// ICU puts the combining marks after a character in canonical order by insertion, each one
// walking back over the marks before it with a higher class: a run of marks in the wrong
// order costs the square of its length (one cluster of 100,000 alternating marks takes
// seconds). Runs longer than this are put in order first.
constexpr std::size_t kShortMarkRun = 32;
constexpr char32_t kFirstCombiningMark = 0x300;

// A stable sort by combining class only swaps neighbouring marks of different classes, which
// keeps the text canonically equivalent, so every form of the result is the form of the text.
void orderMarks(std::string_view run, std::string& out) {
  struct Mark {
    std::uint8_t combiningClass;
    std::size_t begin, end;
  };
  std::vector<Mark> marks;
  for (std::size_t offset = 0; offset < run.size();) {
    const std::size_t begin = offset;
    const char32_t c = decodeUtf8(run, offset);
    marks.push_back({u_getCombiningClass(static_cast<UChar32>(c)), begin, offset});
  }
  std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
    return a.combiningClass < b.combiningClass;
  });
  for (const Mark& mark : marks) out.append(run.substr(mark.begin, mark.end - mark.begin));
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
  std::string ordered = withLongMarkRunsOrdered(text);
  if (!ordered.empty()) text = ordered;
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

std::string withLongMarkRunsOrdered(std::string_view text) {
  std::string out;
  std::size_t copied = 0, runBegin = 0, runLength = 0;
  const auto endRun = [&](std::size_t runEnd) {
    if (runLength > kShortMarkRun) {
      if (out.empty()) out.reserve(text.size());
      out.append(text.substr(copied, runBegin - copied));
      orderMarks(text.substr(runBegin, runEnd - runBegin), out);
      copied = runEnd;
    }
    runLength = 0;
  };
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t begin = offset;
    const char32_t c = decodeUtf8(text, offset);
    // No character below the first combining mark has a combining class.
    if (c < kFirstCombiningMark || u_getCombiningClass(static_cast<UChar32>(c)) == 0) {
      endRun(begin);
      continue;
    }
    if (runLength++ == 0) runBegin = begin;
  }
  endRun(text.size());
  if (copied > 0) out.append(text.substr(copied));
  return out;
}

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
