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
#include <immintrin.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "ml/internal/thread_pool.h"
#include "ml/model.h"
#include "ml/test_model.h"
#include "timing.h"

namespace {

constexpr std::int64_t kWidth = 512, kLayers = 6, kHeads = 8, kMels = 80, kFrames = 1500;
constexpr std::int64_t kCacheLength = 224, kVocabulary = 51865;
constexpr std::int64_t kGemmSize = 2048;
constexpr std::size_t kBandwidthBytes = std::size_t{512} << 20;  // far beyond any cache

struct Figures {
  Timing encoder, decoder, sgemm, bandwidth;
  double encoderFlops = 0, sgemmFlops = 0, decoderWeightBytes = 0, decoderStepBytes = 0;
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
  for (auto _ : state) {
    figures.encoder.add(secondsOf([&] { benchmark::DoNotOptimize(encoder->predict(inputs)); }));
  }
  state.counters["GFLOP/s"] = figures.encoderFlops / figures.encoder.mean() / 1e9;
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
  for (auto _ : state) {
    figures.decoder.add(secondsOf([&] { benchmark::DoNotOptimize(decoder->predict(inputs)); }));
  }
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
  for (auto _ : state) {
    figures.sgemm.add(secondsOf([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                  0.0f, c.data(), n);
    }));
  }
  openblas_set_num_threads(previousThreads);
  figures.sgemmFlops = 2.0 * n * n * n;
  state.counters["GFLOP/s"] = figures.sgemmFlops / figures.sgemm.mean() / 1e9;
}
BENCHMARK(BM_Sgemm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Sum of a span of floats with eight independent AVX2 accumulators: bound by memory reads.
[[gnu::target("avx2")]] float readAll(const float* data, std::size_t count) {
  constexpr std::size_t kLanes = 8, kAccumulators = 8, kStep = kLanes * kAccumulators;
  __m256 sums[kAccumulators];
  for (auto& sum : sums) sum = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + kStep <= count; i += kStep) {
    for (std::size_t a = 0; a < kAccumulators; ++a) {
      sums[a] = _mm256_add_ps(sums[a], _mm256_loadu_ps(data + i + a * kLanes));
    }
  }
  // Every accumulator feeds the result: an unused one lets the compiler drop its loads,
  // and the loop would then touch one cache line in four and report four times the rate.
  for (std::size_t a = 1; a < kAccumulators; ++a) sums[0] = _mm256_add_ps(sums[0], sums[a]);
  float lanes[kLanes];
  _mm256_storeu_ps(lanes, sums[0]);
  float total = 0;
  for (float lane : lanes) total += lane;
  for (; i < count; ++i) total += data[i];
  return total;
}

// Read bandwidth of the whole machine: every hardware thread of a persistent pool (the one
// the runtime itself uses) reads its share of a buffer far larger than the caches.
void BM_MemoryBandwidth(benchmark::State& state) {
  const std::size_t count = kBandwidthBytes / sizeof(float);
  ml::internal::FloatBuffer buffer(count);
  for (std::size_t i = 0; i < count; ++i) buffer[i] = 1.0f;
  ml::internal::ThreadPool pool;
  constexpr std::int64_t kBlocks = 256;
  for (auto _ : state) {
    std::atomic<float> sink{0};
    figures.bandwidth.add(secondsOf([&] {
      pool.parallelFor(kBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
        const std::size_t first = count * static_cast<std::size_t>(begin) / kBlocks;
        const std::size_t last = count * static_cast<std::size_t>(end) / kBlocks;
        sink = sink + readAll(buffer.data() + first, last - first);
      });
    }));
    benchmark::DoNotOptimize(sink.load());
  }
  state.counters["GB/s"] = static_cast<double>(kBandwidthBytes) / figures.bandwidth.mean() / 1e9;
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
  const auto rate = [](double amount, double seconds) { return amount / seconds / 1e9; };
  if (figures.encoder.runs > 0 && figures.sgemm.runs > 0) {
    const double meanRatio = rate(figures.encoderFlops, figures.encoder.mean()) /
                             rate(figures.sgemmFlops, figures.sgemm.mean());
    const double bestRatio = rate(figures.encoderFlops, figures.encoder.best) /
                             rate(figures.sgemmFlops, figures.sgemm.best);
    std::printf(
        "encoder: %.1f GFLOP in %.1f ms mean / %.1f ms best = %.1f / %.1f GFLOP/s; sgemm %.1f / "
        "%.1f GFLOP/s; ratio %.0f%% mean, %.0f%% best (goal >= 50%%)\n",
        figures.encoderFlops / 1e9, figures.encoder.mean() * 1e3, figures.encoder.best * 1e3,
        rate(figures.encoderFlops, figures.encoder.mean()),
        rate(figures.encoderFlops, figures.encoder.best),
        rate(figures.sgemmFlops, figures.sgemm.mean()),
        rate(figures.sgemmFlops, figures.sgemm.best), 100 * meanRatio, 100 * bestRatio);
  }
  if (figures.decoder.runs > 0 && figures.bandwidth.runs > 0) {
    const double bytes = static_cast<double>(kBandwidthBytes);
    const double meanStream = figures.decoderWeightBytes / (bytes / figures.bandwidth.mean());
    const double bestStream = figures.decoderWeightBytes / (bytes / figures.bandwidth.best);
    std::printf(
        "decoder step: %.2f ms mean / %.2f ms best; weights %.0f MB (a step reads %.0f MB); "
        "bandwidth %.1f / %.1f GB/s streams the weights in %.2f / %.2f ms; ratio %.2f mean, %.2f "
        "best (goal <= 2)\n",
        figures.decoder.mean() * 1e3, figures.decoder.best * 1e3, figures.decoderWeightBytes / 1e6,
        figures.decoderStepBytes / 1e6, rate(bytes, figures.bandwidth.mean()),
        rate(bytes, figures.bandwidth.best), meanStream * 1e3, bestStream * 1e3,
        figures.decoder.mean() / meanStream, figures.decoder.best / bestStream);
  }
  if (figures.weightBytes > 0) {
    std::printf("memory: peak RSS %.0f MB, weights held %.0f MB: ratio %.2f (goal <= 1.5)\n",
                figures.peakRss / 1e6, figures.weightBytes / 1e6,
                figures.peakRss / figures.weightBytes);
  }
  return 0;
}
