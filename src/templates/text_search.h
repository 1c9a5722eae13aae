#pragma once
// Character-aligned search in template strings.
//
// Template strings compare by canonical equivalence and are measured in characters (grapheme
// clusters), so a substring only matches where it starts and ends on character boundaries of
// the searched text: "\n" is not found in "a\r\nb" (CR LF is one character), and "e" is not
// found in "é" written as e + U+0301. Both texts are put into NFC first, so canonically
// equivalent spellings match; results that splice text (split, replace) are in NFC.
//
//   CharacterText text("a,b,,c");
//   text.find(",", 0) == 1;  text.find(",", 2) == 3
//
// ASCII text (its own NFC form, one byte per character except CR LF) skips normalisation and
// segmentation entirely.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace templates::internal {

// `text` in NFC (unchanged when it already is).
std::string nfcForm(std::string_view text);

class CharacterText {
 public:
  explicit CharacterText(std::string_view text);

  const std::string& text() const { return text_; }
  // True when `offset` (0 to size) falls between two characters.
  bool isBoundary(std::size_t offset) const;
  // Byte offset of the first character-aligned occurrence of `needle` (NFC) at or after the
  // boundary `from`; nothing when there is none. An empty needle is found at `from`.
  std::optional<std::size_t> find(std::string_view needle, std::size_t from = 0) const;

 private:
  std::string text_;
  bool ascii_;
  std::vector<bool> boundaries_;  // non-ASCII text only: one flag per byte offset
};

// Whether `needle` occurs in `text` as a run of whole characters (canonical equivalence).
bool containsCharacters(std::string_view text, std::string_view needle);
// Whether `text` begins / ends with `affix`, character by character (canonical equivalence).
bool startsWithCharacters(std::string_view text, std::string_view affix);
bool endsWithCharacters(std::string_view text, std::string_view affix);

}  // namespace templates::internal
