/*
 * Pins down what the checked integer helpers answer at the exact edges of their ranges. A result
 * that does not fit comes back as an empty optional, or as std::overflow_error from the throwing
 * forms. For doubles two rules stand side by side: checkedToInt64 drops a fraction, while
 * wholeToInt64 refuses one.
 */
#include "base/checked.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace base {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(CheckedArithmetic, ReportsOverflowInsteadOfWrapping) {
  EXPECT_EQ(checkedAdd(kMax, 1), std::nullopt);
  EXPECT_EQ(checkedAdd(kMax, 0), kMax);
  EXPECT_EQ(checkedAdd(kMin, -1), std::nullopt);
  EXPECT_EQ(checkedSub(kMin, 1), std::nullopt);
  // -1 - kMax is exactly -2^63, so it still fits.
  EXPECT_EQ(checkedSub(-1, kMax), kMin);
  // kMax / 2 + 1 is 2^62; doubled it gives 2^63, one past kMax.
  EXPECT_EQ(checkedMul(kMax / 2 + 1, 2), std::nullopt);
  EXPECT_EQ(checkedMul(-3, 4), -12);
  EXPECT_EQ(checkedDiv(7, 0), std::nullopt);
  // The quotient would be 2^63; the plain division is undefined behaviour in C++.
  EXPECT_EQ(checkedDiv(kMin, -1), std::nullopt);
  EXPECT_EQ(checkedDiv(-7, 2), -3);  // truncates toward zero
  EXPECT_EQ(checkedNeg(kMin), std::nullopt);
  EXPECT_EQ(checkedNeg(kMax), kMin + 1);
}

TEST(CheckedArithmetic, ThrowingFormsThrowOverflowError) {
  EXPECT_THROW(addOrThrow(kMax, 1), std::overflow_error);
  EXPECT_THROW(subOrThrow(kMin, 1), std::overflow_error);
  EXPECT_THROW(mulOrThrow(kMin, -1), std::overflow_error);
  EXPECT_EQ(addOrThrow(2, 3), 5);
}

// One input with its expected result per width; nullopt means it does not fit that width.
struct ConversionCase {
  double value;
  std::optional<std::int64_t> asInt64;
  std::optional<std::int32_t> asInt32;
};

TEST(CheckedConversion, TruncatesTowardZeroWithinRangeOnly) {
  // A double holds 2^63 exactly but not kMax, which rounds up to it. The largest double below is
  // 2^63 - 1024, hence the 9223372036854774784 row.
  const double twoTo63 = 9223372036854775808.0;
  // The fraction goes before the range counts: 2147483647.9 still fits 32 bits, 2147483648.0 does
  // not.
  const ConversionCase cases[] = {
      {3.9, 3, 3},
      {-3.9, -3, -3},
      {-0.0, 0, 0},
      {twoTo63, std::nullopt, std::nullopt},
      {-twoTo63, kMin, std::nullopt},
      {std::nextafter(twoTo63, 0.0), 9223372036854774784, std::nullopt},
      {1e19, std::nullopt, std::nullopt},
      {2147483647.9, 2147483647, 2147483647},
      {2147483648.0, 2147483648, std::nullopt},
      {-2147483648.9, -2147483648, std::numeric_limits<std::int32_t>::min()},
      {-2147483649.0, -2147483649, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(checkedToInt64(c.value), c.asInt64);
    EXPECT_EQ(checkedToInt32(c.value), c.asInt32);
  }
  // NaN raises the same exception type as a value out of range.
  EXPECT_THROW(toInt64OrThrow(std::nan("")), std::overflow_error);
  EXPECT_EQ(toInt64OrThrow(-7.5), -7);
}

// The rules by which JSON readers hand numbers on as integers.
TEST(CheckedConversion, WholeAndUnsignedNumbersBecomeInt64WithinRangeOnly) {
  const double twoTo63 = 9223372036854775808.0;
  const std::pair<double, std::optional<std::int64_t>> doubles[] = {
      {5.0, 5},
      {-0.0, 0},
      {2.5, std::nullopt},
      {-twoTo63, kMin},
      {twoTo63, std::nullopt},
      {std::nextafter(twoTo63, 0.0), 9223372036854774784},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& [value, whole] : doubles) EXPECT_EQ(wholeToInt64(value), whole) << value;
  EXPECT_EQ(unsignedToInt64(9223372036854775807u), std::numeric_limits<std::int64_t>::max());
  // 2^63 fits the unsigned type only; a plain cast would turn it into kMin.
  EXPECT_EQ(unsignedToInt64(9223372036854775808u), std::nullopt);
  EXPECT_EQ(unsignedToInt64(0), 0);
}

}  // namespace
}  // namespace base
