/*
 * Builds lower-case hexadecimal text, two digits for each byte or a number's digits without
 * padding.
 */
#include "base/hex.h"

namespace base {

std::string hexBytes(const unsigned char* bytes, std::size_t size) {
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) appendHexByte(text, bytes[i]);
  return text;
}

std::string hexNumber(std::uint64_t value) {
  constexpr unsigned kNibbleBits = 4;
  constexpr std::size_t kMostDigits = 16;
  char digits[kMostDigits];
  std::size_t first = kMostDigits;
  // Fills from the right and runs at least once, so 0 still yields a digit.
  do {
    digits[--first] = hexCharacter(value);
    value >>= kNibbleBits;
  } while (value != 0);
  return std::string(digits + first, kMostDigits - first);
}

}  // namespace base
