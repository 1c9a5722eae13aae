/*
 * Compile-time string constants, one for each template, joined from adjacent literals, so a
 * template has a line break only where a piece spells one. `\\n` reaches the template lexer as a
 * backslash and an n inside a template string, while `\n` is a real line break in the template's
 * own text. The tests compare exact trees and exact output, so changing one character here can
 * mean changing both.
 */
#pragma once
// Chat templates shaped like the ones models ship, shared by the parser's tests (which check the
// trees they become) and the renderer's tests (which check the text they produce).

namespace templates::chat_sources {

// The tags touch each other, so no stray text comes out between messages; the line breaks printed
// are the escaped ones inside the strings.
inline constexpr const char* kRoleMarkers =
    "{% for message in messages %}"
    "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// A user message must have an even index0 and any other role an odd one. Dropping the leading
// system message first is what lets the count start at the user.
inline constexpr const char* kAlternationCheck =
    "{% if messages[0]['role'] == 'system' %}"
    "{% set loop_messages = messages[1:] %}{% set system_message = messages[0]['content'] %}"
    "{% else %}"
    "{% set loop_messages = messages %}{% set system_message = false %}"
    "{% endif %}"
    "{% for message in loop_messages %}"
    "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}"
    "{% endif %}"
    "{% if message['role'] == 'user' %}"
    "{{ bos_token + '[INST] ' + message['content'] | trim + ' [/INST]' }}"
    "{% elif message['role'] == 'assistant' %}"
    "{{ ' ' + message['content'] | trim + ' ' + eos_token }}"
    "{% endif %}"
    "{% endfor %}";

// Dashes on both sides of the block tags swallow the indentation and line breaks, leaving "Count:
// ", the number and the final line break.
inline constexpr const char* kNamespaceCounter =
    "{%- set ns = namespace(found=false, count=0) -%}\n"
    "{%- for message in messages -%}\n"
    "    {%- if message.role == 'system' -%}{%- set ns.found = true -%}{%- endif -%}\n"
    "    {%- set ns.count = ns.count + 1 -%}\n"
    "{%- endfor -%}\n"
    "Count: {{ ns.count }}\n";

// Dashes stand on the left side alone, so a tag removes the line break before it. The last line
// break has no tag after it and survives.
inline constexpr const char* kToolCallLoop =
    "{%- for message in messages %}\n"
    "{%- if message.tool_calls is defined and message.tool_calls | length > 0 %}\n"
    "{%- for tool_call in message.tool_calls %}\n"
    "{{- '<tool_call>\\n' + tool_call.function | tojson(indent=2) + '\\n</tool_call>' }}\n"
    "{%- endfor %}\n"
    "{%- else %}\n"
    "{{- message.content | trim }}\n"
    "{%- endif %}\n"
    "{%- endfor %}\n";

// The else branch belongs to the `for` and runs when no item is left to loop over, so its `break`
// stands outside any iteration.
inline constexpr const char* kMacroWithCaller =
    "{% macro render(items, sep=', ') %}"
    "{% for item in items if item %}{{ item }}{% if not loop.last %}{{ sep }}{% endif %}"
    "{% else %}{% break %}{% endfor %}"
    "{% endmacro %}"
    "{{ render(['a', 'b'], sep='; ') }}";

}  // namespace templates::chat_sources
