/*
 * Searches text by whole characters (grapheme clusters) and under canonical equivalence, while
 * reporting offsets in the text as written. A CharacterText prepares a searched form and its
 * character boundaries once; each match is then found in that form and mapped back. ASCII and
 * already normalized texts are searched in place, and other texts use a composed copy with an
 * offset table. Needles must be in NFC before they reach the class, which the free functions at
 * the end take care of.
 */
#include "templates/text_search.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/graphemes.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace templates::internal {

std::string nfcForm(std::string_view text) {
  if (base::isAscii(text) || base::isNfc(text)) return std::string(text);
  return base::nfc(text);
}

std::vector<std::size_t> characterBoundaries(std::string_view text, HeldBytesCharge& held) {
  // Charged before the list is built, for the largest case: one character per byte plus the end
  // offset.
  held.add((text.size() + 1) * sizeof(std::size_t));
  return base::graphemeBoundaries(text);
}

CharacterText::CharacterText(std::string_view text)
    : text_(text), searched_(text), ascii_(base::isAscii(text)) {
  // ASCII needs no tables: the empty offsets_ makes searched and written offsets the same, and
  // isSearchedBoundary works from the bytes.
  if (ascii_) return;
  // A flag per byte (a bit each) and, while they are read, the character starts.
  HeldBytesCharge starting;
  held_.add(text_.size() / 8 + 1);
  if (base::isNfc(text)) {
    // One flag more than there are bytes, so the end of the text has a flag too.
    boundaries_.assign(text_.size() + 1, false);
    for (const std::size_t offset : characterBoundaries(text_, starting))
      boundaries_[offset] = true;
    return;
  }
  // Each character composed on its own, so every match maps back to whole characters of the
  // text as written.
  const auto starts = characterBoundaries(text_, starting);
  held_.add(starts.size() * sizeof(offsets_.front()) + text_.size());
  offsets_.reserve(starts.size());
  composed_.reserve(text_.size());
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    // Each entry pairs a composed offset with a written one. For "e", U+0301, "x" the table
    // becomes (0,0), (2,3), (3,4): "x" is found at 2 to 3 and reported as 3 to 4.
    offsets_.emplace_back(composed_.size(), starts[i]);
    const std::string_view character = text_.substr(starts[i], starts[i + 1] - starts[i]);
    if (base::isAscii(character) || base::isNfc(character))
      composed_ += character;
    else
      composed_ += base::nfc(character);
  }
  offsets_.emplace_back(composed_.size(), text_.size());
  // Set only once composed_ is complete, since growing the string could move its bytes and leave
  // the view dangling.
  searched_ = composed_;
  boundaries_.assign(composed_.size() + 1, false);
  for (const auto& entry : offsets_) boundaries_[entry.first] = true;
}

bool CharacterText::isSearchedBoundary(std::size_t offset) const {
  if (offset > searched_.size()) return false;
  if (!ascii_) return boundaries_[offset];
  // In ASCII text only CR LF forms a character of two bytes.
  return offset == 0 || offset == searched_.size() || searched_[offset - 1] != '\r' ||
         searched_[offset] != '\n';
}

// Offsets that are not character starts map to the next character start.
std::size_t CharacterText::toSearched(std::size_t offset) const {
  if (offsets_.empty()) return offset;
  const auto it =
      std::lower_bound(offsets_.begin(), offsets_.end(), offset,
                       [](const auto& entry, std::size_t at) { return entry.second < at; });
  // One past the end marks an offset beyond the text, which find rejects.
  return it == offsets_.end() ? searched_.size() + 1 : it->first;
}

std::size_t CharacterText::toWritten(std::size_t offset) const {
  if (offsets_.empty()) return offset;
  const auto it =
      std::lower_bound(offsets_.begin(), offsets_.end(), offset,
                       [](const auto& entry, std::size_t at) { return entry.first < at; });
  // Needs no end check: find passes accepted boundaries, and the last entry holds the end of the
  // composed text.
  return it->second;
}

bool CharacterText::isBoundary(std::size_t offset) const {
  if (offsets_.empty()) return isSearchedBoundary(offset);
  // Only the written offset is compared, so the 0 is a filler. Both columns ascend, so the table
  // is sorted for either search.
  return std::binary_search(offsets_.begin(), offsets_.end(),
                            std::pair<std::size_t, std::size_t>{0, offset},
                            [](const auto& a, const auto& b) { return a.second < b.second; });
}

std::optional<CharacterText::Match> CharacterText::find(std::string_view needle,
                                                        std::size_t from) const {
  const std::size_t start = toSearched(from);
  if (start > searched_.size()) return std::nullopt;
  const auto at = findAccepted(searched_, needle, start, [&](std::size_t candidate) {
    // Both ends must fall between characters: in "x" followed by U+0301, the needle "x" matches
    // bytes but ends inside a character and is refused.
    return isSearchedBoundary(candidate) && isSearchedBoundary(candidate + needle.size());
  });
  if (!at) return std::nullopt;
  return Match{toWritten(*at), toWritten(*at + needle.size())};
}

bool CharacterText::startsWith(std::string_view needle) const {
  // The bytes are checked first, so the needle is known to fit before its end is tested as a
  // boundary.
  return searched_.starts_with(needle) && isSearchedBoundary(needle.size());
}

bool CharacterText::endsWith(std::string_view needle) const {
  return searched_.ends_with(needle) && isSearchedBoundary(searched_.size() - needle.size());
}

bool containsCharacters(std::string_view text, std::string_view needle) {
  // An empty needle is answered before any normalizing or boundary work.
  if (needle.empty()) return true;
  const std::string normalNeedle = nfcForm(needle);
  return CharacterText(text).find(normalNeedle).has_value();
}

bool startsWithCharacters(std::string_view text, std::string_view affix) {
  if (affix.empty()) return true;
  return CharacterText(text).startsWith(nfcForm(affix));
}

bool endsWithCharacters(std::string_view text, std::string_view affix) {
  if (affix.empty()) return true;
  return CharacterText(text).endsWith(nfcForm(affix));
}

}  // namespace templates::internal
