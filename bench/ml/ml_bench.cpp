// Runtime benchmarks on a random model of the common size (d 512, 6 layers, 8 heads, 80
// mels), each compared with a machine baseline measured in the same run:
//   encoder:      achieved GFLOP/s over its own operation count vs cblas_sgemm GFLOP/s
//                 (OpenBLAS on all hardware threads, 2048^3)
//   decoder step: time vs the time to stream the decoder's weights once at the measured
//                 read bandwidth (all hardware threads)
//   memory:       peak resident set of a separate process that loads the four models and
//                 runs mel -> encoder -> decoder steps -> prefill, vs the weights of the four
//                 models as held for computation (fp32)

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ml/internal/buffer.h"
#include "ml/model.h"
#include "ml/test_model.h"

namespace {

constexpr std::int64_t kWidth = 512, kLayers = 6, kHeads = 8, kMels = 80, kFrames = 1500;
constexpr std::int64_t kCacheLength = 224, kVocabulary = 51865;
constexpr std::int64_t kGemmSize = 2048;
constexpr std::size_t kBandwidthBytes = std::size_t{512} << 20;  // far beyond any cache

struct Figures {
  double encoderSeconds = 0, decoderSeconds = 0, sgemmGflops = 0, bandwidth = 0;
  double encoderFlops = 0, decoderWeightBytes = 0, decoderStepBytes = 0;
  double weightBytes = 0, peakRss = 0;
} figures;

std::filesystem::path modelFolder() {
  static const std::filesystem::path folder = [] {
    // Named for the folder format it was written in, so a newer layout writes a new one.
    auto path = std::filesystem::temp_directory_path() / "quillo_ml_bench_model_format1";
    if (!std::filesystem::exists(path / "TextDecoder.mlmodelc" / "model.json")) {
      ml::TestModelOptions o;
      o.width = kWidth;
      o.layers = kLayers;
      o.heads = kHeads;
      o.mels = kMels;
      o.alignmentHeads = {{3, 1}, {4, 2}};
      ml::writeTestModelFolder(path, o);
    }
    return path;
  }();
  return folder;
}

double peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

ml::MultiArray randomHalf(std::vector<std::int64_t> shape, unsigned seed) {
  ml::MultiArray a(std::move(shape), ml::MultiArrayDataType::float16);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto* data = a.dataAs<ml::Half>();
  for (std::int64_t i = 0; i < a.count(); ++i) data[i] = ml::Half(dist(engine));
  return a;
}

std::shared_ptr<ml::Model> encoder, decoder;

void BM_Encoder(benchmark::State& state) {
  if (!encoder) encoder = ml::Model::load(modelFolder() / "AudioEncoder.mlmodelc");
  const double T = kFrames, d = kWidth;
  figures.encoderFlops = 2 * (2 * T) * (kMels * 3) * d + 2 * T * (3 * d) * d +
                         kLayers * (8 * T * d * d + 4 * T * T * d + 16 * T * d * d);
  ml::DictionaryFeatureProvider inputs(
      {{"melspectrogram_features", randomHalf({1, kMels, 1, 2 * kFrames}, 1)}});
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encoder->predict(inputs));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  figures.encoderSeconds = total / static_cast<double>(runs);
  state.counters["GFLOP/s"] = figures.encoderFlops / figures.encoderSeconds / 1e9;
}
BENCHMARK(BM_Encoder)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DecoderStep(benchmark::State& state) {
  if (!decoder) decoder = ml::Model::load(modelFolder() / "TextDecoder.mlmodelc");
  const std::int64_t rows = kLayers * kWidth, position = 10;
  ml::MultiArray ids({1}, ml::MultiArrayDataType::int32),
      length({1}, ml::MultiArrayDataType::int32);
  ids.setValue(0, 50258);
  length.setValue(0, position);
  ml::MultiArray mask({1, kCacheLength}, ml::MultiArrayDataType::int32);
  ml::MultiArray padding({1, kCacheLength}, ml::MultiArrayDataType::float16);
  for (std::int64_t p = 0; p < kCacheLength; ++p) {
    mask.setValue(p, p == position);
    padding.setValue(p, p <= position ? 0.0 : -10000.0);
  }
  ml::DictionaryFeatureProvider inputs(
      {{"input_ids", ids},
       {"cache_length", length},
       {"key_cache", randomHalf({1, rows, 1, kCacheLength}, 2)},
       {"value_cache", randomHalf({1, rows, 1, kCacheLength}, 3)},
       {"kv_cache_update_mask", mask},
       {"encoder_output_embeds", randomHalf({1, kWidth, 1, kFrames}, 4)},
       {"decoder_key_padding_mask", padding}});
  decoder->predict(inputs);  // builds the cross-attention keys and values once
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decoder->predict(inputs));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  figures.decoderSeconds = total / static_cast<double>(runs);
  figures.decoderWeightBytes = static_cast<double>(decoder->weightBytes());
  // What a step really streams: the decoder's weights except the cross-attention key/value
  // projections (used once per encoder output), plus the cached cross keys and values and
  // the fp16 self-attention caches. Reported beside the goal's figure.
  const double d = kWidth;
  const double crossProjections = kLayers * (2 * d * d + d) * 4;
  const double crossCache = kLayers * 2.0 * kFrames * d * 4;
  const double selfCache = 2.0 * rows * kCacheLength * 2;
  figures.decoderStepBytes = figures.decoderWeightBytes - crossProjections + crossCache + selfCache;
}
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Sgemm(benchmark::State& state) {
  // The runtime runs BLAS single-threaded on its own pool; the baseline is the machine's
  // throughput, so give OpenBLAS every hardware thread for it and switch back afterwards.
  const int previousThreads = openblas_get_num_threads();
  openblas_set_num_threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const std::int64_t n = kGemmSize;
  ml::internal::FloatBuffer a(n * n), b(n * n), c(n * n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<float>(i % 7) * 0.1f;
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  openblas_set_num_threads(previousThreads);
  figures.sgemmGflops = 2.0 * n * n * n / (total / static_cast<double>(runs)) / 1e9;
  state.counters["GFLOP/s"] = figures.sgemmGflops;
}
BENCHMARK(BM_Sgemm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MemoryBandwidth(benchmark::State& state) {
  const std::size_t count = kBandwidthBytes / sizeof(float);
  ml::internal::FloatBuffer buffer(count);
  for (std::size_t i = 0; i < count; ++i) buffer[i] = 1.0f;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::atomic<double> sink{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::size_t begin = count * t / threads, end = count * (t + 1) / threads;
        float partial[16] = {};
        for (std::size_t i = begin; i + 16 <= end; i += 16) {
          for (int l = 0; l < 16; ++l) partial[l] += buffer[i + l];
        }
        double s = 0;
        for (float p : partial) s += p;
        sink = sink + s;
      });
    }
    workers.clear();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    benchmark::DoNotOptimize(sink.load());
  }
  figures.bandwidth = static_cast<double>(kBandwidthBytes) / (total / static_cast<double>(runs));
  state.counters["GB/s"] = figures.bandwidth / 1e9;
}
BENCHMARK(BM_MemoryBandwidth)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs the whole pipeline once in a child process and returns its peak resident set and the
// weights its models hold; a fresh process keeps benchmark buffers and the model generator
// out of the figure.
void measureMemory() {
  const auto folder = modelFolder();
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    auto mel = ml::Model::load(folder / "MelSpectrogram.mlmodelc");
    auto audioEncoder = ml::Model::load(folder / "AudioEncoder.mlmodelc");
    auto textDecoder = ml::Model::load(folder / "TextDecoder.mlmodelc");
    auto prefill = ml::Model::load(folder / "TextDecoderContextPrefill.mlmodelc");
    ml::MultiArray audio({480000}, ml::MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < audio.count(); ++i) {
      audio.setValue(i, 0.1 * std::sin(0.01 * static_cast<double>(i)));
    }
    auto features = mel->predict(ml::DictionaryFeatureProvider({{"audio", audio}}));
    auto embeds = audioEncoder->predict(ml::DictionaryFeatureProvider(
        {{"melspectrogram_features",
          *features->featureValue("melspectrogram_features")->multiArrayValue()}}));
    const std::int64_t rows = kLayers * kWidth;
    ml::MultiArray ids({1}, ml::MultiArrayDataType::int32),
        length({1}, ml::MultiArrayDataType::int32),
        mask({1, kCacheLength}, ml::MultiArrayDataType::int32),
        padding({1, kCacheLength}, ml::MultiArrayDataType::float16);
    for (std::int64_t step = 0; step < 3; ++step) {
      ids.setValue(0, 50258 + step);
      length.setValue(0, static_cast<double>(step));
      for (std::int64_t p = 0; p < kCacheLength; ++p) {
        mask.setValue(p, p == step);
        padding.setValue(p, p <= step ? 0.0 : -10000.0);
      }
      textDecoder->predict(ml::DictionaryFeatureProvider(
          {{"input_ids", ids},
           {"cache_length", length},
           {"key_cache",
            ml::MultiArray({1, rows, 1, kCacheLength}, ml::MultiArrayDataType::float16)},
           {"value_cache",
            ml::MultiArray({1, rows, 1, kCacheLength}, ml::MultiArrayDataType::float16)},
           {"kv_cache_update_mask", mask},
           {"encoder_output_embeds",
            *embeds->featureValue("encoder_output_embeds")->multiArrayValue()},
           {"decoder_key_padding_mask", padding}}));
    }
    ml::MultiArray task({1}, ml::MultiArrayDataType::int32),
        language({1}, ml::MultiArrayDataType::int32);
    language.setValue(0, 50259);
    prefill->predict(ml::DictionaryFeatureProvider({{"task", task}, {"language", language}}));
    const double result[2] = {
        peakResidentBytes(),
        static_cast<double>(mel->weightBytes() + audioEncoder->weightBytes() +
                            textDecoder->weightBytes() + prefill->weightBytes())};
    const bool written = write(pipeEnds[1], result, sizeof result) == sizeof result;
    _exit(written ? 0 : 1);
  }
  close(pipeEnds[1]);
  double result[2] = {0, 0};
  if (child > 0 && read(pipeEnds[0], result, sizeof result) == sizeof result) {
    figures.peakRss = result[0];
    figures.weightBytes = result[1];
  }
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  measureMemory();  // before this process starts any thread
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at the end: %.1f %.1f %.1f on %u hardware threads\n", load[0], load[1],
              load[2], std::thread::hardware_concurrency());
  if (figures.encoderSeconds > 0 && figures.sgemmGflops > 0) {
    const double encoderGflops = figures.encoderFlops / figures.encoderSeconds / 1e9;
    std::printf(
        "encoder: %.1f ms, %.1f GFLOP, %.1f GFLOP/s = %.0f%% of sgemm %.1f GFLOP/s (goal >= "
        "50%%)\n",
        figures.encoderSeconds * 1e3, figures.encoderFlops / 1e9, encoderGflops,
        100 * encoderGflops / figures.sgemmGflops, figures.sgemmGflops);
  }
  if (figures.decoderSeconds > 0 && figures.bandwidth > 0) {
    const double streamSeconds = figures.decoderWeightBytes / figures.bandwidth;
    std::printf(
        "decoder step: %.2f ms; weights %.0f MB stream in %.2f ms at %.1f GB/s: ratio %.2f "
        "(goal <= 2); bytes a step reads: %.0f MB, ratio %.2f\n",
        figures.decoderSeconds * 1e3, figures.decoderWeightBytes / 1e6, streamSeconds * 1e3,
        figures.bandwidth / 1e9, figures.decoderSeconds / streamSeconds,
        figures.decoderStepBytes / 1e6,
        figures.decoderSeconds / (figures.decoderStepBytes / figures.bandwidth));
  }
  if (figures.weightBytes > 0) {
    std::printf("memory: peak RSS %.0f MB, weights held %.0f MB: ratio %.2f (goal <= 1.5)\n",
                figures.peakRss / 1e6, figures.weightBytes / 1e6,
                figures.peakRss / figures.weightBytes);
  }
  return 0;
}
