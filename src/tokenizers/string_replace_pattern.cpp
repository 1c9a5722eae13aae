/*
 * Holds one search-and-replace rule, a literal text or a compiled regular expression, and runs it
 * on a text. The config reader ends in one of two factories, and only these use the private
 * constructor, so a regexp rule has a compiled expression to run. Both kinds report their output
 * size to HeldBytesBudget under the caller's step name.
 */
#include "tokenizers/string_replace_pattern.h"

#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/string_split.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

StringReplacePattern::StringReplacePattern(Kind kind, std::string pattern,
                                           std::optional<base::Regex> regex,
                                           std::string replacement)
    : kind_(kind),
      pattern_(std::move(pattern)),
      regex_(std::move(regex)),
      replacement_(std::move(replacement)) {}

StringReplacePattern StringReplacePattern::regexp(base::Regex regex, std::string replacement) {
  // Copied out first, because the next statement moves the expression away.
  std::string pattern = regex.pattern();
  return StringReplacePattern(Kind::regexp, std::move(pattern), std::move(regex),
                              std::move(replacement));
}

StringReplacePattern StringReplacePattern::string(std::string pattern, std::string replacement) {
  return StringReplacePattern(Kind::string, std::move(pattern), std::nullopt,
                              std::move(replacement));
}

std::optional<StringReplacePattern> StringReplacePattern::from(const hub::Config& config) {
  const auto content = config["content"].string();
  // An empty content passes this test and makes a rule that deletes its matches.
  if (!content) return std::nullopt;
  const hub::Config& pattern = config["pattern"];
  if (auto literal = pattern["String"].string()) return string(*literal, *content);
  if (auto expression = pattern["Regex"].string())
    return regexp(SearchPattern::configured(*expression), *content);
  return std::nullopt;
}

std::string StringReplacePattern::apply(std::string_view text, std::string_view step) const {
  if (kind_ == Kind::string) {
    // A counting pass gives the size before anything is built: "a b" with " " replaced by "--" is
    // 3 - 1 + 2 = 4 bytes.
    HeldBytesBudget::charge(replacedSize(text, pattern_, replacement_), step);
    return replacingOccurrences(text, pattern_, replacement_);
  }
  try {
    std::string replaced = regex_->replaceAll(
        text, replacement_, [&](std::size_t size) { HeldBytesBudget::require(size, step); });
    HeldBytesBudget::charge(replaced.size(), step);
    return replaced;
  } catch (const base::RegexTimeoutError&) {
    // Rethrown so that the handler below cannot turn a time-out into unchanged text.
    throw;
  } catch (const base::RegexError&) {
    return std::string(text);  // the backtracking stack ran out: leave the text as it is
  }
}

}  // namespace tokenizers
