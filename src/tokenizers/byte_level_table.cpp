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
  const auto& table = byteDecoder();
  const auto found = table.find(std::string(character));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace tokenizers
