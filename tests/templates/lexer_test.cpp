/*
 * Checks how template source turns into tokens, in two stages: Lexer::preprocess applies the dash
 * markers by removing blanks around tags, and Lexer::tokenize scans the rewritten text. Small
 * helpers reduce a token list or a thrown TemplateError to strings or kinds that fit in one
 * expectation. The rewrite is tested with fixed cases, against regular expressions on random text,
 * and on very long blank runs. Positions count user-perceived characters of the rewritten text,
 * neither bytes nor places in the original input, and many expected numbers below depend on that.
 */
#include "templates/lexer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "templates/template_error.h"

namespace templates {
namespace {

// "kind 'value' @position" per token, for compact expectations.
std::vector<std::string> describe(std::string_view source) {
  std::vector<std::string> out;
  for (const Token& token : Lexer::tokenize(source)) {
    // Kind and value are copied into an owned string because the token list is a temporary that
    // ends with this loop.
    out.push_back(std::string(kindName(token.kind())) + " '" + std::string(token.value()) + "' @" +
                  std::to_string(token.position()));
  }
  return out;
}

// Keeps just the kinds, for tests about token order where values and positions would be noise. The
// closing eof is included, so expected lists must name it.
std::vector<Token::Kind> kinds(std::string_view source) {
  std::vector<Token::Kind> out;
  for (const Token& token : Lexer::tokenize(source)) out.push_back(token.kind());
  return out;
}

// Returns the message of the lexer error that the source causes. Successful scanning gives "(no
// error)", so a failure that did not happen shows up as an ordinary string mismatch with the
// source beside it.
std::string lexerError(std::string_view source) {
  try {
    Lexer::tokenize(source);
  } catch (const TemplateError& error) {
    // An EXPECT rather than an ASSERT: a wrong kind is reported and the message is still returned
    // for comparison.
    EXPECT_EQ(error.kind(), TemplateError::Kind::lexer);
    return error.message();
  }
  return "(no error)";
}

using K = Token::Kind;
using Strings = std::vector<std::string>;

// Blanks inside a tag give no token but still advance the position: x is at 5 because "ab", "{{"
// and one blank come before it.
TEST(LexerTest, OutputTagAfterText) {
  EXPECT_EQ(describe("ab{{ x }}"),
            (Strings{"text 'ab' @0", "openExpression '{{' @2", "identifier 'x' @5",
                     "closeExpression '}}' @7", "eof '' @9"}));
}

TEST(LexerTest, EmptySourceIsOneEofToken) {
  EXPECT_EQ(describe(""), (Strings{"eof '' @0"}));
}

TEST(LexerTest, WhitespaceControlRewritesBeforeScanning) {
  struct Case {
    const char* source;
    const char* rewritten;
  };
  // A dash removes the blanks on its side, line breaks included. After a lone "{" one blank is
  // kept, or is put in place of a line break, because closing the gap would produce "{{" and start
  // a different tag. The rewrite knows nothing of quotes, so a marker between apostrophes in plain
  // text is handled like any other.
  const Case cases[] = {
      {"  {%- if x %}", "{% if x %}"},
      {"a   {%- if x %}", "a{% if x %}"},
      {"{   {%- if x %}", "{ {% if x %}"},
      {"x {%- y -%}   z", "x{% y %}z"},
      {"a\n\t {{- x -}}\r\n b", "a{{ x }}b"},
      {"\n\n{{- x }}", "{{ x }}"},
      {"{\n{{- x }}", "{ {{ x }}"},
      {"{{%- x %}", "{{%- x %}"},          // directly after "{": no pass applies, the dash stays
      {"a {#- c -#} b", "a {#- c -#} b"},  // comments get no whitespace control
      {"'  {%- x %}'", "'{% x %}'"},
      {"no markers at all", "no markers at all"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lexer::preprocess(c.source), c.rewritten) << c.source;
  }
}

// The rewrite passes are hand-written scans; they must agree with the patterns they stand for,
// applied in order as replace-all passes of the regular-expression engine, on every text.
TEST(LexerTest, WhitespaceControlAgreesWithItsPatterns) {
  // The order matters, as each pass works on the output of the one before. For an opening marker,
  // the pass for a preceding "{" comes first and keeps one blank; the next two cover the start of
  // the text and any other preceding character, which "$1" puts back. In "{{%-" the marker touches
  // a "{" with no blank between, so none of the three matches.
  const std::pair<base::Regex, std::string> passes[] = {
      {base::Regex(R"(-%\}\s*)"), "%}"},          {base::Regex(R"(-\}\}\s*)"), "}}"},
      {base::Regex(R"(\{\s+\{%-)"), "{ {%"},      {base::Regex(R"(^\s*\{%-)"), "{%"},
      {base::Regex(R"(([^\{])\s*\{%-)"), "$1{%"}, {base::Regex(R"(\{\s+\{\{-)"), "{ {{"},
      {base::Regex(R"(^\s*\{\{-)"), "{{"},        {base::Regex(R"(([^\{])\s*\{\{-)"), "$1{{"},
  };
  auto reference = [&](std::string text) {
    for (const auto& [pattern, replacement] : passes) text = pattern.replaceAll(text, replacement);
    return text;
  };
  // Pieces that make every pass match, half match and miss: delimiters, blanks of one, two
  // and three bytes (U+00A0, U+3000), a line break pair, and non-blank letters.
  const std::string pieces[] = {"{", "%",  "-",    "}",      "{%-",    "{{-", "-%}",    "-}}",
                                " ", "\n", "\r\n", "\u00a0", "\u3000", "a",   "\u00e9", "#"};
  // The fixed seed repeats the same texts on each run with a given standard library, so a mismatch
  // can be reproduced.
  std::mt19937 random(20261212);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 10);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // A length of 0 leaves the text empty, so the empty input is among the random cases as well.
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    // ASSERT stops at the first mismatch and prints its text; one faulty pass could otherwise
    // report thousands of failures.
    ASSERT_EQ(Lexer::preprocess(text), reference(text)) << text;
  }
}

// Long runs of blanks in front of a marker are rewritten in one pass, in time linear in the
// run's length.
TEST(LexerTest, WhitespaceControlHandlesLongBlankRuns) {
  // A scan that started again at each blank would need about 200000 * 200000 / 2, or 20 billion,
  // steps, so quadratic work shows as a test that hardly finishes. In the first case the letter y
  // separates the run from the marker, and the blanks must all survive.
  const std::string blanks(200000, ' ');
  EXPECT_EQ(Lexer::preprocess(blanks + "y{%- x %}"), blanks + "y{% x %}");
  EXPECT_EQ(Lexer::preprocess("y" + blanks + "{%- x %}"), "y{% x %}");
  EXPECT_EQ(Lexer::preprocess("{" + blanks + "{{- x -}}" + blanks + "z"), "{ {{ x }}z");
}

TEST(LexerTest, PositionsReferToTheRewrittenText) {
  // The source is rewritten to "a{{ x }}b" first, so b is reported at 8 although it stands at 14
  // in the input.
  EXPECT_EQ(describe("a  {{- x -}}  b"),
            (Strings{"text 'a' @0", "openExpression '{{' @1", "identifier 'x' @4",
                     "closeExpression '}}' @6", "text 'b' @8", "eof '' @9"}));
}

TEST(LexerTest, WhitespaceIsTextOutsideTagsAndSeparatorInside) {
  // The ideographic space U+3000 separates names like an ASCII blank and takes one position
  // despite its three bytes: b is at 9, the space at 10 and c at 11.
  EXPECT_EQ(
      describe(" \n{%  a\n\tb\u3000c %} "),
      (Strings{"text ' \n' @0", "openStatement '{%' @2", "identifier 'a' @6", "identifier 'b' @9",
               "identifier 'c' @11", "closeStatement '%}' @13", "text ' ' @15", "eof '' @16"}));
}

// A comment is recognised inside a tag as well as in text, and there it becomes a token between
// its neighbours. Its value is whatever lies between the delimiters, dashes and blanks included.
TEST(LexerTest, Comments) {
  EXPECT_EQ(describe("{# note #}"), (Strings{"comment ' note ' @0", "eof '' @10"}));
  EXPECT_EQ(describe("{##}"), (Strings{"comment '' @0", "eof '' @4"}));
  EXPECT_EQ(describe("{{ a {# c #} b }}"),
            (Strings{"openExpression '{{' @0", "identifier 'a' @3", "comment ' c ' @5",
                     "identifier 'b' @13", "closeExpression '}}' @15", "eof '' @17"}));
  EXPECT_EQ(describe("{#- x -#}"), (Strings{"comment '- x -' @0", "eof '' @9"}));
}

TEST(LexerTest, StringLiterals) {
  struct Case {
    const char* source;
    const char* value;
  };
  // The raw strings pass their backslashes on to the lexer, which decodes \n, \t, \r, \b, \f and
  // \v. Another escaped character stands for itself, so '\q' is "q". A real line break inside a
  // literal is accepted.
  const Case cases[] = {
      {R"({{ 'say "hi"' }})", "say \"hi\""},
      {R"({{ "it's" }})", "it's"},
      {R"({{ 'a\nb' }})", "a\nb"},
      {R"({{ 'a\tb\rc\bd\fe\vf' }})", "a\tb\rc\bd\fe\vf"},
      {R"({{ 'it\'s' }})", "it's"},
      {R"({{ "\"q\"" }})", "\"q\""},
      {R"({{ 'back\\slash' }})", "back\\slash"},
      {R"({{ '\q' }})", "q"},
      {"{{ 'two\nlines' }}", "two\nlines"},
      {"{{ '\u00e9\u0301' }}", "\u00e9\u0301"},
      {"{{ '' }}", ""},
  };
  for (const Case& c : cases) {
    std::vector<Token> tokens = Lexer::tokenize(c.source);
    // The four tokens are the opening delimiter, the string, the closing delimiter and eof. ASSERT
    // is needed because the next lines index into the list.
    ASSERT_EQ(tokens.size(), 4u) << c.source;
    EXPECT_EQ(tokens[1].kind(), K::string) << c.source;
    EXPECT_EQ(tokens[1].value(), c.value) << c.source;
    // The position is that of the opening quote, after "{{" and one blank, although the value
    // leaves the quotes out.
    EXPECT_EQ(tokens[1].position(), 3) << c.source;
  }
}

TEST(LexerTest, ErrorMessagesCarryTheirPositions) {
  struct Case {
    const char* source;
    const char* message;
  };
  // An unclosed string or comment is reported where it opens, not where the text runs out: "text
  // {{ x }} {# never closed" gives 13. A backslash as the last character counts as unclosed too,
  // since nothing is left for it to escape.
  const Case cases[] = {
      {"{# a", "Unclosed comment at position 0"},
      {"text {{ x }} {# never closed", "Unclosed comment at position 13"},
      {"{{ 'abc", "Unclosed string at position 3"},
      {"{{ 'abc\\", "Unclosed string at position 3"},
      {"{{ \"abc'", "Unclosed string at position 3"},
      {"{{ a ! b }}", "Unexpected character '!' at position 5"},
      {"{{ # }}", "Unexpected character '#' at position 3"},
      {"{{ $x }}", "Unexpected character '$' at position 3"},
      {"{{ a ? b }}", "Unexpected character '?' at position 5"},
      {"{{ \\ }}", "Unexpected character '\\' at position 3"},
      {"\u00e9\u00e9{{ ; }}", "Unexpected character ';' at position 5"},
      // Positions count characters of the rewritten text: the blanks before "{{-" are gone,
      // CR LF is one character, and a character with a combining mark is quoted whole.
      {"a   {{- 'x", "Unclosed string at position 4"},
      {"\r\n{{ ! }}", "Unexpected character '!' at position 4"},
      {"{{ !\u0301 }}", "Unexpected character '!\u0301' at position 3"},
      {"{{ x }}{# a #}{{ 'y", "Unclosed string at position 17"},
      {"{{ x {# in a tag", "Unclosed comment at position 5"},
      {"{{ \U0001F600 }}", "Unexpected character '\U0001F600' at position 3"},
      {"  {%- @ %}", "Unexpected character '@' at position 3"},  // position after the rewrite
  };
  for (const Case& c : cases) EXPECT_EQ(lexerError(c.source), c.message) << c.source;
}

TEST(LexerTest, OperatorsMatchLongestFirst) {
  struct Case {
    const char* expression;
    std::vector<K> kinds;
  };
  // Two-character operators are tried before their one-character beginnings: "===" splits into
  // "==" and "=", and "***" into "**" and "*". "<>" is no operator of its own and falls apart into
  // less and greater.
  const Case cases[] = {
      {"a ** b", {K::identifier, K::power, K::identifier}},
      {"a // b", {K::identifier, K::floorDivide, K::identifier}},
      {"a == b", {K::identifier, K::equal, K::identifier}},
      {"a != b", {K::identifier, K::notEqual, K::identifier}},
      {"a <= b >= c", {K::identifier, K::lessEqual, K::identifier, K::greaterEqual, K::identifier}},
      {"<>", {K::less, K::greater}},
      {"===", {K::equal, K::equals}},
      {"***", {K::power, K::multiply}},
      {"+-*/%~|=",
       {K::plus, K::minus, K::multiply, K::divide, K::modulo, K::concat, K::pipe, K::equals}},
      {"()[]{},.:",
       {K::openParen, K::closeParen, K::openBracket, K::closeBracket, K::openBrace, K::closeBrace,
        K::comma, K::dot, K::colon}},
  };
  for (const Case& c : cases) {
    // The expression is scanned inside a statement tag, so the expected list needs that tag's
    // delimiters and the final eof around it.
    std::vector<K> expected = {K::openStatement};
    expected.insert(expected.end(), c.kinds.begin(), c.kinds.end());
    expected.push_back(K::closeStatement);
    expected.push_back(K::eof);
    EXPECT_EQ(kinds("{% " + std::string(c.expression) + " %}"), expected) << c.expression;
  }
}

TEST(LexerTest, NestedBracesInsideAnOutputTag) {
  // The first "}}" closes two dictionaries, not the tag. While braces are open in a tag each "}"
  // closes one of them, and only with none open does "}}" become closeExpression.
  EXPECT_EQ(kinds("{{ {'a': {'b': 1}} }}"),
            (std::vector<K>{K::openExpression, K::openBrace, K::string, K::colon, K::openBrace,
                            K::string, K::colon, K::number, K::closeBrace, K::closeBrace,
                            K::closeExpression, K::eof}));
}

TEST(LexerTest, CloseStatementAlwaysClosesEvenInsideAnOutputTag) {
  // Unlike "}}", "%}" does not have to match the delimiter that opened the tag. Scanning goes back
  // to plain text after it, so " b" is a text token.
  EXPECT_EQ(kinds("{{ a %} b"),
            (std::vector<K>{K::openExpression, K::identifier, K::closeStatement, K::text, K::eof}));
}

TEST(LexerTest, KeywordsAreCaseSensitive) {
  struct Case {
    const char* word;
    K kind;
  };
  // Only the listed spellings are keywords: "none" and "None" are, "NULL" and "Null" are ordinary
  // names. The whole word has to match, so "ifx" is an identifier.
  const Case cases[] = {
      {"true", K::boolean},
      {"True", K::boolean},
      {"false", K::boolean},
      {"False", K::boolean},
      {"none", K::null},
      {"None", K::null},
      {"null", K::null},
      {"NULL", K::identifier},
      {"TRUE", K::identifier},
      {"Null", K::identifier},
      {"If", K::identifier},
      {"if", K::if_},
      {"endgeneration", K::endgeneration},
      {"elif", K::elif},
      {"is", K::is},
      {"in", K::in},
      {"not", K::not_},
      {"and", K::and_},
      {"or", K::or_},
      {"endcall", K::endcall},
      {"_private", K::identifier},
      {"ifx", K::identifier},
  };
  for (const Case& c : cases) {
    std::vector<Token> tokens = Lexer::tokenize("{{ " + std::string(c.word) + " }}");
    ASSERT_EQ(tokens.size(), 4u) << c.word;
    EXPECT_EQ(tokens[1].kind(), c.kind) << c.word;
    // The value stays as written, so "True" is not normalised to "true" even though both have the
    // boolean kind.
    EXPECT_EQ(tokens[1].value(), c.word);
  }
  // These counts pin the size of both tables, so adding or removing an entry fails here until the
  // number is changed too.
  EXPECT_EQ(Lexer::keywords().size(), 30u);
  EXPECT_EQ(Lexer::operators().size(), 16u);
}

TEST(LexerTest, NumbersAndNames) {
  struct Case {
    const char* expression;
    Strings tokens;  // between the tag's delimiters
  };
  // A number takes at most one dot, and only after a digit: "1.2.3" becomes 1.2, a dot and 3, "3."
  // stays whole, and ".5" starts with a dot token. A minus sign is its own token. Letters and
  // digits beyond ASCII count as well, so "½" is a number.
  const Case cases[] = {
      {"1.2.3", {"number '1.2' @3", "dot '.' @6", "number '3' @7"}},
      {"3.", {"number '3.' @3"}},
      {".5", {"dot '.' @3", "number '5' @4"}},
      {"1a", {"number '1' @3", "identifier 'a' @4"}},
      {"-1", {"minus '-' @3", "number '1' @4"}},
      {"x\u00b2", {"identifier 'x\u00b2' @3"}},
      {"\u00e9t\u00e9", {"identifier '\u00e9t\u00e9' @3"}},
      {"\u0436\u0443\u043a", {"identifier '\u0436\u0443\u043a' @3"}},
      {"_a1", {"identifier '_a1' @3"}},
      {"\u00bd", {"number '\u00bd' @3"}},
      {"\u0663\u0664", {"number '\u0663\u0664' @3"}},
      {"a.b", {"identifier 'a' @3", "dot '.' @4", "identifier 'b' @5"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> all = describe("{{ " + std::string(c.expression) + " }}");
    // Cuts off the opening delimiter in front and the closing delimiter and eof at the end,
    // leaving the tokens of the expression itself.
    std::vector<std::string> inner(all.begin() + 1, all.end() - 2);
    EXPECT_EQ(inner, c.tokens) << c.expression;
  }
}

TEST(LexerTest, ClosingDelimitersInPlainTextBecomeTokens) {
  // Stray closing delimiters in text are still emitted as tokens; it is the parser that turns them
  // down, with "Unexpected token type".
  EXPECT_EQ(kinds("a }} b %} c"), (std::vector<K>{K::text, K::closeExpression, K::text,
                                                  K::closeStatement, K::text, K::eof}));
}

TEST(LexerTest, StrayPairsThatNoRuleTakesStayTextAndScanningGoesOn) {
  // "#}" outside a comment.
  EXPECT_EQ(describe("a #} b"), (Strings{"text 'a ' @0", "text '#} b' @2", "eof '' @6"}));
  // The scan for text stops at the second "#}" and starts anew there, which is why two text tokens
  // come out. The parser joins them again.
  EXPECT_EQ(describe("#}#}"), (Strings{"text '#}' @0", "text '#}' @2", "eof '' @4"}));
  // "}}" while a brace of the previous tag is still open.
  EXPECT_EQ(describe("{% a { %} x }} y"),
            (Strings{"openStatement '{%' @0", "identifier 'a' @3", "openBrace '{' @5",
                     "closeStatement '%}' @7", "text ' x ' @9", "text '}} y' @12", "eof '' @16"}));
}

TEST(LexerTest, PositionsCountUserPerceivedCharacters) {
  // CR LF is one character.
  EXPECT_EQ(describe("\r\n{{ x }}"),
            (Strings{"text '\r\n' @0", "openExpression '{{' @1", "identifier 'x' @4",
                     "closeExpression '}}' @6", "eof '' @8"}));
  // A family emoji (several code points) and a combining accent count one each.
  std::vector<Token> tokens =
      Lexer::tokenize("\U0001F468\u200D\U0001F469\u200D\U0001F467e\u0301{{ y }}");
  // The text in front is 21 bytes long but only two characters, so "{{" is at 2, y at 5 and eof at
  // 9.
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[1].position(), 2);
  EXPECT_EQ(tokens[2].position(), 5);
  EXPECT_EQ(tokens.back().position(), 9);
}

TEST(LexerTest, EofPositionIsTheRewrittenLength) {
  std::vector<Token> tokens = Lexer::tokenize("x   {{- y }}\u00e9");
  EXPECT_EQ(tokens.back().kind(), K::eof);
  EXPECT_EQ(tokens.back().value(), "");
  // Thirteen characters of input shrink to nine, because three blanks and the dash are removed.
  EXPECT_EQ(tokens.back().position(), 9);  // "x{{ y }}é"
}

TEST(LexerTest, IllFormedUtf8IsRepairedNotRejected) {
  // The byte C3 opens a two-byte sequence that "{" cannot complete. The replacement character
  // stands in for it and counts as one, so the tag starts at 2.
  std::vector<Token> tokens = Lexer::tokenize("a\xC3{{ x }}");
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].value(), "a\uFFFD");
  EXPECT_EQ(tokens[1].position(), 2);
}

TEST(LexerTest, TokenValuesShareTheRewrittenSource) {
  std::vector<Token> tokens = Lexer::tokenize("hello {{ name }}");
  ASSERT_GE(tokens.size(), 3u);
  const char* base = tokens[0].value().data();
  // Token values point into one shared buffer instead of holding copies: name begins nine bytes
  // after the text, six for "hello " and three for "{{ ". The text is plain ASCII, so bytes and
  // characters agree here.
  EXPECT_EQ(tokens[2].value().data(), base + 9);
}

}  // namespace
}  // namespace templates
