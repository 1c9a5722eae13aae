#include "app/live_text.h"

#include <algorithm>
#include <vector>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace quillo {
namespace internal {
namespace {

// A character counts as white space when its first scalar is.
bool isWhitespaceCharacter(std::string_view character) {
  std::size_t offset = 0;
  return !character.empty() && base::isWhitespace(base::decodeUtf8(character, offset));
}

}  // namespace
}  // namespace internal

TextCorrection textCorrection(std::string_view typed, std::string_view wanted) {
  const std::vector<std::string_view> old = base::graphemes(typed);
  const std::vector<std::string_view> next = base::graphemes(wanted);
  std::size_t common = 0;
  const std::size_t limit = std::min(old.size(), next.size());
  while (common < limit && base::canonicallyEqual(old[common], next[common])) ++common;
  TextCorrection correction;
  correction.deletions = static_cast<std::int64_t>(old.size() - common);
  if (common < next.size()) {
    correction.insertion = std::string(wanted.substr(next[common].data() - wanted.data()));
  }
  return correction;
}

std::string withoutLastCharacters(std::string_view text, std::int64_t count) {
  if (count <= 0) return std::string(text);
  const std::vector<std::string_view> characters = base::graphemes(text);
  if (count >= static_cast<std::int64_t>(characters.size())) return {};
  const std::string_view first = characters[characters.size() - static_cast<std::size_t>(count)];
  return std::string(text.substr(0, static_cast<std::size_t>(first.data() - text.data())));
}

std::string joinChunks(std::string_view committed, std::string_view text) {
  std::string joined(committed);
  if (!committed.empty() && !text.empty()) {
    const std::vector<std::string_view> head = base::graphemes(committed);
    const std::vector<std::string_view> tail = base::graphemes(text);
    if (!internal::isWhitespaceCharacter(head.back()) &&
        !internal::isWhitespaceCharacter(tail.front())) {
      joined += ' ';
    }
  }
  joined += text;
  return joined;
}

}  // namespace quillo
