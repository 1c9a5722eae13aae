#pragma once
// Parser: token array in, the node list of a whole template out.
//
// A hand-written recursive-descent parser with one token of look-ahead (two for "not in",
// keyword arguments and end tags). The statement half reads text, output tags and statement
// tags with their bodies; the expression half climbs this precedence ladder, loosest first:
//
//    1 ternary   a if c else e          8 filter    a | name(args)
//    2 or                               9 factor    * / // %
//    3 and                             10 exponent  ** (left-nested)
//    4 not       prefix, repeatable    11 unary     - +  prefix, repeatable
//    5 compare   == != < <= > >= in not in, is [not] test   (one left chain)
//    6 term      + -                   12 access    call, .name, [index], [a:b:c]
//    7 concat    ~ and juxtaposition   13 primary   literals, names, groups, *splat
//
// Every failure is a TemplateError of kind `parser`; the first one ends parsing and no nodes
// are returned. Real nesting (brackets, groups, prefix operators, statement bodies, ternary
// alternates) is recursion here and is bounded by kMaxNestingDepth and by the stack left on
// the parsing thread; deeper input fails with a parser error instead of exhausting the stack.
// Flat chains (operators, member access, calls, filters, elifs) are read in loops and do not
// count as nesting: the trees they build may be as tall as the chain is long, and everything
// that walks a tree (rendering, freeing, comparing, hashing, serializing) does so in loops.
//
// A Parser lives for one parse() call on one thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templates/expression.h"
#include "templates/node.h"
#include "templates/token.h"

namespace templates {

class Parser {
 public:
  // Levels of nesting (brackets, prefix operators, operator chains, statement bodies) that a
  // template may use. Real chat templates stay below a few dozen; the bound keeps recursion
  // far inside an ordinary thread stack even under sanitizers.
  static constexpr int kMaxNestingDepth = 256;
  // `tokens` should end with an eof token, as the lexer's output does; reading past the end
  // behaves as if it did.
  static std::vector<Node> parse(const std::vector<Token>& tokens);

 private:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  class NestingGuard;

  // Cursor.
  const Token& currentToken() const;
  Token::Kind currentKind() const { return currentToken().kind(); }
  Token::Kind kindAt(std::size_t offset) const;
  bool at(Token::Kind kind) const { return currentKind() == kind; }
  void advance() { ++current_; }
  void enterNesting();
  [[noreturn]] void failNesting();
  void leaveNesting(int levels = 1) { depth_ -= levels; }

  // Primitives.
  const Token& consume(Token::Kind kind, std::string_view message);
  std::string consumeIdentifier();

  // Template level.
  Node parseNode();
  Nodes parseNodesUntil(std::initializer_list<Token::Kind> endKinds);
  Statement parseStatement();
  Statement parseIfStatement();
  Statement parseForStatement();
  Statement parseSetStatement();
  Statement parseMacroStatement();
  Statement parseCallStatement();
  Statement parseFilterStatement();
  Statement parseGenerationStatement();
  void consumeEndTag(Token::Kind endKind, std::string_view name);

  // Expression level, loosest first.
  Expression parseTernary();
  Expression parseExpressionSequence();
  Expression parseOr();
  Expression parseAnd();
  Expression parseNot();
  Expression parseComparison();
  Expression parseTerm();
  Expression parseConcat();
  Expression parseFilter();
  Expression parseFactor();
  Expression parseExponent();
  Expression parseUnary();
  Expression parseAccess();
  Expression parsePrimary();
  std::pair<Expressions, KeywordArguments> parseArguments();
  std::optional<Expression> attemptSubscriptPart();
  Expression parseGroupOrTuple();
  Expression parseArrayLiteral();
  Expression parseObjectLiteral();
  Expression parseNumber(std::string_view text) const;

  const std::vector<Token>& tokens_;
  std::size_t current_ = 0;
  int depth_ = 0;
  bool nestingExceeded_ = false;  // the one error that a tentative parse may not swallow
};

// Holds `levels` of nesting for the lifetime of a scope. Chains that build one tree level per
// loop iteration (a + b + c ...) call extend() once per link.
class Parser::NestingGuard {
 public:
  explicit NestingGuard(Parser& parser, int levels = 1) : parser_(parser) {
    for (int i = 0; i < levels; ++i) extend();
  }
  ~NestingGuard() { parser_.leaveNesting(levels_); }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  void extend() {
    parser_.enterNesting();
    ++levels_;
  }

 private:
  Parser& parser_;
  int levels_ = 0;
};

}  // namespace templates
