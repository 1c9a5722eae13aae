#pragma once
// Macro: the record a {% macro %} statement stores as a value: name, parameter names, default
// expressions (unevaluated, in declaration order) and body. Built whole, never changed; copies
// share the syntax tree. Calling a macro is the interpreter's business (Interpreter::callMacro).
//
// Equality is structural (names and parameters by canonical equivalence, defaults in order,
// body node by node) and hashing agrees with it. The JSON form is one object:
//
//   {"name": "greet", "parameters": ["who"], "defaults": {"who": <expression>}, "body": [...]}
//
// with "defaults" written in declaration order.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hasher.h"
#include "templates/expression.h"
#include "templates/node.h"

namespace templates {

class Macro {
 public:
  Macro(std::string name, std::vector<std::string> parameters, ExpressionDictionary defaults,
        Nodes body);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& parameters() const { return parameters_; }
  const ExpressionDictionary& defaults() const { return defaults_; }
  const Nodes& body() const { return body_; }

  friend bool operator==(const Macro& a, const Macro& b);
  void hashInto(base::Hasher& hasher) const;
  std::uint64_t hashValue() const;

  // Throws templates::EncodingError for a non-finite number literal in a default or the body.
  nlohmann::ordered_json toJson() const;
  // Throws collections::DecodingError (a missing key or a value of the wrong shape).
  static Macro fromJson(const nlohmann::json& document);

 private:
  std::string name_;
  std::vector<std::string> parameters_;
  ExpressionDictionary defaults_;
  Nodes body_;
};

}  // namespace templates
