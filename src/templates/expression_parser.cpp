// The expression level of the parser: precedence climbing from ternary down to primary.

#include <charconv>
#include <limits>
#include <system_error>
#include <tuple>

#include "templates/parser.h"
#include "templates/template_error.h"

namespace templates {

namespace {

// Decides whether parseConcat may join two operands without a "~". Keywords are left out although
// parsePrimary accepts them as names: if "if" were listed, "a if b" would become a concatenation
// and parseTernary would never see the keyword.
bool startsPrimaryExpression(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::string:
    case Token::Kind::identifier:
    case Token::Kind::number:
    case Token::Kind::boolean:
    case Token::Kind::openParen:
    case Token::Kind::openBracket:
    case Token::Kind::openBrace:
      return true;
    default:
      return false;
  }
}

// "not in" and "is" are absent because one spans two tokens and the other builds a Test;
// parseComparison handles both itself.
std::optional<Expression::BinaryOp> comparisonOp(Token::Kind kind) {
  using Op = Expression::BinaryOp;
  switch (kind) {
    case Token::Kind::equal:
      return Op::equal;
    case Token::Kind::notEqual:
      return Op::notEqual;
    case Token::Kind::less:
      return Op::less;
    case Token::Kind::lessEqual:
      return Op::lessEqual;
    case Token::Kind::greater:
      return Op::greater;
    case Token::Kind::greaterEqual:
      return Op::greaterEqual;
    case Token::Kind::in:
      return Op::in;
    default:
      return std::nullopt;
  }
}

std::optional<Expression::BinaryOp> factorOp(Token::Kind kind) {
  using Op = Expression::BinaryOp;
  switch (kind) {
    case Token::Kind::multiply:
      return Op::multiply;
    case Token::Kind::divide:
      return Op::divide;
    case Token::Kind::floorDivide:
      return Op::floorDivide;
    case Token::Kind::modulo:
      return Op::modulo;
    default:
      return std::nullopt;
  }
}

// Tokens that stand for a bare argument after a test name: ‘x is divisibleby 3’.
bool startsBareTestArgument(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::string:
    case Token::Kind::number:
    case Token::Kind::boolean:
    case Token::Kind::null:
    case Token::Kind::identifier:
      return true;
    default:
      return false;
  }
}

// Takes the operands by value so that the parsing loops can move their left tree in and store the
// result back into the same variable.
Expression binary(Expression::BinaryOp op, Expression left, Expression right) {
  return Expression::Binary{op, std::move(left), std::move(right)};
}

}  // namespace

// The alternate recurses into parseTernary, so chains nest to the right: "a if b else c if d else
// e" reads as a if b else (c if d else e). Value and test stop at the parseOr level, which leaves
// "if" and "else" for this method to consume.
Expression Parser::parseTernary() {
  NestingGuard guard(*this);
  Expression value = parseOr();
  if (!at(Token::Kind::if_)) return value;
  advance();
  Expression test = parseOr();
  std::optional<Expression> alternate;
  if (at(Token::Kind::else_)) {
    advance();
    alternate = parseTernary();
  }
  return Expression::Ternary{std::move(value), std::move(test), std::move(alternate)};
}

// A lone expression comes back as it is; only a comma makes a tuple. "1, 2" gives Tuple[1, 2] and
// "1" gives Integer 1. After a comma another expression is required.
Expression Parser::parseExpressionSequence() {
  Expression first = parseTernary();
  if (!at(Token::Kind::comma)) return first;
  Expressions items{std::move(first)};
  while (at(Token::Kind::comma)) {
    advance();
    items.push_back(parseTernary());
  }
  return Expression::Tuple{std::move(items)};
}

// Collects operands in a loop and folds them to the left, so "a or b or c" becomes (a or b) or c.
// A long chain therefore adds tree height but no parser recursion; the other binary levels work
// the same way.
Expression Parser::parseOr() {
  Expression left = parseAnd();
  while (at(Token::Kind::or_)) {
    advance();
    left = binary(Expression::BinaryOp::or_, std::move(left), parseAnd());
  }
  return left;
}

Expression Parser::parseAnd() {
  Expression left = parseNot();
  while (at(Token::Kind::and_)) {
    advance();
    left = binary(Expression::BinaryOp::and_, std::move(left), parseNot());
  }
  return left;
}

// Sits above the comparisons, so "not a == b" negates the whole comparison, giving not (a == b).
Expression Parser::parseNot() {
  if (!at(Token::Kind::not_)) return parseComparison();
  advance();
  // Repeated "not" recurses here without passing through parseTernary, so this level needs a guard
  // of its own.
  NestingGuard guard(*this);
  return Expression::Unary{Expression::UnaryOp::not_, parseNot()};
}

// Comparisons, membership and tests share one loop and fold left: "a < b < c" becomes (a < b) < c,
// and "x is defined == y" compares the result of the test with y.
Expression Parser::parseComparison() {
  Expression left = parseTerm();
  while (true) {
    // A "not" after an operand is consumed only when the next token is "in"; otherwise it stays in
    // place and the loop ends.
    Token::Kind kind = currentKind();
    if (std::optional<Expression::BinaryOp> op = comparisonOp(kind)) {
      advance();
      left = binary(*op, std::move(left), parseTerm());
    } else if (kind == Token::Kind::not_ && kindAt(1) == Token::Kind::in) {
      advance();
      advance();
      left = binary(Expression::BinaryOp::notIn, std::move(left), parseTerm());
    } else if (kind == Token::Kind::is) {
      advance();
      bool negated = false;
      if (at(Token::Kind::not_)) {
        advance();
        negated = true;
      }
      std::string name;
      if (at(Token::Kind::identifier)) {
        name = consumeIdentifier();
      } else if (at(Token::Kind::boolean) || at(Token::Kind::null)) {
        // "is true", "is none": the word names the test as written.
        name = std::string(currentToken().value());
        advance();
      } else {
        throw TemplateError::parser("Expected test name but found " +
                                    std::string(kindName(currentKind())) + ".");
      }
      Expressions arguments;
      // A bare argument is read at the parseConcat level, so it ends before "+", comparisons and
      // "and". In "x is divisibleby 3 and y" the argument is 3, and "and" is left for parseAnd.
      if (startsBareTestArgument(currentKind())) {
        arguments.push_back(parseConcat());
      } else if (at(Token::Kind::openParen)) {
        advance();
        arguments = parseArguments().first;  // tests take no keyword arguments
        consume(Token::Kind::closeParen, "Expected ')' after test arguments.");
      }
      left = Expression::Test{std::move(left), std::move(name), std::move(arguments), negated};
    } else {
      return left;
    }
  }
}

// Operands come from parseConcat, so "~" binds tighter than "+" and "-": "a ~ b + c" becomes (a ~
// b) + c.
Expression Parser::parseTerm() {
  Expression left = parseConcat();
  while (at(Token::Kind::plus) || at(Token::Kind::minus)) {
    auto op = at(Token::Kind::plus) ? Expression::BinaryOp::add : Expression::BinaryOp::subtract;
    advance();
    left = binary(op, std::move(left), parseConcat());
  }
  return left;
}

// A minus or plus does not start a side-by-side operand, so "a -1" falls through to parseTerm as a
// subtraction. An opening parenthesis or bracket gets here only after a filter, because
// parseAccess otherwise takes it as a call or subscript.
Expression Parser::parseConcat() {
  Expression left = parseFilter();
  while (true) {
    if (at(Token::Kind::concat)) {
      advance();
    } else if (!startsPrimaryExpression(currentKind())) {
      return left;
    }
    // Either "~" or two operands side by side: both concatenate.
    left = binary(Expression::BinaryOp::concat, std::move(left), parseFilter());
  }
}

// The operand is a whole parseFactor result, so "a * b | f" filters the product, while "a + b | f"
// filters only b. Chained filters nest outward: in "x | f | g", g receives the result of f.
Expression Parser::parseFilter() {
  Expression left = parseFactor();
  while (at(Token::Kind::pipe)) {
    advance();
    std::string name = consumeIdentifier();
    Expressions arguments;
    KeywordArguments keywordArguments;
    if (at(Token::Kind::openParen)) {
      advance();
      // Assigns to the variables declared above, which stay empty for a filter written without
      // parentheses.
      std::tie(arguments, keywordArguments) = parseArguments();
      consume(Token::Kind::closeParen, "Expected ')' after filter arguments.");
    }
    left = Expression::Filter{std::move(left), std::move(name), std::move(arguments),
                              std::move(keywordArguments)};
  }
  return left;
}

// Folds left, which matters for division: 8 / 4 / 2 becomes (8 / 4) / 2, which is 1.
Expression Parser::parseFactor() {
  Expression left = parseExponent();
  while (std::optional<Expression::BinaryOp> op = factorOp(currentKind())) {
    advance();
    left = binary(*op, std::move(left), parseExponent());
  }
  return left;
}

// Powers fold left too: 2 ** 3 ** 2 becomes (2 ** 3) ** 2, which is 64. Both operands are unary
// expressions, so a sign is allowed on either side and binds first: "-2 ** 2" raises -2 to the
// power 2.
Expression Parser::parseExponent() {
  Expression left = parseUnary();
  while (at(Token::Kind::power)) {
    advance();
    left = binary(Expression::BinaryOp::power, std::move(left), parseUnary());
  }
  return left;
}

// The sign wraps everything parseAccess reads, so "-x.y" negates the member and not x.
Expression Parser::parseUnary() {
  if (!at(Token::Kind::minus) && !at(Token::Kind::plus)) return parseAccess();
  auto op = at(Token::Kind::minus) ? Expression::UnaryOp::minus : Expression::UnaryOp::plus;
  advance();
  NestingGuard guard(*this);
  return Expression::Unary{op, parseUnary()};
}

// An empty result means that the part was omitted or could not be read. parseAccess then goes by
// the next token: "x[:2]" has no start but a colon follows, so it is a slice, whereas "x[]" ends
// in "Invalid subscript".
std::optional<Expression> Parser::attemptSubscriptPart() {
  // Both would fail at once without consuming anything; skip the throw.
  if (at(Token::Kind::colon) || at(Token::Kind::closeBracket)) return std::nullopt;
  try {
    return parseTernary();
  } catch (const TemplateError&) {
    // Exceeding the nesting limit must end the parse. Swallowed here, it would pass for an omitted
    // part and parsing would carry on.
    if (nestingExceeded_) throw;
    // The attempt's error is dropped; reading goes on where the attempt stopped.
    return std::nullopt;
  }
}

// Each suffix wraps the object read so far, so "a.b[0](c)" becomes a Call whose callee is the
// computed Member of a.b.
Expression Parser::parseAccess() {
  Expression object = parsePrimary();
  while (true) {
    if (at(Token::Kind::openParen)) {
      advance();
      auto [arguments, keywordArguments] = parseArguments();
      consume(Token::Kind::closeParen, "Expected ')' after arguments.");
      object =
          Expression::Call{std::move(object), std::move(arguments), std::move(keywordArguments)};
    } else if (at(Token::Kind::dot)) {
      advance();
      object =
          Expression::Member{std::move(object), Expression::Identifier{consumeIdentifier()}, false};
    } else if (at(Token::Kind::openBracket)) {
      advance();
      std::optional<Expression> start = attemptSubscriptPart();
      if (at(Token::Kind::colon)) {
        advance();
        std::optional<Expression> stop = attemptSubscriptPart();
        std::optional<Expression> step;
        if (at(Token::Kind::colon)) {
          advance();
          // Read directly and not as an attempt, so a second colon must be followed by a step:
          // "x[::2]" leaves start and stop absent and sets step to 2.
          step = parseTernary();
        }
        object = Expression::Slice{std::move(object), std::move(start), std::move(stop),
                                   std::move(step)};
      } else {
        if (!start) throw TemplateError::parser("Invalid subscript");
        object = Expression::Member{std::move(object), std::move(*start), true};
      }
      consume(Token::Kind::closeBracket, "Expected ']' after index.");
    } else {
      return object;
    }
  }
}

Expression Parser::parsePrimary() {
  // The cases below still read this reference after advance(), so they depend on advance leaving
  // the token's storage in place.
  const Token& token = currentToken();
  switch (token.kind()) {
    case Token::Kind::string:
      advance();
      return Expression::String{std::string(token.value())};
    case Token::Kind::number:
      advance();
      return parseNumber(token.value());
    case Token::Kind::boolean:
      advance();
      return Expression::Boolean{token.value() == "true" || token.value() == "True"};
    case Token::Kind::null:
      advance();
      return Expression::Null{};
    case Token::Kind::identifier:
    // Where an operand is expected these keywords are plain names.
    case Token::Kind::and_:
    case Token::Kind::or_:
    case Token::Kind::not_:
    case Token::Kind::in:
    case Token::Kind::is:
    case Token::Kind::if_:
    case Token::Kind::else_:
    case Token::Kind::for_:
    case Token::Kind::set:
    case Token::Kind::break_:
    case Token::Kind::continue_:
      advance();
      return Expression::Identifier{std::string(token.value())};
    case Token::Kind::openParen:
      advance();
      return parseGroupOrTuple();
    case Token::Kind::openBracket:
      advance();
      return parseArrayLiteral();
    case Token::Kind::openBrace:
      advance();
      return parseObjectLiteral();
    // A "*" after an operand has already been taken by parseFactor as multiplication, so one seen
    // here stands where an operand belongs and is a splat. Repeated splats recurse without
    // reaching parseTernary, hence the guard.
    case Token::Kind::multiply: {
      advance();
      NestingGuard guard(*this);
      return Expression::Unary{Expression::UnaryOp::splat, parsePrimary()};
    }
    default:
      throw TemplateError::parser("Unexpected token for primary expression: " +
                                  std::string(kindName(token.kind())));
  }
}

Expression Parser::parseNumber(std::string_view text) const {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // The dot alone picks the node type: "2.0" becomes a Number and "2" an Integer.
  if (text.find('.') != std::string_view::npos) {
    double value = 0.0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range && end == last) {
      // Only digits and one dot reach here: an out-of-range value is too large when its whole
      // part has a non-zero digit, and too small (rounds to zero) otherwise.
      std::string_view whole = text.substr(0, text.find('.'));
      bool large = whole.find_first_not_of('0') != std::string_view::npos;
      return Expression::Number{large ? std::numeric_limits<double>::infinity() : 0.0};
    }
    if (error != std::errc() || end != last) value = 0.0;
    return Expression::Number{value};
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  // A conversion that stops early leaves the digits read so far in value, so anything but a
  // complete read is reset to 0.
  if (error != std::errc() || end != last) value = 0;
  return Expression::Integer{value};
}

// Expects the opening parenthesis to be consumed already and leaves the closing one to the caller,
// which has its own error text. Positional and keyword arguments may be mixed: "1, k=2, 3" gives
// positionals [1, 3] and k=2.
std::pair<Expressions, KeywordArguments> Parser::parseArguments() {
  Expressions positional;
  KeywordArguments keywords;
  if (at(Token::Kind::closeParen)) return {};
  while (true) {
    // Needs the second token to tell a keyword from an expression that starts with a name: "k=2"
    // is a keyword argument, but "k == 2" has a different token kind there and stays positional.
    if (at(Token::Kind::identifier) && kindAt(1) == Token::Kind::equals) {
      std::string name(currentToken().value());
      advance();
      advance();
      keywords.set(std::move(name), parseTernary());
    } else {
      positional.push_back(parseTernary());
    }
    if (!at(Token::Kind::comma)) break;
    advance();
  }
  return {std::move(positional), std::move(keywords)};
}

// The comma decides: "()" is an empty tuple, "(a)" is just a, and "(a,)" is a tuple of one,
// because the loop below ends at once on the closing parenthesis.
Expression Parser::parseGroupOrTuple() {
  if (at(Token::Kind::closeParen)) {
    advance();
    return Expression::Tuple{};
  }
  Expression first = parseTernary();
  if (!at(Token::Kind::comma)) {
    consume(Token::Kind::closeParen, "Expected ')' after expression.");
    return first;  // grouping adds no node
  }
  advance();
  Expressions items{std::move(first)};
  while (!at(Token::Kind::closeParen)) {
    items.push_back(parseTernary());
    if (!at(Token::Kind::comma)) break;
    advance();
  }
  consume(Token::Kind::closeParen, "Expected ')' after tuple.");
  return Expression::Tuple{std::move(items)};
}

Expression Parser::parseArrayLiteral() {
  Expressions items;
  // The empty literal is handled first because the loop below begins by reading an item.
  if (at(Token::Kind::closeBracket)) {
    advance();
    return Expression::Array{};
  }
  while (true) {
    items.push_back(parseTernary());
    if (!at(Token::Kind::comma)) break;
    advance();
    if (at(Token::Kind::closeBracket)) break;  // trailing comma
  }
  consume(Token::Kind::closeBracket, "Expected ']' after array literal.");
  return Expression::Array{std::move(items)};
}

Expression Parser::parseObjectLiteral() {
  ExpressionDictionary entries;
  if (at(Token::Kind::closeBrace)) {
    advance();
    return Expression::Object{std::move(entries)};
  }
  while (true) {
    std::string key;
    // A bare name is taken as the key's text and not as a variable, so {a: 1} and {"a": 1} have
    // the same key. Keywords have token kinds of their own and must be quoted to serve as keys.
    if (at(Token::Kind::identifier)) {
      key = consume(Token::Kind::identifier, "Expected identifier for object key.").value();
    } else if (at(Token::Kind::string)) {
      key = consume(Token::Kind::string, "Expected string literal for object key.").value();
    } else {
      throw TemplateError::parser("Expected string literal or identifier for object key. Got " +
                                  std::string(kindName(currentKind())) + " instead");
    }
    consume(Token::Kind::colon, "Expected ':' after object key.");
    entries.set(key, parseTernary());
    if (at(Token::Kind::closeBrace)) break;
    // Without a comma the literal has to end, so the consume after the loop deals with whatever
    // token is there.
    if (!at(Token::Kind::comma)) break;
    advance();
    if (at(Token::Kind::closeBrace)) break;  // trailing comma
  }
  consume(Token::Kind::closeBrace, "Expected '}' after object literal.");
  return Expression::Object{std::move(entries)};
}

}  // namespace templates
