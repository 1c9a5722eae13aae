#pragma once
// Hexadecimal digits for the texts that show bytes and numbers: digests, identifiers, escapes
// ("\x1b", "\u2028") and percent-encoding ("%2F", upper case as URLs write it).
//
//   base::appendHexByte(out, 0x2F, base::HexCase::upper)   // appends "2F"
//   base::hexBytes(digest, 32)                              // 64 lower-case digits
//   base::hexNumber(255)                                    // "ff"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

enum class HexCase { lower, upper };

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The digit character of the low four bits of `value` (10 is 'a', or 'A').
constexpr char hexCharacter(std::uint64_t value, HexCase letters = HexCase::lower) {
  constexpr std::uint64_t kLowNibble = 0xF;
  return (letters == HexCase::lower ? kLowerHexDigits : kUpperHexDigits)[value & kLowNibble];
}

// Appends the two digits of `byte`, the high one first.
inline void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::lower) {
  constexpr unsigned kNibbleBits = 4;
  out += hexCharacter(byte >> kNibbleBits, letters);
  out += hexCharacter(byte, letters);
}

// Two lower-case digits a byte, in order.
std::string hexBytes(const unsigned char* bytes, std::size_t size);

// `value` in lower-case digits without leading zeros; "0" for 0.
std::string hexNumber(std::uint64_t value);

}  // namespace base
