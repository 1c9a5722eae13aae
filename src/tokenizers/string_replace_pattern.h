#pragma once
// StringReplacePattern: the search-and-replace rule of the Replace normalizer and the Replace
// decoder, read from a component node's "content" (the replacement) and "pattern" (a literal
// "String" or a regular expression "Regex"; "String" wins when both are given).
//
//   {"pattern": {"String": " "}, "content": "\u2581"}   "a b"  -> "a\u2581b"
//   {"pattern": {"Regex": "(a)(b)"}, "content": "$2$1"}  "abab" -> "baba"
//
// Immutable after construction and safe to share between threads.

#include <optional>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "hub/config.h"

namespace tokenizers {

class StringReplacePattern {
 public:
  enum class Kind { regexp, string };

  static StringReplacePattern regexp(base::Regex regex, std::string replacement);
  static StringReplacePattern string(std::string pattern, std::string replacement);
  // Reads "content" and the node's "pattern" ("String" wins over "Regex"); nullopt without a
  // "content" text or a usable pattern. Throws TokenizerConfigError ("Cannot build regexp
  // from ...") for an expression that does not compile.
  static std::optional<StringReplacePattern> from(const hub::Config& config);

  Kind kind() const { return kind_; }
  // A literal search replaces every occurrence literally; a regular expression replaces every
  // match by the replacement read as a template ("$n" for group n, "\" escapes). The text
  // made is charged to the open HeldBytesBudget as `step` before it is built.
  std::string apply(std::string_view text, std::string_view step = "a replacement") const;

 private:
  StringReplacePattern(Kind kind, std::string pattern, std::optional<base::Regex> regex,
                       std::string replacement);

  Kind kind_;
  std::string pattern_;
  std::optional<base::Regex> regex_;
  std::string replacement_;
};

}  // namespace tokenizers
