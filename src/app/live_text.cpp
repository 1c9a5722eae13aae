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

// How many characters the two texts start with alike.
std::size_t commonStart(const std::vector<std::string_view>& a,
                        const std::vector<std::string_view>& b) {
  std::size_t common = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (common < limit && base::canonicallyEqual(a[common], b[common])) ++common;
  return common;
}

// Where `character`, a view into `text`, starts in it.
std::size_t offsetOf(std::string_view text, std::string_view character) {
  return static_cast<std::size_t>(character.data() - text.data());
}

// The words of `text` (runs of characters between white space), as views into it.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = text.size();  // of the word being read; text.size() between words
  for (const std::string_view character : base::graphemes(text)) {
    const std::size_t at = offsetOf(text, character);
    if (isWhitespaceCharacter(character)) {
      if (start < at) words.push_back(text.substr(start, at - start));
      start = text.size();
    } else if (start == text.size()) {
      start = at;
    }
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// How far `held` and `text` go alike from their start, whole word by whole word (canonically
// equal): the number of such words, and where the last of them ends in each.
struct WordsAlike {
  std::size_t words = 0;
  std::size_t heldEnd = 0;
  std::size_t textEnd = 0;
};
WordsAlike wordsAlike(std::string_view held, std::string_view text) {
  const std::vector<std::string_view> heldWords = wordsOf(held);
  const std::vector<std::string_view> textWords = wordsOf(text);
  WordsAlike alike;
  while (alike.words < heldWords.size() && alike.words < textWords.size() &&
         base::canonicallyEqual(heldWords[alike.words], textWords[alike.words])) {
    const std::string_view heldWord = heldWords[alike.words];
    const std::string_view textWord = textWords[alike.words];
    alike.heldEnd = offsetOf(held, heldWord) + heldWord.size();
    alike.textEnd = offsetOf(text, textWord) + textWord.size();
    ++alike.words;
  }
  return alike;
}

// The text from character `from` of `characters` (those of `text`) to its end.
std::string tail(std::string_view text, const std::vector<std::string_view>& characters,
                 std::size_t from) {
  if (from >= characters.size()) return {};
  return std::string(text.substr(static_cast<std::size_t>(characters[from].data() - text.data())));
}

// Whether any of `characters` is not white space.
bool anyVisible(const std::vector<std::string_view>& characters, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!isWhitespaceCharacter(characters[i])) return true;
  }
  return false;
}

// The text of `characters` from `from` to `to`, white space at its end left out.
std::string span(std::string_view text, const std::vector<std::string_view>& characters,
                 std::size_t from, std::size_t to) {
  while (to > from && isWhitespaceCharacter(characters[to - 1])) --to;
  if (to == from) return {};
  const std::size_t begin = static_cast<std::size_t>(characters[from].data() - text.data());
  const std::size_t end =
      static_cast<std::size_t>(characters[to - 1].data() - text.data()) + characters[to - 1].size();
  return std::string(text.substr(begin, end - begin));
}

}  // namespace
}  // namespace internal

TextCorrection textCorrection(std::string_view typed, std::string_view wanted) {
  const std::vector<std::string_view> old = base::graphemes(typed);
  const std::vector<std::string_view> next = base::graphemes(wanted);
  const std::size_t common = internal::commonStart(old, next);
  return {static_cast<std::int64_t>(old.size() - common), internal::tail(wanted, next, common)};
}

std::string withoutLastCharacters(std::string_view text, std::int64_t count) {
  if (count <= 0) return std::string(text);
  const std::vector<std::string_view> characters = base::graphemes(text);
  if (count >= static_cast<std::int64_t>(characters.size())) return {};
  const std::string_view first = characters[characters.size() - static_cast<std::size_t>(count)];
  return std::string(text.substr(0, static_cast<std::size_t>(first.data() - text.data())));
}

bool hasSeveralScalars(std::string_view character) {
  if (character == "\r\n") return false;
  std::size_t offset = 0;
  base::decodeUtf8(character, offset);
  return offset < character.size();
}

bool deletesExactly(std::string_view text, std::int64_t count) {
  if (count <= 0) return true;
  const std::vector<std::string_view> characters = base::graphemes(text);
  const std::size_t last = std::min(static_cast<std::size_t>(count), characters.size());
  return std::none_of(characters.end() - static_cast<std::ptrdiff_t>(last), characters.end(),
                      hasSeveralScalars);
}

std::string_view settledPart(std::string_view typed, std::string_view wanted, std::size_t from) {
  const std::vector<std::string_view> old = base::graphemes(typed);
  const std::vector<std::string_view> next = base::graphemes(wanted);
  const std::size_t common = internal::commonStart(old, next);
  // The characters from `from` on that the window does not hold alike.
  std::size_t first = 0;
  while (first < next.size() && internal::offsetOf(wanted, next[first]) < from) ++first;
  first = std::max(first, common);
  std::size_t several = first;
  while (several < next.size() && !hasSeveralScalars(next[several])) ++several;
  if (several == next.size()) return wanted;
  std::size_t start = several;
  while (start > first && !internal::isWhitespaceCharacter(next[start - 1])) --start;
  return wanted.substr(0, internal::offsetOf(wanted, next[start]));
}

std::size_t heldWordsEnd(std::string_view held, std::string_view text) {
  return internal::wordsAlike(held, text).heldEnd;
}

std::string_view pastHeldWords(std::string_view held, std::string_view text) {
  const internal::WordsAlike alike = internal::wordsAlike(held, text);
  if (alike.words == 0) return text;
  const std::vector<std::string_view> rest = internal::wordsOf(text.substr(alike.textEnd));
  if (rest.empty()) return {};
  return text.substr(internal::offsetOf(text, rest.front()));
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

std::int64_t wordCount(std::string_view text) {
  std::int64_t words = 0;
  bool inWord = false;
  for (const std::string_view character : base::graphemes(text)) {
    const bool blank = internal::isWhitespaceCharacter(character);
    if (!blank && !inWord) ++words;
    inWord = !blank;
  }
  return words;
}

MissingText missingText(std::string_view typed, std::string_view wanted) {
  const std::vector<std::string_view> old = base::graphemes(typed);
  const std::vector<std::string_view> next = base::graphemes(wanted);
  const std::size_t common = internal::commonStart(old, next);
  // The window holds the start of the text: the rest was never typed.
  if (common == old.size()) return {{}, internal::tail(wanted, next, common)};
  // From the start of the word where the texts part...
  std::size_t start = common;
  while (start > 0 && !internal::isWhitespaceCharacter(next[start - 1])) --start;
  // ...to the words both end with: the longest common ending that starts with white space,
  // with something visible left on either side of the correction.
  std::size_t ending = 0;
  const std::size_t room = std::min(old.size(), next.size()) - start;
  while (ending < room &&
         base::canonicallyEqual(old[old.size() - 1 - ending], next[next.size() - 1 - ending])) {
    ++ending;
  }
  while (ending > 0 && !(internal::isWhitespaceCharacter(next[next.size() - ending]) &&
                         internal::anyVisible(old, start, old.size() - ending) &&
                         internal::anyVisible(next, start, next.size() - ending))) {
    --ending;
  }
  const std::size_t oldEnd = old.size() - ending;
  const std::size_t nextEnd = next.size() - ending;
  if (!internal::anyVisible(old, start, oldEnd)) {
    return {{}, internal::span(wanted, next, start, nextEnd)};
  }
  MissingText missing{internal::span(typed, old, start, oldEnd),
                      internal::span(wanted, next, start, nextEnd)};
  // At the window's end, the words beyond those that take the place of the window's go at the
  // caret.
  if (!internal::anyVisible(old, oldEnd, old.size())) {
    missing.untypedWords =
        std::max<std::int64_t>(wordCount(missing.text) - wordCount(missing.replaced), 0);
  }
  return missing;
}

}  // namespace quillo
