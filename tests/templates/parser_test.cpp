/*
 * Checks that the parser turns tokens into the right statement trees, mostly by parsing a template
 * and comparing the result with a tree assembled from the testing_trees builders. Malformed
 * templates go through parserError, which reduces the thrown error to its exact message. The last
 * tests are about depth: real nesting is cut off at 256 levels, while flat chains may build trees
 * thousands of levels tall. Some of those tall trees are also rendered through Template, because
 * evaluating and freeing them must not recurse through their height either.
 */
#include "templates/parser.h"
#include "templates/template.h"

#include <gtest/gtest.h>

#include "templates/template_error.h"
#include "templates/tree_builders.h"

namespace templates {
namespace {

using namespace testing_trees;
using K = Token::Kind;

// Returns the message of the parser error that a template causes, or "(no error)" when it parses,
// so an absent failure appears as a string mismatch.
std::string parserError(std::string_view source) {
  try {
    parse(source);
  } catch (const TemplateError& error) {
    // A template rejected already by the lexer fails here, so the cases in the tables have to
    // contain valid tokens.
    EXPECT_EQ(error.kind(), TemplateError::Kind::parser) << error.what();
    return error.message();
  }
  return "(no error)";
}

TEST(ParserTest, TextAndOutput) {
  // The parentheses around the node list are needed: the preprocessor does not group by braces and
  // would split the list at its commas into extra macro arguments.
  EXPECT_EQ(parse("Hello {{ name }}!"), (Nodes{text("Hello "), output(id("name")), text("!")}));
  EXPECT_EQ(parse(""), Nodes{});
}

TEST(ParserTest, AdjacentTextTokensJoinAndEmptyTextIsDropped) {
  // Token lists are written by hand here to control exactly where empty and adjacent texts occur.
  EXPECT_EQ(Parser::parse({Token(K::text, "", 0), Token(K::eof, "", 0)}), Nodes{});
  EXPECT_EQ(Parser::parse({Token(K::text, "a", 0), Token(K::text, "b", 1), Token(K::eof, "", 2)}),
            Nodes{text("ab")});
  // Empty texts next to the comment vanish, but a and b stay two nodes, because text is joined
  // only when no other node stands between.
  EXPECT_EQ(Parser::parse({Token(K::text, "a", 0), Token(K::text, "", 1), Token(K::comment, "c", 1),
                           Token(K::text, "", 2), Token(K::text, "b", 2), Token(K::eof, "", 3)}),
            (Nodes{text("a"), comment("c"), text("b")}));
  // Without an eof token the tokens simply run out.
  EXPECT_EQ(Parser::parse({Token(K::text, "a", 0)}), Nodes{text("a")});
  EXPECT_EQ(Parser::parse({}), Nodes{});
  // A stray "#}" is text that joins the text around it.
  EXPECT_EQ(parse("a #} b"), Nodes{text("a #} b")});
}

TEST(ParserTest, IfElifElse) {
  // An elif has no node type of its own: it becomes an if that is the sole node in the else branch
  // of the one before. With a, b and else, the text z belongs to the inner if, and a long elif
  // chain makes an equally tall tree.
  EXPECT_EQ(parse("{% if a %}x{% elif b %}y{% else %}z{% endif %}"),
            Nodes{ifNode(id("a"), {text("x")}, {ifNode(id("b"), {text("y")}, {text("z")})})});
  EXPECT_EQ(parse("{% if a %}x{% endif %}"), Nodes{ifNode(id("a"), {text("x")})});
  EXPECT_EQ(parse("{% if a %}{% endif %}"), Nodes{ifNode(id("a"), {})});
  EXPECT_EQ(parse("{% if a %}x{% elif b %}y{% elif c %}z{% endif %}"),
            Nodes{ifNode(id("a"), {text("x")},
                         {ifNode(id("b"), {text("y")}, {ifNode(id("c"), {text("z")})})})});
}

TEST(ParserTest, ForLoops) {
  // With several loop variables the target is a list of names, with one it is a single name. The
  // else body and the filter after "if" are separate parts of the node.
  EXPECT_EQ(parse("{% for k, v in d.items() if v %}a{% else %}b{% endfor %}"),
            Nodes{forNode(names({"k", "v"}), call(member(id("d"), "items")), {text("a")},
                          {text("b")}, id("v"))});
  // The iterable may carry filters, but binary operators end it: "for x in a + b" is an error in
  // the message table below.
  EXPECT_EQ(parse("{% for x in items | sort %}{{ x }}{% endfor %}"),
            Nodes{forNode(single("x"), filter(id("items"), "sort"), {output(id("x"))})});
  // Keywords may name loop variables.
  EXPECT_EQ(parse("{% for if in xs %}{% endfor %}"), Nodes{forNode(single("if"), id("xs"), {})});
  // The iterable stops before a ternary's "if": that starts the loop filter, a full expression.
  EXPECT_EQ(parse("{% for x in xs if x if y else z %}{% endfor %}"),
            Nodes{forNode(single("x"), id("xs"), {}, {}, ternary(id("x"), id("y"), id("z")))});
}

TEST(ParserTest, SetStatements) {
  EXPECT_EQ(parse("{% set x = 1 %}"), Nodes{setNode(id("x"), integer(1))});
  // Commas without parentheses build tuples on both sides of the assignment.
  EXPECT_EQ(parse("{% set a, b = 1, 2 %}"),
            Nodes{setNode(tuple({id("a"), id("b")}), tuple({integer(1), integer(2)}))});
  EXPECT_EQ(parse("{% set ns.count = ns.count + 1 %}"),
            Nodes{setNode(member(id("ns"), "count"),
                          binary(Op::add, member(id("ns"), "count"), integer(1)))});
  // Without "=" the statement becomes the block form: the node has no value, and the body up to
  // endset takes its place.
  EXPECT_EQ(parse("{% set x %}hi{% endset %}"),
            Nodes{setNode(id("x"), std::nullopt, {text("hi")})});
}

TEST(ParserTest, Macros) {
  ExpressionDictionary defaults;
  // Defaults are kept apart from the parameter list and looked up by name. A parameter without a
  // default is simply missing from the dictionary.
  defaults.set("b", integer(2));
  EXPECT_EQ(parse("{% macro m(a, b=2) %}{{ a }}{% endmacro %}"),
            Nodes{statement(Statement::Macro{"m", {"a", "b"}, defaults, {output(id("a"))}})});
  EXPECT_EQ(parse("{% macro m() %}{% endmacro %}"),
            Nodes{statement(Statement::Macro{"m", {}, {}, {}})});
  // A repeated parameter is listed twice, keeps its first place among the defaults and takes
  // the last default.
  ExpressionDictionary repeated;
  // Setting a directly to 3 gives the same dictionary as setting 1 and then replacing it: a comes
  // first and holds the last value.
  repeated.set("a", integer(3));
  repeated.set("b", integer(2));
  EXPECT_EQ(parse("{% macro m(a=1, b=2, a=3) %}{% endmacro %}"),
            Nodes{statement(Statement::Macro{"m", {"a", "b", "a"}, repeated, {}})});
}

TEST(ParserTest, CallFilterAndGenerationBlocks) {
  // The parentheses right after "call" hold the block's own parameters, while those after the name
  // are the arguments of the call.
  EXPECT_EQ(parse("{% call(user) list(users) %}x{% endcall %}"),
            Nodes{statement(Statement::Call{
                call(id("list"), {id("users")}), Expressions{id("user")}, {text("x")}})});
  // No parameter list is stored as nullopt, which is not the same node as one with an empty list
  // of parameters.
  EXPECT_EQ(parse("{% call m() %}x{% endcall %}"),
            Nodes{statement(Statement::Call{call(id("m")), std::nullopt, {text("x")}})});
  // A keyword entry among the caller parameters parses but is left out of the node, so only a
  // remains.
  EXPECT_EQ(parse("{% call(a, k=1) m() %}{% endcall %}"),
            Nodes{statement(Statement::Call{call(id("m")), Expressions{id("a")}, {}})});
  // A filter without arguments is stored as a plain identifier and one with arguments as a call,
  // so code that reads this node has to handle both.
  EXPECT_EQ(parse("{% filter upper %}x{% endfilter %}"),
            Nodes{statement(Statement::Filter{id("upper"), {text("x")}})});
  EXPECT_EQ(
      parse("{% filter replace('a', 'b') %}x{% endfilter %}"),
      Nodes{statement(Statement::Filter{call(id("replace"), {str("a"), str("b")}), {text("x")}})});
  EXPECT_EQ(parse("{% generation %}g{% endgeneration %}"),
            Nodes{statement(Statement::Generation{{text("g")}})});
}

TEST(ParserTest, BreakContinueAndCommentsAnywhere) {
  // The parser accepts break and continue outside a loop; only rendering finds out whether a loop
  // surrounds them.
  EXPECT_EQ(parse("{% break %}{% continue %}"),
            (Nodes{statement(Statement::Break{}), statement(Statement::Continue{})}));
  // Comments stay in the tree as nodes, inside bodies as well as at the top level.
  EXPECT_EQ(parse("{% if a %}{# note #}{% endif %}{# top #}"),
            (Nodes{ifNode(id("a"), {comment(" note ")}), comment(" top ")}));
}

TEST(ParserTest, StatementErrorMessages) {
  struct Case {
    const char* source;
    const char* message;
  };
  // Messages are compared in full, including the two dots before "Got". The same omission can read
  // differently by place: an if that ends before any else is "Unclosed if statement", but after
  // else the missing tag is named with the token found. Closing words without their opener, such
  // as a lone endif, are unknown statements. In "{%" the word quoted is the value of eof, so the
  // message ends in nothing.
  const Case cases[] = {
      {"{% if a %}x{% endfor %}", "Unknown statement: endfor"},
      {"{% if a %}x", "Unclosed if statement"},
      {"{% if a %}x{% else %}y", "Expected '{%' for endif.. Got eof instead"},
      {"{% if a %}x{% else y %}", "Expected '%}' after else.. Got identifier instead"},
      {"{% if a ) %}", "Expected '%}' after if condition.. Got closeParen instead"},
      {"{% if a %}{% elif b ) %}", "Expected '%}' after if condition.. Got closeParen instead"},
      {"{% if a %}{% endif x %}", "Expected '%}' after endif.. Got identifier instead"},
      {"{% if a %}{% else %}{% endif x %}", "Expected '%}' after endif.. Got identifier instead"},
      {"{% endif %}", "Unknown statement: endif"},
      {"{% else %}", "Unknown statement: else"},
      {"{% elif %}", "Unknown statement: elif"},
      {"{% %}", "Unknown statement: %}"},
      {"{% foo %}", "Unknown statement: foo"},
      {"{%", "Unknown statement: "},
      {"{% break x %}", "Expected '%}' after break.. Got identifier instead"},
      {"{% continue x %}", "Expected '%}' after continue.. Got identifier instead"},
      {"{% for x in a + b %}", "Expected '%}' after for loop.. Got plus instead"},
      {"{% for x in items %}", "Unclosed for loop"},
      {"{% for x of items %}", "Expected 'in' in for loop.. Got identifier instead"},
      {"{% for a, in x %}", "Expected 'in' in for loop.. Got identifier instead"},
      {"{% for 1 in x %}", "Expected identifier but found number."},
      {"{% for x in y %}{% else %}", "Expected '{%' for endfor.. Got eof instead"},
      {"{% for x in y %}{% endfor x %}", "Expected '%}' after endfor.. Got identifier instead"},
      {"{% for x in y %}{% else %}{% endfor x %}",
       "Expected '%}' after endfor.. Got identifier instead"},
      {"{% set x = 1 ) %}", "Expected '%}' after set statement.. Got closeParen instead"},
      {"{% set x %}", "Expected '{%' for endset.. Got eof instead"},
      {"{% set x %}{% endset y %}", "Expected '%}' after endset.. Got identifier instead"},
      {"{% set x = 1, %}", "Unexpected token for primary expression: closeStatement"},
      {"{% macro m %}", "Expected '(' after macro name.. Got closeStatement instead"},
      {"{% macro m(a %}", "Expected ')' after macro parameters.. Got closeStatement instead"},
      {"{% macro m(a,) %}", "Expected identifier but found closeParen."},
      {"{% macro m() x %}", "Expected '%}' after macro definition.. Got identifier instead"},
      {"{% macro m() %}", "Expected '{%' for endmacro.. Got eof instead"},
      {"{% macro m() %}{% endmacro x %}", "Expected '%}' after endmacro.. Got identifier instead"},
      {"{% macro 1() %}", "Expected identifier but found number."},
      {"{% call(a m() %}", "Expected ')' after caller arguments.. Got closeStatement instead"},
      {"{% call m() ) %}", "Expected '%}' after call statement.. Got closeParen instead"},
      {"{% call m() %}", "Expected '{%' for endcall.. Got eof instead"},
      {"{% call m() %}{% endcall x %}", "Expected '%}' after endcall.. Got identifier instead"},
      {"{% filter upper ) %}", "Expected '%}' after filter statement.. Got closeParen instead"},
      {"{% filter upper %}", "Expected '{%' for endfilter.. Got eof instead"},
      {"{% filter upper %}{% endfilter x %}",
       "Expected '%}' after endfilter.. Got identifier instead"},
      {"{% generation x %}", "Expected '%}' after generation statement.. Got identifier instead"},
      {"{% generation %}", "Expected '{%' for endgeneration.. Got eof instead"},
      {"{% generation %}{% endgeneration x %}",
       "Expected '%}' after endgeneration.. Got identifier instead"},
      {"{{ }}", "Unexpected token for primary expression: closeExpression"},
      {"{{ x }", "Expected '}}' after expression.. Got closeBrace instead"},
      {"{{ x %}", "Expected '}}' after expression.. Got closeStatement instead"},
      {"a }} b", "Unexpected token type: closeExpression"},
      {"a %} b", "Unexpected token type: closeStatement"},
  };
  for (const Case& c : cases) EXPECT_EQ(parserError(c.source), c.message) << c.source;
}

TEST(ParserTest, TokensThatCannotStartANode) {
  EXPECT_EQ(parserError(""), "(no error)");
  try {
    Parser::parse({Token(K::identifier, "x", 0), Token(K::eof, "", 1)});
    // Reached only if parsing succeeds. Without it the test would pass when no error is thrown,
    // since the check sits in the catch block.
    ADD_FAILURE() << "expected an error";
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.message(), "Unexpected token type: identifier");
  }
}

// Deeply nested input fails with an orderly parser error instead of exhausting the stack.
TEST(ParserTest, NestingIsBounded) {
  const std::string kTooDeep = "Nesting too deep: templates may nest at most 256 levels";
  // Joins the given number of copies of a piece, so sources thousands of levels deep can be
  // written in one line.
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string source;
  };
  const int kDeep = 2000;  // far past the bound
  // The rows cover different ways to nest: groups, arrays, dictionaries, prefix operators,
  // ternaries, subscripts and statements. Several are left unclosed on purpose, as the depth error
  // has to come before the parser could miss a bracket.
  const Case cases[] = {
      {"{{ " + repeat("(", kDeep) + "x" + repeat(")", kDeep) + " }}"},
      {"{{ " + repeat("[", kDeep) + " }}"},
      {"{{ " + repeat("{'a': ", kDeep) + " }}"},
      {"{{ " + repeat("-", kDeep) + "x }}"},
      {"{{ " + repeat("not ", kDeep) + "x }}"},
      {"{{ " + repeat("* ", kDeep) + "x }}"},
      {"{{ x" + repeat(" if x else x", kDeep) + " }}"},
      {"{{ x" + repeat("[", kDeep) + " }}"},
      {"{{ x" + repeat("[x", kDeep) + " }}"},
      {repeat("{% if x %}", kDeep)},
  };
  for (const Case& c : cases) {
    // The sources run to thousands of characters, so a failure prints only their first forty.
    EXPECT_EQ(parserError(c.source), kTooDeep) << c.source.substr(0, 40);
  }
}

// Flat chains are loops, not nesting: they parse at any length up to the tree height bound,
// render without recursing through their links, and are freed without recursion.
TEST(ParserTest, FlatChainsAreNotNesting) {
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const int kLong = 9000;
  struct Case {
    std::string source;
    std::string expected;
  };
  // The results show that no link is lost: 1 plus 9000 additions is 9001, and 9000 adjacent
  // literals after 'a' join to 9001 characters. The [0] chain reaches the number 1 after two steps
  // and is undefined from there on, which prints nothing. The or chain returns its last operand,
  // 7, and not a boolean. One if with 255 elifs makes 256 branches, as many as the nesting bound
  // has levels, and the next row goes far beyond it.
  const Case cases[] = {
      {"{{ ('a'" + repeat(" ~ 'a'", 299) + ") | length }}", "300"},
      {"{{ 1" + repeat(" + 1", kLong) + " }}", std::to_string(kLong + 1)},
      {"{{ 1" + repeat(" * 1", kLong) + " }}", "1"},
      {"{{ ('a'" + repeat(" 'b'", kLong) + ") | length }}", std::to_string(kLong + 1)},
      {"{% set a = {} %}{{ a" + repeat(".a", kLong) + " }}x", "x"},
      {"{{ [[1]]" + repeat("[0]", 1) + repeat("[0]", kLong) + " }}", ""},
      {"{{ 'x'" + repeat(" | upper", kLong) + " }}", "X"},
      {"{{ true" + repeat(" and true", kLong) + " }}", "true"},
      {"{{ false" + repeat(" or false", kLong) + " or 7 }}", "7"},
      {"{{ 1" + repeat(" is odd", 1) + repeat(" is true", kLong) + " }}", "true"},
      {"{% if false %}" + repeat("{% elif false %}", 255) + "{% else %}E{% endif %}", "E"},
      {"{% if false %}" + repeat("{% elif false %}", kLong) + "{% elif true %}T{% endif %}", "T"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Template(c.source).render({}), c.expected) << c.source.substr(0, 60);
  }
  // Chains have no length bound of their own: nothing walks their trees by recursion.
  EXPECT_EQ(Template("{{ 1" + repeat(" + 1", 12'000) + " }}").render({}), "12001");
  // x is undefined in the empty context, so the conditions fail one after another down to the else
  // at the far end of the chain.
  EXPECT_EQ(
      Template("{% if x %}" + repeat("{% elif x %}", 12'000) + "{% else %}E{% endif %}").render({}),
      "E");
}

// Operator chains are loops in the parser, so a chain inside parentheses costs one level of
// recursion while the tree it builds keeps every link: fifty groups of two hundred links each
// stay far inside the recursion bound and build a tree ten thousand levels tall, which is
// parsed, rendered, compared and freed without recursing through its height.
TEST(ParserTest, ChainsNestedInsideGroupsBuildTallTrees) {
  const int kGroups = 50;
  const int kLinks = 200;
  // Opens the groups at once and adds the links just before each ")", so a finished group becomes
  // the leftmost operand of the next chain. With two groups, two links and ".a" the source would
  // be "{{ ((x.a.a).a.a) }}".
  auto nestedChains = [&](std::string_view link) {
    std::string source = "{{ " + std::string(kGroups, '(') + "x";
    for (int group = 0; group < kGroups; ++group) {
      for (int i = 0; i < kLinks; ++i) source += link;
      source += ")";
    }
    return source + " }}";
  };
  // These links are parsed but not evaluated, so "()" does not need a callable x and " | f" does
  // not need a filter f.
  for (std::string_view link :
       {" ~ x", " x", " + x", " * x", " or x", " | f", ".a", "[0]", "()", " == x", " is odd"}) {
    const Nodes tall = parse(nestedChains(link));
    ASSERT_EQ(tall.size(), 1u) << link;
    // That a tree equals itself is no surprise. What counts is that the comparison finishes on a
    // tree this tall without using up the stack.
    EXPECT_EQ(tall, tall) << link;
  }
  // x is an empty string, so ten thousand concatenations leave an empty result and the rendered
  // text stays small. Only the height is put to the test.
  EXPECT_EQ(Template(nestedChains(" ~ x")).render(Value::fromPairs({{"x", Value("")}}).asObject()),
            "");
}

TEST(ParserTest, NestingWithinTheBoundParses) {
  std::string source = "{{ ";
  for (int i = 0; i < 100; ++i) source += "(";
  source += "1";
  for (int i = 0; i < 100; ++i) source += ")";
  source += " }}";
  // Parentheses leave no trace in the tree: a hundred groups around 1 give the same node as a bare
  // 1.
  EXPECT_EQ(parse(source), Nodes{output(integer(1))});
  std::string loops;
  for (int i = 0; i < 60; ++i) loops += "{% for x in y %}";
  for (int i = 0; i < 60; ++i) loops += "{% endfor %}";
  // The sixty loops lie inside one another, so the top level holds a single node.
  EXPECT_EQ(parse(loops).size(), 1u);
}

}  // namespace
}  // namespace templates
