// A 10-second utterance through the whole engine, split into where the time goes.
//
//   model:     the generated 512-wide model (6 layers, 8 heads, multilingual vocabulary),
//              loaded from its folder with its tokenizer files, as the app loads a model
//   input:     10 s of a speech-like signal (tones under a syllable-rate envelope)
//   options:   the decoder limited to 40 tokens and no temperature fallback, so that every
//              run is one window, one mel, one encoder and one decoding pass
//
// Per run, the engine's own timings give mel and encoder; decoding is the decoder's set-up and
// prefill (engine timings) plus its decoding pass, timed around the real decoder's decodeText;
// "rest" is the wall time of the call minus those three: engine and task set-up, audio
// windowing, progress, segment seeking and the result. Printed at the end as shares of the
// wall time (goal: rest <= 5%).
//
// Minor page faults per transcription (getrusage, every thread of the process) after the
// warm-up one: each run is one window, so this is the faults a window causes once its
// buffers exist (goal <= 100).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

#include "cached_folder.h"
#include "engine/decoding/text_decoder.h"
#include "engine/zedavev_ove.h"
#include "ml/test_model.h"
#include "ratio_reporter.h"
#include "timing.h"

namespace {

constexpr std::int64_t kWidth = 512, kLayers = 6, kHeads = 8;
constexpr std::int64_t kSampleRate = 16000;
constexpr std::int64_t kUtteranceSeconds = 10;
constexpr std::int64_t kMaxTokens = 40;

struct Stages {
  Timing wall, mel, encoder, decoding, rest;
  Timing faults;  // minor page faults per run
  double tokens = 0;
} stages;

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The engine's own decoder, with the wall time of its decoding passes kept aside.
class TimedTextDecoder : public engine::TextDecoder {
 public:
  engine::DecodingResult decodeText(const engine::AudioEncoderOutputType& encoderOutput,
                                    engine::DecodingInputsType& decoderInputs,
                                    engine::TokenSampling& sampler,
                                    const engine::DecodingOptions& options,
                                    const engine::TranscriptionCallback& callback) override {
    engine::DecodingResult result;
    passSeconds += secondsOf([&] {
      result = TextDecoder::decodeText(encoderOutput, decoderInputs, sampler, options, callback);
    });
    return result;
  }
  double passSeconds = 0;
};

std::filesystem::path modelFolder() {
  static const std::filesystem::path path =
      bench::cachedFolder("quillo_bench_engine_512", [](const std::filesystem::path& folder) {
        ml::TestModelOptions options;
        options.width = kWidth;
        options.layers = kLayers;
        options.heads = kHeads;
        ml::writeTestModelFolder(folder, options);
      });
  return path;
}

std::vector<float> utterance() {
  std::vector<float> samples(static_cast<std::size_t>(kUtteranceSeconds * kSampleRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    samples[i] = static_cast<float>(0.2 * envelope *
                                    (std::sin(2 * std::numbers::pi * 180 * t) +
                                     0.4 * std::sin(2 * std::numbers::pi * 720 * t)));
  }
  return samples;
}

std::shared_ptr<engine::ZedavevOve> loadedEngine(std::shared_ptr<TimedTextDecoder> decoder) {
  engine::ZedavevOveConfig config;
  config.textDecoder = std::move(decoder);
  config.modelFolder = modelFolder().string();
  config.download = false;
  config.verbose = false;
  config.load = true;
  return engine::ZedavevOve::create(config);
}

void BM_TranscribeUtterance(benchmark::State& state) {
  const auto decoder = std::make_shared<TimedTextDecoder>();
  const auto engine = loadedEngine(decoder);
  const auto audio = utterance();
  engine::DecodingOptions options;
  options.sampleLength = kMaxTokens;
  options.temperatureFallbackCount = 0;
  options.language = "en";
  engine->transcribe(audio, options);  // warm-up: first-touch of weights and buffers
  for (auto _ : state) {
    engine::TranscriptionResults results;
    decoder->passSeconds = 0;
    const long faultsBefore = minorFaults();
    const double wall = secondsOf([&] { results = engine->transcribe(audio, options); });
    stages.faults.add(static_cast<double>(minorFaults() - faultsBefore));
    const auto t = results.front()->timings();
    const double decoding = t.decodingInit + t.prefill + decoder->passSeconds;
    stages.wall.add(wall);
    stages.mel.add(t.logmels);
    stages.encoder.add(t.encoding);
    stages.decoding.add(decoding);
    stages.rest.add(wall - t.logmels - t.encoding - decoding);
    stages.tokens = t.totalDecodingLoops;
  }
}
BENCHMARK(BM_TranscribeUtterance)->Unit(benchmark::kMillisecond)->Iterations(5);

void printShare(const char* name, const Timing& part) {
  std::printf("  %-9s %8.1f ms mean  %5.1f%%   %8.1f ms best  %5.1f%%\n", name, part.mean() * 1e3,
              100 * part.mean() / stages.wall.mean(), part.best * 1e3,
              100 * part.best / stages.wall.best);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (stages.wall.runs == 0) return 0;
  printLoadAverage();
  std::printf("10-s utterance, 512-wide model, %.0f decoder steps (limit %lld):\n", stages.tokens,
              static_cast<long long>(kMaxTokens));
  printShare("wall", stages.wall);
  printShare("mel", stages.mel);
  printShare("encoder", stages.encoder);
  printShare("decoding", stages.decoding);
  printShare("rest", stages.rest);
  std::printf("rest / wall: %.2f%% mean, %.2f%% best (goal <= 5%%)\n",
              100 * stages.rest.mean() / stages.wall.mean(),
              100 * stages.rest.best / stages.wall.best);
  std::printf("minor page faults per window after the first: %.0f mean, %.0f least (goal <= 100)\n",
              stages.faults.mean(), stages.faults.best);
  return 0;
}
