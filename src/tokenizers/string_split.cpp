#include "tokenizers/string_split.h"

#include "base/graphemes.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr std::string_view kSplitStep = "the pattern split";

// Segmentation looks at this many bytes after a position first, and twice as many whenever
// the character may reach past them, so a step costs the character, not the rest of the text.
constexpr std::size_t kBoundaryWindow = 64;

bool isUtf8Continuation(char byte) {
  constexpr unsigned char kContinuationMask = 0xC0, kContinuationBits = 0x80;
  return (static_cast<unsigned char>(byte) & kContinuationMask) == kContinuationBits;
}

// Byte offset of the character boundary after `position` (text.size() at the end), with the
// character segmented as if the text began at `position`.
std::size_t nextCharacterBoundary(std::string_view text, std::size_t position) {
  if (position >= text.size()) return text.size();
  const std::string_view rest = text.substr(position);
  for (std::size_t window = kBoundaryWindow;; window *= 2) {
    if (window >= rest.size()) return position + base::GraphemeIterator(rest).current().size();
    // Cut between scalars: a cut inside one would read as a character of its own.
    std::size_t cut = window;
    while (cut > 0 && isUtf8Continuation(rest[cut])) --cut;
    const std::size_t end = base::GraphemeIterator(rest.substr(0, cut)).current().size();
    // A boundary before the cut does not depend on what follows it.
    if (end > 0 && end < cut) return position + end;
  }
}

// The range of a regular-expression match, absent when there is none. A time-out is the
// caller's error; a backtracking stack that runs out means no further occurrence.
template <typename Match>
std::optional<base::TextRange> matchedRange(Match match) {
  try {
    const auto found = match();
    if (!found) return std::nullopt;
    return found->range;
  } catch (const base::RegexTimeoutError&) {
    throw;
  } catch (const base::RegexError&) {
    return std::nullopt;
  }
}

// Calls find(from) for the first occurrence at or after `from`: one matcher for the whole
// walk when the pattern is a regular expression.
template <typename Visit>
void forEachOccurrence(std::string_view text, const SearchPattern& pattern, Visit visit) {
  std::optional<base::RegexSearch> search;
  if (pattern.regex()) search.emplace(*pattern.regex(), text);
  const auto find = [&](std::size_t from) -> std::optional<base::TextRange> {
    if (!search) return pattern.find(text, from);
    return matchedRange([&] { return search->find(from); });
  };
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto occurrence = find(from);
    if (!occurrence) return;
    visit(*occurrence);
    if (occurrence->size() > 0) {
      from = occurrence->end;
    } else {
      if (occurrence->begin >= text.size()) return;  // an empty match at the end ends the search
      from = nextCharacterBoundary(text, occurrence->begin);
    }
  }
}

}  // namespace
}  // namespace internal

std::optional<PreTokenizerOption> preTokenizerOptionFromRawValue(std::string_view rawValue) {
  if (rawValue == "firstSection") return PreTokenizerOption::firstSection;
  return std::nullopt;
}

SearchPattern::SearchPattern(std::string_view pattern, CompareOptions options)
    : isRegex_(options == CompareOptions::regularExpression) {
  if (!isRegex_) {
    literal_ = std::string(pattern);
    return;
  }
  try {
    regex_.emplace(pattern);
  } catch (const base::RegexError&) {
    // Configuration data may hold an invalid expression; it then matches nowhere.
  }
}

SearchPattern::SearchPattern(base::Regex regex) : regex_(std::move(regex)), isRegex_(true) {}

base::Regex SearchPattern::configured(std::string_view expression) {
  try {
    return base::Regex(expression);
  } catch (const base::RegexError&) {
    throw TokenizerConfigError("Cannot build regexp from " + std::string(expression));
  }
}

std::optional<base::TextRange> SearchPattern::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  if (!isRegex_) {
    if (literal_.empty()) return std::nullopt;
    const std::size_t at = text.find(literal_, from);
    if (at == std::string_view::npos) return std::nullopt;
    return base::TextRange{at, at + literal_.size()};
  }
  if (!regex_) return std::nullopt;
  return internal::matchedRange([&] {
    return regex_->firstMatch(text, base::TextRange{from, text.size()});
  });
}

void forEachRange(std::string_view text, const SearchPattern& pattern,
                  const std::function<void(const base::TextRange&)>& visit) {
  internal::forEachOccurrence(text, pattern, visit);
}

namespace {

// The pieces between the occurrences of `separator` (and the occurrences themselves when
// `includeSeparators`), in order; empty pieces only when `keepEmpty`.
void forEachPiece(std::string_view text, const SearchPattern& separator, bool includeSeparators,
                  bool keepEmpty, const std::function<void(const base::TextRange&)>& visit) {
  auto append = [&](std::size_t begin, std::size_t end) {
    if (end > begin || keepEmpty) visit(base::TextRange{begin, end});
  };
  std::size_t start = 0;
  internal::forEachOccurrence(text, separator, [&](const base::TextRange& occurrence) {
    append(start, occurrence.begin);
    if (includeSeparators) append(occurrence.begin, occurrence.end);
    start = occurrence.end;
  });
  append(start, text.size());
}

}  // namespace

void forEachSplitRange(std::string_view text, const SearchPattern& separator,
                       bool includeSeparators,
                       const std::function<void(const base::TextRange&)>& visit) {
  forEachPiece(text, separator, includeSeparators, false, visit);
}

void forEachMergedWithNextRange(std::string_view text, const SearchPattern& separator,
                                const std::function<void(const base::TextRange&)>& visit) {
  std::size_t start = 0;
  internal::forEachOccurrence(text, separator, [&](const base::TextRange& occurrence) {
    if (occurrence.begin == 0 || occurrence.begin <= start) return;
    visit(base::TextRange{start, occurrence.begin});
    start = occurrence.begin;
  });
  if (start < text.size()) visit(base::TextRange{start, text.size()});
}

std::vector<base::TextRange> ranges(std::string_view text, const SearchPattern& pattern) {
  std::vector<base::TextRange> result;
  internal::forEachOccurrence(text, pattern,
                              [&](const base::TextRange& range) { result.push_back(range); });
  return result;
}

std::vector<base::TextRange> ranges(std::string_view text, std::string_view pattern,
                                    CompareOptions options) {
  return ranges(text, SearchPattern(pattern, options));
}

std::vector<std::string> split(std::string_view text, const SearchPattern& separator,
                               bool includeSeparators, bool omittingEmptySubsequences) {
  std::vector<std::string> pieces;
  forEachPiece(text, separator, includeSeparators, !omittingEmptySubsequences,
               [&](const base::TextRange& piece) {
                 pieces.emplace_back(text.substr(piece.begin, piece.end - piece.begin));
               });
  return pieces;
}

std::vector<std::string> split(std::string_view text, std::string_view separator,
                               CompareOptions options, bool includeSeparators,
                               bool omittingEmptySubsequences) {
  return split(text, SearchPattern(separator, options), includeSeparators,
               omittingEmptySubsequences);
}

std::vector<std::string> split(std::string_view text, const SearchPattern& separator,
                               SplitDelimiterBehavior behavior) {
  switch (behavior) {
    case SplitDelimiterBehavior::dropped:
      return split(text, separator, false, true);
    case SplitDelimiterBehavior::keptAlone:
      return split(text, separator, true, true);
    case SplitDelimiterBehavior::mergedWithPrevious: {
      std::vector<std::string> pieces;
      std::size_t start = 0;
      for (const auto& occurrence : ranges(text, separator)) {
        if (occurrence.end > start) {
          pieces.emplace_back(text.substr(start, occurrence.end - start));
          start = occurrence.end;
        }
      }
      if (start < text.size()) pieces.emplace_back(text.substr(start));
      return pieces;
    }
    case SplitDelimiterBehavior::mergedWithNext: {
      std::vector<std::string> pieces;
      forEachMergedWithNextRange(text, separator, [&](const base::TextRange& range) {
        pieces.emplace_back(text.substr(range.begin, range.size()));
      });
      return pieces;
    }
  }
  return {};
}

std::vector<std::string> split(std::string_view text, std::string_view separator,
                               CompareOptions options, SplitDelimiterBehavior behavior) {
  return split(text, SearchPattern(separator, options), behavior);
}

std::string replacingOccurrences(std::string_view text, std::string_view target,
                                 std::string_view replacement) {
  if (target.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(target); at != std::string_view::npos;
       at = text.find(target, start)) {
    result.append(text.substr(start, at - start));
    result.append(replacement);
    start = at + target.size();
  }
  result.append(text.substr(start));
  return result;
}

std::size_t replacedSize(std::string_view text, std::string_view target,
                         std::string_view replacement) {
  if (target.empty()) return text.size();
  std::size_t size = text.size();
  for (std::size_t at = text.find(target); at != std::string_view::npos;
       at = text.find(target, at + target.size()))
    size = size - target.size() + replacement.size();
  return size;
}

std::vector<std::string> split(std::string_view text, const base::Regex& regex) {
  // Match by match, each piece charged as it is kept: the pass never holds its matches.
  ChargedTextList pieces(internal::kSplitStep, HeldBytesBudget::heldBytes);
  std::size_t start = 0;
  bool matched = false;
  try {
    regex.forEachMatch(text, [&](base::RegexMatch&& match) {
      matched = true;
      if (match.range.begin < start || match.range.end > text.size()) return;
      if (match.range.begin > start) pieces.add(text.substr(start, match.range.begin - start));
      for (std::size_t group = match.groups.size(); group-- > 0;) {
        if (const auto& range = match.groups[group]) {
          pieces.add(text.substr(range->begin, range->size()));
          break;
        }
      }
      start = match.range.end;
    });
  } catch (const base::RegexTimeoutError&) {
    throw;
  } catch (const base::RegexError&) {
    matched = false;  // the backtracking stack ran out: taken as no match
  }
  if (!matched) return {std::string(text)};
  if (start < text.size()) pieces.add(text.substr(start));
  return pieces.release();
}

}  // namespace tokenizers
