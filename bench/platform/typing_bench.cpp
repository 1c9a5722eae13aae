// The typist's own cost per character of ordinary text (keys the keyboard has), as the text
// injector drives it: the text prepared for, then for each character room made for its scalars
// and the rest of the text, the server held, the check that it types at once, and the character
// typed. No pause between keys: what is measured is the requests and the work around them, which
// the injector's pacing would hide. Run under xvfb-run (without a display it says so and
// measures nothing).
//
// BM_TypeOrdinaryText types 344 characters of ASCII prose per iteration into the focused window
// of the display (none: the keys go nowhere, at the same cost); its time per iteration is
// compared with another build's by running both on the same display, one after the other:
//   xvfb-run -a -s "+extension XTEST" build/release/bench/bench_platform
//
// BM_PlanLargeAlphabet/10000, /30000: the borrowed keys' own decisions for a text of that many
// Chinese characters (about 1,000 distinct, as often as in prose) on the 38 levels of 19 empty
// codes, typed 2.5 ms apart as the injector types: which key, and when none carries the
// character, the plan for it and the text ahead. No display needed; CPU time per text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "platform/borrowed_keys.h"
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
    typist->prepareFor(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::u32string_view scalar(&text[i], 1);
      typist->makeRoomFor(scalar, std::u32string_view(text).substr(i + 1));
      const auto hold = typist->holdServer();
      benchmark::DoNotOptimize(typist->typesAtOnce(scalar));
      benchmark::DoNotOptimize(typist->typeScalar(text[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TypeOrdinaryText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Chinese characters as often as in prose: the n-th most frequent of `distinct` 1/n^0.6 as often
// as the first, each standing for its key symbol.
std::vector<platform::BorrowedKeys::Symbol> chineseSymbols(std::size_t length,
                                                           std::size_t distinct) {
  std::vector<double> cumulative;
  double total = 0;
  for (std::size_t rank = 1; rank <= distinct; ++rank) {
    total += 1.0 / std::pow(static_cast<double>(rank), 0.6);
    cumulative.push_back(total);
  }
  std::uint64_t state = 1;
  std::vector<platform::BorrowedKeys::Symbol> symbols;
  while (symbols.size() < length) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double pick = static_cast<double>(state >> 11) / 9007199254740992.0 * total;
    const auto rank = std::lower_bound(cumulative.begin(), cumulative.end(), pick);
    symbols.push_back(0x01004E00 +
                      static_cast<platform::BorrowedKeys::Symbol>(
                          std::min<std::size_t>(rank - cumulative.begin(), distinct - 1)));
  }
  return symbols;
}

void BM_PlanLargeAlphabet(benchmark::State& state) {
  using platform::BorrowedKeys;
  const auto text = chineseSymbols(static_cast<std::size_t>(state.range(0)), 1000);
  std::vector<std::uint8_t> codes;
  for (std::uint8_t code = 255; codes.size() < 19; --code) codes.push_back(code);
  const BorrowedKeys::Reach reach{};
  std::int64_t changes = 0;
  for (auto _ : state) {
    BorrowedKeys pool(codes);
    auto now = BorrowedKeys::Clock::now();
    pool.apply(pool.prepare(text, reach, now));
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto key = pool.keyFor(text[i], reach);
      if (!key) {
        const auto plan =
            pool.plan(std::span(&text[i], 1), std::span(text).subspan(i + 1), reach, now);
        now = std::max(now, plan.notBefore);
        pool.apply(plan);
        ++changes;
        key = pool.keyFor(text[i], reach);
      }
      if (key) pool.notePress(*key, now);
      now += std::chrono::microseconds(2500);
    }
  }
  state.counters["changes_per_text"] =
      static_cast<double>(changes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlanLargeAlphabet)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printLoadAverage();
  return 0;
}
