#include "tokenizers/model_support.h"

#include "base/utf.h"

namespace tokenizers::internal {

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
      out.push_back(static_cast<char>(kTwoByteLead | (unit >> kContinuationBits)));
      out.push_back(static_cast<char>(kContinuation | (unit & kContinuationMask)));
    } else if (unit < kHighFirst || unit >= kSurrogateEnd) {
      base::appendUtf8(out, unit);
    } else if (unit < kLowFirst && i + 1 < units.size() && units[i + 1] >= kLowFirst &&
               units[i + 1] < kSurrogateEnd) {
      const char32_t high = unit - kHighFirst, low = units[i + 1] - kLowFirst;
      base::appendUtf8(out, kSupplementaryStart + ((high << kPayloadBits) | low));
      ++i;
    } else {
      base::appendUtf8(out, kReplacement);
    }
  }
}

}  // namespace tokenizers::internal
