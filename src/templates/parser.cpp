// The template level of the parser: text, output tags, statement tags and their bodies.

#include "templates/parser.h"

#include <algorithm>
#include <string>
#include <utility>

#include "templates/limits.h"
#include "templates/template_error.h"

namespace templates {

namespace {

// Reads a run of nodes, joining a text node to a text node collected right before it.
class NodeCollector {
 public:
  // parse() passes true, so an empty text at the top level leaves no node; parseNodesUntil()
  // passes false, so a body keeps it.
  explicit NodeCollector(bool dropEmptyText) : dropEmptyText_(dropEmptyText) {}

  void reserve(std::size_t count) { nodes_.reserve(count); }

  // Text is held back instead of stored: "a" followed by "b" becomes one Text node "ab". Another
  // kind of node flushes the held text first, which keeps the source order.
  void add(Node node) {
    if (const auto* text = node.getIf<Node::Text>()) {
      if (hasPendingText_) {
        pendingText_ += text->value;
      } else if (!(dropEmptyText_ && text->value.empty())) {
        pendingText_ = text->value;
        hasPendingText_ = true;
      }
      return;
    }
    flush();
    nodes_.push_back(std::move(node));
  }

  // Text that ends the run is still pending here, so it has to be flushed before the list is
  // handed over. The list is moved out, so the collector is spent afterwards.
  Nodes finish() {
    flush();
    return std::move(nodes_);
  }

 private:
  void flush() {
    if (!hasPendingText_) return;
    nodes_.push_back(Node(Node::Text{std::exchange(pendingText_, {})}));
    hasPendingText_ = false;
  }

  bool dropEmptyText_;
  Nodes nodes_;
  // A flag beside the text rather than an optional string: an empty text may be pending.
  std::string pendingText_;
  bool hasPendingText_ = false;
};

// A third of the token count: a node takes three tokens or more, except bare text.
constexpr std::size_t kTokensPerReservedNode = 3;

}  // namespace

// Stops at the first eof token or at the end of the array, whichever comes first. The Parser keeps
// a reference to `tokens`, which is fine because it does not outlive this call.
std::vector<Node> Parser::parse(const std::vector<Token>& tokens) {
  Parser parser(tokens);
  NodeCollector collector(/*dropEmptyText=*/true);
  collector.reserve(tokens.size() / kTokensPerReservedNode);
  while (parser.current_ < tokens.size() && !parser.at(Token::Kind::eof)) {
    collector.add(parser.parseNode());
  }
  return collector.finish();
}

// The result refers to the token array or to the static end token, not to the cursor, so it stays
// valid after advance(). consume() and parseNode() rely on that.
const Token& Parser::currentToken() const {
  static const Token kEnd(Token::Kind::eof, std::string_view(), 0);
  return current_ < tokens_.size() ? tokens_[current_] : kEnd;
}

// Offset 0 is the current token and 1 the one after it; positions past the end read as eof, so
// callers need no bounds check.
Token::Kind Parser::kindAt(std::size_t offset) const {
  std::size_t index = current_ + offset;
  return index < tokens_.size() ? tokens_[index].kind() : Token::Kind::eof;
}

// The check comes before the count: at depth 255 one more level is granted, at 256 the call throws
// with depth_ unchanged. A level that was refused is therefore not given back later by
// NestingGuard.
void Parser::enterNesting() {
  // Small thread stacks run out before the level bound does.
  if (depth_ >= kMaxNestingDepth || internal::stackLow()) failNesting();
  ++depth_;
}

// The flag is set before the throw so that code catching a parser error during a tentative parse
// can tell this failure from an ordinary mismatch.
void Parser::failNesting() {
  nestingExceeded_ = true;
  throw TemplateError::parser("Nesting too deep: templates may nest at most " +
                              std::to_string(kMaxNestingDepth) + " levels");
}

// Moves the cursor on a match and leaves it in place on failure. An eof token does not match even
// when eof is asked for, so the cursor cannot be pushed past the end from here.
const Token& Parser::consume(Token::Kind kind, std::string_view message) {
  const Token& token = currentToken();
  if (token.kind() != Token::Kind::eof && token.kind() == kind) {
    advance();
    return token;
  }
  throw TemplateError::parser(std::string(message) + ". Got " +
                              std::string(kindName(token.kind())) + " instead");
}

// The listed keywords are accepted as plain names, since the position already tells what is meant:
// in `for in in items` the first `in` is the loop variable and the second the keyword. Keywords
// outside the list, such as macro or elif, are rejected.
std::string Parser::consumeIdentifier() {
  switch (currentKind()) {
    case Token::Kind::identifier:
    case Token::Kind::if_:
    case Token::Kind::for_:
    case Token::Kind::in:
    case Token::Kind::and_:
    case Token::Kind::or_:
    case Token::Kind::not_:
    case Token::Kind::is:
    case Token::Kind::else_:
    case Token::Kind::set:
    case Token::Kind::break_:
    case Token::Kind::continue_: {
      std::string name(currentToken().value());
      advance();
      return name;
    }
    default:
      throw TemplateError::parser("Expected identifier but found " +
                                  std::string(kindName(currentKind())) + ".");
  }
}

// Each call either consumes at least one token, returns an empty text at eof, or throws. Both
// loops that call it test for eof first, so they always make progress.
Node Parser::parseNode() {
  const Token& token = currentToken();
  switch (token.kind()) {
    case Token::Kind::text:
      advance();
      return Node(Node::Text{std::string(token.value())});
    case Token::Kind::openExpression: {
      consume(Token::Kind::openExpression, "Expected '{{'.");
      Expression expression = parseTernary();
      consume(Token::Kind::closeExpression, "Expected '}}' after expression.");
      return Node(std::move(expression));
    }
    case Token::Kind::openStatement:
      consume(Token::Kind::openStatement, "Expected '{%'.");
      return Node(parseStatement());
    case Token::Kind::comment:
      advance();
      return Node(Node::Comment{std::string(token.value())});
    case Token::Kind::eof:
      return Node(Node::Text{});
    default:
      throw TemplateError::parser("Unexpected token type: " + std::string(kindName(token.kind())));
  }
}

// Stops in front of the end tag without consuming it, so the caller can see which of `endKinds`
// ended the body. It also returns at eof without an error; the caller detects an unclosed body by
// finding no openStatement at the cursor.
Nodes Parser::parseNodesUntil(std::initializer_list<Token::Kind> endKinds) {
  NodeCollector collector(/*dropEmptyText=*/false);
  while (current_ < tokens_.size() && !at(Token::Kind::eof)) {
    // An end tag is recognised by two tokens, the opening '{%' and the keyword after it. Any other
    // statement tag belongs to the body and is parsed by parseNode().
    if (at(Token::Kind::openStatement) &&
        std::find(endKinds.begin(), endKinds.end(), kindAt(1)) != endKinds.end()) {
      break;
    }
    collector.add(parseNode());
  }
  return collector.finish();
}

// The guard holds one level until the whole statement, body included, is read, so statements
// inside the body count on top of it. A stray end tag such as `endif` without its `if` ends up in
// the default case as an unknown statement.
Statement Parser::parseStatement() {
  NestingGuard guard(*this);
  const Token& keyword = currentToken();
  switch (keyword.kind()) {
    case Token::Kind::if_:
      advance();
      return parseIfStatement();
    case Token::Kind::for_:
      advance();
      return parseForStatement();
    case Token::Kind::set:
      advance();
      return parseSetStatement();
    case Token::Kind::macro:
      advance();
      return parseMacroStatement();
    case Token::Kind::call:
      advance();
      return parseCallStatement();
    case Token::Kind::filter:
      advance();
      return parseFilterStatement();
    case Token::Kind::generation:
      advance();
      return parseGenerationStatement();
    case Token::Kind::break_:
      advance();
      consume(Token::Kind::closeStatement, "Expected '%}' after break.");
      return Statement::Break{};
    case Token::Kind::continue_:
      advance();
      consume(Token::Kind::closeStatement, "Expected '%}' after continue.");
      return Statement::Continue{};
    default:
      throw TemplateError::parser("Unknown statement: " + std::string(keyword.value()));
  }
}

// If the input ran out inside the body, the first consume() meets eof and throws, so callers that
// use this need no separate check for an unclosed body.
void Parser::consumeEndTag(Token::Kind endKind, std::string_view name) {
  std::string keyword(name);
  consume(Token::Kind::openStatement, "Expected '{%' for " + keyword + ".");
  consume(endKind, "Expected '" + keyword + "'.");
  consume(Token::Kind::closeStatement, "Expected '%}' after " + keyword + ".");
}

Statement Parser::parseIfStatement() {
  // An elif is an if nested in the alternate of the one before, but it is read in a loop:
  // a long run of elifs is flat in the source, however tall the tree it builds.
  std::vector<std::pair<Expression, Nodes>> branches;
  Nodes alternate;
  while (true) {
    Expression test = parseTernary();
    consume(Token::Kind::closeStatement, "Expected '%}' after if condition.");
    Nodes body = parseNodesUntil({Token::Kind::elif, Token::Kind::else_, Token::Kind::endif});
    // parseNodesUntil() returns either at one of the three tags or at eof, so anything but an
    // openStatement here means that the input ended.
    if (!at(Token::Kind::openStatement)) throw TemplateError::parser("Unclosed if statement");
    advance();
    branches.emplace_back(std::move(test), std::move(body));
    if (at(Token::Kind::elif)) {
      advance();
      continue;
    }
    // After else only endif ends the body. A further elif or else is then handed to
    // parseStatement(), which rejects it as unknown.
    if (at(Token::Kind::else_)) {
      advance();
      consume(Token::Kind::closeStatement, "Expected '%}' after else.");
      alternate = parseNodesUntil({Token::Kind::endif});
      consumeEndTag(Token::Kind::endif, "endif");
    } else {
      consume(Token::Kind::endif, "Expected 'endif'.");
      consume(Token::Kind::closeStatement, "Expected '%}' after endif.");
    }
    break;
  }
  // Folds the branches from the last to the second. For if a / elif b / else C, the list is [a, b]
  // and alternate is [C]; the loop turns alternate into [If(b, else C)], and the first branch then
  // takes that as its own alternate.
  while (branches.size() > 1) {
    // The pair is moved into fresh variables before pop_back() destroys the element it came from.
    auto [test, body] = std::move(branches.back());
    branches.pop_back();
    Nodes inner;
    inner.push_back(
        Node(Statement(Statement::If{std::move(test), std::move(body), std::move(alternate)})));
    alternate = std::move(inner);
  }
  auto& [test, body] = branches.front();
  return Statement::If{std::move(test), std::move(body), std::move(alternate)};
}

Statement Parser::parseForStatement() {
  std::vector<std::string> names;
  names.push_back(consumeIdentifier());
  while (at(Token::Kind::comma)) {
    advance();
    names.push_back(consumeIdentifier());
  }
  // One name binds the whole item, two or more unpack it: `for x in` gives Single, `for k, v in`
  // gives Tuple.
  Statement::LoopVar loopVar = names.size() == 1
                                   ? Statement::LoopVar(Statement::LoopVar::Single{names.front()})
                                   : Statement::LoopVar(Statement::LoopVar::Tuple{names});

  consume(Token::Kind::in, "Expected 'in' in for loop.");
  // parseFilter() rather than parseTernary(): a ternary would take the `if` of `for x in xs if
  // x.ok` as its own condition. The price is that operators looser than a filter, such as + or
  // `or`, are not read here unless bracketed.
  Expression iterable = parseFilter();
  std::optional<Expression> test;
  if (at(Token::Kind::if_)) {
    advance();
    test = parseTernary();
  }
  consume(Token::Kind::closeStatement, "Expected '%}' after for loop.");

  Nodes body = parseNodesUntil({Token::Kind::else_, Token::Kind::endfor});
  // As in parseIfStatement(), a missing '{%' at this point means that the input ended inside the
  // body.
  if (!at(Token::Kind::openStatement)) throw TemplateError::parser("Unclosed for loop");
  advance();

  Nodes defaultBlock;
  if (at(Token::Kind::else_)) {
    advance();
    consume(Token::Kind::closeStatement, "Expected '%}' after else.");
    defaultBlock = parseNodesUntil({Token::Kind::endfor});
    consumeEndTag(Token::Kind::endfor, "endfor");
  } else {
    consume(Token::Kind::endfor, "Expected 'endfor'.");
    consume(Token::Kind::closeStatement, "Expected '%}' after endfor.");
  }
  return Statement::For{std::move(loopVar), std::move(iterable), std::move(body),
                        std::move(defaultBlock), std::move(test)};
}

Statement Parser::parseSetStatement() {
  Expression target = parseExpressionSequence();
  // The '=' decides the form: with it the value follows in the same tag and no endset is read;
  // without it the nodes up to endset become the body and value stays empty.
  if (at(Token::Kind::equals)) {
    advance();
    Expression value = parseExpressionSequence();
    consume(Token::Kind::closeStatement, "Expected '%}' after set statement.");
    return Statement::Set{std::move(target), std::move(value), {}};
  }
  consume(Token::Kind::closeStatement, "Expected '%}' after set statement.");
  Nodes body = parseNodesUntil({Token::Kind::endset});
  consumeEndTag(Token::Kind::endset, "endset");
  return Statement::Set{std::move(target), std::nullopt, std::move(body)};
}

Statement Parser::parseMacroStatement() {
  std::string name = consumeIdentifier();
  consume(Token::Kind::openParen, "Expected '(' after macro name.");
  std::vector<std::string> parameters;
  ExpressionDictionary defaults;
  if (!at(Token::Kind::closeParen)) {
    // For `m(a, b=1)` parameters becomes [a, b] and defaults holds b alone. A comma must be
    // followed by another name, so `m(a,)` fails in consumeIdentifier().
    while (true) {
      std::string parameter = consumeIdentifier();
      parameters.push_back(parameter);
      if (at(Token::Kind::equals)) {
        advance();
        defaults.set(parameter, parseTernary());
      }
      if (!at(Token::Kind::comma)) break;
      advance();
    }
  }
  consume(Token::Kind::closeParen, "Expected ')' after macro parameters.");
  consume(Token::Kind::closeStatement, "Expected '%}' after macro definition.");
  Nodes body = parseNodesUntil({Token::Kind::endmacro});
  consumeEndTag(Token::Kind::endmacro, "endmacro");
  return Statement::Macro{std::move(name), std::move(parameters), std::move(defaults),
                          std::move(body)};
}

Statement Parser::parseCallStatement() {
  std::optional<Expressions> callerArgs;
  // A parenthesis directly after `call` is taken as the caller's argument list, not as the start
  // of the callable. The optional is set as soon as one is seen, which keeps an empty list
  // distinct from no list.
  if (at(Token::Kind::openParen)) {
    advance();
    // Keyword arguments are allowed here but carry no meaning for a caller; they are dropped.
    callerArgs = parseArguments().first;
    consume(Token::Kind::closeParen, "Expected ')' after caller arguments.");
  }
  Expression callable = parseTernary();
  consume(Token::Kind::closeStatement, "Expected '%}' after call statement.");
  Nodes body = parseNodesUntil({Token::Kind::endcall});
  consumeEndTag(Token::Kind::endcall, "endcall");
  return Statement::Call{std::move(callable), std::move(callerArgs), std::move(body)};
}

Statement Parser::parseFilterStatement() {
  // The filter is read as an ordinary expression; applying it to the body is left to whoever walks
  // the tree.
  Expression filterExpr = parseTernary();
  consume(Token::Kind::closeStatement, "Expected '%}' after filter statement.");
  Nodes body = parseNodesUntil({Token::Kind::endfilter});
  consumeEndTag(Token::Kind::endfilter, "endfilter");
  return Statement::Filter{std::move(filterExpr), std::move(body)};
}

Statement Parser::parseGenerationStatement() {
  consume(Token::Kind::closeStatement, "Expected '%}' after generation statement.");
  Nodes body = parseNodesUntil({Token::Kind::endgeneration});
  consumeEndTag(Token::Kind::endgeneration, "endgeneration");
  return Statement::Generation{std::move(body)};
}

}  // namespace templates
