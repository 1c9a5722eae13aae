/*
 * Checks number conversion to and from JSON. Finite floats are compared as text and, after a round
 * trip, bit by bit; non-finite values must raise an encoding error; the readers must refuse a
 * wrong kind or an out-of-range value. The key passed along with a value serves diagnosis, as the
 * error test expects it quoted in the message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/number_format.h"
#include "engine/core/json_coding.h"
#include "engine/core/segments.h"

namespace engine {
namespace {

using internal::decodeFloat;
using internal::decodeInt;
using internal::encodeFloat;

TEST(JsonCoding, FloatsAreWrittenFromTheirShortestText) {
  struct Case {
    float value;
    const char* text;
  };
  // Widening 0.1f straight to double would print 0.10000000149011612. Whole values keep ".0" and
  // negative zero keeps its sign.
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.2f, "0.2"},
      {2.4f, "2.4"},
      {-1.5f, "-1.5"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {1e-05f, "1e-05"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.1754944e-38f, "1.1754944e-38"},
      {16777216.0f, "16777216.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeFloat(c.value, "k").dump(), c.text) << base::formatFloat(c.value);
  }
}

TEST(JsonCoding, EveryFiniteFloatSurvivesItsJsonText) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  while (checked < 2000) {
    // Random bit patterns reach subnormals, both signs and extreme exponents. NaN and infinity are
    // skipped without being counted, so 2000 finite values are really checked.
    float value = std::bit_cast<float>(bits(random));
    if (!std::isfinite(value)) continue;
    std::string text = encodeFloat(value, "k").dump();
    float back = decodeFloat(Json::parse(text), "k");
    // Bits are compared because -0.0f == 0.0f would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
    ++checked;
  }
}

TEST(JsonCoding, NonFiniteNumbersAreEncodingErrorsNamingTheKey) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    try {
      encodeFloat(bad, "avgLogprob");
      ADD_FAILURE() << "encoded " << bad;
    } catch (const JsonEncodingError& e) {
      EXPECT_NE(std::string(e.what()).find("\"avgLogprob\""), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(internal::encodeDouble(std::nan(""), "fullPipeline"), JsonEncodingError);

  WordTiming word{" hi", {1}, 0, std::numeric_limits<float>::infinity(), 1};
  EXPECT_THROW(word.toJson(), JsonEncodingError);  // never a silent null
}

TEST(JsonCoding, NumberReadersCheckRangeAndKind) {
  EXPECT_EQ(decodeInt(Json::parse("5.0"), "k"), 5);
  EXPECT_EQ(decodeInt(Json::parse("-9223372036854775808"), "k"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(decodeInt(Json::parse("5.5"), "k"), JsonDecodingError);
  // This is 2^63, one above the largest 64-bit signed integer.
  EXPECT_THROW(decodeInt(Json::parse("9223372036854775808"), "k"), JsonDecodingError);
  EXPECT_THROW(decodeInt(Json::parse("1e300"), "k"), JsonDecodingError);
  EXPECT_THROW(decodeInt(Json::parse("true"), "k"), JsonDecodingError);
  EXPECT_EQ(decodeFloat(Json::parse("3"), "k"), 3.0f);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the range check must come
  // before narrowing.
  EXPECT_THROW(decodeFloat(Json::parse("1e39"), "k"), JsonDecodingError);
  EXPECT_THROW(decodeFloat(Json::parse("\"1\""), "k"), JsonDecodingError);
  // Booleans and numbers do not convert into each other: 1 is no bool here, and true is no integer
  // above.
  EXPECT_THROW(internal::decodeBool(Json::parse("1"), "k"), JsonDecodingError);
}

}  // namespace
}  // namespace engine
