/*
 * Builds the non-template text forms: strings quoted and escaped byte by byte, and addresses and
 * signed integers in hexadecimal, with the digits coming from base::hexNumber.
 */
#include "collections/description.h"

#include <cstdio>

#include "base/hex.h"

namespace collections {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;

}  // namespace

std::string quotedDebugText(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\0':
        result += "\\0";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '"':
        result += "\\\"";
        break;
      case '\'':
        result += "\\'";
        break;
      case '\\':
        result += "\\\\";
        break;
      default:
        if (c < kFirstPrintable || c == kDelete) {
          result += "\\u{" + base::hexNumber(c) + "}";
        } else {
          result += ch;
        }
    }
  }
  result += '"';
  return result;
}

std::string addressString(const void* address) {
  std::string text = "0x";
  text += base::hexNumber(reinterpret_cast<std::uintptr_t>(address));
  return text;
}

std::string hexString(std::int64_t value) {
  if (value < 0) {
    std::string text = "-";
    // Negating as unsigned is defined even for the minimum std::int64_t, whose magnitude 2^63 has
    // no signed form; -255 gives "-ff".
    text += base::hexNumber(0 - static_cast<std::uint64_t>(value));
    return text;
  }
  return base::hexNumber(static_cast<std::uint64_t>(value));
}

}  // namespace collections
