/*
 * Checks the table of token kinds and the value semantics of Token. Kinds are tested as a dense,
 * ordered list whose names convert in both directions. Tokens are tested for equality, hashing and
 * text storage: a token may hold its own string or a view into a shared source, and both forms
 * must compare and hash alike.
 */
#include "templates/token.h"

#include <gtest/gtest.h>

#include <string>

namespace templates {
namespace {

using K = Token::Kind;

TEST(TokenTest, AllKindsAreTheSixtyOneCasesInDeclarationOrder) {
  const auto& kinds = allKinds();
  ASSERT_EQ(kinds.size(), 61u);
  EXPECT_EQ(kinds.front(), K::text);
  EXPECT_EQ(kinds[39], K::notIn);
  EXPECT_EQ(kinds.back(), K::eof);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Each kind's numeric value equals its place in the list, so adding or moving a case means
    // updating the enum and the list together.
    EXPECT_EQ(static_cast<std::size_t>(kinds[i]), i);
    // Every name reads back as its own kind.
    EXPECT_EQ(kindNamed(kindName(kinds[i])), kinds[i]) << kindName(kinds[i]);
  }
}

TEST(TokenTest, KindNamesAreTheCaseNames) {
  EXPECT_EQ(kindName(K::openExpression), "openExpression");
  EXPECT_EQ(kindName(K::and_), "and");
  EXPECT_EQ(kindName(K::not_), "not");
  EXPECT_EQ(kindName(K::if_), "if");
  EXPECT_EQ(kindName(K::continue_), "continue");
  EXPECT_EQ(kindName(K::notIn), "notIn");
  // Lookup is case-sensitive and wants the case name, not the template spelling; an unknown name
  // gives an empty optional.
  EXPECT_FALSE(kindNamed("OpenExpression").has_value());
  EXPECT_FALSE(kindNamed("not in").has_value());
  EXPECT_FALSE(kindNamed("").has_value());
}

TEST(TokenTest, EqualityComparesKindTextAndPosition) {
  Token a(K::identifier, "x", 3);
  EXPECT_EQ(a, Token(K::identifier, "x", 3));
  EXPECT_NE(a, Token(K::identifier, "x", 4));
  EXPECT_NE(a, Token(K::string, "x", 3));
  EXPECT_NE(a, Token(K::identifier, "y", 3));
}

TEST(TokenTest, CanonicallyEquivalentValuesAreEqualAndHashAlike) {
  // The same word spelled with U+00E9 and with "e" plus the combining accent U+0301. The bytes
  // differ, so equality and hash must both work on a form that ignores the difference; equal keys
  // with unequal hashes would break hashed containers.
  Token precomposed(K::string, "caf\u00e9", 0);
  Token decomposed(K::string, "cafe\u0301", 0);
  EXPECT_EQ(precomposed, decomposed);
  EXPECT_EQ(precomposed.hashValue(), decomposed.hashValue());
  EXPECT_EQ(std::hash<Token>{}(precomposed), std::hash<Token>{}(decomposed));
}

TEST(TokenTest, ViewIntoSharedStorageEqualsOwnedCopy) {
  auto source = std::make_shared<const std::string>("ab{{ name }}");
  // Offset 5 skips "ab{{ ", and the four characters from there are "name".
  std::string_view name = std::string_view(*source).substr(5, 4);
  Token view(K::identifier, source, name, 5);
  Token owned(K::identifier, std::string("name"), 5);
  EXPECT_EQ(view, owned);
  EXPECT_EQ(view.hashValue(), owned.hashValue());
  EXPECT_EQ(view.value().data(), source->data() + 5);  // no copy was made
}

TEST(TokenTest, TokenKeepsItsTextAlive) {
  Token token(K::text, "", 0);
  {
    auto source = std::make_shared<const std::string>("temporary text");
    // The local pointer is gone after this block, so the token must share ownership of the string
    // for its view to stay valid.
    token = Token(K::text, source, std::string_view(*source), 0);
  }
  EXPECT_EQ(token.value(), "temporary text");
}

}  // namespace
}  // namespace templates
