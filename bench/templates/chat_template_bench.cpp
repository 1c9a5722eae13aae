// A realistic chat template rendered over conversations of 10 and 100 messages.
//
// Goals: 10 messages in at most 100 µs, and a per-message cost at 100 messages within 1.2x
// of that at 10 (rendering is linear in the conversation). RenderRatio measures both sizes
// in the same run and reports the time for 10 and the per-message ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "templates/template.h"
#include "timing.h"

namespace {

using templates::Template;
using templates::Value;
using templates::ValueDictionary;
using templates::Values;

// A system prompt pulled out first, strict role alternation, per-role markers, a running
// namespace counter, stripped content and an optional generation prompt.
constexpr const char* kChatTemplate =
    "{%- set ns = namespace(turns=0, system='') -%}"
    "{%- if messages[0].role == 'system' -%}"
    "{%- set ns.system = messages[0].content.strip() -%}"
    "{%- set loop_messages = messages[1:] -%}"
    "{%- else -%}"
    "{%- set loop_messages = messages -%}"
    "{%- endif -%}"
    "{{- bos_token -}}"
    "{%- if ns.system -%}<|system|>\n{{ ns.system }}<|end|>\n{%- endif -%}"
    "{%- for message in loop_messages -%}"
    "{%- if (message.role == 'user') != (loop.index0 % 2 == 0) -%}"
    "{{- raise_exception('Conversation roles must alternate user/assistant') -}}"
    "{%- endif -%}"
    "{%- set ns.turns = ns.turns + 1 -%}"
    "{%- if message.role == 'user' -%}"
    "<|user|>\n{{ message.content.strip() }}<|end|>\n"
    "{%- elif message.role == 'assistant' -%}"
    "<|assistant|>\n{{ message.content.strip() }}{{ eos_token }}\n"
    "{%- endif -%}"
    "{%- if loop.last and add_generation_prompt -%}<|assistant|>\n{%- endif -%}"
    "{%- endfor -%}";

ValueDictionary conversation(int messages) {
  Values items;
  items.push_back(Value::fromPairs(
      {{"role", Value("system")}, {"content", Value("  You are a helpful assistant. ")}}));
  for (int i = 0; i < messages - 1; ++i) {
    const bool user = i % 2 == 0;
    items.push_back(Value::fromPairs(
        {{"role", Value(user ? "user" : "assistant")},
         {"content", Value(std::string(user ? "What is the capital of country number "
                                            : "The capital of that country is city number ") +
                           std::to_string(i) + ". ")}}));
  }
  ValueDictionary context;
  context.set("messages", Value(std::move(items)));
  context.set("bos_token", Value("<s>"));
  context.set("eos_token", Value("</s>"));
  context.set("add_generation_prompt", Value(true));
  return context;
}

void BM_RenderChat(benchmark::State& state) {
  const Template compiled(kChatTemplate);
  const int messages = static_cast<int>(state.range(0));
  const ValueDictionary context = conversation(messages);
  for (auto _ : state) benchmark::DoNotOptimize(compiled.render(context));
  state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_RenderChat)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// Both sizes in one loop, interleaved, so machine noise hits both alike: reports the CPU time
// for 10 messages and the per-message ratio of 100 to 10.
void BM_RenderRatio(benchmark::State& state) {
  using Clock = ThreadCpuClock;
  const Template compiled(kChatTemplate);
  const ValueDictionary small = conversation(10);
  const ValueDictionary large = conversation(100);
  Clock::duration smallTime{};
  Clock::duration largeTime{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(compiled.render(small));
    smallTime += Clock::now() - start;
    start = Clock::now();
    benchmark::DoNotOptimize(compiled.render(large));
    largeTime += Clock::now() - start;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double smallUs = std::chrono::duration<double, std::micro>(smallTime).count() / iterations;
  const double largeUs = std::chrono::duration<double, std::micro>(largeTime).count() / iterations;
  state.counters["us_10_messages"] = smallUs;
  state.counters["per_message_ratio_100_to_10"] = (largeUs / 100.0) / (smallUs / 10.0);
}
BENCHMARK(BM_RenderRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
