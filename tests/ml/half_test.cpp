#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ml/half.h"

namespace ml {
namespace {

struct Conversion {
  double input;
  std::uint16_t bits;
};

TEST(HalfTest, RoundsToNearestEvenAtTheEdges) {
  const double smallestSubnormal = std::ldexp(1.0, -24);
  const Conversion cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3C00},
      {-2.0, 0xC000},
      {65504.0, 0x7BFF},   // largest finite
      {65519.99, 0x7BFF},  // just below the overflow midpoint
      {65520.0, 0x7C00},   // midpoint ties to even: infinity
      {1e6, 0x7C00},       // overflow
      {-1e6, 0xFC00},
      {smallestSubnormal, 0x0001},
      {smallestSubnormal / 2, 0x0000},    // tie between 0 and the smallest: even (0)
      {smallestSubnormal * 1.5, 0x0002},  // tie between 1 and 2 ulps: even (2)
      {smallestSubnormal * 0.51, 0x0001},
      {std::ldexp(1.0, -14), 0x0400},            // smallest normal
      {std::ldexp(1023.0, -24), 0x03FF},         // largest subnormal
      {std::ldexp(2047.0, -25), 0x0400},         // rounds up from subnormal into normal
      {1.0 + std::ldexp(1.0, -11), 0x3C00},      // tie: keep the even 1.0
      {1.0 + 3 * std::ldexp(1.0, -11), 0x3C02},  // tie: up to the even neighbour
      {-10000.0, 0xF0E2},
      {std::numeric_limits<double>::infinity(), 0x7C00},
      {-std::numeric_limits<double>::infinity(), 0xFC00},
      {std::numeric_limits<double>::denorm_min(), 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Half(c.input).bits(), c.bits) << c.input;
    // A double that is exactly a float must round the same way from float.
    if (static_cast<double>(static_cast<float>(c.input)) == c.input) {
      EXPECT_EQ(Half(static_cast<float>(c.input)).bits(), c.bits) << c.input;
    }
  }
}

TEST(HalfTest, DoubleRoundsOnceNotThroughFloat) {
  // Just above a half tie by less than a float ulp: float rounding would land on the tie
  // and then round to even (down); a single rounding goes up.
  const double value = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  EXPECT_EQ(Half(value).bits(), 0x3C01);
}

TEST(HalfTest, WidensExactly) {
  EXPECT_EQ(Half::fromBits(0x0001).toFloat(), std::ldexp(1.0f, -24));
  EXPECT_EQ(Half::fromBits(0x03FF).toFloat(), std::ldexp(1023.0f, -24));
  EXPECT_EQ(Half::fromBits(0x7BFF).toFloat(), 65504.0f);
  EXPECT_EQ(Half::fromBits(0xFC00).toFloat(), -INFINITY);
  EXPECT_TRUE(std::signbit(Half::fromBits(0x8000).toFloat()));
  EXPECT_TRUE(std::isnan(Half::fromBits(0x7E00).toFloat()));
  // Every finite half survives the round trip through float.
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const Half h = Half::fromBits(static_cast<std::uint16_t>(bits));
    if (h.isNaN()) continue;
    ASSERT_EQ(Half(h.toFloat()).bits(), bits);
  }
}

TEST(HalfTest, NaNStaysQuietNaNWithItsSign) {
  const Half h(-std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(h.isNaN());
  EXPECT_NE(h.bits() & Half::kSignMask, 0);
  EXPECT_NE(h.bits() & Half::kQuietBit, 0);
  EXPECT_FALSE(h == h);
  EXPECT_TRUE(Half(0.0f) == Half(-0.0f));
}

TEST(HalfTest, BulkConversionsMatchScalarOnes) {
  std::vector<float> values;
  for (int i = -40; i <= 40; ++i) values.push_back(std::ldexp(1.37f, i) * (i % 2 ? -1.0f : 1.0f));
  values.push_back(INFINITY);
  values.push_back(70000.0f);
  values.push_back(std::ldexp(1.0f, -25));
  std::vector<Half> halves(values.size());
  convertFloatToHalf(values.data(), halves.data(), values.size());
  std::vector<float> back(values.size());
  convertHalfToFloat(halves.data(), back.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(halves[i].bits(), Half(values[i]).bits()) << values[i];
    EXPECT_EQ(back[i], halves[i].toFloat());
  }
}

}  // namespace
}  // namespace ml
