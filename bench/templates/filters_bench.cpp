// Filters that walk text must stay linear, and a tool-calling chat template must render fast.
//
// BM_FilterLinearity/<filter> runs the filter over a 1 MB input and, interleaved in the same
// loop so machine noise hits both alike, over a 10 kB input as often as makes the same number
// of bytes; it reports "per_byte_ratio_1MB_to_10kB" of thread CPU time (goal: at most 1.5).
// The inputs look like chat text: words of mixed length, some markup, line feeds.
//
// BM_ToolCallTemplate renders a tool-calling chat template (selectattr, map, join, dictsort,
// tojson) over 10 messages and 5 tools (goal: at most 200 microseconds).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "templates/environment.h"
#include "templates/filters.h"
#include "templates/template.h"
#include "templates/value.h"
#include "timing.h"

namespace {

using templates::Filters;
using templates::Value;
using templates::Values;

constexpr std::int64_t kSmall = 10 * 1024;
constexpr std::int64_t kLarge = 1024 * 1024;
constexpr std::uint64_t kSeed = 7;

// About `bytes` bytes of prose: words of 1 to 12 letters, a tag now and then, a line feed
// every dozen words.
std::string prose(std::int64_t bytes) {
  constexpr int kWordsPerLine = 12;
  constexpr int kTagEvery = 9;
  std::mt19937_64 random(kSeed);
  std::uniform_int_distribution<int> length(1, 12);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text;
  for (int word = 1; static_cast<std::int64_t>(text.size()) < bytes; ++word) {
    if (word % kTagEvery == 0) text += "<b>";
    for (int i = length(random); i > 0; --i) text.push_back(static_cast<char>(letter(random)));
    if (word % kTagEvery == 0) text += "</b>";
    text.push_back(word % kWordsPerLine == 0 ? '\n' : ' ');
  }
  text.resize(static_cast<std::size_t>(bytes));
  return text;
}

// Messages as a chat template passes them to tojson, about `bytes` bytes of JSON in all.
Value messages(std::int64_t bytes) {
  constexpr std::int64_t kMessageBytes = 200;
  Values items;
  const std::string text = prose(bytes);
  for (std::int64_t at = 0; at < bytes; at += kMessageBytes) {
    items.push_back(Value::fromPairs({{"role", at % 2 == 0 ? "user" : "assistant"},
                                      {"content", text.substr(at, kMessageBytes)}}));
  }
  return Value(std::move(items));
}

Values proseOnly(std::int64_t bytes) {
  return {Value(prose(bytes))};
}
Values proseReplace(std::int64_t bytes) {
  return {Value(prose(bytes)), Value("e"), Value("E")};
}
// A longer needle and a replacement of another length: the general splicing path.
Values proseReplaceTag(std::int64_t bytes) {
  return {Value(prose(bytes)), Value("</b>"), Value("</strong>")};
}
Values proseReplaceLetter(std::int64_t bytes) {
  return {Value(prose(bytes)), Value("e"), Value("[e]")};
}
Values proseWrap(std::int64_t bytes) {
  constexpr int kWidth = 40;
  return {Value(prose(bytes)), Value(kWidth)};
}
Values messagesOnly(std::int64_t bytes) {
  return {messages(bytes)};
}

void BM_FilterLinearity(benchmark::State& state, const char* name,
                        Values (*arguments)(std::int64_t bytes)) {
  using Clock = ThreadCpuClock;
  constexpr std::int64_t kRepeats = kLarge / kSmall;
  const templates::FilterFunction filter = Filters::builtIn().find(name);
  const templates::EnvironmentPtr env = templates::Environment::make();
  const templates::ValueDictionary noKeywords;
  const Values small = arguments(kSmall);
  const Values large = arguments(kLarge);
  Clock::duration smallTime{};
  Clock::duration largeTime{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::int64_t i = 0; i < kRepeats; ++i)
      benchmark::DoNotOptimize(filter(small, noKeywords, env));
    smallTime += Clock::now() - start;
    start = Clock::now();
    benchmark::DoNotOptimize(filter(large, noKeywords, env));
    largeTime += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double iterations = static_cast<double>(state.iterations());
  const double smallBytes = static_cast<double>(kSmall * kRepeats) * iterations;
  const double largeBytes = static_cast<double>(kLarge) * iterations;
  constexpr double kMega = 1e6;
  state.counters["MB_per_s_10kB"] = smallBytes / seconds(smallTime) / kMega;
  state.counters["MB_per_s_1MB"] = largeBytes / seconds(largeTime) / kMega;
  state.counters["per_byte_ratio_1MB_to_10kB"] =
      (seconds(largeTime) / largeBytes) / (seconds(smallTime) / smallBytes);
}

BENCHMARK_CAPTURE(BM_FilterLinearity, upper, "upper", &proseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterLinearity, replace, "replace", &proseReplace)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterLinearity, replace_tag, "replace", &proseReplaceTag)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterLinearity, replace_letter_longer, "replace", &proseReplaceLetter)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterLinearity, indent, "indent", &proseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterLinearity, wordwrap, "wordwrap", &proseWrap)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterLinearity, striptags, "striptags", &proseOnly)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterLinearity, tojson, "tojson", &messagesOnly)
    ->Unit(benchmark::kMillisecond);

constexpr const char* kToolCallTemplate =
    "{%- set enabled = tools | selectattr('enabled') | list -%}\n"
    "Tools: {{ enabled | map(attribute='name') | join(', ') }}\n"
    "{%- for tool in enabled %}\n"
    "- {{ tool.name }}: {{ tool.description | trim }} "
    "{% for key, value in tool.parameters | dictsort %}"
    "{{ key }}={{ value }}{% if not loop.last %}, {% endif %}{% endfor %}\n"
    "{%- endfor %}\n"
    "{%- for message in messages %}\n"
    "<|{{ message.role }}|>"
    "{% if message.tool_calls is defined %}"
    "{{ message.tool_calls | map(attribute='function') | map(attribute='name') | join(' + ') }}"
    "{% for tool_call in message.tool_calls %} {{ tool_call.function.arguments | tojson }}"
    "{% endfor %}"
    "{% else %}{{ message.content | default('') | trim }}{% endif %}<|end|>\n"
    "{%- endfor %}";

templates::ValueDictionary toolCallContext() {
  constexpr int kTools = 5;
  constexpr int kMessages = 10;
  Values tools;
  for (int i = 0; i < kTools; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    tools.push_back(Value::fromPairs(
        {{"name", name},
         {"enabled", i != 2},
         {"description", "  Looks things up for the user, politely.  "},
         {"parameters",
          Value::fromPairs({{"query", "string"}, {"limit", "int"}, {"lang", "str"}})}}));
  }
  Values messages;
  for (int i = 0; i < kMessages; ++i) {
    if (i % 3 == 1) {
      const Value call = Value::fromPairs(
          {{"function", Value::fromPairs({{"name", "tool_1"},
                                          {"arguments", Value::fromPairs({{"query", "cats"},
                                                                          {"limit", 3}})}})}});
      messages.push_back(
          Value::fromPairs({{"role", "assistant"}, {"tool_calls", Value(Values{call, call})}}));
    } else {
      messages.push_back(Value::fromPairs(
          {{"role", i % 3 == 0 ? "user" : "tool"},
           {"content", " A message of a few words, as a person would type it. "}}));
    }
  }
  return Value::fromPairs(
             {{"tools", Value(std::move(tools))}, {"messages", Value(std::move(messages))}})
      .asObject();
}

void BM_ToolCallTemplate(benchmark::State& state) {
  const templates::Template compiled(kToolCallTemplate);
  const templates::ValueDictionary context = toolCallContext();
  for (auto _ : state) benchmark::DoNotOptimize(compiled.render(context));
}

BENCHMARK(BM_ToolCallTemplate)->Unit(benchmark::kMicrosecond);
}  // namespace
