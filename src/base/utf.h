#pragma once
// UTF-8 <-> UTF-16 conversion and repair of ill-formed UTF-8.
//
// All text in Quillo is UTF-8 `std::string`; UTF-16 (`std::u16string`) appears only where a
// type is defined over UTF-16 code units. Every function here accepts arbitrary bytes: an
// ill-formed sequence is never undefined behaviour. Conversions replace each maximal
// ill-formed subpart with one U+FFFD, as the Unicode standard recommends:
//
//   repairUtf8("a\xE2\x82z")  == "a\uFFFDz"      (truncated 3-byte sequence: one U+FFFD)
//   repairUtf8("\xC0\xAF")    == "\uFFFD\uFFFD"  (C0 can start nothing: each byte alone)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// True when every byte is below 0x80; ASCII text is well-formed UTF-8 and the fast path of
// most text operations (one byte = one scalar = one cluster, except "\r\n"). Inline, since
// hash functions call it on every key: eight bytes at a time, the last (possibly
// overlapping) load covering the tail, so a short text costs one or two loads.
inline bool isAscii(std::string_view bytes) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ull;
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  constexpr std::size_t kHalfWord = sizeof(std::uint32_t);
  const auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof word);
    return static_cast<std::uint64_t>(word);
  };
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t seen = 0;
  if (n >= kWord) {
    for (std::size_t i = 0; i + kWord < n; i += kWord) seen |= load(p + i, std::uint64_t{});
    seen |= load(p + n - kWord, std::uint64_t{});
  } else if (n >= kHalfWord) {
    seen = load(p, std::uint32_t{}) | load(p + n - kHalfWord, std::uint32_t{});
  } else {
    for (std::size_t i = 0; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  }
  return (seen & kTopBits) == 0;
}

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD; well-formed input is
// returned unchanged.
std::string repairUtf8(std::string_view bytes);

// Decodes one scalar starting at `bytes[offset]` and advances `offset` past it. An ill-formed
// subpart decodes as U+FFFD and is skipped whole. At or past the end it returns U+FFFD
// and leaves `offset` at bytes.size().
char32_t decodeUtf8(std::string_view bytes, std::size_t& offset);

// Appends the UTF-8 form of `scalar` (a surrogate or value past U+10FFFF appends U+FFFD).
void appendUtf8(std::string& out, char32_t scalar);

std::u16string toUtf16(std::string_view utf8);  // ill-formed input is repaired first
std::string toUtf8(std::u16string_view utf16);  // unpaired surrogates become U+FFFD
std::u32string toUtf32(std::string_view utf8);  // unicode scalars
std::string toUtf8(std::u32string_view scalars);

// Number of UTF-16 code units `utf8` would take (after repair).
std::size_t utf16Length(std::string_view utf8);

}  // namespace base
