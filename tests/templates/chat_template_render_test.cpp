// The chat templates of chat_template_test.cpp, rendered. Filters that a template uses are
// supplied as scope functions of the same name (a scope function comes before the built-in
// table), so these renders depend only on the runtime.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat_template_sources.h"
#include "render_helpers.h"
#include "templates/control_flow.h"
#include "templates/template_exception.h"

namespace templates {
namespace {

using namespace testing_render;

// Builds an object that answers both `message['role']` and `message.role`, as the templates use
// both forms.
Value message(const char* role, const char* content) {
  return Value::fromPairs({{"role", Value(role)}, {"content", Value(content)}});
}

Value conversation(std::initializer_list<Value> messages) {
  return Value(Values(messages));
}

// The body is a plain function pointer, so the lambdas passed in cannot capture anything. The
// wrapper drops the environment argument, which the bodies below have no use for.
Value scopeFunction(Value (*body)(std::span<const Value>, const ValueDictionary&)) {
  return Value(Function([body](std::span<const Value> args, const ValueDictionary& kwargs,
                               const EnvironmentPtr&) { return body(args, kwargs); }));
}

// Stand-ins for the filters these templates use.
ValueDictionary withFilters(ValueDictionary scope) {
  // The value on the left of the pipe arrives as args[0]; here it must be text.
  scope.set("trim", scopeFunction([](std::span<const Value> args, const ValueDictionary&) {
              return Value(base::trimWhitespace(args[0].asString()));
            }));
  // Anything that is not an array has length 0, which makes a `length > 0` check false instead of
  // failing.
  scope.set("length", scopeFunction([](std::span<const Value> args, const ValueDictionary&) {
              return Value(args[0].isArray() ? args[0].asArray().size() : 0);
            }));
  // Handles just what the tool call template needs: args[0] must be an object and `indent` must be
  // given, since the result of find() is used unchecked. The ordered JSON type keeps the keys in
  // insertion order; the default type would sort them and put "city" before "name".
  scope.set("tojson", scopeFunction([](std::span<const Value> args, const ValueDictionary& kwargs) {
              nlohmann::ordered_json json = nlohmann::ordered_json::object();
              // Values are written through description(), so they come out as JSON strings
              // whatever their type.
              for (const auto& [key, value] : args[0].asObject()) json[key] = value.description();
              return Value(json.dump(static_cast<int>(kwargs.find("indent")->asInt())));
            }));
  return scope;
}

TEST(ChatTemplateRenderTest, RoleMarkers) {
  const char* source = chat_sources::kRoleMarkers;
  // With add_generation_prompt true the text ends in an opened assistant turn.
  const auto scope =
      context({{"messages", conversation({message("system", "Be brief."), message("user", "Hi")})},
               {"add_generation_prompt", Value(true)}});
  EXPECT_EQ(render(source, scope),
            "<|im_start|>system\nBe brief.<|im_end|>\n"
            "<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n");
}

TEST(ChatTemplateRenderTest, AlternationCheckWithRaiseException) {
  const char* source = chat_sources::kAlternationCheck;
  auto scope = withFilters(context({{"bos_token", Value("<s>")}, {"eos_token", Value("</s>")}}));
  // The system message is cut off before the loop, so "Hello" has index0 0 and the roles alternate
  // from there. Its text is stored but not printed, which is why "sys" is absent from the output.
  scope.set("messages",
            conversation({message("system", "sys"), message("user", "  Hello "),
                          message("assistant", " Hi there\n"), message("user", "Bye")}));
  // `trim` applies to the content alone, so the spaces inside the '[INST] ' and ' [/INST]'
  // literals survive.
  EXPECT_EQ(render(source, scope), "<s>[INST] Hello [/INST] Hi there </s><s>[INST] Bye [/INST]");
  // The second user message has index0 1: its role is user (true) but 1 % 2 == 0 is false, so the
  // two sides differ and the template raises.
  scope.set("messages", conversation({message("user", "a"), message("user", "b")}));
  try {
    render(source, scope);
    FAIL() << "roles that do not alternate must raise";
  } catch (const TemplateException& exception) {
    // The text given to raise_exception must arrive unchanged.
    EXPECT_EQ(exception.message(),
              "Conversation roles must alternate user/assistant/user/assistant/...");
  }
}

TEST(ChatTemplateRenderTest, NamespaceCounterWithTrimming) {
  const char* source = chat_sources::kNamespaceCounter;
  const auto scope = context(
      {{"messages",
        conversation({message("system", "s"), message("user", "u"), message("assistant", "a")})}});
  // The count lives in the namespace object, so the additions made inside the loop are still there
  // after it: 0 + 3 messages. The line break after the last tag has no dash beside it and stays.
  EXPECT_EQ(render(source, scope), "Count: 3\n");
}

TEST(ChatTemplateRenderTest, ToolCallLoopWithFilters) {
  const char* source = chat_sources::kToolCallLoop;
  // "name" is inserted before "city", and the expected JSON depends on that order.
  const Value call = Value::fromPairs(
      {{"function", Value::fromPairs({{"name", Value("get_weather")}, {"city", Value("Oslo")}})}});
  // This message has no content; the branch for tool calls does not read it.
  const Value withCalls =
      Value::fromPairs({{"role", Value("assistant")}, {"tool_calls", Value(Values{call, call})}});
  // The user message has no tool_calls and so takes the else branch, where its text is trimmed.
  const auto scope =
      withFilters(context({{"messages", conversation({message("user", " Weather? "), withCalls,
                                                      message("assistant", "Done.")})}}));
  // indent=2 gives two spaces before a key and one key to a line.
  const std::string json = "{\n  \"name\": \"get_weather\",\n  \"city\": \"Oslo\"\n}";
  // The calls follow each other with nothing between, because the dashes strip the line breaks
  // around the tags. The one after the last endfor remains.
  EXPECT_EQ(render(source, scope), "Weather?<tool_call>\n" + json + "\n</tool_call><tool_call>\n" +
                                       json + "\n</tool_call>Done.\n");
}

TEST(ChatTemplateRenderTest, DashTrimmingKeepsTheTextBetweenTags) {
  const char* source = "Hi   {%- if x -%}   there  {%- endif %}!\n{{- name -}}\n  .";
  // Dashes strip the whitespace on their side up to the nearest text, line breaks included: "Hi
  // " becomes "Hi", and "\n  ." becomes ".".
  EXPECT_EQ(render(source, context({{"x", Value(true)}, {"name", Value("Ann")}})), "Hithere!Ann.");
  // `name` is not in this scope, and an undefined value prints as nothing.
  EXPECT_EQ(render(source, context({{"x", Value(false)}})), "Hi!.");
}

TEST(ChatTemplateRenderTest, MacroWithCallerAndLoopControls) {
  const char* source = chat_sources::kMacroWithCaller;
  // The keyword argument replaces the default ', '. The separator is left out after the last item
  // by the loop.last check.
  EXPECT_EQ(render(source), "a; b");
  // An empty list reaches the else branch, whose break has no loop to end.
  EXPECT_THROW(render("{% macro r(items) %}{% for i in items %}{% else %}{% break %}{% endfor %}"
                      "{% endmacro %}{{ r([]) }}"),
               ControlFlow);
}

}  // namespace
}  // namespace templates
