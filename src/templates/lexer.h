#pragma once
// Lexer: template source text in, token array out.
//
// Two stages. `preprocess` applies the dash forms of whitespace control ("{%-", "-%}", "{{-",
// "-}}") by eight rewrite passes over the whole text, each a single forward scan, so a long run
// of blanks costs linear time. The scanner then walks the
// rewritten text once, one user-perceived character (grapheme cluster) at a time, with one
// character of look-ahead (two for operators), switching between plain text and tag contents:
//
//     "ab{{ x }}"  ──►  text "ab"@0, openExpression@2, identifier "x"@5, closeExpression@7, eof@9
//
// Positions are character offsets into the *rewritten* text. The result always ends with
// exactly one `eof` token. A source longer than kMaxTemplateBytes (limits.h) is refused.
// Every failure is a TemplateError of kind `lexer`; no partial
// result is returned. The scanner always makes progress, so every input terminates.
//
// Lexer has no instances and keeps no state between calls; its tables are immutable
// process-wide constants, safe to use from any number of threads.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "templates/token.h"

namespace templates {

class Lexer {
 public:
  Lexer() = delete;

  // Throws TemplateError (lexer) with "Unclosed comment at position N", "Unclosed string at
  // position N" or "Unexpected character 'c' at position N". Ill-formed UTF-8 is repaired
  // (U+FFFD) before anything else.
  static std::vector<Token> tokenize(std::string_view source);

  // The whitespace-control rewrite that tokenize() applies first; never fails. Ill-formed
  // UTF-8 is repaired (U+FFFD) before rewriting.
  static std::string preprocess(std::string_view source);

  // Word -> kind for the 30 keywords (case-sensitive); any other word is an identifier.
  static const std::unordered_map<std::string_view, Token::Kind>& keywords();
  // Operator text -> kind for the 16 operators ("+", "//", "==", "|", ...).
  static const std::unordered_map<std::string_view, Token::Kind>& operators();
};

}  // namespace templates
