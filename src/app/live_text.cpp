#include "app/live_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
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

// Whether `character` belongs to a script written without spaces: a unit of its own.
bool isUnspacedCharacter(std::string_view character) {
  std::size_t offset = 0;
  return !character.empty() && base::isWrittenWithoutSpaces(base::decodeUtf8(character, offset));
}

// The units of `text` (see live_text.h), as views into it.
std::vector<std::string_view> unitsOf(std::string_view text) {
  std::vector<std::string_view> units;
  std::size_t start = text.size();  // of the word being read; text.size() between words
  const auto endWord = [&](std::size_t at) {
    if (start < at) units.push_back(text.substr(start, at - start));
    start = text.size();
  };
  for (const std::string_view character : base::graphemes(text)) {
    const std::size_t at = offsetOf(text, character);
    if (isWhitespaceCharacter(character)) {
      endWord(at);
    } else if (isUnspacedCharacter(character)) {
      endWord(at);
      units.push_back(character);
    } else if (start == text.size()) {
      start = at;
    }
  }
  endWord(text.size());
  return units;
}

// Where `unit`, a view into `text`, ends in it.
std::size_t endOf(std::string_view text, std::string_view unit) {
  return offsetOf(text, unit) + unit.size();
}

// What separates a unit from the one before or after it: nothing, white space (or the start or
// end of its text), or, at the end of a window's text whose last keys were cut short, either.
enum class Seam : unsigned char { joined, blank, open };

// A unit as alignments compare it: canonically, and with its case folded.
struct ComparedUnit {
  std::string_view text;
  std::string exact;                    // canonical (NFC)
  std::string folded;                   // canonical, lower case
  std::vector<std::size_t> boundaries;  // of the characters of `folded`
  Seam before = Seam::blank;
  Seam after = Seam::blank;
  bool standsForNothing = false;  // a leftover of a correction (see alignHeld())
};

// The units of `text` as alignments compare them; its end is `end`.
std::vector<ComparedUnit> comparedUnits(std::string_view text, Seam end = Seam::blank) {
  std::vector<ComparedUnit> units;
  for (const std::string_view unit : unitsOf(text)) {
    ComparedUnit compared{unit, base::nfc(unit), {}, {}};
    compared.folded = base::nfc(base::toLower(compared.exact));
    compared.boundaries = base::graphemeBoundaries(compared.folded);
    // Only white space lies between units.
    if (!units.empty() && endOf(text, units.back().text) == offsetOf(text, unit)) {
      units.back().after = compared.before = Seam::joined;
    }
    units.push_back(std::move(compared));
  }
  if (!units.empty() && endOf(text, units.back().text) == text.size()) units.back().after = end;
  return units;
}

// Costs of an alignment step, in thousandths of a unit's: one unit only in either text costs a
// whole one; a unit heard otherwise costs its share of characters that differ, so a word heard
// with a letter or two changed aligns with its counterpart, not past it; a change of case alone
// costs little, but more than none, so that the same unit is preferred.
constexpr std::int64_t kWholeUnitCost = 1000;
constexpr std::int64_t kCaseOnlyCost = 100;

std::size_t characterCount(const ComparedUnit& unit) {
  return unit.boundaries.size() - 1;
}

std::string_view characterOf(const ComparedUnit& unit, std::size_t index) {
  return std::string_view(unit.folded)
      .substr(unit.boundaries[index], unit.boundaries[index + 1] - unit.boundaries[index]);
}

// The character edits from `a` to `b` (folded), one row at a time.
std::size_t characterEdits(const ComparedUnit& a, const ComparedUnit& b) {
  const std::size_t n = characterCount(a), m = characterCount(b);
  // A word's row fits on the stack; the alignment asks for one per pair of units.
  constexpr std::size_t kRowOnStack = 64;
  std::array<std::size_t, kRowOnStack> stackRow;
  std::vector<std::size_t> heapRow;
  if (m + 1 > kRowOnStack) heapRow.resize(m + 1);
  std::size_t* const row = heapRow.empty() ? stackRow.data() : heapRow.data();
  for (std::size_t j = 0; j <= m; ++j) row[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t above = row[j];
      const std::size_t change = characterOf(a, i - 1) == characterOf(b, j - 1) ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + change});
      diagonal = above;
    }
  }
  return row[m];
}

std::int64_t substitutionCost(const ComparedUnit& a, const ComparedUnit& b) {
  if (a.exact == b.exact) return 0;
  if (a.folded == b.folded) return kCaseOnlyCost;
  const auto longer = static_cast<std::int64_t>(std::max(characterCount(a), characterCount(b)));
  const auto edits = static_cast<std::int64_t>(characterEdits(a, b));
  // Half the characters changed or more is no likeness: as dear as a unit in one text only, so
  // the choice between the two is left to the caller. Rounded up: a unit that differs never
  // costs what an equal one does.
  return std::clamp((2 * edits * kWholeUnitCost + longer - 1) / longer, kCaseOnlyCost + 1,
                    kWholeUnitCost);
}

// The most character pairs an alignment compares (the product of both texts' characters): far
// above the text of the 30 s of audio a pass transcribes at most (a few hundred characters each,
// a tenth of this), and below a time the main thread would feel (about 0.1 s for characters
// without spaces, each a unit). Longer texts are matched from the start.
constexpr std::size_t kMostAlignedPairs = std::size_t{1} << 20;

// One step of an alignment's path.
enum class Step : unsigned char { pair, heldOnly, textOnly };

bool seamsAgree(Seam a, Seam b) {
  return a == b || a == Seam::open || b == Seam::open;
}

// The cost of `held` standing for `text`; kUnpaired where it cannot: a leftover stands for
// nothing, and a unit unlike its counterpart stands for it only with the same seams around.
constexpr std::int64_t kUnpaired = -1;
std::int64_t pairCost(const ComparedUnit& held, const ComparedUnit& text) {
  if (held.standsForNothing) return kUnpaired;
  const std::int64_t cost = substitutionCost(held, text);
  if (cost >= kWholeUnitCost &&
      !(seamsAgree(held.before, text.before) && seamsAgree(held.after, text.after))) {
    return kUnpaired;
  }
  return cost;
}

// The steps of the cheapest alignment of all of `held` with a start of `text`; among starts of
// equal cost, the longest when `preferLongest`, else the shortest.
std::vector<Step> alignmentPath(const std::vector<ComparedUnit>& held,
                                const std::vector<ComparedUnit>& text, bool preferLongest) {
  const std::size_t n = held.size(), m = text.size();
  std::vector<Step> steps((n + 1) * (m + 1), Step::pair);
  std::vector<std::int64_t> previous(m + 1), current(m + 1);
  for (std::size_t j = 0; j <= m; ++j) {
    previous[j] = static_cast<std::int64_t>(j) * kWholeUnitCost;
    steps[j] = Step::textOnly;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = static_cast<std::int64_t>(i) * kWholeUnitCost;
    steps[i * (m + 1)] = Step::heldOnly;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::int64_t pair = pairCost(held[i - 1], text[j - 1]);
      const std::int64_t heldOnly = previous[j] + kWholeUnitCost;
      const std::int64_t textOnly = current[j - 1] + kWholeUnitCost;
      Step step = Step::heldOnly;
      std::int64_t cost = heldOnly;
      if (pair != kUnpaired && previous[j - 1] + pair <= cost) {
        step = Step::pair, cost = previous[j - 1] + pair;
      }
      if (textOnly < cost) step = Step::textOnly, cost = textOnly;
      current[j] = cost;
      steps[i * (m + 1) + j] = step;
    }
    std::swap(previous, current);
  }
  std::size_t end = 0;
  for (std::size_t j = 1; j <= m; ++j) {
    if (previous[j] < previous[end] || (preferLongest && previous[j] == previous[end])) end = j;
  }
  std::vector<Step> path;
  for (std::size_t i = n, j = end; i > 0 || j > 0;) {
    const Step step = steps[i * (m + 1) + j];
    path.push_back(step);
    if (step != Step::textOnly) --i;
    if (step != Step::heldOnly) --j;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// The path of units alike from the start (compared as an alignment compares them, case folded),
// then the rest of `held` on its own: for texts too long to align.
std::vector<Step> commonStartPath(const std::vector<ComparedUnit>& held,
                                  const std::vector<ComparedUnit>& text) {
  std::size_t alike = 0;
  while (alike < held.size() && alike < text.size() && !held[alike].standsForNothing &&
         held[alike].folded == text[alike].folded) {
    ++alike;
  }
  std::vector<Step> path(alike, Step::pair);
  path.resize(held.size(), Step::heldOnly);
  return path;
}

std::size_t characterTotal(const std::vector<ComparedUnit>& units) {
  std::size_t total = 0;
  for (const ComparedUnit& unit : units) total += characterCount(unit);
  return total;
}

// Whether `unit` is a word cut partway from `whole`: its proper start, and not a unit written
// without spaces (a character whole on its own).
bool isCutFrom(const ComparedUnit& unit, const ComparedUnit& whole) {
  return !isUnspacedCharacter(unit.text) && unit.folded.size() < whole.folded.size() &&
         whole.folded.starts_with(unit.folded);
}

// The text from unit `first` to unit `last` (both included) of `units`, views into `text`.
std::string unitSpan(std::string_view text, const std::vector<ComparedUnit>& units,
                     std::size_t first, std::size_t last) {
  if (first > last || last >= units.size()) return {};
  const std::size_t begin = offsetOf(text, units[first].text);
  return std::string(text.substr(begin, endOf(text, units[last].text) - begin));
}

// Counts of units along an alignment path.
struct PathPoint {
  std::size_t held = 0;
  std::size_t text = 0;
};

// Context a difference is told with, on each side: one unit alike, or at least this many
// characters written without spaces that run on from it without a blank, to the end of the word
// they reach into (as ICU's word breaks find words in Thai, Lao, Khmer, Myanmar, Chinese and
// Japanese), and never more than the most.
constexpr std::size_t kContextCharacters = 4;
constexpr std::size_t kMostContextCharacters = 16;

// ICU's word boundaries in a text, as byte offsets; found once asked for.
class WordBoundaries {
 public:
  explicit WordBoundaries(std::string_view text) : text_(text) {}
  // Whether a word ends at `offset`; everywhere when ICU finds no words.
  bool at(std::size_t offset) {
    if (!found_) find();
    return offsets_.empty() || std::binary_search(offsets_.begin(), offsets_.end(), offset);
  }

 private:
  void find() {
    found_ = true;
    // Building a word break iterator loads its dictionaries: once per thread.
    thread_local const std::unique_ptr<icu::BreakIterator> words = [] {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> iterator(
          icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) iterator.reset();
      return iterator;
    }();
    if (!words) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* text =
        utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
    if (U_SUCCESS(status)) words->setText(text, status);
    if (U_SUCCESS(status)) {
      for (int32_t b = words->first(); b != icu::BreakIterator::DONE; b = words->next()) {
        offsets_.push_back(static_cast<std::size_t>(b));
      }
    }
    // The iterator is let go of the text before the text goes away.
    UErrorCode ignored = U_ZERO_ERROR;
    UText* empty = utext_openUTF8(nullptr, "", 0, &ignored);
    words->setText(empty, ignored);
    utext_close(empty);
    utext_close(text);
  }

  std::string_view text_;
  bool found_ = false;
  std::vector<std::size_t> offsets_;
};

// How many of the steps alike next to a stretch of differing ones, from step `from` on, forward
// or backward, are its context; `words` are those of the held text.
std::size_t contextSteps(std::string_view held, const std::vector<ComparedUnit>& heldUnits,
                         const std::vector<PathPoint>& points, const std::vector<bool>& differs,
                         std::size_t from, bool forward, WordBoundaries& words) {
  const auto steps = static_cast<std::ptrdiff_t>(differs.size());
  const std::ptrdiff_t direction = forward ? 1 : -1;
  std::size_t taken = 0;
  for (auto k = static_cast<std::ptrdiff_t>(from); k >= 0 && k < steps; k += direction) {
    const auto step = static_cast<std::size_t>(k);
    if (differs[step]) break;
    const ComparedUnit& unit = heldUnits[points[step].held];  // an alike pair: both units alike
    if (taken > 0) {
      const ComparedUnit& last = heldUnits[points[static_cast<std::size_t>(k - direction)].held];
      const Seam between = forward ? last.after : last.before;
      if (between != Seam::joined || !isUnspacedCharacter(unit.text) ||
          !isUnspacedCharacter(last.text) || taken == kMostContextCharacters) {
        break;
      }
      // Past the least, up to where a word ends.
      if (taken >= kContextCharacters &&
          words.at(offsetOf(held, forward ? unit.text : last.text))) {
        break;
      }
    }
    ++taken;
  }
  return taken;
}

// Steps of an alignment's path, from `first` to one before `end`.
struct StepSpan {
  std::size_t first = 0;
  std::size_t end = 0;
};

// Each stretch of `path` whose units differ, with its context, as a MissingText of the held
// units and the text's.
std::vector<MissingText> differencesOf(std::string_view held,
                                       const std::vector<ComparedUnit>& heldUnits,
                                       std::string_view text,
                                       const std::vector<ComparedUnit>& textUnits,
                                       const std::vector<Step>& path) {
  std::vector<PathPoint> points{{}};  // before each step, and at the end
  std::vector<bool> differs(path.size());
  for (std::size_t k = 0; k < path.size(); ++k) {
    PathPoint next = points.back();
    if (path[k] != Step::textOnly) ++next.held;
    if (path[k] != Step::heldOnly) ++next.text;
    differs[k] =
        path[k] != Step::pair || heldUnits[next.held - 1].exact != textUnits[next.text - 1].exact;
    points.push_back(next);
  }
  std::vector<StepSpan> stretches;
  WordBoundaries words(held);
  for (std::size_t k = 0; k < path.size();) {
    if (!differs[k]) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < path.size() && differs[end]) ++end;
    const std::size_t first =
        k == 0 ? 0 : k - contextSteps(held, heldUnits, points, differs, k - 1, false, words);
    const std::size_t last = end + contextSteps(held, heldUnits, points, differs, end, true, words);
    if (!stretches.empty() && first <= stretches.back().end) {
      stretches.back().end = last;
    } else {
      stretches.push_back({first, last});
    }
    k = end;
  }
  std::vector<MissingText> differences;
  for (const StepSpan& stretch : stretches) {
    const PathPoint from = points[stretch.first], to = points[stretch.end];
    MissingText difference{unitSpan(held, heldUnits, from.held, to.held - 1),
                           unitSpan(text, textUnits, from.text, to.text - 1)};
    // Held units that stand for nothing with nothing alike beside them (the window's first
    // words, a piece of one): told with the text's next unit, which goes at the caret right
    // after them, so the corrected text is never empty.
    if (difference.text.empty() && to.text < textUnits.size()) {
      const ComparedUnit& next = textUnits[to.text];
      const bool joined = to.text > 0 && next.before == Seam::joined;
      difference.text = std::string(next.text);
      difference.replaced += (joined ? "" : " ") + difference.text;
    }
    differences.push_back(std::move(difference));
  }
  return differences;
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

HeldAlignment alignHeld(std::string_view held, std::string_view text, bool heldEndsWhole,
                        const std::vector<TextSpan>& leftovers) {
  std::vector<internal::ComparedUnit> heldUnits =
      internal::comparedUnits(held, heldEndsWhole ? internal::Seam::blank : internal::Seam::open);
  // A unit with any byte of a leftover in it: also a word whose start the correction kept and
  // whose rest its deletes left (the word was corrected, and the window holds a piece of it).
  for (internal::ComparedUnit& unit : heldUnits) {
    const std::size_t begin = internal::offsetOf(held, unit.text);
    const std::size_t end = begin + unit.text.size();
    unit.standsForNothing = std::any_of(leftovers.begin(), leftovers.end(), [&](TextSpan span) {
      return begin < span.end && end > span.begin;
    });
  }
  const std::vector<internal::ComparedUnit> textUnits = internal::comparedUnits(text);
  const bool fits = internal::characterTotal(heldUnits) * internal::characterTotal(textUnits) <=
                    internal::kMostAlignedPairs;
  std::vector<internal::Step> path =
      fits ? internal::alignmentPath(heldUnits, textUnits, heldEndsWhole)
           : internal::commonStartPath(heldUnits, textUnits);
  std::size_t textCount = 0;
  for (const internal::Step step : path) textCount += step != internal::Step::heldOnly ? 1 : 0;
  // A last held word that is the start of its counterpart, where keys were cut short, was cut
  // partway: it stands for nothing, and the text goes on from its counterpart. A whole one was
  // typed as heard, followed by more words, and is one heard otherwise.
  if (!heldEndsWhole && !path.empty() && path.back() == internal::Step::pair &&
      internal::isCutFrom(heldUnits.back(), textUnits[textCount - 1])) {
    path.back() = internal::Step::heldOnly;
    --textCount;
  }
  HeldAlignment alignment;
  // The held part ends with its last unit that stands for one of the text's.
  std::size_t heldSeen = 0;
  for (const internal::Step step : path) {
    if (step != internal::Step::textOnly) ++heldSeen;
    if (step == internal::Step::pair) {
      alignment.heldEnd = internal::endOf(held, heldUnits[heldSeen - 1].text);
    }
  }
  if (textCount > 0) alignment.textEnd = internal::endOf(text, textUnits[textCount - 1].text);
  alignment.differences = internal::differencesOf(held, heldUnits, text, textUnits, path);
  return alignment;
}

std::string continuation(std::string_view shown, std::string_view text, std::size_t textEnd) {
  if (textEnd == 0) return joinChunks(shown, text).substr(shown.size());
  std::string_view rest = text.substr(std::min(textEnd, text.size()));
  // The seam's white space once: the window's own, when it ends with some.
  if (!shown.empty() && internal::isWhitespaceCharacter(base::graphemes(shown).back())) {
    const std::vector<std::string_view> units = internal::unitsOf(rest);
    rest = units.empty() ? std::string_view() : rest.substr(internal::offsetOf(rest, units[0]));
  }
  return std::string(rest);
}

std::string_view agreedPart(std::string_view previous, std::string_view text) {
  const std::vector<std::string_view> before = internal::unitsOf(previous);
  const std::vector<std::string_view> now = internal::unitsOf(text);
  std::size_t agreed = 0;
  while (agreed + 1 < now.size() && agreed < before.size() &&
         base::canonicallyEqual(before[agreed], now[agreed])) {
    ++agreed;
  }
  if (agreed == 0) return {};
  return text.substr(0, internal::offsetOf(text, now[agreed]));
}

std::size_t keptEnd(std::string_view typed, std::string_view wanted) {
  const std::vector<std::string_view> old = base::graphemes(typed);
  const std::size_t common = internal::commonStart(old, base::graphemes(wanted));
  std::size_t last = old.size();
  for (std::size_t i = common; i < old.size(); ++i) {
    if (hasSeveralScalars(old[i])) last = i;
  }
  if (last == old.size()) return 0;
  // To the end of its unit: a word goes on to white space or to a character written without
  // spaces, which is a unit of its own.
  std::size_t end = last + 1;
  if (!internal::isUnspacedCharacter(old[last])) {
    while (end < old.size() && !internal::isWhitespaceCharacter(old[end]) &&
           !internal::isUnspacedCharacter(old[end])) {
      ++end;
    }
  }
  return end < old.size() ? internal::offsetOf(typed, old[end]) : typed.size();
}

}  // namespace quillo
