/*
 * Builds the full description from a kind's prefix and the message, and keeps the kind and the
 * bare message beside it.
 */
#include "templates/template_error.h"

#include <utility>

namespace templates {

namespace {

std::string describe(TemplateError::Kind kind, std::string_view message) {
  std::string text(TemplateError::prefix(kind));
  text += message;
  return text;
}

}  // namespace

// The base class is constructed before message_, so describe reads the message before it is moved
// away.
TemplateError::TemplateError(Kind kind, std::string message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

std::string_view TemplateError::prefix(Kind kind) {
  switch (kind) {
    case Kind::lexer:
      return "Lexer error: ";
    case Kind::parser:
      return "Parser error: ";
    case Kind::runtime:
      return "Runtime error: ";
    case Kind::syntax:
      return "Syntax error: ";
  }
  return "Syntax error: ";
}

}  // namespace templates
