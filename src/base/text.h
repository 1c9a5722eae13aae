#pragma once
// Case mapping and character classes.
//
// Whole-string mappings use full Unicode case mapping with context (final sigma:
// toLower("ΟΔΟΣ") == "οδος"); the per-scalar forms map every scalar on its own, with no
// context (toLowerPerScalar("ΟΔΟΣ") == "οδοσ"), for the places that map scalar by scalar.
// Mappings use the root locale (never the user's), and ill-formed UTF-8 is repaired first.
// The trim functions work scalar by scalar and return views into their argument.

#include <string>
#include <string_view>

namespace base {

std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpperPerScalar(std::string_view text);
std::string toLowerPerScalar(std::string_view text);
std::string capitalized(std::string_view text);  // title-case first letter of each word

// Unicode White_Space property (includes U+00A0, U+3000, U+2028, U+0085, and the newlines).
bool isWhitespace(char32_t c);
// Horizontal blanks only: general category Zs plus U+0009 (no newlines).
bool isBlank(char32_t c);
// Line separators: U+000A..U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c);
// General category P* (connector, dash, open, close, initial, final, other).
bool isPunctuation(char32_t c);
// General category Mn (nonspacing mark).
bool isNonspacingMark(char32_t c);
bool isLetter(char32_t c);
bool isNumber(char32_t c);   // general category N*
bool isControl(char32_t c);  // general category Cc
// Of a script written without spaces between words (Han, Hiragana, Katakana, Thai, Lao, Khmer,
// Myanmar, Tibetan), by its script extensions: the ideographic full stop and the prolonged
// sound mark count; a fullwidth form counts too.
bool isWrittenWithoutSpaces(char32_t c);

// `text` without leading and trailing blanks (isBlank).
std::string_view trimBlanks(std::string_view text);
// `text` without leading and trailing blanks and newlines (isBlank || isNewline).
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// `text` without leading and trailing White_Space scalars.
std::string_view trimWhitespace(std::string_view text);

}  // namespace base
