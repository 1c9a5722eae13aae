// Realistic chat templates that lean on the built-in filters, rendered byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "templates/filter_test_support.h"
#include "templates/globals.h"
#include "templates/render_helpers.h"
#include "templates/template.h"
#include "templates/template_exception.h"

namespace templates::testing {
namespace {

// Renders whole chat prompts in which filters, loops and globals work together, and compares them
// with the exact text, so one stray space or line feed fails a test. message() and toolCall()
// build the objects that go into a context, which is then rendered with a template through
// testing_render::render. One test fixes the clock because its template prints the date, and the
// last one renders the same source under two sets of block options.
Value message(const char* role, const char* content) {
  return object({{"role", role}, {"content", content}});
}

TEST(ChatTemplates, RoleMarkers) {
  // The line feeds here are part of the template text and reach the output, while trim touches
  // only the content: "Hi!\n" loses its own line feed, so no blank line appears before the end
  // marker.
  const char* source =
      "{{ bos_token }}{% for message in messages %}"
      "<|im_start|>{{ message.role }}\n{{ message.content | trim }}<|im_end|>\n"
      "{% endfor %}"
      "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
  const ValueDictionary context = keywords({
      {"bos_token", "<s>"},
      {"messages", list({message("system", "  Be brief. "), message("user", "Hi!\n"),
                         message("assistant", "Hello.")})},
      {"add_generation_prompt", true},
  });
  EXPECT_EQ(testing_render::render(source, context),
            "<s><|im_start|>system\nBe brief.<|im_end|>\n"
            "<|im_start|>user\nHi!<|im_end|>\n"
            "<|im_start|>assistant\nHello.<|im_end|>\n"
            "<|im_start|>assistant\n");
}

// A leading system message is taken out of the list first, so that loop.index0 is 0 for the first
// user turn. The check raises when a user stands at an odd index or another role at an even one.
// false marks "no system message". The filter binds tighter than +, so trim applies to
// message['content'] alone and not to the joined text. "\\n" reaches the template as an escape
// inside its own string literal and becomes a line feed there.
constexpr const char* kInstructionTemplate =
    "{% if messages[0]['role'] == 'system' %}"
    "{% set loop_messages = messages[1:] %}"
    "{% set system_message = messages[0]['content'] | trim %}"
    "{% else %}"
    "{% set loop_messages = messages %}{% set system_message = false %}"
    "{% endif %}"
    "{% for message in loop_messages %}"
    "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}"
    "{% endif %}"
    "{% if loop.index0 == 0 and system_message != false %}"
    "{% set content = '<<SYS>>\\n' + system_message + '\\n<</SYS>>\\n\\n' + message['content'] | "
    "trim %}"
    "{% else %}{% set content = message['content'] | trim %}{% endif %}"
    "{% if message['role'] == 'user' %}{{ bos_token + '[INST] ' + content + ' [/INST]' }}"
    "{% elif message['role'] == 'assistant' %}{{ ' ' + content + ' ' + eos_token }}"
    "{% endif %}"
    "{% endfor %}";

TEST(ChatTemplates, InstructionBracketsWithAlternationCheck) {
  const ValueDictionary context = keywords({
      {"bos_token", "<s>"},
      {"eos_token", "</s>"},
      {"messages", list({message("system", " Answer in French. "), message("user", " Hello "),
                         message("assistant", "Bonjour !"), message("user", "Thanks\n")})},
  });
  EXPECT_EQ(testing_render::render(kInstructionTemplate, context),
            "<s>[INST] <<SYS>>\nAnswer in French.\n<</SYS>>\n\nHello [/INST]"
            " Bonjour ! </s>"
            "<s>[INST] Thanks [/INST]");

  // The second message is a user at index 1: true differs from false, so the alternation check
  // raises.
  const ValueDictionary twoUsers = keywords({
      {"bos_token", "<s>"},
      {"eos_token", "</s>"},
      {"messages", list({message("user", "a"), message("user", "b")})},
  });
  try {
    testing_render::render(kInstructionTemplate, twoUsers);
    // Reached only if render returns; without it a template that failed to raise would pass
    // unnoticed.
    ADD_FAILURE() << "roles that do not alternate must fail";
  } catch (const TemplateException& error) {
    EXPECT_STREQ(error.what(),
                 "Conversation roles must alternate user/assistant/user/assistant/...");
  }
}

TEST(ChatTemplates, DatedHeaderWithToolsAsJson) {
  // The values sit in a namespace because a plain set inside a loop does not outlive the
  // iteration, and ns.system is printed only after the tools. The dashes strip white space around
  // the tags but not what an expression prints, so the needed line feeds are written as string
  // literals. In the message line trim runs before +, so the end marker is joined to content
  // already trimmed.
  const char* source =
      "{{- bos_token }}"
      "{%- set ns = namespace(system='You are helpful.', seen=0) %}"
      "{%- for message in messages %}"
      "{%- if message.role == 'system' %}{% set ns.system = message.content | trim %}{% endif %}"
      "{%- set ns.seen = ns.seen + 1 %}"
      "{%- endfor %}"
      "{{- '<|start_header_id|>system<|end_header_id|>\\n\\n' }}"
      "{{- 'Cutting Knowledge Date: December 2023\\n' }}"
      "{{- 'Today Date: ' + strftime_now('%d %b %Y') + '\\n\\n' }}"
      "{%- for tool in tools %}{{- tool | tojson(indent=4) }}{{- '\\n\\n' }}{%- endfor %}"
      "{{- ns.system }}{{- '<|eot_id|>' }}"
      "{%- for message in messages %}{%- if message.role != 'system' %}"
      "{{- '<|start_header_id|>' + message.role + '<|end_header_id|>\\n\\n' }}"
      "{{- message.content | trim + '<|eot_id|>' }}"
      "{%- endif %}{%- endfor %}"
      "{{- '(' ~ ns.seen ~ ' messages)' }}";
  const Value tool = object({
      {"type", "function"},
      {"function", object({{"name", "get_weather"},
                           {"description", "Weather in a city, \"now\"."},
                           {"parameters", object({{"city", "string"}, {"days", list({1, 2})}})}})},
  });
  const ValueDictionary context = keywords({
      {"bos_token", "<|begin_of_text|>"},
      {"tools", list({tool})},
      {"messages", list({message("system", " Be terse. "), message("user", "Weather in Köln?")})},
  });
  // 26 July 2024, 10:00 UTC.
  const internal::ScopedFixedClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1721988000)), "UTC");
  // The clock object above stays in force until the test ends, which gives strftime_now its fixed
  // date. The count at the end is 2 because the system message is counted too, though it is
  // printed in the header only.
  EXPECT_EQ(testing_render::render(source, context),
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n"
            "Cutting Knowledge Date: December 2023\n"
            "Today Date: 26 Jul 2024\n\n"
            "{\n"
            "  \"type\": \"function\",\n"
            "  \"function\": {\n"
            "    \"name\": \"get_weather\",\n"
            "    \"description\": \"Weather in a city, \\\"now\\\".\",\n"
            "    \"parameters\": {\n"
            "      \"city\": \"string\",\n"
            "      \"days\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n\n"
            "Be terse.<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nWeather in Köln?<|eot_id|>"
            "(2 messages)");
}

// The dashes remove the line feed before a tag, so the ones that survive stand at the start of
// each loop body: each tool and message opens its own line, and the output ends without a line
// feed. Two map steps are needed to reach the name, which lies one level down, under function.
constexpr const char* kToolCallTemplate =
    "{%- set enabled = tools | selectattr('enabled') | list -%}\n"
    "Tools: {{ enabled | map(attribute='name') | join(', ') }}\n"
    "{%- for tool in enabled %}\n"
    "- {{ tool.name }}("
    "{% for key, value in tool.parameters | dictsort %}"
    "{{ key }}: {{ value }}{% if not loop.last %}, {% endif %}"
    "{% endfor %})\n"
    "{%- endfor %}\n"
    "{%- for message in messages %}\n"
    "{% if message.tool_calls is defined %}"
    "[{{ message.role }}] calls "
    "{{ message.tool_calls | map(attribute='function') | map(attribute='name') | join(' + ') }}"
    "{% for tool_call in message.tool_calls %} {{ tool_call.function.arguments | tojson }}{% "
    "endfor %}"
    "{% else %}"
    "[{{ message.role }}] {{ message.content | default('') | trim }}"
    "{% endif %}\n"
    "{%- endfor %}";

Value toolCall(const char* name, Value arguments) {
  return object({{"function", object({{"name", name}, {"arguments", std::move(arguments)}})}});
}

TEST(ChatTemplates, ToolCallsSelectMapJoinAndDictsort) {
  const ValueDictionary context = keywords({
      {"tools", list({object({{"name", "search"},
                              {"enabled", true},
                              {"parameters", object({{"query", "string"}, {"limit", "int"}})}}),
                      object({{"name", "shell"}, {"enabled", false}, {"parameters", object({})}}),
                      object({{"name", "clock"}, {"enabled", true}, {"parameters", object({})}})})},
      {"messages",
       list({message("user", " Find cats "),
             object({{"role", "assistant"},
                     {"tool_calls",
                      list({toolCall("search", object({{"query", "cats"}, {"limit", 2}})),
                            toolCall("clock", object({}))})}}),
             message("tool", "3 results")})},
  });
  // The shell tool is disabled and must not appear. dictsort orders the parameters by key, so
  // limit comes before query, while tojson keeps the order in which the arguments were given.
  EXPECT_EQ(testing_render::render(kToolCallTemplate, context),
            "Tools: search, clock\n"
            "- search(limit: int, query: string)\n"
            "- clock()\n"
            "[user] Find cats\n"
            "[assistant] calls search + clock {\"query\":\"cats\",\"limit\":2} {}\n"
            "[tool] 3 results");
}

TEST(ChatTemplates, ReasoningStrippedWithCyclerAndJoiner) {
  // The joiner gives nothing on its first call and ' | ' afterwards, so it must be called exactly
  // once per message. Index -1 takes the piece behind the last closing tag; without a tag that is
  // the whole content, which is why the second answer comes through unchanged.
  const char* source =
      "{%- set separator = joiner(' | ') %}"
      "{%- set parity = cycler('odd', 'even') %}"
      "{%- for message in messages %}"
      "{%- set content = message.content %}"
      "{%- if message.role == 'assistant' %}"
      "{%- set content = content.split('</think>')[-1] | trim %}"
      "{%- endif %}"
      "{{- separator() }}{{ parity.next() }} {{ message.role | upper }}: {{ content }}"
      "{%- endfor %}";
  const ValueDictionary context = keywords({
      {"messages",
       list({message("user", "2+2?"), message("assistant", "<think>\nadd them\n</think>\n\n4"),
             message("user", "and 3+3?"), message("assistant", "6 (no reasoning)")})},
  });
  EXPECT_EQ(testing_render::render(source, context),
            "odd USER: 2+2? | even ASSISTANT: 4 | odd USER: and 3+3? | even ASSISTANT: 6 (no "
            "reasoning)");
}

TEST(ChatTemplates, BlockOptionsOnAndOff) {
  // "please wrap this" would exceed 12 characters, so the line breaks before "this", and indent(2)
  // moves only the second line. The first 9 characters of the answer are "a long an", cut back to
  // "a long".
  const char* source =
      "{% for message in messages %}\n"
      "  {% if message.role == 'user' %}\n"
      "> {{ message.content | wordwrap(12) | indent(2) }}\n"
      "  {% else %}\n"
      "< {{ message.content | truncate(9, leeway=0) }}\n"
      "  {% endif %}\n"
      "{% endfor %}";
  const ValueDictionary context = keywords({
      {"messages", list({message("user", "please wrap this line"),
                         message("assistant", "a long answer here")})},
  });
  // With both options on, a line that holds only a block tag loses its indentation and its line
  // feed, so it leaves no trace; line feeds after an expression stay.
  EXPECT_EQ(testing_render::render(source, context, {.lstripBlocks = true, .trimBlocks = true}),
            "> please wrap\n  this line\n"
            "< a long...\n");
  // With the options off, those tag lines leave their line feeds and two-space indentation around
  // each message.
  EXPECT_EQ(testing_render::render(source, context),
            "\n  \n> please wrap\n  this line\n  \n"
            "\n  \n< a long...\n  \n");
}

}  // namespace
}  // namespace templates::testing
