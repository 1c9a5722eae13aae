/*
 * Table-driven and scalar-by-scalar checks of UTF conversion. Byte strings are repaired,
 * validated, decoded one scalar at a time, and carried to UTF-16 and UTF-32, with the opposite
 * direction tested on surrogates and out-of-range values. Throughout, ill-formed input is expected
 * to yield U+FFFD rather than an error. The last test sweeps high bytes over short strings for the
 * ASCII check.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

struct RepairCase {
  const char* name;
  std::string input;
  std::string repaired;
};

// Each maximal ill-formed subpart is one U+FFFD; a byte that can start nothing is one on its own.
TEST(Utf8Repair, ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"well-formed mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8B",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8B"},
      {"truncated three-byte", "a\xE2\x82z", "a" + fffd + "z"},
      {"truncated four-byte at end", "x\xF0\x9F\x91", "x" + fffd},
      {"overlong two-byte lead", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"F5 lead", "\xF5\x80", fffd + fffd},
      {"lone continuation",
       "\x80"
       "a",
       fffd + "a"},
      {"lead then ASCII",
       "\xC3"
       "a",
       fffd + "a"},
      {"FF byte", "\xFF", fffd},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUtf8(c.input), c.repaired);
    // Repair must be the identity exactly on valid input, so the expected validity follows from
    // comparing the two columns and the table needs no flag.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.repaired);
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.input)));
  }
}

TEST(Utf8Decode, AdvancesPastOneScalarOrOneIllFormedSubpart) {
  // The offset moves 0, 2, 4, 5, 9: two bytes for é, the truncated pair E2 82 as one replacement,
  // z, then four bytes.
  const std::string text = "\xC3\xA9\xE2\x82z\xF0\x9F\x91\x8B";
  std::size_t offset = 0;
  EXPECT_EQ(decodeUtf8(text, offset), U'\u00E9');
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(decodeUtf8(text, offset), kReplacementCharacter);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(decodeUtf8(text, offset), U'z');
  EXPECT_EQ(decodeUtf8(text, offset), U'\U0001F44B');
  EXPECT_EQ(offset, text.size());
}

TEST(Utf16, RoundTripsSupplementaryScalarsThroughSurrogatePairs) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x91\x8B";  // a é 👋
  const std::u16string utf16 = toUtf16(text);
  // U+1F44B less 0x10000 is 0xF44B; its top ten bits 0x3D give 0xD83D and its low ten bits 0x4B
  // give 0xDC4B.
  EXPECT_EQ(utf16, (std::u16string{u'a', u'\u00E9', 0xD83D, 0xDC4B}));
  EXPECT_EQ(utf16Length(text), 4u);
  EXPECT_EQ(toUtf8(utf16), text);
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::u16string lone{u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(toUtf8(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A low surrogate followed by a high one is no pair, so each half is replaced separately.
  const std::u16string reversed{0xDC00, 0xD800};
  EXPECT_EQ(toUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf16, IllFormedUtf8IsRepairedBeforeConversion) {
  EXPECT_EQ(toUtf16("a\xE2\x82z"), (std::u16string{u'a', 0xFFFD, u'z'}));
  EXPECT_EQ(utf16Length("a\xE2\x82z"), 3u);
}

TEST(Utf32, ConvertsScalarsAndRejectsNonScalarsWhenEncoding) {
  EXPECT_EQ(toUtf32("\xC3\xA9\xF0\x9F\x91\x8B"), (std::u32string{U'\u00E9', U'\U0001F44B'}));
  const std::u32string bad{0xD800, 0x110000, U'x'};
  EXPECT_EQ(toUtf8(bad), "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

// The check reads words and overlapping tails: a high byte must be seen at every position of
// every length around the word sizes.
TEST(Ascii, SeesAHighByteAtAnyPositionOfAnyLength) {
  for (std::size_t length = 0; length <= 20; ++length) {
    std::string text(length, 'a');
    EXPECT_TRUE(isAscii(text)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string marked = text;
      marked[at] = '\x80';
      EXPECT_FALSE(isAscii(marked)) << "length " << length << ", at " << at;
    }
  }
}

}  // namespace
}  // namespace base
