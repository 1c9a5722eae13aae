#pragma once
// String searching and splitting shared by the pre-tokenizers, the models and the tokenizer.
//
// A SearchPattern is a literal text or a regular expression (ICU syntax), compiled once.
// Positions are UTF-8 byte offsets into the searched text. A search that finds an empty
// occurrence moves on by one character (grapheme cluster), so no operation here loops on a
// pattern that matches the empty string; each step costs the character stepped over, so a
// walk is linear in the text. A regular expression that does not compile matches nowhere, and
// a literal empty text has no occurrences. A match that runs past the regular-expression time
// limit fails the call with base::RegexTimeoutError.
//
//   ranges("a,b", SearchPattern(",", CompareOptions::literal))    -> {[1, 2)}
//   split("a,b,,c", ",", CompareOptions::literal, SplitDelimiterBehavior::mergedWithNext)
//       -> "a", ",b", ",", ",c"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace tokenizers {

enum class PreTokenizerOption { firstSection };
using PreTokenizerOptions = std::set<PreTokenizerOption>;
// "firstSection" -> firstSection; any other text -> nullopt.
std::optional<PreTokenizerOption> preTokenizerOptionFromRawValue(std::string_view rawValue);

enum class CompareOptions { literal, regularExpression };

enum class SplitDelimiterBehavior { dropped, keptAlone, mergedWithPrevious, mergedWithNext };

class SearchPattern {
 public:
  SearchPattern(std::string_view pattern, CompareOptions options);
  explicit SearchPattern(base::Regex regex);
  // A regular expression from a tokenizer file, compiled; one that does not compile is
  // refused with TokenizerConfigError "Cannot build regexp from " and the expression.
  static base::Regex configured(std::string_view expression);

  // The first occurrence starting at or after `from`.
  std::optional<base::TextRange> find(std::string_view text, std::size_t from) const;
  // The compiled expression; nullptr for a literal or an expression that did not compile.
  const base::Regex* regex() const { return regex_ ? &*regex_ : nullptr; }

 private:
  std::string literal_;
  std::optional<base::Regex> regex_;
  bool isRegex_ = false;
};

// The successive occurrences, left to right.
std::vector<base::TextRange> ranges(std::string_view text, const SearchPattern& pattern);
std::vector<base::TextRange> ranges(std::string_view text, std::string_view pattern,
                                    CompareOptions options);

// Calls visit(range) for each occurrence, left to right, holding none of them.
void forEachRange(std::string_view text, const SearchPattern& pattern,
                  const std::function<void(const base::TextRange&)>& visit);
// Calls visit(range) for each piece of split(text, separator, includeSeparators, true).
void forEachSplitRange(std::string_view text, const SearchPattern& separator,
                       bool includeSeparators,
                       const std::function<void(const base::TextRange&)>& visit);
// Calls visit(range) for each piece of split(text, separator, mergedWithNext).
void forEachMergedWithNextRange(std::string_view text, const SearchPattern& separator,
                                const std::function<void(const base::TextRange&)>& visit);

// Pieces between separators; separators as pieces of their own when asked.
std::vector<std::string> split(std::string_view text, const SearchPattern& separator,
                               bool includeSeparators, bool omittingEmptySubsequences);
std::vector<std::string> split(std::string_view text, std::string_view separator,
                               CompareOptions options, bool includeSeparators,
                               bool omittingEmptySubsequences);

std::vector<std::string> split(std::string_view text, const SearchPattern& separator,
                               SplitDelimiterBehavior behavior);
std::vector<std::string> split(std::string_view text, std::string_view separator,
                               CompareOptions options, SplitDelimiterBehavior behavior);

// Every non-overlapping occurrence of `target`, left to right, replaced by `replacement`
// taken literally; an empty target changes nothing.
std::string replacingOccurrences(std::string_view text, std::string_view target,
                                 std::string_view replacement);
// The size of replacingOccurrences(text, target, replacement), found without building it.
std::size_t replacedSize(std::string_view text, std::string_view target,
                         std::string_view replacement);

// Every match is an item of its own: the text of its highest-numbered group that took part
// (group 0 last); text a match covers outside that group is dropped. No match: the whole
// text as the only item, even when empty.
std::vector<std::string> split(std::string_view text, const base::Regex& regex);

}  // namespace tokenizers
