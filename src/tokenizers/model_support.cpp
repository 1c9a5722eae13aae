/*
 * Provides a hashed lookup from ids to the token texts of a map, and the conversion of UTF-16
 * units to UTF-8. The index constructor and find depend on each other: both must use the same
 * hash, mask and step of one slot, because find gives up at the first empty slot.
 */
#include "tokenizers/model_support.h"

#include <algorithm>
#include <bit>

#include "base/utf.h"

namespace tokenizers::internal {

namespace {
// Even an empty map gets slots, so a search in it ends at an empty one.
constexpr std::size_t kMinimumSlots = 16;
}  // namespace

// The size is a power of two, which lets a mask stand in for a modulo: 5 tokens give 16 slots, 10
// tokens give 32.
IdToTokenIndex::IdToTokenIndex(const TokenToIdMap& tokens)
    : slots_(std::bit_ceil(std::max(kMinimumSlots, tokens.size() * 2))) {
  const std::size_t mask = slots_.size() - 1;
  for (const auto& [token, id] : tokens) {
    // Probing stops at an empty slot or at the same id, so a repeated id overwrites its slot
    // instead of taking a second one.
    std::size_t i = mix64(static_cast<std::uint64_t>(id)) & mask;
    while (slots_[i].token && slots_[i].id != id) i = (i + 1) & mask;
    slots_[i] = {id, &token};
  }
}

const std::string* IdToTokenIndex::find(TokenId id) const {
  // A default-constructed index has no slots, and size() - 1 would wrap around.
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix64(static_cast<std::uint64_t>(id)) & mask; slots_[i].token;
       i = (i + 1) & mask) {
    if (slots_[i].id == id) return slots_[i].token;
  }
  return nullptr;
}

void appendUtf8(std::string& out, std::u16string_view units) {
  constexpr char16_t kAsciiEnd = 0x80, kTwoByteEnd = 0x800, kHighFirst = 0xD800, kLowFirst = 0xDC00,
                     kSurrogateEnd = 0xE000;
  constexpr char32_t kReplacement = 0xFFFD, kSupplementaryStart = 0x10000;
  constexpr unsigned kPayloadBits = 10, kContinuationBits = 6;
  constexpr char32_t kContinuationMask = 0x3F;
  constexpr unsigned char kTwoByteLead = 0xC0, kContinuation = 0x80;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit < kAsciiEnd) {
      out.push_back(static_cast<char>(unit));
    } else if (unit < kTwoByteEnd) {
      // U+00E9 becomes the bytes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
      out.push_back(static_cast<char>(kTwoByteLead | (unit >> kContinuationBits)));
      out.push_back(static_cast<char>(kContinuation | (unit & kContinuationMask)));
    } else if (unit < kHighFirst || unit >= kSurrogateEnd) {
      base::appendUtf8(out, unit);
    } else if (unit < kLowFirst && i + 1 < units.size() && units[i + 1] >= kLowFirst &&
               units[i + 1] < kSurrogateEnd) {
      // D83D DE00 gives high 0x3D and low 0x200, which combine to U+1F600.
      const char32_t high = unit - kHighFirst, low = units[i + 1] - kLowFirst;
      base::appendUtf8(out, kSupplementaryStart + ((high << kPayloadBits) | low));
      // The low half is already used; visited again, it would add a U+FFFD.
      ++i;
    } else {
      base::appendUtf8(out, kReplacement);
    }
  }
}

}  // namespace tokenizers::internal
