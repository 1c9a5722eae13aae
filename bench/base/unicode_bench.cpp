// Canonical text operations must stay linear in the text whatever it holds.
//
// BM_CanonicalLinearity/<text>/<operation> runs the operation over a 1 MB text and, interleaved
// in the same loop so machine noise hits both alike, over a 100 kB text of the same make ten
// times; it reports "per_byte_ratio_1MB_to_100kB" of thread CPU time and the milliseconds of
// one 1 MB run. A square in the text would show as 10; the goal is at most 6, as a 1 MB run of
// marks works in memory outside the caches (and fresh pages) where 100 kB does not. The texts are
// the hostile ones: long runs of marks in the reverse of canonical order, characters that decompose
// into marks, long compatibility decompositions, Hangul jamo, ill-formed bytes; and plain accented
// prose for comparison.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "timing.h"

namespace {

constexpr std::size_t kSmall = 100 * 1000;
constexpr std::size_t kLarge = 1000 * 1000;

// `head` and then `piece` repeated to about `bytes` bytes (whole pieces).
std::string filled(std::string_view head, std::string_view piece, std::size_t bytes) {
  std::string text(head);
  while (text.size() + piece.size() <= bytes) text += piece;
  return text;
}

struct Text {
  const char* name;
  const char* head;
  const char* piece;
};

const std::vector<Text> kTexts = {
    {"prose", "",
     "Caf\u00e9 cr\u00e8me, na\u00efve fa\u00e7ade; e\u0301te\u0301 \u00e0 Z\u00fcrich. "},
    {"marks_reversed", "a", "\u0301\u0316"},
    {"marks_four_classes", "a", "\u0301\u0316\u0327\u0334"},
    {"tibetan_vowel_and_acute", "a", "\u0F73\u0301"},
    {"tibetan_f81_and_acute", "a", "\u0F81\u0301"},
    {"halfwidth_voiced_and_acute", "a", "\uFF9E\u0301"},
    {"grapheme_joiner_pairs", "a", "\u0301\u0316\u034F"},
    {"precomposed_greek_and_below", "\u1F82", "\u0316"},
    {"hangul_jamo_lvt", "", "\u1100\u1161\u11A8"},
    {"hangul_jamo_l_only", "", "\u1100"},
    {"arabic_ligature_fdfa", "", "\uFDFA"},
    {"square_katakana_3300", "", "\u3300\u3301\u3302"},
    {"latin_ligature_fb01", "", "\uFB01"},
    {"ill_formed", "a", "\u0301\xED\xA0\x80\u0316\xFF"},
};

struct Operation {
  const char* name;
  std::function<void(const std::string&)> run;
};

const std::vector<Operation> kOperations = {
    {"isNfc", [](const std::string& t) { benchmark::DoNotOptimize(base::isNfc(t)); }},
    {"nfc", [](const std::string& t) { benchmark::DoNotOptimize(base::nfc(t)); }},
    {"nfd", [](const std::string& t) { benchmark::DoNotOptimize(base::nfd(t)); }},
    {"nfkc", [](const std::string& t) { benchmark::DoNotOptimize(base::nfkc(t)); }},
    {"nfkd", [](const std::string& t) { benchmark::DoNotOptimize(base::nfkd(t)); }},
    {"equal",
     [](const std::string& t) { benchmark::DoNotOptimize(base::canonicallyEqual(t, "x")); }},
    {"compare",
     [](const std::string& t) { benchmark::DoNotOptimize(base::canonicalCompare(t, "x")); }},
    {"hash", [](const std::string& t) { benchmark::DoNotOptimize(base::canonicalHash(t)); }},
};

void BM_CanonicalLinearity(benchmark::State& state, const Text& text, const Operation& operation) {
  using Clock = ThreadCpuClock;
  constexpr std::size_t kRepeats = kLarge / kSmall;
  const std::string small = filled(text.head, text.piece, kSmall);
  const std::string large = filled(text.head, text.piece, kLarge);
  Clock::duration smallTime{};
  Clock::duration largeTime{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < kRepeats; ++i) operation.run(small);
    smallTime += Clock::now() - start;
    start = Clock::now();
    operation.run(large);
    largeTime += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double iterations = static_cast<double>(state.iterations());
  const double smallBytes = static_cast<double>(small.size() * kRepeats) * iterations;
  const double largeBytes = static_cast<double>(large.size()) * iterations;
  constexpr double kMilli = 1e3;
  state.counters["ms_1MB"] = seconds(largeTime) / iterations * kMilli;
  state.counters["per_byte_ratio_1MB_to_100kB"] =
      (seconds(largeTime) / largeBytes) / (seconds(smallTime) / smallBytes);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Text& text : kTexts) {
    for (const Operation& operation : kOperations) {
      const std::string name =
          std::string("BM_CanonicalLinearity/") + text.name + "/" + operation.name;
      benchmark::RegisterBenchmark(name.c_str(), [&text, &operation](benchmark::State& state) {
        BM_CanonicalLinearity(state, text, operation);
      })->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  printLoadAverage();
  benchmark::Shutdown();
  return 0;
}
