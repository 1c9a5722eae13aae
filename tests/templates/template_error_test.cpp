/*
 * Checks that a template error carries a kind and a message, and that its description is the
 * kind's fixed prefix followed by that message. The message must also stay readable on its own,
 * without the prefix.
 */
#include "templates/template_error.h"

#include <gtest/gtest.h>

namespace templates {
namespace {

TEST(TemplateErrorTest, DescriptionIsPrefixFollowedByMessageUnchanged) {
  struct Case {
    TemplateError error;
    TemplateError::Kind kind;
    std::string description;
  };
  // An empty message leaves just the prefix with its trailing space, and newlines, quotes and
  // non-ASCII bytes pass through without escaping.
  const Case cases[] = {
      {TemplateError::lexer("Unclosed string at position 3"), TemplateError::Kind::lexer,
       "Lexer error: Unclosed string at position 3"},
      {TemplateError::parser("Unknown statement: endfor"), TemplateError::Kind::parser,
       "Parser error: Unknown statement: endfor"},
      {TemplateError::runtime("x"), TemplateError::Kind::runtime, "Runtime error: x"},
      {TemplateError::syntax("y"), TemplateError::Kind::syntax, "Syntax error: y"},
      {TemplateError::lexer(""), TemplateError::Kind::lexer, "Lexer error: "},
      {TemplateError::runtime("line\n'q' \"d\" caf\u00e9 \xF0\x9F\x91\x8B"),
       TemplateError::Kind::runtime, "Runtime error: line\n'q' \"d\" caf\u00e9 \xF0\x9F\x91\x8B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    // what() must give the same text as errorDescription(), so code that catches a standard
    // exception sees the full description.
    EXPECT_STREQ(c.error.what(), c.description.c_str());
    EXPECT_FALSE(c.error.failureReason().has_value());
    EXPECT_FALSE(c.error.recoverySuggestion().has_value());
    EXPECT_FALSE(c.error.helpAnchor().has_value());
  }
}

TEST(TemplateErrorTest, PrefixesHaveTheirFixedLengths) {
  // The size counts the colon and the trailing space: "Lexer error: " is 5 + 1 + 5 + 2 = 13.
  EXPECT_EQ(TemplateError::prefix(TemplateError::Kind::lexer).size(), 13u);
  EXPECT_EQ(TemplateError::prefix(TemplateError::Kind::parser).size(), 14u);
  EXPECT_EQ(TemplateError::prefix(TemplateError::Kind::runtime).size(), 15u);
  EXPECT_EQ(TemplateError::prefix(TemplateError::Kind::syntax).size(), 14u);
}

TEST(TemplateErrorTest, MessageIsKeptSeparately) {
  TemplateError error = TemplateError::parser("Expected 'endif'.");
  // A copy keeps both kind and message.
  TemplateError copy = error;
  EXPECT_EQ(copy.message(), "Expected 'endif'.");
  EXPECT_EQ(copy.kind(), TemplateError::Kind::parser);
}

}  // namespace
}  // namespace templates
