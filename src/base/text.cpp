#include "base/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <stdexcept>

#include "base/utf.h"

namespace base {
namespace internal {
namespace {

constexpr unsigned char kAsciiLimit = 0x80;
// The root locale: case mapping must not depend on the user's language (no Turkish dotless i).
constexpr const char* kRootLocale = "";
// Title-case the given text as one segment, starting at its first scalar: no word-break
// iterator is needed because callers pass exactly the scalar to title-case.
constexpr uint32_t kTitleOneSegment = U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT;

enum class Mapping { lower, upper };

char asciiMap(char c, Mapping m) {
  if (m == Mapping::lower && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (m == Mapping::upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

// Full case mapping of well-formed UTF-8 `text`, appended to `out`. ICU applies the
// contextual rules (final sigma) across whatever it is given, so per-scalar callers pass
// one scalar at a time.
void icuMap(std::string_view text, Mapping m, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (m == Mapping::lower)
    icu::CaseMap::utf8ToLower(kRootLocale, 0, piece, sink, nullptr, status);
  else
    icu::CaseMap::utf8ToUpper(kRootLocale, 0, piece, sink, nullptr, status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
}

std::string mapWhole(std::string_view text, Mapping m) {
  std::string out;
  out.reserve(text.size());
  if (isAscii(text)) {
    for (char c : text) out.push_back(asciiMap(c, m));
    return out;
  }
  const std::string repaired = isValidUtf8(text) ? std::string() : repairUtf8(text);
  icuMap(repaired.empty() ? text : std::string_view(repaired), m, out);
  return out;
}

std::string mapPerScalar(std::string_view text, Mapping m) {
  std::string out;
  out.reserve(text.size());
  std::string scalarBytes;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < kAsciiLimit) {
      out.push_back(asciiMap(text[i++], m));
      continue;
    }
    scalarBytes.clear();
    appendUtf8(scalarBytes, decodeUtf8(text, i));
    icuMap(scalarBytes, m, out);
  }
  return out;
}

template <typename Predicate>
std::string_view trimWhere(std::string_view text, Predicate drop) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!drop(decodeUtf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar: skip continuation bytes (at most three).
    std::size_t start = end - 1;
    constexpr unsigned char kContinuationMask = 0xC0, kContinuationTag = 0x80;
    constexpr std::size_t kMaxContinuations = 3;
    for (std::size_t k = 0;
         k < kMaxContinuations && start > begin &&
         (static_cast<unsigned char>(text[start]) & kContinuationMask) == kContinuationTag;
         ++k)
      --start;
    std::size_t after = start;
    const char32_t c = decodeUtf8(text, after);
    // An ill-formed tail decodes to U+FFFD, which is never trimmed; a mismatch in length
    // means the bytes were not one scalar, so stop rather than cut inside them.
    if (after != end || !drop(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace
}  // namespace internal

std::string toUpper(std::string_view text) {
  return internal::mapWhole(text, internal::Mapping::upper);
}

std::string toLower(std::string_view text) {
  return internal::mapWhole(text, internal::Mapping::lower);
}

std::string toUpperPerScalar(std::string_view text) {
  return internal::mapPerScalar(text, internal::Mapping::upper);
}

std::string toLowerPerScalar(std::string_view text) {
  return internal::mapPerScalar(text, internal::Mapping::lower);
}

std::string capitalized(std::string_view text) {
  // Each run of non-white-space scalars is a word: its first scalar takes the title-case
  // mapping, the rest the lower-case one.
  const std::string source = isValidUtf8(text) ? std::string(text) : repairUtf8(text);
  std::string out;
  out.reserve(source.size());
  bool atWordStart = true;
  std::size_t i = 0;
  while (i < source.size()) {
    const std::size_t start = i;
    const char32_t c = decodeUtf8(source, i);
    if (isWhitespace(c)) {
      out.append(source, start, i - start);
      atWordStart = true;
      continue;
    }
    if (atWordStart) {
      std::string first;
      appendUtf8(first, c);
      UErrorCode status = U_ZERO_ERROR;
      icu::StringByteSink<std::string> sink(&out);
      icu::CaseMap::utf8ToTitle(internal::kRootLocale, internal::kTitleOneSegment, nullptr,
                                icu::StringPiece(first.data(), static_cast<int32_t>(first.size())),
                                sink, nullptr, status);
      if (U_FAILURE(status))
        throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
      atWordStart = false;
      continue;
    }
    // Lower-case the rest of the word in one piece so contextual rules (final sigma) apply.
    std::size_t end = i;
    while (end < source.size()) {
      std::size_t next = end;
      if (isWhitespace(decodeUtf8(source, next))) break;
      end = next;
    }
    internal::icuMap(std::string_view(source).substr(start, end - start), internal::Mapping::lower,
                     out);
    i = end;
  }
  return out;
}

bool isWhitespace(char32_t c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool isBlank(char32_t c) {
  return u_isblank(c);
}

bool isNewline(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
      return true;
    default:
      return false;
  }
}

bool isPunctuation(char32_t c) {
  return u_ispunct(c);
}

bool isNonspacingMark(char32_t c) {
  return u_charType(c) == U_NON_SPACING_MARK;
}

bool isLetter(char32_t c) {
  return u_isalpha(c);
}

bool isNumber(char32_t c) {
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool isControl(char32_t c) {
  return u_charType(c) == U_CONTROL_CHAR;
}

bool isWrittenWithoutSpaces(char32_t c) {
  // Fullwidth forms (punctuation, letters and digits set in CJK text) belong to no such script.
  constexpr char32_t kFullwidthFirst = 0xFF01, kFullwidthLast = 0xFF60;
  if (c >= kFullwidthFirst && c <= kFullwidthLast) return true;
  // More scripts than any character lists as its extensions.
  constexpr int kMostExtensions = 32;
  UScriptCode scripts[kMostExtensions];
  UErrorCode status = U_ZERO_ERROR;
  const int count =
      uscript_getScriptExtensions(static_cast<UChar32>(c), scripts, kMostExtensions, &status);
  if (U_FAILURE(status)) return false;
  for (int i = 0; i < count; ++i) {
    switch (scripts[i]) {
      case USCRIPT_HAN:
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA:
      case USCRIPT_THAI:
      case USCRIPT_LAO:
      case USCRIPT_KHMER:
      case USCRIPT_MYANMAR:
      case USCRIPT_TIBETAN:
        return true;
      default:
        break;
    }
  }
  return false;
}

std::string_view trimBlanks(std::string_view text) {
  return internal::trimWhere(text, isBlank);
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  return internal::trimWhere(text, [](char32_t c) { return isBlank(c) || isNewline(c); });
}

std::string_view trimWhitespace(std::string_view text) {
  return internal::trimWhere(text, isWhitespace);
}

}  // namespace base
