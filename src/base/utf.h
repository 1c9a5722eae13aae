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
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// True when every byte is below 0x80; ASCII text is well-formed UTF-8 and the fast path of
// most text operations (one byte = one scalar = one cluster, except "\r\n").
bool isAscii(std::string_view bytes);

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
