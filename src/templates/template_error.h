#pragma once
// TemplateError: the one error type of the template engine.
//
// The lexer throws `lexer`, the parser `parser`, the runtime `runtime`; `syntax` is part of
// the type but nothing throws it. The message is complete when the error is made (lexer
// messages already end with "at position N") and is never amended afterwards. what() is the
// description: the case's prefix followed by the message unchanged, e.g.
//
//   TemplateError::parser("Unknown statement: endfor").what()
//       == "Parser error: Unknown statement: endfor"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace templates {

class TemplateError : public std::runtime_error {
 public:
  // Declaration order is part of the type: callers may switch over it.
  enum class Kind : std::uint8_t { lexer, parser, runtime, syntax };

  TemplateError(Kind kind, std::string message);

  static TemplateError lexer(std::string message) { return {Kind::lexer, std::move(message)}; }
  static TemplateError parser(std::string message) { return {Kind::parser, std::move(message)}; }
  static TemplateError runtime(std::string message) { return {Kind::runtime, std::move(message)}; }
  static TemplateError syntax(std::string message) { return {Kind::syntax, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // Prefix + message; the same text as what().
  std::string errorDescription() const { return what(); }

  // The error supplies a description only; these stay absent for every value.
  std::optional<std::string> failureReason() const { return std::nullopt; }
  std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
  std::optional<std::string> helpAnchor() const { return std::nullopt; }

  // "Lexer error: ", "Parser error: ", "Runtime error: ", "Syntax error: ".
  static std::string_view prefix(Kind kind);

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace templates
