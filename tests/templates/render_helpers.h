#pragma once
// Rendering and evaluating template text in tests, and reading back what failed.
//
//   EXPECT_EQ(render("{{ 1 + 2 }}"), "3");
//   EXPECT_EQ(runtimeError("{{ 1 / 0 }}"), "Division by zero");
//   EXPECT_EQ(evaluate("[1] + [2]"), Value(Values{Value(1), Value(2)}));

#include <ostream>
#include <string>
#include <string_view>

#include "templates/environment.h"
#include "templates/interpreter.h"
#include "templates/template.h"
#include "templates/template_error.h"
#include "templates/value.h"

namespace templates {

// gtest prints values as kind and text.
inline void PrintTo(const Value& value, std::ostream* os) {
  *os << kindName(value.kind()) << " " << value.description();
}

namespace testing_render {

inline std::string render(std::string_view source, const ValueDictionary& context = {},
                          Template::Options options = {}) {
  return Template(source, options).render(context);
}

// The runtime error's message, or "<no error>" when the render succeeds.
inline std::string runtimeError(std::string_view source, const ValueDictionary& context = {}) {
  try {
    Template(source).render(context);
  } catch (const TemplateError& error) {
    return error.kind() == TemplateError::Kind::runtime
               ? error.message()
               : std::string("<not runtime> ") + error.what();
  }
  return "<no error>";
}

// The value of one expression, evaluated in a root scope holding `context`.
inline Value evaluate(std::string_view expression, const ValueDictionary& context = {}) {
  const Template compiled("{{ " + std::string(expression) + " }}");
  const EnvironmentPtr scope = Environment::make(nullptr, context);
  internal::RenderSession session;
  return Interpreter::evaluateExpression(compiled.nodes().at(0).get<Expression>(), scope);
}

inline ValueDictionary context(std::initializer_list<std::pair<std::string, Value>> pairs) {
  return Value::fromPairs(pairs).asObject();
}

}  // namespace testing_render
}  // namespace templates
