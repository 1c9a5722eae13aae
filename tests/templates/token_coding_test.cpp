/*
 * Checks how tokens and their kinds are written to JSON and read back. A kind becomes an object
 * with one member, named after the case and holding an empty object; a token wraps that together
 * with its text and position. The tests start from exact documents, go on to round trips through
 * dumped text, and end with malformed input, where the error's kind, message or coding path is
 * compared. The kind is read before the other members, so a document with several faults reports
 * the kind's fault first.
 */
#include "templates/token_coding.h"

#include <gtest/gtest.h>

#include "templates/coding_errors.h"
#include "templates/lexer.h"

namespace templates {
namespace {

using Json = nlohmann::json;
using K = Token::Kind;

// Shared by the bare-kind and whole-token checks, which must report the same text.
constexpr const char* kInvalidKeys = "Invalid number of keys found, expected one.";

TEST(TokenCodingTest, WritesKindValueAndPosition) {
  Token token(K::openExpression, "{{", 2);
  EXPECT_EQ(toJson(token),
            Json::parse(R"({"kind": {"openExpression": {}}, "value": "{{", "position": 2})"));
  EXPECT_EQ(toJson(K::notIn), Json::parse(R"({"notIn": {}})"));
  // The underscore is there because "and" is reserved in C++; the JSON name leaves it out.
  EXPECT_EQ(toJson(K::and_), Json::parse(R"({"and": {}})"));
  EXPECT_EQ(toJson(Token(K::eof, "", 9)),
            Json::parse(R"({"kind": {"eof": {}}, "value": "", "position": 9})"));
}

TEST(TokenCodingTest, EveryKindAndEveryLexedTokenRoundTrips) {
  for (K kind : allKinds()) {
    Json written = toJson(kind);
    // Going through dump and parse tests the text form as well as the in-memory object.
    EXPECT_EQ(tokenKindFromJson(Json::parse(written.dump())), kind) << written.dump();
  }
  // One source that mixes plain text, a string with an escape, a filter call with a number, a
  // comment, a non-ASCII letter and a statement tag.
  for (const Token& token : Lexer::tokenize("a {{ 'x\\ny' | f(1.5) }}{# c #}\u00e9{% if b %}")) {
    Token read = tokenFromJson(Json::parse(toJson(token).dump()));
    EXPECT_EQ(read, token);
    // Empty texts are skipped because the addresses of two empty views say nothing about who owns
    // them.
    if (!token.value().empty()) {
      EXPECT_NE(read.value().data(), token.value().data());  // owned
    }
  }
}

TEST(TokenCodingTest, ExtraMembersAreIgnored) {
  // Exactly one member must name a case. Here "if" does, while "If" and "other" match no case and
  // are not counted, and the extra content of the payload object is accepted.
  EXPECT_EQ(tokenKindFromJson(Json::parse(R"({"if": {"x": 1}, "If": {}, "other": 3})")), K::if_);
  EXPECT_EQ(tokenFromJson(Json::parse(
                R"({"kind": {"dot": {}}, "value": ".", "position": 4, "extra": null})")),
            Token(K::dot, ".", 4));
}

// The kind's own error: a type mismatch naming Token.Kind at the kind container's path.
TEST(TokenCodingTest, KindNeedsExactlyOneCaseMember) {
  struct Case {
    const char* document;
    std::vector<std::string> path;
  };
  // The first three rows hold no member that names a case, since names are matched exactly; the
  // last holds two. Both situations give the same error.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"If": {}})", {}},
      {R"({"not in": {}})", {}},
      {R"({"if": {}, "else": {}})", {}},
  };
  for (const Case& c : cases) {
    try {
      tokenKindFromJson(Json::parse(c.document));
      ADD_FAILURE() << c.document;
    } catch (const TypeMismatchError& error) {
      EXPECT_EQ(error.debugDescription(), kInvalidKeys);
      EXPECT_EQ(error.subjectType(), "Token.Kind");
      EXPECT_EQ(error.codingPath(), c.path);
    }
  }
  try {
    // Inside a token the container sits under "kind", so the path has that one element, whereas a
    // kind read on its own reports an empty path.
    tokenFromJson(Json::parse(R"({"kind": {}, "value": "x", "position": 1})"));
    ADD_FAILURE();
  } catch (const TypeMismatchError& error) {
    EXPECT_EQ(error.debugDescription(), kInvalidKeys);
    EXPECT_EQ(error.codingPath(), std::vector<std::string>{"kind"});
  }
}

TEST(TokenCodingTest, DecoderErrorsInReadingOrder) {
  using DK = collections::DecodingError::Kind;
  struct Case {
    const char* document;
    DK kind;
  };
  // A null gives valueNotFound, an absent member keyNotFound and a wrong JSON type typeMismatch,
  // which includes the fractional position 1.5. The last position is 2^63, one more than a signed
  // 64-bit integer holds, and is reported as dataCorrupted.
  const Case cases[] = {
      {R"("openExpression")", DK::typeMismatch},
      {R"(3)", DK::typeMismatch},
      {R"({"kind": "if", "value": "if", "position": 0})", DK::typeMismatch},
      {R"({"kind": 41, "value": "if", "position": 0})", DK::typeMismatch},
      {R"({"kind": {"if": 1}, "value": "if", "position": 0})", DK::typeMismatch},
      {R"({"kind": {"if": null}, "value": "if", "position": 0})", DK::valueNotFound},
      {R"({"kind": {"if": "x"}, "value": "if", "position": 0})", DK::typeMismatch},
      {R"({"value": "if", "position": 0})", DK::keyNotFound},
      {R"({"kind": {"if": {}}, "position": 0})", DK::keyNotFound},
      {R"({"kind": {"if": {}}, "value": 5, "position": 0})", DK::typeMismatch},
      {R"({"kind": {"if": {}}, "value": null, "position": 0})", DK::valueNotFound},
      {R"({"kind": {"if": {}}, "value": "if"})", DK::keyNotFound},
      {R"({"kind": {"if": {}}, "value": "if", "position": 1.5})", DK::typeMismatch},
      {R"({"kind": {"if": {}}, "value": "if", "position": "1"})", DK::typeMismatch},
      {R"({"kind": {"if": {}}, "value": "if", "position": 9223372036854775808})",
       DK::dataCorrupted},
  };
  for (const Case& c : cases) {
    try {
      tokenFromJson(Json::parse(c.document));
      ADD_FAILURE() << c.document;
    } catch (const collections::DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.document << ": " << error.what();
    }
  }
  // Without "kind" the kind fails first; without "position" only after the rest was read.
  try {
    // This document also has a non-string value and no position, so the message shows which fault
    // is met first.
    tokenFromJson(Json::parse(R"({"value": 5})"));
    ADD_FAILURE();
  } catch (const collections::DecodingError& error) {
    EXPECT_EQ(error.debugDescription(), "No value associated with key \"kind\".");
  }
  try {
    tokenFromJson(Json::parse(R"({"kind": {"eof": {}}, "value": "", "position": -3})"));
  } catch (...) {
    ADD_FAILURE() << "negative positions are stored as they are";
  }
}

}  // namespace
}  // namespace templates
