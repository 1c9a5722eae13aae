/*
 * Converts tokens and token kinds to JSON documents and back. A kind is written as an object whose
 * single member name carries the information, and reading looks that name up again through
 * kindNamed(). The two public readers each create their own JsonReader and share readTokenKind(),
 * which works at whatever place the reader has reached. Each nested read enters its key for the
 * length of a block, so the reader's place follows the member being read.
 */
#include "templates/token_coding.h"

#include "templates/json_reader.h"

namespace templates {

namespace {
constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kValueKey = "value";
constexpr std::string_view kPositionKey = "position";
constexpr std::string_view kKindSubject = "Token.Kind";
constexpr std::string_view kInvalidKeyCount = "Invalid number of keys found, expected one.";
}  // namespace

nlohmann::json toJson(Token::Kind kind) {
  nlohmann::json document = nlohmann::json::object();
  // For example, Kind::and_ becomes {"and": {}}, without the enumerator's underscore.
  document[std::string(kindName(kind))] = nlohmann::json::object();
  return document;
}

nlohmann::json toJson(const Token& token) {
  nlohmann::json document = nlohmann::json::object();
  document[std::string(kKindKey)] = toJson(token.kind());
  document[std::string(kValueKey)] = std::string(token.value());
  document[std::string(kPositionKey)] = token.position();
  return document;
}

namespace internal {

Token::Kind readTokenKind(JsonReader& reader, const nlohmann::json& value) {
  const nlohmann::json& object = reader.object(value, kKindSubject);
  std::optional<Token::Kind> kind;
  std::string key;
  int recognised = 0;
  // Every member is visited so that a second kind name is noticed: {"and": {}, "x": 1} counts one
  // and passes, {"and": {}, "or": {}} counts two and fails, as does {}.
  for (const auto& [name, content] : object.items()) {
    if (std::optional<Token::Kind> named = kindNamed(name)) {
      ++recognised;
      kind = named;
      key = name;
    }
  }
  if (recognised != 1) {
    reader.typeMismatchWithDescription(kKindSubject, std::string(kInvalidKeyCount));
  }
  // From here on `key` and `kind` are set, because the mismatch above ends the read by throwing.
  auto scope = reader.enter(key);
  // The case's content must be an object; its members are never read.
  reader.object(object.at(key), "Dictionary");
  return *kind;
}

}  // namespace internal

Token::Kind tokenKindFromJson(const nlohmann::json& document) {
  internal::JsonReader reader;
  return internal::readTokenKind(reader, document);
}

Token tokenFromJson(const nlohmann::json& document) {
  internal::JsonReader reader;
  const nlohmann::json& object = reader.object(document, "Token");
  Token::Kind kind;
  {
    // The member is looked up before its key is entered, so a missing member is met at the token's
    // own level. The block then leaves the key before the next member is read.
    const nlohmann::json& kindValue = reader.member(object, kKindKey);
    auto scope = reader.enter(std::string(kKindKey));
    kind = internal::readTokenKind(reader, kindValue);
  }
  std::string value;
  {
    const nlohmann::json& valueJson = reader.member(object, kValueKey);
    auto scope = reader.enter(std::string(kValueKey));
    value = reader.string(valueJson);
  }
  std::int64_t position;
  {
    const nlohmann::json& positionJson = reader.member(object, kPositionKey);
    auto scope = reader.enter(std::string(kPositionKey));
    position = reader.int64(positionJson);
  }
  // The string_view constructor copies the text, so the token does not depend on the local string.
  return Token(kind, value, position);
}

}  // namespace templates
