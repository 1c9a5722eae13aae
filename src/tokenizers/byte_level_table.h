#pragma once
// The byte-level character table: each of the 256 byte values spelled as one printable,
// non-white-space character, so any byte string becomes text a vocabulary can hold.
//
//   bytes 0x21-0x7E, 0xA1-0xAC, 0xAE-0xFF   -> the same code point
//   the other 68 bytes, ascending            -> U+0100 + k, k = 0..67
//     0x00-0x20 -> U+0100-U+0120   0x7F-0xA0 -> U+0121-U+0142   0xAD -> U+0143
//
// byteEncoder maps a byte to its one-character UTF-8 string; byteDecoder is its exact
// inverse. Both hold 256 entries, are built once on first use (safe when first uses race)
// and are immutable afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tokenizers {

inline constexpr std::size_t kByteValueCount = 256;

// byteEncoder()[b] is the character of byte b, as UTF-8.
const std::array<std::string, kByteValueCount>& byteEncoder();

// The inverse map: character (as UTF-8) -> byte.
const std::unordered_map<std::string, std::uint8_t>& byteDecoder();

// The byte of one table character; nullopt for any other text (several characters too).
std::optional<std::uint8_t> decodeByteLevelCharacter(std::string_view character);

// The byte of one table scalar (U+0021 to U+0143); nullopt for every other scalar. A direct
// array lookup, for decoding long runs of tokens.
std::optional<std::uint8_t> decodeByteLevelScalar(char32_t scalar);

}  // namespace tokenizers
