// Reading a tokenizer-sized document into a Config, against nlohmann::json::parse of the same
// bytes alone. The figure that matters is the ratio printed at the end (goal: at most 1.5).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/config_json.h"
#include "ratio_reporter.h"

namespace {

// Builds one synthetic tokenizer document in memory and times two ways of reading it: a bare
// nlohmann parse and the hub's conversion to a Config. Both benchmarks share the same cached
// string, so their times differ only by the work done on identical bytes. The main function runs
// them through a RatioReporter, which keeps each time under its benchmark's name, then divides the
// two.
constexpr int kVocabularySize = 50000;
constexpr int kMergeCount = 50000;
// These two strings must match the registered function names exactly, since the reporter looks
// times up by them; a mismatch makes the ratio silently disappear.
constexpr const char* kBaselineName = "BM_NlohmannParse";
constexpr const char* kConfigName = "BM_ConfigParse";

// A fixed pseudo-random sequence, so every run parses the same document.
class Lcg {
 public:
  std::uint32_t next() {
    // Unsigned overflow wraps, so this steps modulo 2^64.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat with short periods, so the top 31 are used; results
    // stay below 2^31.
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_ = 0x5eed;
};

std::string randomPiece(Lcg& lcg) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string piece = (lcg.next() % 3 == 0) ? "\u0120" : "";  // the byte-level space marker
  // The remainder is 0 to 5, giving 2 to 7 letters.
  const int length = 2 + static_cast<int>(lcg.next() % 6);
  for (int i = 0; i < length; ++i) piece += kLetters[lcg.next() % 26];
  return piece;
}

// The shape of a byte-pair "tokenizer.json": a few settings, a large vocabulary object and a
// large merge list.
const std::string& tokenizerDocument() {
  // Built on the first call, which both benchmarks make before their timed loop.
  static const std::string document = [] {
    Lcg lcg;
    std::vector<std::string> pieces;
    pieces.reserve(kVocabularySize);
    // The index suffix keeps keys distinct even when the random letters repeat, so no vocabulary
    // entry collapses in the parsed object.
    for (int i = 0; i < kVocabularySize; ++i)
      pieces.push_back(randomPiece(lcg) + std::to_string(i));
    std::string json = R"({"version": "1.0", "truncation": null, "padding": null,
      "added_tokens": [{"id": 50256, "content": "<|endoftext|>", "single_word": false,
        "lstrip": false, "rstrip": false, "normalized": true, "special": true}],
      "normalizer": null,
      "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true},
      "post_processor": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": false},
      "decoder": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true},
      "model": {"type": "BPE", "dropout": null, "unk_token": null, "fuse_unk": false,
        "vocab": {)";
    for (int i = 0; i < kVocabularySize; ++i) {
      if (i > 0) json += ", ";
      // Pieces hold only letters, digits and the space marker, so they need no JSON escaping.
      json += '"' + pieces[i] + "\": " + std::to_string(i);
    }
    json += "},\n        \"merges\": [";
    for (int i = 0; i < kMergeCount; ++i) {
      if (i > 0) json += ", ";
      json += "[\"" + pieces[lcg.next() % kVocabularySize] + "\", \"" +
              pieces[lcg.next() % kVocabularySize] + "\"]";
    }
    json += "]}}";
    return json;
  }();
  return document;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& document = tokenizerDocument();
  for (auto _ : state) {
    // The result is destroyed within each iteration, so freeing the tree is timed here as in the
    // Config benchmark.
    auto json = nlohmann::json::parse(document);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_ConfigParse(benchmark::State& state) {
  const std::string& document = tokenizerDocument();
  for (auto _ : state) {
    auto config = hub::bomPreservingJsonObject(document);
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Empty if a filter left out either benchmark, and then nothing is printed. With 300 ms for
  // Config and 240 ms for the parse, the ratio is 1.25.
  if (const auto ratio = reporter.timeRatio(kConfigName, kBaselineName)) {
    std::printf("document: %.2f MB; Config / bare parse = %.2f\n",
                static_cast<double>(tokenizerDocument().size()) / 1e6, *ratio);
  }
  benchmark::Shutdown();
  return 0;
}
