// Realistic chat templates parsed into trees written out by hand.

#include <gtest/gtest.h>

#include "chat_template_sources.h"
#include "templates/tree_builders.h"

namespace templates {
namespace {

using namespace testing_trees;

// Matches the bracket form `message['role']`. The dot form `message.role` parses to a member node
// instead, which does not compare equal to this.
Expression role(const char* variable) {
  return index(id(variable), str("role"));
}
Expression content(const char* variable) {
  return index(id(variable), str("content"));
}

TEST(ChatTemplateTest, RoleMarkers) {
  const char* source = chat_sources::kRoleMarkers;
  // `+` groups to the left, so the first pair of operands is the innermost node and the final line
  // break is the right side of the outermost one. The template's escaped \n is already a real line
  // break in the tree.
  Expression line = binary(
      Op::add,
      binary(
          Op::add,
          binary(Op::add,
                 binary(Op::add, binary(Op::add, str("<|im_start|>"), role("message")), str("\n")),
                 content("message")),
          str("<|im_end|>")),
      str("\n"));
  EXPECT_EQ(parse(source),
            (Nodes{forNode(single("message"), id("messages"), {output(line)}),
                   ifNode(id("add_generation_prompt"), {output(str("<|im_start|>assistant\n"))})}));
}

TEST(ChatTemplateTest, AlternationCheckWithRaiseException) {
  const char* source = chat_sources::kAlternationCheck;
  // `messages[0]` occurs in the condition and in the first branch, so the tree is built once and
  // used in both.
  Expression first = index(id("messages"), integer(0));
  // `messages[1:]` has a start but neither stop nor step, and the absent parts are nullopt.
  // `false` must become a boolean literal, not a variable of that name.
  Node systemCheck = ifNode(
      binary(Op::equal, index(first, str("role")), str("system")),
      {setNode(id("loop_messages"), slice(id("messages"), integer(1), std::nullopt, std::nullopt)),
       setNode(id("system_message"), index(first, str("content")))},
      {setNode(id("loop_messages"), id("messages")),
       setNode(id("system_message"), boolean(false))});
  // The parentheses of the source shape the tree but leave no node of their own. Within the right
  // one, `%` binds tighter than `==`, giving (index0 % 2) == 0.
  Node alternation = ifNode(
      binary(Op::notEqual, binary(Op::equal, role("message"), str("user")),
             binary(Op::equal, binary(Op::modulo, member(id("loop"), "index0"), integer(2)),
                    integer(0))),
      {output(call(id("raise_exception"),
                   {str("Conversation roles must alternate user/assistant/user/assistant/...")}))});
  // The pipe binds tighter than `+`, so the filter wraps the content alone and not the sum on its
  // left.
  Expression trimmed = filter(content("message"), "trim");
  // There is no node kind for `elif` here: it becomes an if node that is the sole entry of the
  // else branch.
  Node turn = ifNode(
      binary(Op::equal, role("message"), str("user")),
      {output(binary(Op::add,
                     binary(Op::add, binary(Op::add, id("bos_token"), str("[INST] ")), trimmed),
                     str(" [/INST]")))},
      {ifNode(binary(Op::equal, role("message"), str("assistant")),
              {output(binary(Op::add, binary(Op::add, binary(Op::add, str(" "), trimmed), str(" ")),
                             id("eos_token")))})});
  // The tags touch, so the expected list holds no text nodes.
  EXPECT_EQ(
      parse(source),
      (Nodes{systemCheck, forNode(single("message"), id("loop_messages"), {alternation, turn})}));
}

TEST(ChatTemplateTest, NamespaceCounterWithTrimming) {
  const char* source = chat_sources::kNamespaceCounter;
  // The same member tree serves as the target of the assignment, as its left operand and as the
  // printed value.
  Expression count = member(id("ns"), "count");
  // The target of `set` can be a member and not just a name. Both arguments of `namespace` are
  // keywords, so its positional list is empty. Whitespace stripped by dashes leaves no empty text
  // nodes behind: the loop's body holds just the if and the set.
  EXPECT_EQ(parse(source),
            (Nodes{setNode(id("ns"), call(id("namespace"), {},
                                          {{"found", boolean(false)}, {"count", integer(0)}})),
                   forNode(single("message"), id("messages"),
                           {ifNode(binary(Op::equal, member(id("message"), "role"), str("system")),
                                   {setNode(member(id("ns"), "found"), boolean(true))}),
                            setNode(count, binary(Op::add, count, integer(1)))}),
                   text("Count: "), output(count), text("\n")}));
}

TEST(ChatTemplateTest, ToolCallLoopWithFilters) {
  const char* source = chat_sources::kToolCallLoop;
  Expression calls = member(id("message"), "tool_calls");
  // The pipe binds tighter than `>`, and `>` tighter than `and`, giving defined and ((calls |
  // length) > 0).
  Expression hasCalls = binary(Op::and_, test(calls, "defined"),
                               binary(Op::greater, filter(calls, "length"), integer(0)));
  // The filter takes tool_call.function alone, and indent=2 lands in its keyword arguments with an
  // empty positional list.
  Expression rendered = binary(
      Op::add,
      binary(Op::add, str("<tool_call>\n"),
             filter(member(id("tool_call"), "function"), "tojson", {}, {{"indent", integer(2)}})),
      str("\n</tool_call>"));
  // The line break after the last endfor is the one piece of text no dash strips.
  EXPECT_EQ(
      parse(source),
      (Nodes{forNode(single("message"), id("messages"),
                     {ifNode(hasCalls, {forNode(single("tool_call"), calls, {output(rendered)})},
                             {output(filter(member(id("message"), "content"), "trim"))})}),
             text("\n")}));
}

TEST(ChatTemplateTest, DashTrimmingKeepsTheTextBetweenTags) {
  // Trimming happens before the tree is built, so the text nodes already hold "Hi" and "there"
  // without spaces, and "!" without its line break.
  EXPECT_EQ(parse("Hi   {%- if x -%}   there  {%- endif %}!\n{{- name -}}\n  ."),
            (Nodes{text("Hi"), ifNode(id("x"), {text("there")}), text("!"), output(id("name")),
                   text(".")}));
}

TEST(ChatTemplateTest, MacroWithCallerAndLoopControls) {
  const char* source = chat_sources::kMacroWithCaller;
  // Defaults are kept by parameter name, apart from the ordered list of names, so `items` is in
  // the list and has no entry here.
  ExpressionDictionary defaults;
  defaults.set("sep", str(", "));
  // The arguments after the iterable are the body, the else body and the condition from `for item
  // in items if item`. The condition belongs to the loop itself and is not an if node inside the
  // body.
  Node loop = forNode(single("item"), id("items"),
                      {output(id("item")),
                       ifNode(unary(UOp::not_, member(id("loop"), "last")), {output(id("sep"))})},
                      {statement(Statement::Break{})}, id("item"));
  // The call keeps the array as a positional argument and sep as a keyword; matching them to the
  // macro's parameters is not the parser's work.
  EXPECT_EQ(
      parse(source),
      (Nodes{statement(Statement::Macro{"render", {"items", "sep"}, defaults, {loop}}),
             output(call(id("render"), {array({str("a"), str("b")})}, {{"sep", str("; ")}}))}));
}

}  // namespace
}  // namespace templates
