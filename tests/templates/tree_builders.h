/*
 * Builds syntax trees by hand for comparison with parsed ones, and prints them when a comparison
 * fails. Each builder takes its parts by value, moves them into the matching alternative and lets
 * that convert to an Expression or Node, so calls nest without naming the underlying types.
 * Statement builders pass through one common wrapper that turns a Statement into a Node. The
 * parsing helpers at the end produce the actual trees from template source.
 */
#pragma once
// Short constructors for syntax trees in tests, so golden trees read like the templates they
// come from:  binary(Op::add, id("a"), integer(1))  for  a + 1.

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "templates/expression.h"
#include "templates/lexer.h"
#include "templates/node.h"
#include "templates/parser.h"
#include "templates/syntax_tree_coding.h"

namespace templates {

// gtest prints trees as their JSON documents.
inline void PrintTo(const Expression& e, std::ostream* os) {
  *os << toJson(e).dump();
}
// The PrintTo overloads have to stay in the namespace of the types they print, because gtest finds
// them by argument-dependent lookup. Inside testing_trees they would not be found.
inline void PrintTo(const Node& n, std::ostream* os) {
  *os << toJson(n).dump();
}
inline void PrintTo(const Statement& s, std::ostream* os) {
  *os << toJson(s).dump();
}

namespace testing_trees {

using Op = Expression::BinaryOp;
using UOp = Expression::UnaryOp;

inline Expression str(std::string s) {
  return Expression::String{std::move(s)};
}
inline Expression number(double d) {
  return Expression::Number{d};
}
// integer(1) and number(1.0) build different alternatives, so a golden tree has to pick the one
// the literal produces.
inline Expression integer(std::int64_t i) {
  return Expression::Integer{i};
}
inline Expression boolean(bool b) {
  return Expression::Boolean{b};
}
inline Expression null() {
  return Expression::Null{};
}
inline Expression id(std::string name) {
  return Expression::Identifier{std::move(name)};
}
inline Expression array(Expressions items) {
  return Expression::Array{std::move(items)};
}
inline Expression tuple(Expressions items) {
  return Expression::Tuple{std::move(items)};
}
inline Expression object(std::vector<std::pair<std::string, Expression>> entries) {
  ExpressionDictionary dictionary;
  // Entries go in one by one in the order listed. updateValue takes the value first and the key
  // second, the reverse of the pair.
  for (auto& [key, value] : entries) dictionary.updateValue(value, key);
  return Expression::Object{std::move(dictionary)};
}
inline Expression unary(UOp op, Expression operand) {
  return Expression::Unary{op, std::move(operand)};
}
inline Expression binary(Op op, Expression left, Expression right) {
  return Expression::Binary{op, std::move(left), std::move(right)};
}
// The arguments follow the written form "value if test else alternate"; without an else the
// alternate stays nullopt.
inline Expression ternary(Expression value, Expression test,
                          std::optional<Expression> alternate = std::nullopt) {
  return Expression::Ternary{std::move(value), std::move(test), std::move(alternate)};
}
inline Expression call(Expression callee, Expressions arguments = {},
                       KeywordArguments keywords = {}) {
  return Expression::Call{std::move(callee), std::move(arguments), std::move(keywords)};
}
// Stands for object.name. The name is wrapped as an identifier, and the false flag is what
// separates this from index(object, id(name)), which stands for object[name].
inline Expression member(Expression object, std::string name) {
  return Expression::Member{std::move(object), id(std::move(name)), false};
}
inline Expression index(Expression object, Expression property) {
  return Expression::Member{std::move(object), std::move(property), true};
}
// The bounds have no defaults, so an omitted one must be passed as std::nullopt: a[1:] is
// slice(id("a"), integer(1), std::nullopt, std::nullopt).
inline Expression slice(Expression object, std::optional<Expression> start,
                        std::optional<Expression> stop, std::optional<Expression> step) {
  return Expression::Slice{std::move(object), std::move(start), std::move(stop), std::move(step)};
}
// The operand is kept apart from the arguments: x | f(1) is filter(id("x"), "f", {integer(1)}).
inline Expression filter(Expression operand, std::string name, Expressions arguments = {},
                         KeywordArguments keywords = {}) {
  return Expression::Filter{std::move(operand), std::move(name), std::move(arguments),
                            std::move(keywords)};
}
// The negated flag stands for "is not"; the test name itself stays the same.
inline Expression test(Expression operand, std::string name, Expressions arguments = {},
                       bool negated = false) {
  return Expression::Test{std::move(operand), std::move(name), std::move(arguments), negated};
}

inline Node text(std::string s) {
  return Node::Text{std::move(s)};
}
inline Node comment(std::string s) {
  return Node::Comment{std::move(s)};
}
inline Node output(Expression e) {
  return Node(std::move(e));
}
inline Node statement(Statement s) {
  return Node(std::move(s));
}

// A missing else has no mark of its own: it is simply an empty alternate.
inline Node ifNode(Expression test, Nodes body, Nodes alternate = {}) {
  return statement(Statement::If{std::move(test), std::move(body), std::move(alternate)});
}
// The else block comes before the loop condition, so a loop with a condition but no else must pass
// {} for defaultBlock.
inline Node forNode(Statement::LoopVar target, Expression iterable, Nodes body,
                    Nodes defaultBlock = {}, std::optional<Expression> test = std::nullopt) {
  return statement(Statement::For{std::move(target), std::move(iterable), std::move(body),
                                  std::move(defaultBlock), std::move(test)});
}
inline Statement::LoopVar single(std::string name) {
  return Statement::LoopVar::Single{std::move(name)};
}
// A list of one name still builds the Tuple alternative, which is not the same as single(name).
inline Statement::LoopVar names(std::vector<std::string> names) {
  return Statement::LoopVar::Tuple{std::move(names)};
}
// Both value and body are optional, which covers the assignment form and the block form that
// captures its body.
inline Node setNode(Expression target, std::optional<Expression> value, Nodes body = {}) {
  return statement(Statement::Set{std::move(target), std::move(value), std::move(body)});
}

// Lexes and parses `source`.
inline Nodes parse(std::string_view source) {
  return Parser::parse(Lexer::tokenize(source));
}

// The single expression of "{{ source }}".
inline Expression parseExpression(std::string_view source) {
  Nodes nodes = parse("{{ " + std::string(source) + " }}");
  // The size is tested first so that nodes[0] is not touched when the list is empty. A source that
  // closes the tag itself is rejected: "a }}b{{ c" gives output, text and output, three nodes.
  if (nodes.size() != 1 || nodes[0].kind() != Node::Kind::expression) {
    throw std::runtime_error("not one output tag");
  }
  // Returned by value, because nodes is destroyed when this function ends.
  return nodes[0].get<Expression>();
}

}  // namespace testing_trees
}  // namespace templates
