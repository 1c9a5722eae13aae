#include "base/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace base {
namespace internal {
namespace {

// Plain notation stops where the type can no longer hold every integer exactly: above 2^53
// a Double (2^24 a Float) prints in exponent form, so a printed integer-looking value is
// always the exact value.
constexpr double kDoublePlainLimit = 9007199254740992.0;  // 2^53
constexpr double kFloatPlainLimit = 16777216.0;           // 2^24
static_assert(kDoublePlainLimit == static_cast<double>(std::uint64_t{1} << 53));
static_assert(kFloatPlainLimit == static_cast<double>(std::uint64_t{1} << 24));

// Below 10^-4 (decimal exponent E < -3 for 0.d1d2... x 10^E) the exponent form is shorter.
constexpr int kSmallestPlainExponent = -3;
constexpr int kMinExponentDigits = 2;

// Enough for the longest shortest-round-trip form of a double in scientific notation:
// sign, 17 digits, point, "e", sign, 3 exponent digits.
constexpr std::size_t kBufferSize = 32;

// Rebuilds the text from the digits and exponent of the shortest scientific form.
//   "1.5e-07" -> digits "15", exponent E = -6 (value = 0.15 x 10^-6)
template <typename Float>
std::string format(Float value, double plainLimit) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  char buffer[kBufferSize];
  const auto result =
      std::to_chars(buffer, buffer + kBufferSize, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;  // the scientific exponent: value = d1.d2... x 10^exponent
  const std::string_view expText = sci.substr(e + 1);
  std::from_chars(expText.data() + (expText.front() == '+' ? 1 : 0),
                  expText.data() + expText.size(), exponent);
  const int decimalExponent = exponent + 1;  // E of 0.d1d2... x 10^E
  const int n = static_cast<int>(digits.size());

  const double magnitude = std::fabs(static_cast<double>(value));
  if (decimalExponent < kSmallestPlainExponent || magnitude > plainLimit) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    std::string expDigits = std::to_string(std::abs(exponent));
    if (static_cast<int>(expDigits.size()) < kMinExponentDigits)
      expDigits.insert(0, static_cast<std::size_t>(kMinExponentDigits) - expDigits.size(), '0');
    out.append(expDigits);
  } else if (decimalExponent <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-decimalExponent), '0');
    out.append(digits);
  } else if (decimalExponent < n) {
    out.append(digits, 0, static_cast<std::size_t>(decimalExponent));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decimalExponent));
  } else {
    out.append(digits);
    out.append(static_cast<std::size_t>(decimalExponent - n), '0');
    out.append(".0");
  }
  return out;
}

}  // namespace
}  // namespace internal

std::string formatDouble(double value) {
  return internal::format(value, internal::kDoublePlainLimit);
}

std::string formatFloat(float value) {
  return internal::format(value, internal::kFloatPlainLimit);
}

double doubleForFloatText(float value) {
  double widened = static_cast<double>(value);
  if (!std::isfinite(value)) return widened;
  const std::string text = formatFloat(value);
  std::from_chars(text.data(), text.data() + text.size(), widened);  // always a number here
  return widened;
}

namespace {

// Large enough for any double in fixed notation with a fraction of up to 60 digits.
constexpr std::size_t kFixedBufferSize = 400;
constexpr int kMaxPrecision = 60;

std::string padded(std::string text, int width) {
  if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
    text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
  }
  return text;
}

}  // namespace

std::string formatFixed(double value, int precision, int width) {
  char buffer[kFixedBufferSize];
  const auto result =
      std::to_chars(buffer, buffer + kFixedBufferSize, value, std::chars_format::fixed,
                    std::clamp(precision, 0, kMaxPrecision));
  return padded(std::string(buffer, result.ptr), width);
}

std::string formatGeneral(double value, int precision) {
  char buffer[kFixedBufferSize];
  const auto result =
      std::to_chars(buffer, buffer + kFixedBufferSize, value, std::chars_format::general,
                    std::clamp(precision, 0, kMaxPrecision));
  return std::string(buffer, result.ptr);
}

std::string formatSeconds(double seconds) {
  constexpr double kLargestWhole = 1e15;  // exact in a double, and in an int64
  if (seconds == std::floor(seconds) && std::fabs(seconds) < kLargestWhole) {
    return std::to_string(static_cast<std::int64_t>(seconds));
  }
  return formatDouble(seconds);
}

}  // namespace base
