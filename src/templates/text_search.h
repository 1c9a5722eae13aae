#pragma once
// Character-aligned search in template strings.
//
// Template strings compare by canonical equivalence and are measured in characters (grapheme
// clusters), so a substring only matches where it starts and ends on character boundaries of
// the searched text: "\n" is not found in "a\r\nb" (CR LF is one character), and "e" is not
// found in "é" written as e + U+0301. The search runs over the composed (NFC) form of each
// character, so canonically equivalent spellings match, but offsets are reported in the text
// as written: results that splice text (split, replace) keep the caller's own characters.
//
//   CharacterText text("a,b,,c");
//   text.find(",", 0)->begin == 1;  text.find(",", 2)->begin == 3
//
// ASCII text and text already in NFC (the usual cases) are searched as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templates/limits.h"

namespace templates::internal {

// `text` in NFC (unchanged when it already is).
std::string nfcForm(std::string_view text);

// base::graphemeBoundaries(text), its list charged to `held` before it is made (for the
// longest list the text can have), for as long as the caller keeps `held`.
std::vector<std::size_t> characterBoundaries(std::string_view text, HeldBytesCharge& held);

class CharacterText {
 public:
  // A match: byte offsets [begin, end) in the text as written.
  struct Match {
    std::size_t begin;
    std::size_t end;
  };

  // Keeps a view of `text`, which must outlive this object. Its working lists (several bytes
  // per byte of non-ASCII text) are charged to the render while it lives.
  explicit CharacterText(std::string_view text);

  std::string_view text() const { return text_; }
  // True when `offset` (0 to size, in the text as written) falls between two characters.
  bool isBoundary(std::size_t offset) const;
  // The first character-aligned occurrence of `needle` (NFC) that starts at or after the
  // boundary `from` of the text as written; nothing when there is none. An empty needle is
  // found at `from`.
  std::optional<Match> find(std::string_view needle, std::size_t from = 0) const;

  // Whether the text begins / ends with `needle` (NFC) as whole characters.
  bool startsWith(std::string_view needle) const;
  bool endsWith(std::string_view needle) const;

 private:
  std::size_t toSearched(std::size_t offset) const;
  std::size_t toWritten(std::size_t offset) const;
  bool isSearchedBoundary(std::size_t offset) const;

  HeldBytesCharge held_;  // the working lists below, charged to the render
  std::string_view text_;
  std::string composed_;       // per-character NFC; only when the text is not NFC already
  std::string_view searched_;  // text_ or composed_
  bool ascii_;
  std::vector<bool> boundaries_;  // non-ASCII text only: one flag per byte offset of searched_
  // Composed text only: (offset in searched_, offset in text_) at every character start.
  std::vector<std::pair<std::size_t, std::size_t>> offsets_;
};

// Needles up to this long are looked for with the library's search, whose worst case is the
// text's length times the needle's: a bounded factor.
inline constexpr std::size_t kShortNeedleBytes = 32;

// The first occurrence of `needle` in `text` at or after `start` that `accept` takes, looking
// at every occurrence in order, overlapping ones included. A long needle is matched with its
// prefix table (Knuth-Morris-Pratt), so the search reads each byte of the text a bounded
// number of times whatever the two texts hold ("aaa...ab" in "aaa...a" included).
template <typename Accept>
std::optional<std::size_t> findAccepted(std::string_view text, std::string_view needle,
                                        std::size_t start, Accept accept) {
  if (needle.size() <= kShortNeedleBytes) {
    for (std::size_t at = text.find(needle, start); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
      if (accept(at)) return at;
    }
    return std::nullopt;
  }
  // prefix[i]: the length of the longest proper prefix of needle[0..i] that ends there too.
  HeldBytesCharge held(needle.size() * sizeof(std::size_t));
  std::vector<std::size_t> prefix(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = prefix[k - 1];
    if (needle[i] == needle[k]) ++k;
    prefix[i] = k;
  }
  for (std::size_t i = start, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = prefix[k - 1];
    if (text[i] == needle[k]) ++k;
    if (k == needle.size()) {
      const std::size_t at = i + 1 - needle.size();
      if (accept(at)) return at;
      k = prefix[k - 1];
    }
  }
  return std::nullopt;
}

// Whether `needle` occurs in `text` as a run of whole characters (canonical equivalence).
bool containsCharacters(std::string_view text, std::string_view needle);
// Whether `text` begins / ends with `affix`, character by character (canonical equivalence).
bool startsWithCharacters(std::string_view text, std::string_view affix);
bool endsWithCharacters(std::string_view text, std::string_view affix);

}  // namespace templates::internal
