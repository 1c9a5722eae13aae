/*
 * Derives the byte-to-character table once as code points and serves it as strings and as a scalar
 * lookup. The encoder strings and the scalar array are both filled from that derivation, and the
 * string decoder is filled from the encoder, so the two directions agree. Each lookup table is a
 * function-local static, built by the first call that needs it.
 */
#include "tokenizers/byte_level_table.h"

#include "base/utf.h"

namespace tokenizers {

namespace internal {
namespace {

// First code point handed to the bytes that do not keep their own.
constexpr char32_t kShiftedBase = 0x100;

bool keepsOwnCodePoint(unsigned byte) {
  return (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) ||
         (byte >= 0xAE && byte <= 0xFF);
}

// The counter moves only for bytes without their own code point, so the ascending loop fixes the
// mapping: 0x20 is the 33rd such byte and gets U+0120, 0x7F is the next and gets U+0121.
std::array<char32_t, kByteValueCount> buildCodePoints() {
  std::array<char32_t, kByteValueCount> table{};
  char32_t next = kShiftedBase;
  for (unsigned byte = 0; byte < kByteValueCount; ++byte) {
    table[byte] = keepsOwnCodePoint(byte) ? static_cast<char32_t>(byte) : next++;
  }
  return table;
}

}  // namespace
}  // namespace internal

const std::array<std::string, kByteValueCount>& byteEncoder() {
  static const std::array<std::string, kByteValueCount> table = [] {
    std::array<std::string, kByteValueCount> strings;
    const auto codePoints = internal::buildCodePoints();
    for (std::size_t byte = 0; byte < kByteValueCount; ++byte) {
      base::appendUtf8(strings[byte], codePoints[byte]);
    }
    return strings;
  }();
  return table;
}

const std::unordered_map<std::string, std::uint8_t>& byteDecoder() {
  static const std::unordered_map<std::string, std::uint8_t> table = [] {
    std::unordered_map<std::string, std::uint8_t> inverse;
    const auto& encoder = byteEncoder();
    for (std::size_t byte = 0; byte < kByteValueCount; ++byte) {
      inverse.emplace(encoder[byte], static_cast<std::uint8_t>(byte));
    }
    return inverse;
  }();
  return table;
}

std::optional<std::uint8_t> decodeByteLevelCharacter(std::string_view character) {
  std::size_t offset = 0;
  const char32_t scalar = base::decodeUtf8(character, offset);
  // A second character leaves the offset short of the end, so "ab" gives nullopt.
  if (character.empty() || offset != character.size()) return std::nullopt;
  return decodeByteLevelScalar(scalar);
}

std::optional<std::uint8_t> decodeByteLevelScalar(char32_t scalar) {
  // Every table character lies below U+0144; -1 marks the scalars that are none of them.
  constexpr std::size_t kTableEnd = 0x144;
  // Signed 16-bit entries, since each must hold 0 to 255 as well as -1.
  static const std::array<std::int16_t, kTableEnd> bytesByScalar = [] {
    std::array<std::int16_t, kTableEnd> table;
    table.fill(-1);
    const auto codePoints = internal::buildCodePoints();
    for (std::size_t byte = 0; byte < kByteValueCount; ++byte) {
      table[codePoints[byte]] = static_cast<std::int16_t>(byte);
    }
    return table;
  }();
  // The range test comes first because it keeps the index inside the array. U+0020 is in range but
  // holds -1, since byte 0x20 is spelled U+0120.
  if (scalar >= kTableEnd || bytesByScalar[scalar] < 0) return std::nullopt;
  return static_cast<std::uint8_t>(bytesByScalar[scalar]);
}

}  // namespace tokenizers
