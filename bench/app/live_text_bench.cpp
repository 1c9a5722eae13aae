// The text work a live pass does on the main thread after a move, for the most a pass hears (30 s
// of speech since the last commit): aligning what the window holds with the pass's text
// (`alignHeld`), against the baseline every pass does, the correction from the typed text to the
// new one (`textCorrection`), on the same texts:
//
//   BM_LivePassCorrection/Chinese, BM_LivePassAlignment/Chinese
//                             300 characters held, the pass's text those with 3 heard otherwise
//                             and 40 more
//   BM_LivePassCorrection/English, BM_LivePassAlignment/English
//                             90 words held, the pass's text those with 3 heard otherwise and
//                             12 more
//   BM_LivePassAlignment/ChineseAtTheBound, /EnglishAtTheBound
//                             texts as long as an alignment takes (1,000 characters each), the
//                             longest main-thread work a pass can ask for

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "app/live_text.h"
#include "base/utf.h"

namespace {

constexpr std::size_t kEvery = 97;  // a unit heard otherwise every this many

// `count` characters of common Chinese, then the same with every kEvery-th one otherwise and
// `more` after them.
std::pair<std::string, std::string> chineseTexts(std::size_t count, std::size_t more) {
  const std::u32string common = base::toUtf32(
      "的一是不了人我在有他这为之大来以个中上们到说国和地也"
      "子时道出而要于就下得可你年生自会那后能对着事其里所去");
  std::u32string held, text;
  for (std::size_t i = 0; i < count + more; ++i) {
    const char32_t c = common[(i * 7) % common.size()];
    if (i < count) held += c;
    text += i % kEvery == kEvery - 1 ? common[(i * 7 + 1) % common.size()] : c;
  }
  return {base::toUtf8(held), base::toUtf8(text)};
}

std::pair<std::string, std::string> englishTexts(std::size_t count, std::size_t more) {
  const char* const words[] = {"quillo", "types", "what",    "you",    "say",   "as",      "if",
                               "typed",  "it",    "nothing", "leaves", "this",  "machine", "and",
                               "the",    "words", "stay",    "yours",  "every", "day"};
  constexpr std::size_t kWords = sizeof(words) / sizeof(words[0]);
  std::string held, text;
  for (std::size_t i = 0; i < count + more; ++i) {
    const std::string word = words[(i * 3) % kWords];
    if (i < count) held += (held.empty() ? "" : " ") + word;
    text += (text.empty() ? "" : " ") + (i % kEvery == kEvery - 1 ? word + "s" : word);
  }
  return {held, text};
}

void correction(benchmark::State& state, const std::pair<std::string, std::string>& texts) {
  for (auto _ : state) benchmark::DoNotOptimize(quillo::textCorrection(texts.first, texts.second));
}

void alignment(benchmark::State& state, const std::pair<std::string, std::string>& texts) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillo::alignHeld(texts.first, texts.second, true));
  }
}

constexpr std::size_t kChineseHeld = 300, kChineseMore = 40;
constexpr std::size_t kEnglishHeld = 90, kEnglishMore = 12;
// Held and heard texts of 1,000 characters: their product is about the most an alignment
// compares.
constexpr std::size_t kChineseAtTheBound = 1000, kEnglishWordsAtTheBound = 225;

BENCHMARK_CAPTURE(correction, Chinese, chineseTexts(kChineseHeld, kChineseMore))
    ->Name("BM_LivePassCorrection/Chinese")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(alignment, Chinese, chineseTexts(kChineseHeld, kChineseMore))
    ->Name("BM_LivePassAlignment/Chinese")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(correction, English, englishTexts(kEnglishHeld, kEnglishMore))
    ->Name("BM_LivePassCorrection/English")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(alignment, English, englishTexts(kEnglishHeld, kEnglishMore))
    ->Name("BM_LivePassAlignment/English")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(alignment, ChineseAtTheBound, chineseTexts(kChineseAtTheBound, 10))
    ->Name("BM_LivePassAlignment/ChineseAtTheBound")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(alignment, EnglishAtTheBound, englishTexts(kEnglishWordsAtTheBound, 2))
    ->Name("BM_LivePassAlignment/EnglishAtTheBound")
    ->Unit(benchmark::kMillisecond);

}  // namespace
