// JSON context read for a render: an object of many keys, as a stranger's context file or
// chat messages may hold, straight into template values.
//
// Goal: 500,000 keys in well under a second (one pass, linear in the text, keys kept in their
// written order). The 50,000-key case next to it shows the per-key cost does not grow.

#include <benchmark/benchmark.h>

#include <string>

#include "templates/json_reader.h"

namespace {

std::string objectText(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"key" + std::to_string(keys - i) + "\":" + std::to_string(i);
  }
  text += '}';
  return text;
}

void BM_ValueFromJsonText(benchmark::State& state) {
  const std::string text = objectText(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(templates::valueFromJsonText(text));
}
BENCHMARK(BM_ValueFromJsonText)->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace
