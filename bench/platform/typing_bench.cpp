// The typist's own cost per character of ordinary text (keys the keyboard has), as the text
// injector drives it: room made for the character's scalars, then the character typed. No pause
// between keys: what is measured is the requests and the work around them, which the injector's
// pacing would hide. Run under xvfb-run (without a display it says so and measures nothing).
//
// BM_TypeOrdinaryText types 344 characters of ASCII prose per iteration into the focused window
// of the display (none: the keys go nowhere, at the same cost); its time per iteration is
// compared with another build's by running both on the same display, one after the other:
//   xvfb-run -a -s "+extension XTEST" build/release/bench/bench_platform

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/utf.h"
#include "platform/x11_typist.h"
#include "timing.h"

namespace {

const char* const kProse =
    "Quillo types what you say into the window in front, as if you had typed it yourself. "
    "It does so without sending anything anywhere: the words stay on this machine, and the "
    "keys it presses are the ones a keyboard has (Shift where a capital needs it). Numbers "
    "like 42, 3.14 and 1,000 come out as written; so do quotes, brackets [ ] and 100% of the";

void BM_TypeOrdinaryText(benchmark::State& state) {
  // A display that xvfb-run has just started resets once its first client (xvfb-run's own)
  // has left, and finds no one meanwhile: asked again for a moment.
  auto typist = platform::X11Typist::open();
  for (int tries = 0; !typist && tries < 20; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    typist = platform::X11Typist::open();
  }
  if (!typist) {
    state.SkipWithError("no X display with XTest: run under xvfb-run");
    return;
  }
  const std::u32string text = base::toUtf32(kProse);
  for (auto _ : state) {
    for (const char32_t scalar : text) {
      typist->makeRoomFor(std::u32string_view(&scalar, 1));
      benchmark::DoNotOptimize(typist->typeScalar(scalar));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TypeOrdinaryText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printLoadAverage();
  return 0;
}
