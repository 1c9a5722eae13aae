/*
 * Pins the exact text produced for arrays, dictionaries, quoted strings, addresses and hexadecimal
 * numbers, then checks two helpers on spans: identity and construction of a prefix in raw storage.
 * Strings inside collections appear quoted, and an empty dictionary is written differently from an
 * empty array.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collections/buffer.h"
#include "collections/description.h"

namespace collections {
namespace {

TEST(Description, ArrayForms) {
  EXPECT_EQ(arrayDescription(std::vector<int>{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(arrayDescription(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(arrayDescription(std::vector<int>{}), "[]");
  EXPECT_EQ(arrayDescription(std::vector<double>{2.0, 1e-05}), "[2.0, 1e-05]");
  EXPECT_EQ(arrayDescription(std::vector<bool>{true, false}), "[true, false]");
}

TEST(Description, DictionaryForms) {
  EXPECT_EQ(dictionaryDescription(std::map<int, int>{}), "[:]");
  EXPECT_EQ(dictionaryDescription(std::map<int, int>{{1, 2}, {3, 4}}), "[1: 2, 3: 4]");
}

TEST(Description, StringsAreQuotedAndEscaped) {
  struct Case {
    std::string text, expected;
  };
  // The NUL case passes its length, since construction from a plain literal would stop at the NUL.
  // Non-ASCII text such as é is left unescaped.
  for (const auto& c :
       {Case{"plain", "\"plain\""}, Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
        Case{"it's", "\"it\\'s\""}, Case{"a\\b", "\"a\\\\b\""},
        Case{"tab\there\nnew\r", "\"tab\\there\\nnew\\r\""},
        Case{std::string("nul\0x", 5), "\"nul\\0x\""}, Case{"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        Case{"caf\u00e9", "\"caf\u00e9\""}}) {
    EXPECT_EQ(quotedDebugText(c.text), c.expected) << c.text;
  }
}

TEST(Description, AddressesAndHex) {
  EXPECT_EQ(addressString(reinterpret_cast<const void*>(4096)), "0x1000");
  // Negative numbers are written as a sign and magnitude, not in two's complement.
  EXPECT_EQ(hexString(-255), "-ff");
  EXPECT_EQ(hexString(0), "0");
}

TEST(Buffer, IdentityAndPrefixInitialisation) {
  std::span<const int> none1;
  std::span<const int> none2;
  EXPECT_TRUE(isIdentical(none1, none2));
  const int data[4] = {1, 2, 3, 4};
  // Sharing the first element is not enough; the lengths must match too.
  EXPECT_FALSE(isIdentical(std::span<const int>(data, 2), std::span<const int>(data, 3)));
  EXPECT_TRUE(isIdentical(std::span<const int>(data, 3), std::span<const int>(data, 3)));
  std::span<std::string> nowhere;
  EXPECT_EQ(initializePrefix(nowhere, std::span<const std::string>()), 0);
  // Aligned raw bytes with no strings alive in them yet, so the prefix has to be constructed
  // rather than assigned.
  alignas(std::string) unsigned char raw[sizeof(std::string) * 3];
  std::span<std::string> slots(reinterpret_cast<std::string*>(raw), 3);
  const std::string source[2] = {"x", "y"};
  EXPECT_EQ(initializePrefix(slots, std::span<const std::string>(source)), 2);
  EXPECT_EQ(slots[1], "y");
  // Only the first two slots hold strings; destroying the third would run a destructor on raw
  // bytes.
  std::destroy_n(slots.data(), 2);
}

}  // namespace
}  // namespace collections
