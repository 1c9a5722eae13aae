#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(CaseMapping, WholeStringLowerUsesFinalSigmaPerScalarDoesNot) {
  const std::string odos = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";            // ΟΔΟΣ
  EXPECT_EQ(toLower(odos), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");           // οδος
  EXPECT_EQ(toLowerPerScalar(odos), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83");  // οδοσ
}

struct MappingCase {
  const char* name;
  std::string input;
  std::string upper;
  std::string lower;
};

TEST(CaseMapping, FullMappingsMayChangeLength) {
  const MappingCase cases[] = {
      {"ascii", "Hello, World 42", "HELLO, WORLD 42", "hello, world 42"},
      {"sharp s uppercases to SS",
       "stra\xC3\x9F"
       "e",
       "STRASSE",
       "stra\xC3\x9F"
       "e"},
      {"dotted capital I lowercases to i + dot", "\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},
      {"ligature", "\xEF\xAC\x81", "FI", "\xEF\xAC\x81"},
      {"no Turkish dotless i", "I", "I", "i"},
      {"ill-formed repaired", "a\xFF", "A\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toUpper(c.input), c.upper);
    EXPECT_EQ(toLower(c.input), c.lower);
    EXPECT_EQ(toUpperPerScalar(c.input), c.upper);
    EXPECT_EQ(toLowerPerScalar(c.input), c.lower);
  }
}

TEST(CaseMapping, CapitalizedTitleCasesTheFirstLetterOfEachWord) {
  EXPECT_EQ(capitalized("hELLO wORLD"), "Hello World");
  EXPECT_EQ(capitalized("gemma"), "Gemma");
  EXPECT_EQ(capitalized("  two\twords\nhere "), "  Two\tWords\nHere ");
  EXPECT_EQ(capitalized("\xC3\x9F"
                        "a"),
            "Ssa");  // title case of ß is Ss
  EXPECT_EQ(capitalized("\xC7\x86"
                        "a"),
            "\xC7\x85"
            "a");  // dz digraph takes its title form
  EXPECT_EQ(capitalized(""), "");
}

struct ClassCase {
  char32_t c;
  bool whitespace, blank, newline, punctuation;
};

TEST(CharacterClasses, FollowUnicodeProperties) {
  const ClassCase cases[] = {
      {U' ', true, true, false, false},
      {U'\t', true, true, false, false},
      {U'\n', true, false, true, false},
      {U'\r', true, false, true, false},
      {U'\u000B', true, false, true, false},
      {U'\u0085', true, false, true, false},
      {U'\u00A0', true, true, false, false},  // no-break space
      {U'\u3000', true, true, false, false},  // ideographic space
      {U'\u2028', true, false, true, false},  // line separator
      {U'\u2029', true, false, true, false},
      {U'\u200B', false, false, false, false},  // zero-width space is not white space
      {U'a', false, false, false, false},
      {U'.', false, false, false, true},
      {U'\u00BF', false, false, false, true},  // inverted question mark
      {U'\u201C', false, false, false, true},  // left double quotation mark
      {U'$', false, false, false, false},      // a symbol, not punctuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isWhitespace(c.c), c.whitespace);
    EXPECT_EQ(isBlank(c.c), c.blank);
    EXPECT_EQ(isNewline(c.c), c.newline);
    EXPECT_EQ(isPunctuation(c.c), c.punctuation);
  }
  EXPECT_TRUE(isNonspacingMark(U'\u0301'));
  EXPECT_FALSE(isNonspacingMark(U'e'));
  EXPECT_TRUE(isLetter(U'\u00E9'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_TRUE(isNumber(U'\u0663'));  // Arabic-Indic digit three
  EXPECT_TRUE(isNumber(U'\u00BD'));  // vulgar fraction one half
  EXPECT_TRUE(isControl(U'\u0007'));
  EXPECT_FALSE(isControl(U'\u200B'));
}

TEST(CharacterClasses, ScriptsWrittenWithoutSpacesAreKnownByTheirExtensions) {
  struct Case {
    char32_t c;
    bool unspaced;
  };
  const Case cases[] = {
      {U'\u4ECA', true},   // Han
      {U'\u306F', true},   // Hiragana
      {U'\u30AB', true},   // Katakana
      {U'\u30FC', true},   // prolonged sound mark: Hiragana and Katakana by extension
      {U'\u3002', true},   // ideographic full stop: Han among its extensions
      {U'\uFF0C', true},   // fullwidth comma
      {U'\u0E01', true},   // Thai
      {U'\u1780', true},   // Khmer
      {U'\uAC00', false},  // Hangul: Korean puts spaces between words
      {U'\u0915', false},  // Devanagari
      {U'\u0964', false},  // danda
      {U'a', false},      {U'1', false}, {U'\U0001F44D', false},  // an emoji
      {U' ', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWrittenWithoutSpaces(c.c), c.unspaced) << static_cast<unsigned>(c.c);
  }
}

TEST(Trimming, RemovesOnlyTheRequestedClassesAtBothEnds) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", lineSep = "\xE2\x80\xA8";
  const std::string text = nbsp + "\n " + ideographic + "a b" + lineSep + "\t" + nbsp;
  EXPECT_EQ(trimWhitespaceAndNewlines(text), "a b");
  EXPECT_EQ(trimWhitespace(text), "a b");
  EXPECT_EQ(trimBlanks(text), "\n " + ideographic + "a b" + lineSep);
  EXPECT_EQ(trimWhitespace("   "), "");
  EXPECT_EQ(trimWhitespace(""), "");
  EXPECT_EQ(trimWhitespace("x"), "x");
  // Trailing ill-formed bytes are not white space and are kept whole.
  EXPECT_EQ(trimWhitespace(" a\xE2\x80 "), "a\xE2\x80");
}

}  // namespace
}  // namespace base
