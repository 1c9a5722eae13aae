#pragma once
// Helpers for the filter tests: call a built-in filter by its table name and show the result
// with its kind visible, so a table of cases can compare plain text.
//
//   show(applyFilter("sort", {list({3, 1, 2})}))      == "[1, 2, 3]"
//   show(Value("a")) == "'a'";  show(Value::null()) == "none";  show(Value()) == "undefined"
//   failure("join", {Value(5)})                 == "join filter requires array"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/number_format.h"
#include "templates/environment.h"
#include "templates/filters.h"
#include "templates/limits.h"
#include "templates/template_error.h"
#include "templates/value.h"

namespace templates::testing {

inline const std::string kSizeLimitMessage =
    "Result larger than the limit of " + std::to_string(kMaxValueBytes) + " bytes";

inline Value list(std::initializer_list<Value> items) {
  return Value(Values(items));
}

inline Value object(std::initializer_list<std::pair<std::string, Value>> entries) {
  return Value::fromPairs(entries);
}

inline ValueDictionary keywords(std::initializer_list<std::pair<std::string, Value>> entries) {
  return Value::fromPairs(entries).asObject();
}

// A value's text with its kind visible: strings quoted, null and undefined by name.
inline std::string show(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::string:
      return "'" + value.asString() + "'";
    case Value::Kind::double_:
      return base::formatDouble(value.asDouble());
    case Value::Kind::array: {
      std::string text = "[";
      for (const Value& item : value.asArray()) {
        if (text.size() > 1) text += ", ";
        text += show(item);
      }
      return text + "]";
    }
    case Value::Kind::object: {
      std::string text = "{";
      for (const auto [key, member] : value.asObject()) {
        if (text.size() > 1) text += ", ";
        text += "'" + key + "': " + show(member);
      }
      return text + "}";
    }
    case Value::Kind::function:
      return "<function>";
    case Value::Kind::null:
      return "none";
    case Value::Kind::undefined:
      return "undefined";
    default:
      return value.description();
  }
}

inline Value applyFilter(std::string_view name, Values args, const ValueDictionary& kwargs = {},
                         const EnvironmentPtr& env = Environment::make()) {
  const FilterFunction filter = Filters::builtIn().find(name);
  if (!filter) throw std::invalid_argument("no filter named " + std::string(name));
  return filter(args, kwargs, env);
}

// The runtime error's message, or "no error" when the filter succeeds.
inline std::string failure(std::string_view name, Values args, const ValueDictionary& kwargs = {},
                           const EnvironmentPtr& env = Environment::make()) {
  try {
    applyFilter(name, std::move(args), kwargs, env);
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.kind(), TemplateError::Kind::runtime);
    return error.message();
  }
  return "no error";
}

// One row of a filter table: filter name, arguments (value first), keywords, expected show().
struct FilterCase {
  std::string name;
  Values args;
  ValueDictionary kwargs;
  std::string expected;
};

inline void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name << " -> " << c.expected;
}

// Runs every row; failures name the row.
inline void expectCases(const std::vector<FilterCase>& cases) {
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name + " expecting " + c.expected);
    try {
      EXPECT_EQ(show(applyFilter(c.name, c.args, c.kwargs)), c.expected);
    } catch (const TemplateError& error) {
      ADD_FAILURE() << "threw " << error.what();
    }
  }
}

// Runs every row expecting the message in `expected`.
inline void expectFailures(const std::vector<FilterCase>& cases) {
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name + " expecting failure " + c.expected);
    EXPECT_EQ(failure(c.name, c.args, c.kwargs), c.expected);
  }
}

}  // namespace templates::testing
