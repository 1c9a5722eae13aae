#include "templates/text_search.h"

#include "base/graphemes.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace templates::internal {

std::string nfcForm(std::string_view text) {
  if (base::isAscii(text) || base::isNfc(text)) return std::string(text);
  return base::nfc(text);
}

CharacterText::CharacterText(std::string_view text)
    : text_(nfcForm(text)), ascii_(base::isAscii(text_)) {
  if (ascii_) return;
  boundaries_.assign(text_.size() + 1, false);
  for (const std::size_t offset : base::graphemeBoundaries(text_)) boundaries_[offset] = true;
}

bool CharacterText::isBoundary(std::size_t offset) const {
  if (offset > text_.size()) return false;
  if (!ascii_) return boundaries_[offset];
  // In ASCII text only CR LF forms a character of two bytes.
  return offset == 0 || offset == text_.size() || text_[offset - 1] != '\r' ||
         text_[offset] != '\n';
}

std::optional<std::size_t> CharacterText::find(std::string_view needle, std::size_t from) const {
  for (std::size_t at = text_.find(needle, from); at != std::string::npos;
       at = text_.find(needle, at + 1)) {
    if (isBoundary(at) && isBoundary(at + needle.size())) return at;
  }
  return std::nullopt;
}

bool containsCharacters(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  const std::string normalNeedle = nfcForm(needle);
  return CharacterText(text).find(normalNeedle).has_value();
}

bool startsWithCharacters(std::string_view text, std::string_view affix) {
  if (affix.empty()) return true;
  const CharacterText whole(text);
  const std::string normalAffix = nfcForm(affix);
  return whole.text().starts_with(normalAffix) && whole.isBoundary(normalAffix.size());
}

bool endsWithCharacters(std::string_view text, std::string_view affix) {
  if (affix.empty()) return true;
  const CharacterText whole(text);
  const std::string normalAffix = nfcForm(affix);
  return whole.text().ends_with(normalAffix) &&
         whole.isBoundary(whole.text().size() - normalAffix.size());
}

}  // namespace templates::internal
