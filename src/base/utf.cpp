/*
 * Converts text between UTF-8, UTF-16 and UTF-32 one scalar at a time. Reading UTF-8 goes through
 * decodeAt(), which reports a scalar, the bytes it took and whether they were well formed; its
 * callers differ in what they do with that report. Writing UTF-8 goes through appendUtf8(), except
 * where repairUtf8() copies well-formed bytes as they stand. Nothing is kept between calls, and
 * the decoding loops end because a step consumes at least one byte.
 */
#include "base/utf.h"

#include <cstdint>

namespace base {
namespace internal {
namespace {

constexpr char32_t kMaxScalar = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kSupplementaryFirst = 0x10000;
constexpr unsigned char kAsciiLimit = 0x80;
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationTag = 0x80;
constexpr unsigned kContinuationBits = 6;
constexpr unsigned char kContinuationPayload = 0x3F;
constexpr unsigned kSurrogatePayloadBits = 10;
constexpr char16_t kSurrogatePayloadMask = 0x3FF;

bool isContinuation(unsigned char b) {
  return (b & kContinuationMask) == kContinuationTag;
}

// One step of decoding: the scalar (or U+FFFD) and how many bytes it consumed. For an
// ill-formed sequence `length` covers exactly one maximal subpart (at least one byte).
struct Decoded {
  char32_t scalar;
  std::size_t length;
  // Needed beside `scalar`, because well-formed text may itself hold U+FFFD (EF BF BD).
  bool valid;
};

// Decodes at bytes[i] following the well-formed byte sequences table of the Unicode standard:
// the lead byte fixes both the length and the allowed range of the second byte, which is how
// overlong forms, surrogates and values past U+10FFFF are rejected without decoding them.
Decoded decodeAt(std::string_view bytes, std::size_t i) {
  // Plain char may be signed: without the cast a byte such as 0xE2 could turn negative and miss
  // the ranges below. The caller must have checked that i is inside `bytes`.
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < kAsciiLimit) return {lead, 1, true};

  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  char32_t scalar = 0;
  // C0 and C1 are left out because they could only begin overlong forms of values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;   // no overlong 3-byte forms
    if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;   // no overlong 4-byte forms
    if (lead == 0xF4) secondHigh = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};  // a byte that can start nothing
  }

  std::size_t consumed = 1;
  for (; consumed < length; ++consumed) {
    // Text that ends inside a sequence fails with the bytes read so far as its length, so a final
    // E2 82 counts as one subpart of two bytes.
    if (i + consumed >= bytes.size()) return {kReplacementCharacter, consumed, false};
    const auto b = static_cast<unsigned char>(bytes[i + consumed]);
    const bool ok = consumed == 1 ? (b >= secondLow && b <= secondHigh) : isContinuation(b);
    // The byte that did not fit is not consumed, and the next call tries it as a lead. ED A0 80
    // thus fails three times with length 1: A0 is out of range after ED, then A0 and 80 can start
    // nothing.
    if (!ok) return {kReplacementCharacter, consumed, false};
    // E2 82 AC builds up as 0x2, then 0x82, then 0x20AC.
    scalar = (scalar << kContinuationBits) | (b & kContinuationPayload);
  }
  return {scalar, length, true};
}

bool isScalar(char32_t c) {
  return c <= kMaxScalar && (c < kSurrogateFirst || c > kSurrogateLast);
}

}  // namespace
}  // namespace internal

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = internal::decodeAt(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  if (isAscii(bytes)) return std::string(bytes);
  std::string out;
  // Only a first guess: a lone bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = internal::decodeAt(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      appendUtf8(out, kReplacementCharacter);
    i += d.length;
  }
  return out;
}

char32_t decodeUtf8(std::string_view bytes, std::size_t& offset) {
  if (offset >= bytes.size()) {
    offset = bytes.size();
    return kReplacementCharacter;
  }
  const auto d = internal::decodeAt(bytes, offset);
  offset += d.length;
  return d.scalar;
}

void appendUtf8(std::string& out, char32_t scalar) {
  // Must come before the length is chosen, or a surrogate would be written in the three-byte form.
  if (!internal::isScalar(scalar)) scalar = kReplacementCharacter;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < internal::kSupplementaryFirst) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    // U+1F600 splits into 0, 1F, 18 and 0, giving F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a scalar of one to three bytes takes one unit, one of four bytes takes
  // two, and an ill-formed subpart takes one.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = decodeUtf8(utf8, i);
    if (c < internal::kSupplementaryFirst) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // The 20 bits left after the subtraction split evenly: U+1F600 gives 0xF600, whose upper
      // part 0x3D makes D83D and lower part 0x200 makes DE00.
      const char32_t v = c - internal::kSupplementaryFirst;
      out.push_back(static_cast<char16_t>(internal::kSurrogateFirst +
                                          (v >> internal::kSurrogatePayloadBits)));
      out.push_back(static_cast<char16_t>(internal::kLowSurrogateFirst +
                                          (v & internal::kSurrogatePayloadMask)));
    }
  }
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t u = utf16[i];
    const bool high = u >= internal::kSurrogateFirst && u < internal::kLowSurrogateFirst;
    const bool low = u >= internal::kLowSurrogateFirst && u <= internal::kSurrogateLast;
    // A high surrogate without a low one after it is replaced alone, and the next unit is read
    // afresh: D83D D83D DE00 gives U+FFFD, then U+1F600.
    if (high && i + 1 < utf16.size() && utf16[i + 1] >= internal::kLowSurrogateFirst &&
        utf16[i + 1] <= internal::kSurrogateLast) {
      // The increment consumes the second half of the pair, so the loop does not meet it again as
      // an unpaired surrogate.
      const char32_t lowUnit = utf16[++i];
      appendUtf8(out, internal::kSupplementaryFirst +
                          ((u - internal::kSurrogateFirst) << internal::kSurrogatePayloadBits) +
                          (lowUnit - internal::kLowSurrogateFirst));
    } else if (high || low) {
      appendUtf8(out, kReplacementCharacter);  // unpaired surrogate
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::u32string toUtf32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out.push_back(decodeUtf8(utf8, i));
  return out;
}

std::string toUtf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) appendUtf8(out, c);
  return out;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  // Takes the same decoding steps as toUtf16(), so the result equals the length of its string
  // without building one.
  for (std::size_t i = 0; i < utf8.size();)
    units += decodeUtf8(utf8, i) >= internal::kSupplementaryFirst ? 2 : 1;
  return units;
}

}  // namespace base
