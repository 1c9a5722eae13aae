// Fuzzes the template front end: any input must lex and parse or fail with a TemplateError,
// never crash, hang or trip a sanitizer; every parsed tree must survive its serialized form.
// An input that is a JSON document is also read as a serialized template and as a token: it
// must read or fail with a DecodingError, and whatever reads must write and read back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/coding_errors.h"
#include "templates/lexer.h"
#include "templates/parser.h"
#include "templates/syntax_tree_coding.h"
#include "templates/template_error.h"
#include "templates/token_coding.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkTokens(const std::vector<templates::Token>& tokens) {
  check(!tokens.empty());
  check(tokens.back().kind() == templates::Token::Kind::eof);
  std::int64_t previous = 0;
  for (const templates::Token& token : tokens) {
    check(token.position() >= previous);  // the scanner only moves forward
    previous = token.position();
    check(templates::tokenFromJson(templates::toJson(token)) == token);
  }
}

void checkRoundTrip(const templates::Nodes& nodes) {
  nlohmann::json document;
  try {
    document = templates::toJson(nodes);
  } catch (const templates::EncodingError&) {
    return;  // a literal too large for a double parsed to infinity
  }
  templates::Nodes read = templates::nodesFromJson(nlohmann::json::parse(document.dump()));
  check(read == nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) check(read[i].hashValue() == nodes[i].hashValue());
}

void checkDocument(std::string_view text) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return;
  try {
    checkRoundTrip(templates::nodesFromJson(document));
  } catch (const collections::DecodingError&) {
  }
  try {
    templates::Token token = templates::tokenFromJson(document);
    check(templates::tokenFromJson(templates::toJson(token)) == token);
  } catch (const collections::DecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  checkDocument(source);
  std::vector<templates::Token> tokens;
  try {
    tokens = templates::Lexer::tokenize(source);
  } catch (const templates::TemplateError& error) {
    check(error.kind() == templates::TemplateError::Kind::lexer);
    return 0;
  }
  checkTokens(tokens);
  try {
    checkRoundTrip(templates::Parser::parse(tokens));
  } catch (const templates::TemplateError& error) {
    check(error.kind() == templates::TemplateError::Kind::parser);
  }
  return 0;
}
