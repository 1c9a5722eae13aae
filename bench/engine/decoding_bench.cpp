// Per-token cost of the decoding loop outside the model, against the model's own step.
//
//   decoder step:   one prediction of a random decoder of the common size (d 512, 6 layers,
//                   8 heads, 51865 tokens, 224 cache positions) through the model runtime
//   per-token work: everything a decoding pass does per token besides that prediction
//                   (logits filters with the timestamp rules, the sampler, the cache and
//                   alignment copies, the masks, bookkeeping), measured on a full pass whose
//                   model answers instantly with real-sized outputs
//
// The ratio per-token work / decoder step is printed at the end (goal <= 10%).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "cached_folder.h"
#include "engine/decoding/text_decoder.h"
#include "engine/models/feature_providers.h"
#include "engine/models/vevader_tokenizer.h"
#include "ml/model.h"
#include "ml/test_model.h"
#include "timing.h"

namespace {

constexpr std::int64_t kWidth = 512, kLayers = 6, kHeads = 8, kFrames = 1500;
constexpr std::int64_t kCacheLength = 224, kVocabulary = 51865;
constexpr std::int64_t kEnd = 50257, kStart = 50258;

struct Figures {
  Timing step, perToken;
} figures;

std::filesystem::path modelFolder() {
  static const std::filesystem::path path =
      bench::cachedFolder("quillo_bench_decoding_512", [](const std::filesystem::path& p) {
        ml::TestModelOptions o;
        o.width = kWidth;
        o.layers = kLayers;
        o.heads = kHeads;
        o.audioFrames = kFrames;
        ml::writeTestTextDecoder(p / "TextDecoder.mlmodelc", o);
      });
  return path;
}

// The multilingual special tokens, without a vocabulary behind them: the loop only needs ids.
class IdsOnlyTokenizer : public engine::VevaderTokenizer {
 public:
  IdsOnlyTokenizer() {
    special_ = {kEnd, 50259, 50362, 50363, kEnd, 50361, kStart, 50364, 50359, 50358, 220};
    for (std::int64_t id = 50259; id < 50358; ++id) languages_.insert(id);
  }
  std::vector<std::int64_t> encode(std::string_view) const override { return {}; }
  std::string decode(const std::vector<std::int64_t>&) const override { return {}; }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
  const engine::SpecialTokens& specialTokens() const override { return special_; }
  const std::set<std::int64_t>& allLanguageTokens() const override { return languages_; }
  engine::WordTokens splitToWordTokens(const std::vector<std::int64_t>&) const override {
    return {};
  }

 private:
  engine::SpecialTokens special_;
  std::set<std::int64_t> languages_;
};

// A decoder whose model answers at once with outputs of the real sizes: logits of random text
// scores (one text token clearly ahead, so the pass never ends early), one cache column and one
// alignment row.
class InstantDecoder : public engine::TextDecoder {
 public:
  InstantDecoder() : logits_({1, 1, kVocabulary}, ml::MultiArrayDataType::float16) {
    std::mt19937 random(7);
    std::normal_distribution<float> score(0.0f, 2.0f);
    for (std::int64_t i = 0; i < kVocabulary; ++i) logits_.setValue(i, score(random));
    logits_.setValue(kEnd, -10.0);
    logits_.setValue(1000, 30.0);
    keys_ = ml::MultiArray({1, kWidth * kLayers, 1, 1}, ml::MultiArrayDataType::float16);
    values_ = ml::MultiArray({1, kWidth * kLayers, 1, 1}, ml::MultiArrayDataType::float16);
    alignment_ = ml::MultiArray({1, kFrames}, ml::MultiArrayDataType::float16);
  }
  std::optional<std::int64_t> kvCacheEmbedDim() const override { return kWidth * kLayers; }
  std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return kCacheLength; }
  std::optional<std::int64_t> windowSize() const override { return kFrames; }
  std::optional<engine::TextDecoderMLMultiArrayOutputType> predictLogits(
      const engine::TextDecoderMLMultiArrayInputType&) override {
    // A fresh logits array per step, as a model gives (filters write into it).
    return engine::TextDecoderMLMultiArrayOutputType{
        logits_.clone(), engine::DecodingCache{keys_, values_, alignment_}};
  }

 private:
  ml::MultiArray logits_, keys_, values_, alignment_;
};

void BM_DecoderStep512(benchmark::State& state) {
  static auto model = ml::Model::load(modelFolder() / "TextDecoder.mlmodelc");
  engine::TextDecoder decoder;
  decoder.setModel(model);
  decoder.setTokenizer(std::make_shared<IdsOnlyTokenizer>());
  auto inputs = decoder.prepareDecoderInputs({kStart});
  inputs->reset(10, kCacheLength);
  inputs->inputIds().setValue(0, 1000);
  ml::MultiArray encoder({1, kWidth, 1, kFrames}, ml::MultiArrayDataType::float16);
  engine::TextDecoderMLMultiArrayInputType input{inputs->inputIds(),
                                                 inputs->cacheLength(),
                                                 inputs->keyCache(),
                                                 inputs->valueCache(),
                                                 inputs->kvCacheUpdateMask(),
                                                 encoder,
                                                 inputs->decoderKeyPaddingMask()};
  decoder.predictLogits(input);  // builds the cross-attention keys and values once
  for (auto _ : state) {
    figures.step.add(secondsOf([&] { benchmark::DoNotOptimize(decoder.predictLogits(input)); }));
  }
}
BENCHMARK(BM_DecoderStep512)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_PerTokenWork(benchmark::State& state) {
  InstantDecoder decoder;
  decoder.setTokenizer(std::make_shared<IdsOnlyTokenizer>());
  decoder.setIsModelMultilingual(true);
  engine::DecodingOptions options;
  options.suppressBlank = true;
  options.supressTokens = {220, 50257};
  auto inputs = decoder.prepareDecoderInputs({kStart});
  decoder.prefillDecoderInputs(inputs, options);
  ml::MultiArray encoder({1, kWidth, 1, kFrames}, ml::MultiArrayDataType::float16);
  for (auto _ : state) {
    inputs->reset(0, kCacheLength);
    engine::GreedyTokenSampler sampler(ml::Half(0.0f), kEnd, options);
    engine::DecodingResult result;
    double seconds = secondsOf(
        [&] { result = decoder.decodeText(encoder, *inputs, sampler, options, nullptr); });
    double steps = result.timings->totalDecodingLoops;
    // The instant model's own time (copying out the logits) counts as prediction.
    figures.perToken.add((seconds - result.timings->decodingPredictions) / steps);
    state.counters["steps"] = steps;
  }
}
BENCHMARK(BM_PerTokenWork)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printLoadAverage();
  if (figures.step.runs > 0 && figures.perToken.runs > 0) {
    std::printf(
        "per-token work outside the prediction: %.3f ms mean / %.3f ms best; decoder step "
        "(512 wide) %.2f ms mean / %.2f ms best; ratio %.1f%% mean, %.1f%% best (goal <= 10%%)\n",
        figures.perToken.mean() * 1e3, figures.perToken.best * 1e3, figures.step.mean() * 1e3,
        figures.step.best * 1e3, 100 * figures.perToken.mean() / figures.step.mean(),
        100 * figures.perToken.best / figures.step.best);
  }
  return 0;
}
