/*
 * Tests the text forms of floating-point numbers: shortest round-trip text for doubles and floats,
 * fixed and general forms, and seconds. Tables pin the exact spelling at the points where the
 * notation changes, and random bit patterns check that the text reads back to the same value. The
 * fixed and general forms are checked under a comma-decimal locale, where the output must still
 * contain a point.
 */
#include "base/number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "support/comma_locale.h"

namespace base {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};

TEST(FormatDouble, MatchesTheTextFormTable) {
  // Plain notation runs from 1e-4 up to 2^53 in magnitude, and always shows a fraction, as in
  // "1.0". Outside that range an exponent of at least two digits is used, without a forced ".0".
  // Zero keeps its sign, while NaN loses it.
  const DoubleCase cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {3.25, "3.25"},
      {-5.5, "-5.5"},
      {0.001, "0.001"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.00009999, "9.999e-05"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53: the largest plain value
      {-9007199254740992.0, "-9007199254740992.0"},
      {9007199254740994.0, "9.007199254740994e+15"},
      {1e16, "1e+16"},
      {1e17, "1e+17"},
      {1e100, "1e+100"},
      {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.value), c.text) << c.text;
}

struct FloatCase {
  float value;
  const char* text;
};

TEST(FormatFloat, UsesFloatShortestDigitsAndTheTwoToTheTwentyFourLimit) {
  // The digits are the fewest that identify the float, so 0.1f gives "0.1" and not the
  // 0.10000000149011612 of its widened double. Plain notation ends at 2^24, and 16777218 is the
  // next float above it.
  const FloatCase cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {1e-5f, "1e-05"},
      {1e-4f, "0.0001"},
      {16777216.0f, "16777216.0"},  // 2^24
      {16777218.0f, "1.6777218e+07"},
      {1e8f, "1e+08"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.3f, "0.3"},
      {1.1f, "1.1"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.value), c.text) << c.text;
}

// Whatever the value, the text must read back as exactly that value.
TEST(FormatDouble, EveryTextReadsBackToTheSameValue) {
  // A fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits spread over all exponents, including very small and very large values that a
    // uniform range would hardly ever hit.
    const double value = std::bit_cast<double>(random());
    // NaN never equals itself, so the comparison below would fail for it.
    if (!std::isfinite(value)) continue;
    const std::string text = formatDouble(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(FormatFloat, EveryTextReadsBackToTheSameValue) {
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (!std::isfinite(value)) continue;
    const std::string text = formatFloat(value);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
  }
}

TEST(DoubleForFloatText, PrintsAsTheFloatsOwnText) {
  for (float value : {0.1f, 2.4f, -1.5f, 1e-5f, 3.4028235e38f, 16777217.0f, 0.0f, -0.0f}) {
    // A plain cast of 0.1f would print as 0.10000000149011612. The helper has to return the double
    // nearest to the float's own text, here 0.1, which still narrows back to 0.1f.
    const double widened = doubleForFloatText(value);
    EXPECT_EQ(formatDouble(widened), formatFloat(value)) << formatFloat(value);
    EXPECT_EQ(static_cast<float>(widened), value) << formatFloat(value);  // reads back exactly
  }
  EXPECT_EQ(doubleForFloatText(std::numeric_limits<float>::infinity()),
            std::numeric_limits<double>::infinity());
  // NaN needs isnan, because an equality check on it cannot succeed.
  EXPECT_TRUE(std::isnan(doubleForFloatText(std::numeric_limits<float>::quiet_NaN())));
}

// Fixed and general forms are printf's in the "C" locale, also under a comma-decimal one.
TEST(FormatFixed, WritesAPointWhateverTheLocale) {
  struct Case {
    double value;
    int precision;
    int width;
    // Null means that the fixed text is not compared in the loop; for 1e300 only its length is
    // checked, at the end.
    const char* fixed;
    const char* general;
  };
  // The width is a minimum, filled with spaces on the left: "0.00" becomes "  0.00" at width 6,
  // while "123456.8" ignores width 4. The general form is called with 3 significant digits and
  // drops trailing zeros, so -1.005 becomes "-1".
  const Case cases[] = {
      {2.5, 2, 0, "2.50", "2.5"},
      {0.0, 2, 6, "  0.00", "0"},
      {-1.005, 3, 0, "-1.005", "-1"},
      {123456.789, 1, 4, "123456.8", "1.23e+05"},
      {0.0123, 6, 9, " 0.012300", "0.0123"},
      {1e300, 0, 0, nullptr, "1e+300"},
      {NAN, 2, 5, "  nan", "nan"},
      {-INFINITY, 2, 0, "-inf", "-inf"},
  };
  quillo_test::ScopedCommaDecimalLocale german;
  // Without a comma-decimal locale in force the test would prove nothing about locales, so it is
  // skipped.
  if (!german.active()) GTEST_SKIP() << german.failure();
  for (const Case& c : cases) {
    if (c.fixed) {
      EXPECT_EQ(formatFixed(c.value, c.precision, c.width), c.fixed) << c.value;
    }
    EXPECT_EQ(formatGeneral(c.value, 3), c.general) << c.value;
  }
  EXPECT_EQ(formatFixed(1e300, 0).size(), 301u);
  // The 62 characters are "0." and 60 digits, although 100 were asked for.
  EXPECT_EQ(formatFixed(1.0 / 3, 100).size(), 62u);  // at most 60 fraction digits
}

TEST(NumberFormat, SecondsAreWholeWithoutAFraction) {
  // Whole values lose their ".0" only up to some magnitude: 14400 prints bare, while 1e15 already
  // has the form that formatDouble gives.
  const std::pair<double, const char*> cases[] = {
      {30.0, "30"}, {14400.0, "14400"},           {0.5, "0.5"},
      {-2.0, "-2"}, {1e15, "1000000000000000.0"}, {0.1, "0.1"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatSeconds(seconds), text) << seconds;
}

}  // namespace
}  // namespace base
