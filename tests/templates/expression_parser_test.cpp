/*
 * Feeds short expression sources to the parser and compares the result with a tree built by hand
 * or with the exact text of an error. Sources that must parse are rows handed to expectParses;
 * those that must fail go through expressionError, which turns the thrown TemplateError into its
 * message. parseExpression reads its source as the inside of a closed output tag, so input that
 * stops too early reports closeExpression. To reach the real end of input, the last error check
 * runs the lexer and parser itself on an unclosed tag. The rows share no state and can be added or
 * moved freely.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "templates/template_error.h"
#include "templates/tree_builders.h"

namespace templates {
namespace {

using namespace testing_trees;

// Returns the message of the error that parsing raises. The kind is checked as well, so an error
// from another stage with the same wording does not pass. The check does not stop the test, and
// the message is still returned for comparison.
std::string expressionError(std::string_view source) {
  try {
    parseExpression(source);
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.kind(), TemplateError::Kind::parser) << error.what();
    return error.message();
  }
  return "(no error)";
}

// A source and the tree it must give; trees are compared by value.
struct Case {
  const char* source;
  Expression expected;
};

// Exceptions are caught row by row, so one source that fails to parse is reported by its text and
// the rows after it still run.
void expectParses(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(parseExpression(c.source), c.expected) << c.source;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.source << ": " << error.what();
    }
  }
}

// The grouping differs in places from Python's, and these rows fix it as it is.
TEST(ExpressionParserTest, Precedence) {
  Expression a = id("a"), b = id("b"), c = id("c");
  // `~` binds tighter than `+`. The pipe is weaker than `*` but stronger than `+`: `a * b | f`
  // filters the product, `a + b | f` only b. Power groups to the left, so 2 ** 3 ** 2 is (2 ** 3)
  // ** 2 = 64, and the minus belongs to the base in -2 ** 2, giving 4. Comparisons do not chain:
  // `a < b < c` compares the result of a < b with c. Operands side by side join as with `~`, yet
  // `a -1` is a subtraction, `a (b)` a call and `a [1]` a subscript.
  expectParses({
      {"not a == b", unary(UOp::not_, binary(Op::equal, a, b))},
      {"not not a", unary(UOp::not_, unary(UOp::not_, a))},
      {"a < b < c", binary(Op::less, binary(Op::less, a, b), c)},
      {"a + b ~ c", binary(Op::add, a, binary(Op::concat, b, c))},
      {"a ~ b + c", binary(Op::add, binary(Op::concat, a, b), c)},
      {"a * b | f", filter(binary(Op::multiply, a, b), "f")},
      {"a + b | f", binary(Op::add, a, filter(b, "f"))},
      {"2 ** 3 ** 2", binary(Op::power, binary(Op::power, integer(2), integer(3)), integer(2))},
      {"-2 ** 2", binary(Op::power, unary(UOp::minus, integer(2)), integer(2))},
      {"-x | abs", filter(unary(UOp::minus, id("x")), "abs")},
      {"a or b and c", binary(Op::or_, a, binary(Op::and_, b, c))},
      {"a and b or c", binary(Op::or_, binary(Op::and_, a, b), c)},
      {"a or b or c", binary(Op::or_, binary(Op::or_, a, b), c)},
      {"a - b - c", binary(Op::subtract, binary(Op::subtract, a, b), c)},
      {"a * b // c % 2",
       binary(Op::modulo, binary(Op::floorDivide, binary(Op::multiply, a, b), c), integer(2))},
      {"a / -b", binary(Op::divide, a, unary(UOp::minus, b))},
      {"- + a", unary(UOp::minus, unary(UOp::plus, a))},
      {"a if b", ternary(a, b)},
      {"a if b else c if d else e", ternary(a, b, ternary(c, id("d"), id("e")))},
      {"a or b if c and d else e",
       ternary(binary(Op::or_, a, b), binary(Op::and_, c, id("d")), id("e"))},
      {"a not in b", binary(Op::notIn, a, b)},
      {"a in b", binary(Op::in, a, b)},
      {"a != b >= c", binary(Op::greaterEqual, binary(Op::notEqual, a, b), c)},
      {"a is defined == b", binary(Op::equal, test(a, "defined"), b)},
      {"a == b is odd", test(binary(Op::equal, a, b), "odd")},
      {"not a is defined", unary(UOp::not_, test(a, "defined"))},
      {"a | f + b | g", binary(Op::add, filter(a, "f"), filter(b, "g"))},
      {"a.b(c)[0]", index(call(member(a, "b"), {c}), integer(0))},
      {"*a.b", member(unary(UOp::splat, a), "b")},
      {"'Hello, ' name '!'",
       binary(Op::concat, binary(Op::concat, str("Hello, "), id("name")), str("!"))},
      {"'a' 'b'", binary(Op::concat, str("a"), str("b"))},
      {"'a' ~ 'b'", binary(Op::concat, str("a"), str("b"))},
      {"a -1", binary(Op::subtract, a, integer(1))},
      {"a (b)", call(a, {b})},
      {"a [1]", index(a, integer(1))},
      {"a {'k': 1}", binary(Op::concat, a, object({{"k", integer(1)}}))},
      {"x | f(1) ~ y", binary(Op::concat, filter(id("x"), "f", {integer(1)}), id("y"))},
  });
}

TEST(ExpressionParserTest, Tests) {
  Expression x = id("x");
  // Negation is a flag on the test node, not a `not` around it. An argument can follow without
  // parentheses, but `and` is not taken for one, so `x is defined and y` joins two operands.
  // Keyword arguments of a test are parsed and then dropped, as k=1 shows. Literal words such as
  // true and None serve as test names with their case kept; whether such a test exists is not
  // decided here.
  expectParses({
      {"x is not divisibleby(3)", test(x, "divisibleby", {integer(3)}, true)},
      {"x is divisibleby(3, k=1)", test(x, "divisibleby", {integer(3)})},
      {"x is divisibleby 3", test(x, "divisibleby", {integer(3)})},
      {"x is sameas none", test(x, "sameas", {null()})},
      {"x is defined and y", binary(Op::and_, test(x, "defined"), id("y"))},
      {"x is true", test(x, "true")},
      {"x is None", test(x, "None")},
      {"x is not none", test(x, "none", {}, true)},
      {"x is eq 'a' 'b'", test(x, "eq", {binary(Op::concat, str("a"), str("b"))})},
  });
}

TEST(ExpressionParserTest, CallsAndArguments) {
  // Positional and keyword arguments go to separate containers, so `c` may follow `b=1` and is
  // still second by position. A repeated keyword keeps the last value. A splat stays a unary node
  // among the positional arguments and is not expanded by the parser.
  expectParses({
      {"f()", call(id("f"))},
      {"f(a, b=1, c)", call(id("f"), {id("a"), id("c")}, {{"b", integer(1)}})},
      {"f(b=1, b=2)", call(id("f"), {}, {{"b", integer(2)}})},
      {"f(*args)", call(id("f"), {unary(UOp::splat, id("args"))})},
      {"f(a)(b)", call(call(id("f"), {id("a")}), {id("b")})},
      {"f(k=a if b else c)", call(id("f"), {}, {{"k", ternary(id("a"), id("b"), id("c"))}})},
  });
}

TEST(ExpressionParserTest, Literals) {
  // An integer above 9223372036854775807 becomes 0 instead of an error, and so do number
  // characters outside ASCII. Leading zeros do not mean octal: 0042 is 42. The comma makes a
  // tuple, not the parentheses. A bare name as an object key is text, not a variable. A repeated
  // key takes the last value but keeps its first place, so b, a, b gives b: 3 and then a: 2. After
  // a dot, keywords such as `if` are plain member names.
  expectParses({
      {"1.5", number(1.5)},
      {"3.", number(3.0)},
      {"42", integer(42)},
      {"0042", integer(42)},
      {"99999999999999999999", integer(0)},
      {"9223372036854775807", integer(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", integer(0)},
      {"\u00bd", integer(0)},
      {"\u0663.\u0664", number(0.0)},
      {"True", boolean(true)},
      {"true", boolean(true)},
      {"False", boolean(false)},
      {"false", boolean(false)},
      {"none", null()},
      {"None", null()},
      {"()", tuple({})},
      {"(1)", integer(1)},
      {"(1,)", tuple({integer(1)})},
      {"(1, 2,)", tuple({integer(1), integer(2)})},
      {"(1, 2)", tuple({integer(1), integer(2)})},
      {"[]", array({})},
      {"[1, 2,]", array({integer(1), integer(2)})},
      {"{}", object({})},
      {"{a: 1, 'b': 2,}", object({{"a", integer(1)}, {"b", integer(2)}})},
      {"{a: 1, a: 2}", object({{"a", integer(2)}})},
      {"{'b': 1, 'a': 2, 'b': 3}", object({{"b", integer(3)}, {"a", integer(2)}})},
      {"{'a': {'b': 1}}", object({{"a", object({{"b", integer(1)}})}})},
      // Keys are text: a precomposed and a decomposed accent name the same key.
      {"{'\u00e9': 1, 'e\u0301': 2}", object({{"\u00e9", integer(2)}})},
      {"x.if", member(id("x"), "if")},
      {"x.set", member(id("x"), "set")},
      {"in", id("in")},
      {"loop.index0", member(id("loop"), "index0")},
  });
  // Decimal literals too large for a double become infinity, as strtod rounds.
  std::string huge(400, '9');
  // 400 nines are about 1e400, beyond the largest double of about 1.8e308.
  EXPECT_EQ(parseExpression(huge + ".0"), number(std::numeric_limits<double>::infinity()));
  // The value is 1e-401, below the smallest positive double of about 4.9e-324, so it rounds to
  // zero.
  EXPECT_EQ(parseExpression("0." + std::string(400, '0') + "1"), number(0.0));
}

TEST(ExpressionParserTest, Subscripts) {
  Expression x = id("x");
  // A colon anywhere in the brackets makes a slice, even `[:]` with no bounds. Absent parts stay
  // nullopt instead of getting a default such as 0 or 1, so the defaults are left to evaluation. A
  // step of -1 is a minus applied to 1, not a negative literal.
  expectParses({
      {"x[1]", index(x, integer(1))},
      {"x['k']", index(x, str("k"))},
      {"x[a if c else b]", index(x, ternary(id("a"), id("c"), id("b")))},
      {"x[1:]", slice(x, integer(1), std::nullopt, std::nullopt)},
      {"x[:2]", slice(x, std::nullopt, integer(2), std::nullopt)},
      {"x[::2]", slice(x, std::nullopt, std::nullopt, integer(2))},
      {"x[1:2:3]", slice(x, integer(1), integer(2), integer(3))},
      {"x[:]", slice(x, std::nullopt, std::nullopt, std::nullopt)},
      {"x[1 +:2]", slice(x, std::nullopt, integer(2), std::nullopt)},
      {"x[::-1]", slice(x, std::nullopt, std::nullopt, unary(UOp::minus, integer(1)))},
  });
}

TEST(ExpressionParserTest, ErrorMessages) {
  // Plain text on both sides, as no tree comes out of these sources.
  struct ErrorCase {
    const char* source;
    const char* message;
  };
  // The doubled period is part of the text: the expectation ends with one and ". Got" follows. A
  // trailing comma is fine in arrays, tuples and objects but not in a call, so `f(a,)` fails at
  // the parenthesis. A second colon in a slice must be followed by a step unless the slice ends
  // differently, as `x[1:2:]` shows. An argument without parentheses stops before an operator: `x
  // is eq y + 1` takes y and leaves the plus over. Object keys must be text or names, so a number
  // is refused in first and later places alike.
  const ErrorCase cases[] = {
      {"x is 3", "Expected test name but found number."},
      {"x is in y", "Expected test name but found in."},
      {"x is f(1", "Expected ')' after test arguments.. Got closeExpression instead"},
      {"x | f(1", "Expected ')' after filter arguments.. Got closeExpression instead"},
      {"x | 1", "Expected identifier but found number."},
      {"f(1", "Expected ')' after arguments.. Got closeExpression instead"},
      {"f(a,)", "Unexpected token for primary expression: closeParen"},
      {"x[]", "Invalid subscript"},
      {"x[1", "Expected ']' after index.. Got closeExpression instead"},
      {"x[1:2:]", "Unexpected token for primary expression: closeBracket"},
      {"x.0", "Expected identifier but found number."},
      {"x.", "Expected identifier but found closeExpression."},
      {"(1, 2", "Expected ')' after tuple.. Got closeExpression instead"},
      {"(1", "Expected ')' after expression.. Got closeExpression instead"},
      {"[1, 2", "Expected ']' after array literal.. Got closeExpression instead"},
      {"{1: 2}", "Expected string literal or identifier for object key. Got number instead"},
      {"{a: 1, 2: 3}", "Expected string literal or identifier for object key. Got number instead"},
      {"{a 1}", "Expected ':' after object key.. Got number instead"},
      {"{a: 1 b: 2}", "Expected '}' after object literal.. Got colon instead"},
      {"a not b", "Expected '}}' after expression.. Got not instead"},
      {"", "Unexpected token for primary expression: closeExpression"},
      {"-", "Unexpected token for primary expression: closeExpression"},
      {"a +", "Unexpected token for primary expression: closeExpression"},
      {"null null", "Expected '}}' after expression.. Got null instead"},
      {"a and", "Unexpected token for primary expression: closeExpression"},
      {"endfor", "Unexpected token for primary expression: endfor"},
      {"f(if=1)", "Expected ')' after arguments.. Got equals instead"},
      {"x is eq y + 1", "Expected '}}' after expression.. Got plus instead"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(expressionError(c.source), c.message) << c.source;
  // The object literal of an unclosed tag: after the trailing comma the tokens end.
  try {
    // No closing braces are added here, so the parser meets the end of the input itself and names
    // eof, where parseExpression would give closeExpression.
    Parser::parse(Lexer::tokenize("{{ {a: 1,"));
    // Records a failure if the unclosed tag parses; an error that is not thrown would otherwise go
    // unnoticed.
    ADD_FAILURE();
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.message(),
              "Expected string literal or identifier for object key. Got eof instead");
  }
}

}  // namespace
}  // namespace templates
