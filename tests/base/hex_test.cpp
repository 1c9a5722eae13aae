/*
 * Tests hexadecimal output in three forms: numbers without leading zeros, bytes at a fixed two
 * digits, and single digits.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

TEST(Hex, NumbersTakeTheFewestDigitsAndZeroIsOne) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},    {9, "9"},         {10, "a"},
      {255, "ff"}, {0x1000, "1000"}, {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(base::hexNumber(value), text) << value;
}

TEST(Hex, BytesTakeTwoDigitsEachInTheCaseAsked) {
  // 0x00 and 0x0f would lose digits if they were written as numbers.
  const std::array<unsigned char, 4> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(base::hexBytes(bytes.data(), bytes.size()), "000fa0ff");
  std::string text = "%";
  // Appending keeps the "%" already there, and the case defaults to lower.
  base::appendHexByte(text, 0x2f, base::HexCase::upper);
  base::appendHexByte(text, 0xab);
  EXPECT_EQ(text, "%2Fab");
}

TEST(Hex, ACharacterIsTheDigitOfTheLowFourBits) {
  // The static_assert also requires the function to work at compile time. Only the low half of
  // 0x1A counts, giving 'a'.
  static_assert(base::hexCharacter(0x1A) == 'a');
  EXPECT_EQ(base::hexCharacter(0x0), '0');
  EXPECT_EQ(base::hexCharacter(0xF3), '3');
  EXPECT_EQ(base::hexCharacter(0xB, base::HexCase::upper), 'B');
}

}  // namespace
