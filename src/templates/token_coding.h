#pragma once
// The serialized form of tokens and token kinds, as JSON.
//
//   token: {"kind": {"openExpression": {}}, "value": "{{", "position": 2}
//   kind:  {"openExpression": {}}     one member named after the case, holding an empty object
//
// Reading ignores members it does not know, fails with TypeMismatchError (subject
// "Token.Kind", description "Invalid number of keys found, expected one.") unless exactly one
// member names a kind, and otherwise fails with the errors of coding_errors.h, in the order
// kind, value, position. A token read back owns its text.

#include <nlohmann/json.hpp>

#include "templates/token.h"

namespace templates {

nlohmann::json toJson(const Token& token);
nlohmann::json toJson(Token::Kind kind);

Token tokenFromJson(const nlohmann::json& document);
Token::Kind tokenKindFromJson(const nlohmann::json& document);

namespace internal {
class JsonReader;
Token::Kind readTokenKind(JsonReader& reader, const nlohmann::json& value);
}  // namespace internal

}  // namespace templates
