// Runtime benchmarks on a random model of the common size (d 512, 6 layers, 8 heads, 80
// mels, F16 weights), each compared with a machine baseline measured in the same run. The
// figures come from interleaved rounds (one run of every measurement per round, medians over
// the rounds), idle and beside four busy-looping threads, with the runtime confined to 1, 2,
// 4 and 8 CPUs (its pools are sized from the affinity mask):
//   encoder:      GFLOP/s over its own operation count vs a oneDNN fp32 matmul (2048^3,
//                 weights packed once, the library's own threads on the same CPUs), at every
//                 CPU count: fp32 products forced                        goal >= 1 / 1.2
//                            bf16 products (with AVX512-BF16)            goal >= 1.2
//                 OpenBLAS's cblas_sgemm (every CPU) is printed beside it, for the record
//   mel:          a 30-s window at 1 CPU (goal <= 20 ms), and against FFTW's own transform
//                 of the same frames (3000 real 400-point transforms, FFTW_MEASURE plan)
//   decoder step: see the decoder-step section below (also alone: bench_ml --decoder-step)
//   under load:   median with four busy threads vs idle median, on every CPU:
//                 decoder step goal <= 1.5, encoder goal <= 2
//   memory:       peak resident set of a separate process that loads the four models and
//                 runs prefill -> mel -> encoder -> decoder steps for three windows, vs the
//                 bytes of their weight files (and the peak up to the end of the first
//                 window beside it)                                           goal <= 1.25
//   page faults:  minor faults of that process in a window after the first  goal <= 100
//                 (memory and page faults alone: bench_ml --memory)
//
// The Google Benchmark entries time the same operations one at a time (all CPUs, idle), for
// profiling a single figure: bench_ml --benchmark_filter=Encoder. Without a filter the
// interleaved report runs.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fftw3.h>
#include <immintrin.h>
#include <omp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/processors.h"
#include "cached_folder.h"
#include "ml/internal/buffer.h"
#include "ml/internal/products.h"
#include "ml/internal/safetensors.h"
#include "ml/internal/step_width.h"
#include "ml/internal/thread_pool.h"
#include "ml/model.h"
#include "ml/test_model.h"
#include "timing.h"

namespace {

constexpr std::int64_t kWidth = 512, kLayers = 6, kHeads = 8, kMels = 80, kFrames = 1500;
constexpr std::int64_t kCacheLength = 224;
constexpr std::int64_t kSamples = 480000;  // a 30-s window at 16 kHz
constexpr std::int64_t kMelFrames = kSamples / 160, kFftSize = 400;
constexpr std::int64_t kGemmSize = 2048;
constexpr std::size_t kBandwidthBytes = std::size_t{512} << 20;  // far beyond any cache
constexpr int kRounds = 5;
constexpr int kStepsPerRound = 16;
constexpr int kWarmUpSteps = 32;  // lets a decoder settle its step width
constexpr int kBusyThreads = 4;
const int kThreadCounts[] = {1, 2, 4, 8};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::filesystem::path modelFolder() {
  // Named for the folder format it was written in, so a newer layout writes a new one.
  static const std::filesystem::path folder =
      bench::cachedFolder("quillo_ml_bench_model_format1", [](const std::filesystem::path& path) {
        ml::TestModelOptions o;
        o.width = kWidth;
        o.layers = kLayers;
        o.heads = kHeads;
        o.mels = kMels;
        o.alignmentHeads = {{3, 1}, {4, 2}};
        ml::writeTestModelFolder(path, o);
      });
  return folder;
}

double encoderFlops() {
  const double T = kFrames, d = kWidth;
  return 2 * (2 * T) * (kMels * 3) * d + 2 * T * (3 * d) * d +
         kLayers * (8 * T * d * d + 4 * T * T * d + 16 * T * d * d);
}

ml::MultiArray randomHalf(std::vector<std::int64_t> shape, unsigned seed) {
  ml::MultiArray a(std::move(shape), ml::MultiArrayDataType::float16);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto* data = a.dataAs<ml::Half>();
  for (std::int64_t i = 0; i < a.count(); ++i) data[i] = ml::Half(dist(engine));
  return a;
}

ml::DictionaryFeatureProvider encoderInputs() {
  return ml::DictionaryFeatureProvider(
      {{"melspectrogram_features", randomHalf({1, kMels, 1, 2 * kFrames}, 1)}});
}

ml::DictionaryFeatureProvider melInputs() {
  ml::MultiArray audio({kSamples}, ml::MultiArrayDataType::float32);
  auto* data = audio.dataAs<float>();
  for (std::int64_t i = 0; i < kSamples; ++i) {
    data[i] =
        0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
  }
  return ml::DictionaryFeatureProvider({{"audio", audio}});
}

// One encoder pass with the products forced to fp32 (each precision's weights are packed once
// and kept, so switching costs nothing after the first pass).
double fp32EncoderSeconds(ml::Model& encoder, const ml::DictionaryFeatureProvider& inputs) {
  const auto chosen = ml::internal::productPrecision();
  ml::internal::setProductPrecision(ml::internal::ProductPrecision::fp32);
  const double seconds = secondsOf([&] { benchmark::DoNotOptimize(encoder.predict(inputs)); });
  ml::internal::setProductPrecision(chosen);
  return seconds;
}

// The position of the benchmarked decoder steps: the eleventh token of a window.
constexpr std::int64_t kStepPosition = 10;

ml::DictionaryFeatureProvider decoderInputs(std::int64_t width = kWidth,
                                            std::int64_t layers = kLayers) {
  const std::int64_t rows = layers * width, position = kStepPosition;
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
  return ml::DictionaryFeatureProvider(
      {{"input_ids", ids},
       {"cache_length", length},
       {"key_cache", randomHalf({1, rows, 1, kCacheLength}, 2)},
       {"value_cache", randomHalf({1, rows, 1, kCacheLength}, 3)},
       {"kv_cache_update_mask", mask},
       {"encoder_output_embeds", randomHalf({1, width, 1, kFrames}, 4)},
       {"decoder_key_padding_mask", padding}});
}

// ---------------------------------------------------------------- machine baselines

// The machine's fp32 product throughput: OpenBLAS on every CPU. The runtime switches
// OpenBLAS's own threads off, so give them back for this and switch them off afterwards.
double sgemmSeconds() {
  static ml::internal::FloatBuffer a(kGemmSize * kGemmSize), b(kGemmSize * kGemmSize),
      c(kGemmSize * kGemmSize);
  static const bool filled = [] {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<float>(i % 7) * 0.1f;
    return true;
  }();
  (void)filled;
  const int previous = openblas_get_num_threads();
  openblas_set_num_threads(static_cast<int>(base::availableProcessors()));
  const double seconds = secondsOf([] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kGemmSize, kGemmSize, kGemmSize, 1.0f,
                a.data(), kGemmSize, b.data(), kGemmSize, 0.0f, c.data(), kGemmSize);
  });
  openblas_set_num_threads(previous);
  return seconds;
}

// oneDNN's fp32 matmul, C = A · B at 2048^3 with B packed into the library's preferred layout,
// run by the library's own OpenMP threads on the given CPUs. A fresh thread confined to them is
// the team's master each time, so the team's threads are confined too. The library splits a
// product among the threads it sees when the primitive is described, so the description, the
// packing and a first run happen on that master, untimed.
class OneDnnMatmul {
 public:
  OneDnnMatmul()
      : engine_(dnnl::engine::kind::cpu, 0),
        plain_({kGemmSize, kGemmSize}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::ab),
        a_(plain_, engine_),
        bPlain_(plain_, engine_),
        c_(plain_, engine_) {
    auto* aData = static_cast<float*>(a_.get_data_handle());
    auto* bData = static_cast<float*>(bPlain_.get_data_handle());
    for (std::int64_t i = 0; i < kGemmSize * kGemmSize; ++i) {
      aData[i] = bData[i] = static_cast<float>(i % 7) * 0.1f;
    }
  }

  double seconds(const cpu_set_t& set, int cpus) {
    double result = 0;
    std::thread master([&] {
      sched_setaffinity(0, sizeof set, &set);
      omp_set_num_threads(cpus);
      const dnnl::memory::desc any({kGemmSize, kGemmSize}, dnnl::memory::data_type::f32,
                                   dnnl::memory::format_tag::any);
      const dnnl::matmul::primitive_desc descriptor(dnnl::matmul::desc(plain_, any, plain_),
                                                    engine_);
      const dnnl::matmul primitive(descriptor);
      dnnl::stream stream(engine_);
      dnnl::memory b(descriptor.weights_desc(), engine_);
      dnnl::reorder(bPlain_, b).execute(stream, bPlain_, b);
      const auto run = [&] {
        primitive.execute(stream, {{DNNL_ARG_SRC, a_}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c_}});
        stream.wait();
      };
      run();
      result = secondsOf(run);
    });
    master.join();
    return result;
  }

 private:
  dnnl::engine engine_;
  dnnl::memory::desc plain_;
  dnnl::memory a_, bPlain_, c_;
};

OneDnnMatmul& oneDnnMatmul() {
  static OneDnnMatmul matmul;
  return matmul;
}

// FFTW's own time for the mel's transforms: kMelFrames real transforms of kFftSize samples in
// one plan (FFTW_MEASURE), on the calling thread.
double fftSeconds() {
  static ml::internal::FloatBuffer frames(kMelFrames * kFftSize),
      spectra(kMelFrames * 2 * (kFftSize / 2 + 1));
  static fftwf_plan plan = [] {
    const int n = static_cast<int>(kFftSize), bins = static_cast<int>(kFftSize / 2 + 1);
    fftwf_plan p = fftwf_plan_many_dft_r2c(
        1, &n, static_cast<int>(kMelFrames), frames.data(), nullptr, 1, n,
        reinterpret_cast<fftwf_complex*>(spectra.data()), nullptr, 1, bins, FFTW_MEASURE);
    for (std::size_t i = 0; i < frames.size(); ++i)
      frames[i] = std::sin(0.01f * static_cast<float>(i));
    return p;
  }();
  return secondsOf([] { fftwf_execute(plan); });
}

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

// Seconds for the CPUs of `pool` to read slice `slice` of `slices` equal slices of a buffer far
// larger than the caches, each thread its share.
double bandwidthSeconds(ml::internal::ThreadPool& pool, int slice = 0, int slices = 1) {
  static ml::internal::FloatBuffer buffer = [] {
    ml::internal::FloatBuffer b(kBandwidthBytes / sizeof(float));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 1.0f;
    return b;
  }();
  constexpr std::int64_t kBlocks = 256;
  const std::size_t count = buffer.size() / static_cast<std::size_t>(slices);
  const float* data = buffer.data() + count * static_cast<std::size_t>(slice);
  std::atomic<float> sink{0};
  const double seconds = secondsOf([&] {
    pool.parallelFor(kBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
      const std::size_t first = count * static_cast<std::size_t>(begin) / kBlocks;
      const std::size_t last = count * static_cast<std::size_t>(end) / kBlocks;
      sink = sink + readAll(data + first, last - first);
    });
  });
  benchmark::DoNotOptimize(sink.load());
  return seconds;
}

// Read bandwidth of the whole machine.
double bandwidthSeconds() {
  static ml::internal::ThreadPool pool;
  return bandwidthSeconds(pool);
}

// ---------------------------------------------------------------- CPU sets and load

cpu_set_t processCpus() {
  static const cpu_set_t all = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  return all;
}

// The first `count` CPUs of the process's set.
cpu_set_t firstCpus(int count) {
  const cpu_set_t all = processCpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  }
  return set;
}

void confineThisThread(const cpu_set_t& set) {
  sched_setaffinity(0, sizeof set, &set);
}

// Threads that spin until destroyed: the other work of a busy desktop.
class BusyLoad {
 public:
  explicit BusyLoad(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t counter = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++counter);
      });
    }
  }
  ~BusyLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- models per CPU count

// An encoder and a decoder loaded while confined to `cpus` CPUs, so their pools have that
// many threads (and inherit the confinement).
struct Runtime {
  int cpus = 0;
  cpu_set_t set{};
  std::shared_ptr<ml::Model> encoder, decoder, mel;
  std::vector<double> encoderSeconds[2], stepSeconds[2];              // [idle, loaded]
  std::vector<double> encoderFp32Seconds, matmulSeconds, melSeconds;  // idle
};

std::unique_ptr<Runtime> loadRuntime(int cpus) {
  auto runtime = std::make_unique<Runtime>();
  runtime->cpus = cpus;
  runtime->set = firstCpus(cpus);
  confineThisThread(runtime->set);
  runtime->encoder = ml::Model::load(modelFolder() / "AudioEncoder.mlmodelc");
  runtime->decoder = ml::Model::load(modelFolder() / "TextDecoder.mlmodelc");
  runtime->mel = ml::Model::load(modelFolder() / "MelSpectrogram.mlmodelc");
  confineThisThread(processCpus());
  return runtime;
}

// ---------------------------------------------------------------- memory

std::uintmax_t weightFileBytes() {
  std::uintmax_t bytes = 0;
  for (const char* name :
       {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"}) {
    bytes += std::filesystem::file_size(modelFolder() / (std::string(name) + ".mlmodelc") /
                                        "weights.safetensors");
  }
  return bytes;
}

double peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What a separate process measures running the whole pipeline: its peak resident set, and the
// minor page faults of a window after the first.
struct PipelineFigures {
  double firstWindowPeakBytes = 0;  // up to the end of the first window
  double peakBytes = 0;
  double faultsPerWindow = 0;  // the most of the windows after the first
};

constexpr int kPipelineWindows = 3;

// Runs the whole pipeline for a few windows (each with its own audio, so each builds its own
// cross-attention keys and values) in a child process; a fresh process keeps benchmark buffers
// and the model generator out of the figures.
PipelineFigures pipelineFigures() {
  const auto folder = modelFolder();
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    auto mel = ml::Model::load(folder / "MelSpectrogram.mlmodelc");
    auto audioEncoder = ml::Model::load(folder / "AudioEncoder.mlmodelc");
    auto textDecoder = ml::Model::load(folder / "TextDecoder.mlmodelc");
    auto prefill = ml::Model::load(folder / "TextDecoderContextPrefill.mlmodelc");
    const std::int64_t rows = kLayers * kWidth;
    ml::MultiArray audio({480000}, ml::MultiArrayDataType::float32);
    ml::MultiArray ids({1}, ml::MultiArrayDataType::int32),
        length({1}, ml::MultiArrayDataType::int32),
        mask({1, kCacheLength}, ml::MultiArrayDataType::int32),
        padding({1, kCacheLength}, ml::MultiArrayDataType::float16),
        keys({1, rows, 1, kCacheLength}, ml::MultiArrayDataType::float16),
        values({1, rows, 1, kCacheLength}, ml::MultiArrayDataType::float16),
        task({1}, ml::MultiArrayDataType::int32), language({1}, ml::MultiArrayDataType::int32);
    language.setValue(0, 50259);
    PipelineFigures figures;
    for (int window = 0; window < kPipelineWindows; ++window) {
      for (std::int64_t i = 0; i < audio.count(); ++i) {
        audio.setValue(i, 0.1 * std::sin(0.01 * (1 + window) * static_cast<double>(i)));
      }
      const long faultsBefore = minorFaults();
      prefill->predict(ml::DictionaryFeatureProvider({{"task", task}, {"language", language}}));
      auto features = mel->predict(ml::DictionaryFeatureProvider({{"audio", audio}}));
      auto embeds = audioEncoder->predict(ml::DictionaryFeatureProvider(
          {{"melspectrogram_features",
            *features->featureValue("melspectrogram_features")->multiArrayValue()}}));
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
             {"key_cache", keys},
             {"value_cache", values},
             {"kv_cache_update_mask", mask},
             {"encoder_output_embeds",
              *embeds->featureValue("encoder_output_embeds")->multiArrayValue()},
             {"decoder_key_padding_mask", padding}}));
      }
      if (window == 0) figures.firstWindowPeakBytes = peakResidentBytes();
      if (window > 0) {
        figures.faultsPerWindow =
            std::max(figures.faultsPerWindow, static_cast<double>(minorFaults() - faultsBefore));
      }
    }
    figures.peakBytes = peakResidentBytes();
    const bool written = write(pipeEnds[1], &figures, sizeof figures) == sizeof figures;
    _exit(written ? 0 : 1);
  }
  close(pipeEnds[1]);
  PipelineFigures figures;
  if (child > 0 && read(pipeEnds[0], &figures, sizeof figures) != sizeof figures) figures = {};
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return figures;
}

// ---------------------------------------------------------------- the interleaved report

void decoderStepReport();  // below

void printPipeline(const PipelineFigures& pipeline) {
  if (pipeline.peakBytes <= 0) return;
  const auto fileBytes = static_cast<double>(weightFileBytes());
  std::printf(
      "memory: peak RSS %.0f MB running the four models for %d windows, weight files %.0f MB: "
      "%.2f x (goal <= 1.25); in the first window %.0f MB: %.2f x\n",
      pipeline.peakBytes / 1e6, kPipelineWindows, fileBytes / 1e6, pipeline.peakBytes / fileBytes,
      pipeline.firstWindowPeakBytes / 1e6, pipeline.firstWindowPeakBytes / fileBytes);
  std::printf(
      "page faults: %.0f minor faults in a window after the first (prefill, mel, encoder, "
      "three decoder steps with a new encoder output) (goal <= 100)\n",
      pipeline.faultsPerWindow);
}

void report() {
  const PipelineFigures pipeline = pipelineFigures();  // before this process starts any thread
  std::vector<std::unique_ptr<Runtime>> runtimes;
  for (int cpus : kThreadCounts) {
    if (cpus <= static_cast<int>(base::availableProcessors())) {
      runtimes.push_back(loadRuntime(cpus));
    }
  }
  std::fprintf(stderr, "models loaded\n");
  const auto encoderIn = encoderInputs();
  const auto decoderIn = decoderInputs();
  const auto melIn = melInputs();
  for (auto& runtime : runtimes) {
    confineThisThread(runtime->set);
    runtime->encoder->predict(encoderIn);
    fp32EncoderSeconds(*runtime->encoder, encoderIn);
    runtime->mel->predict(melIn);
    for (int i = 0; i < kWarmUpSteps; ++i) runtime->decoder->predict(decoderIn);
  }
  confineThisThread(processCpus());
  std::vector<double> sgemm, bandwidth, fft;
  double loadAverage[3] = {0, 0, 0};
  getloadavg(loadAverage, 3);
  const double loadBefore = loadAverage[0];
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round + 1, kRounds);
    sgemm.push_back(sgemmSeconds());
    bandwidth.push_back(bandwidthSeconds());
    confineThisThread(firstCpus(1));
    fft.push_back(fftSeconds());
    confineThisThread(processCpus());
    for (auto& runtime : runtimes) {
      runtime->matmulSeconds.push_back(oneDnnMatmul().seconds(runtime->set, runtime->cpus));
      confineThisThread(runtime->set);
      runtime->encoderFp32Seconds.push_back(fp32EncoderSeconds(*runtime->encoder, encoderIn));
      runtime->melSeconds.push_back(
          secondsOf([&] { benchmark::DoNotOptimize(runtime->mel->predict(melIn)); }));
      confineThisThread(processCpus());
    }
    for (int loaded = 0; loaded < 2; ++loaded) {
      std::unique_ptr<BusyLoad> load;
      if (loaded == 1) load = std::make_unique<BusyLoad>(kBusyThreads);
      for (auto& runtime : runtimes) {
        confineThisThread(runtime->set);
        runtime->encoderSeconds[loaded].push_back(
            secondsOf([&] { benchmark::DoNotOptimize(runtime->encoder->predict(encoderIn)); }));
        for (int step = 0; step < kStepsPerRound; ++step) {
          runtime->stepSeconds[loaded].push_back(
              secondsOf([&] { benchmark::DoNotOptimize(runtime->decoder->predict(decoderIn)); }));
        }
      }
      confineThisThread(processCpus());
    }
  }
  getloadavg(loadAverage, 3);
  const double sgemmRate = 2.0 * std::pow(kGemmSize, 3) / median(sgemm) / 1e9;
  const double bytesPerSecond = static_cast<double>(kBandwidthBytes) / median(bandwidth);
  std::printf("machine: %zu CPUs; load average %.1f before, %.1f after (other work on the host)\n",
              base::availableProcessors(), loadBefore, loadAverage[0]);
  std::printf(
      "baselines (medians of %d interleaved rounds): sgemm %.0f GFLOP/s on every CPU, "
      "read bandwidth %.1f GB/s\n",
      kRounds, sgemmRate, bytesPerSecond / 1e9);
  std::printf("%5s | %-31s | %-31s | %s\n", "CPUs", "encoder ms (GFLOP/s) idle/load",
              "decoder step ms idle/load", "load ratios enc/step");
  const Runtime* widest = nullptr;
  for (const auto& runtime : runtimes) {
    const double encoderIdle = median(runtime->encoderSeconds[0]);
    const double encoderLoaded = median(runtime->encoderSeconds[1]);
    const double stepIdle = median(runtime->stepSeconds[0]);
    const double stepLoaded = median(runtime->stepSeconds[1]);
    std::printf("%5d | %6.1f (%4.0f) / %6.1f (%4.0f) | %6.2f / %6.2f %15s | %.2f / %.2f\n",
                runtime->cpus, encoderIdle * 1e3, encoderFlops() / encoderIdle / 1e9,
                encoderLoaded * 1e3, encoderFlops() / encoderLoaded / 1e9, stepIdle * 1e3,
                stepLoaded * 1e3, "", encoderLoaded / encoderIdle, stepLoaded / stepIdle);
    widest = runtime.get();
  }
  const bool bf16 = ml::internal::productPrecision() == ml::internal::ProductPrecision::bf16;
  std::printf(
      "encoder vs oneDNN fp32 matmul (2048^3, packed weights, same CPUs), GFLOP/s; "
      "default products: %s\n",
      bf16 ? "bf16 (AVX512-BF16)" : "fp32 (no AVX512-BF16 here)");
  std::printf("%5s | %9s | %-22s | %-22s | %s\n", "CPUs", "matmul", "encoder fp32 (goal>=0.83)",
              "encoder default (bf16 goal>=1.2)", "mel 30 s ms (x fft)");
  const double fftIdle = median(fft);
  for (const auto& runtime : runtimes) {
    const double matmulRate = 2.0 * std::pow(kGemmSize, 3) / median(runtime->matmulSeconds) / 1e9;
    const double fp32Rate = encoderFlops() / median(runtime->encoderFp32Seconds) / 1e9;
    const double defaultRate = encoderFlops() / median(runtime->encoderSeconds[0]) / 1e9;
    const double melIdle = median(runtime->melSeconds);
    std::printf("%5d | %9.0f | %6.0f = %5.2f x      | %6.0f = %5.2f x        | %6.1f (%.2f x)\n",
                runtime->cpus, matmulRate, fp32Rate, fp32Rate / matmulRate, defaultRate,
                defaultRate / matmulRate, melIdle * 1e3, melIdle / fftIdle);
  }
  std::printf("FFTW alone, %lld frames of %lld, 1 CPU: %.2f ms\n",
              static_cast<long long>(kMelFrames), static_cast<long long>(kFftSize), fftIdle * 1e3);
  if (widest != nullptr) {
    const double encoderIdle = median(widest->encoderSeconds[0]);
    const double stepIdle = median(widest->stepSeconds[0]);
    std::printf(
        "encoder, %d CPUs: %.1f GFLOP at %.0f GFLOP/s default, %.0f GFLOP/s fp32 forced; "
        "OpenBLAS sgemm on every CPU %.0f GFLOP/s (for the record: %.2f x / %.2f x)\n",
        widest->cpus, encoderFlops() / 1e9, encoderFlops() / encoderIdle / 1e9,
        encoderFlops() / median(widest->encoderFp32Seconds) / 1e9, sgemmRate,
        encoderFlops() / encoderIdle / 1e9 / sgemmRate,
        encoderFlops() / median(widest->encoderFp32Seconds) / 1e9 / sgemmRate);
    std::printf(
        "under load, %d CPUs, %d busy threads: decoder step %.2f x idle (goal <= 1.5), "
        "encoder %.2f x idle (goal <= 2)\n",
        widest->cpus, kBusyThreads, median(widest->stepSeconds[1]) / stepIdle,
        median(widest->encoderSeconds[1]) / encoderIdle);
  }
  printPipeline(pipeline);
  decoderStepReport();
}

// ---------------------------------------------------------------- decoder step
//
// A decoder step is bound by the bytes it reads: every weight it uses once (the cross-attention
// key and value projections are used only when an encoder output is new, and one row of the
// position embedding), the cross-attention keys and values of the window, and the visible
// columns of the self-attention caches. Its floor is those bytes at the read bandwidth of as
// many CPUs as the step runs on, measured in the same rounds; the figure is
//
//   step time / (bytes read / read bandwidth)                                 goal <= 1.5
//
// for the 512-wide 6-layer and the 1280-wide 4-layer decoder (F16, 1500 frames, step at
// position 10), at 1, 4 and 8 CPUs. Beside it: the step at 8 CPUs vs at 4 (goal <= 1), the
// step beside four busy threads on every CPU vs idle (goal <= 1.5), and the cross-attention
// cache's build for a new encoder output (the step with a new output minus the step).
//
// Every figure is taken for each rule of choosing the step's width (StepWidthRule): decoders
// loaded under each rule, timed in the same rounds, the rules' order alternating from one round
// to the next, so that both see the same share of the host's other work. One rule alone:
// --step-width-rule=moving-averages or --step-width-rule=recent-means (that rule is then also
// the one the whole report's decoders use).

struct DecoderShape {
  const char* name;
  std::int64_t width, layers, heads;
};
constexpr DecoderShape kDecoderShapes[] = {{"512x6", 512, 6, 8}, {"1280x4", 1280, 4, 20}};
const int kStepCpuCounts[] = {1, 4, 8};

using ml::internal::StepWidthRule;
// The rules the decoder-step report compares (--step-width-rule).
std::vector<StepWidthRule>& stepWidthRules() {
  static std::vector<StepWidthRule> rules{StepWidthRule::movingAverages,
                                          StepWidthRule::recentMeans};
  return rules;
}
constexpr int kBandwidthSlices = 8;  // 64 MB each
constexpr double kBandwidthSliceBytes = static_cast<double>(kBandwidthBytes / kBandwidthSlices);

std::filesystem::path decoderFolder(const DecoderShape& shape) {
  if (shape.width == kWidth && shape.layers == kLayers) {
    return modelFolder() / "TextDecoder.mlmodelc";
  }
  const std::string name = "quillo_ml_bench_decoder_" + std::string(shape.name) + "_format1";
  return bench::cachedFolder(name,
                             [&](const std::filesystem::path& folder) {
                               ml::TestModelOptions o;
                               o.width = shape.width;
                               o.layers = shape.layers;
                               o.heads = shape.heads;
                               o.alignmentHeads = {{1, 1}, {2, 2}};
                               ml::writeTestTextDecoder(folder / "TextDecoder.mlmodelc", o);
                             }) /
         "TextDecoder.mlmodelc";
}

// What one step reads, in bytes.
struct StepBytes {
  double weights = 0;     // weights the step uses, as stored
  double unread = 0;      // weights it does not use (cross-attention key and value)
  double crossCache = 0;  // float16 keys and values over the frames, every layer
  double selfCache = 0;   // float16 keys and values of the visible columns, every layer
  double total() const { return weights + crossCache + selfCache; }
};

StepBytes stepBytes(const std::filesystem::path& folder, const DecoderShape& shape) {
  StepBytes bytes;
  const ml::internal::SafetensorsFile file(folder / "weights.safetensors", "bench");
  for (const auto& [name, info] : file.tensors()) {
    const auto size = static_cast<double>(info.end - info.begin);
    if (name.find("cross_attn.key.") != std::string::npos ||
        name.find("cross_attn.value.") != std::string::npos) {
      bytes.unread += size;
    } else if (name == "positional_embedding") {
      bytes.weights += size / static_cast<double>(info.shape[0]);  // the step's row
      bytes.unread += size - size / static_cast<double>(info.shape[0]);
    } else {
      bytes.weights += size;
    }
  }
  const double rows = static_cast<double>(shape.layers * shape.width);
  bytes.crossCache = 2 * rows * kFrames * sizeof(ml::Half);
  bytes.selfCache = 2 * rows * (kStepPosition + 1) * sizeof(ml::Half);
  return bytes;
}

// Figures of one CPU count, per rule (in the order of stepWidthRules()), per decoder shape.
template <typename T>
using PerRule = std::vector<std::vector<T>>;

struct StepRun {
  int cpus = 0;
  cpu_set_t set{};
  std::unique_ptr<ml::internal::ThreadPool> pool;  // the bandwidth readers, as many CPUs
  std::vector<double> bandwidth;                   // bytes per second
  PerRule<std::shared_ptr<ml::Model>> decoders;
  PerRule<std::vector<double>> idle, loaded, build;
};

void decoderStepReport() {
  const std::vector<StepWidthRule> rules = stepWidthRules();
  const std::size_t shapes = std::size(kDecoderShapes);
  std::vector<ml::DictionaryFeatureProvider> inputs;
  std::vector<StepBytes> bytes;
  for (const auto& shape : kDecoderShapes) {
    inputs.push_back(decoderInputs(shape.width, shape.layers));
    bytes.push_back(stepBytes(decoderFolder(shape), shape));
  }
  std::vector<StepRun> runs;
  const auto available = static_cast<int>(base::availableProcessors());
  const StepWidthRule chosenRule = ml::internal::stepWidthRule();
  for (int cpus : kStepCpuCounts) {
    if (cpus > available) continue;
    StepRun run;
    run.cpus = cpus;
    run.set = firstCpus(cpus);
    confineThisThread(run.set);
    run.pool = std::make_unique<ml::internal::ThreadPool>();
    for (const StepWidthRule rule : rules) {
      // A decoder's step width takes the rule in force at its load.
      ml::internal::setStepWidthRule(rule);
      auto& decoders = run.decoders.emplace_back();
      for (const auto& shape : kDecoderShapes)
        decoders.push_back(ml::Model::load(decoderFolder(shape)));
    }
    run.idle.assign(rules.size(), std::vector<std::vector<double>>(shapes));
    run.loaded = run.build = run.idle;
    runs.push_back(std::move(run));
  }
  ml::internal::setStepWidthRule(chosenRule);
  confineThisThread(processCpus());
  // The rules in this round's order: as listed in even rounds, reversed in odd ones.
  const auto ruleOrder = [&](int round) {
    std::vector<std::size_t> order(rules.size());
    for (std::size_t r = 0; r < rules.size(); ++r) {
      order[r] = round % 2 == 0 ? r : rules.size() - 1 - r;
    }
    return order;
  };
  double loadAverage[3] = {0, 0, 0};
  getloadavg(loadAverage, 3);
  const double loadBefore = loadAverage[0];
  for (int round = 0; round < kRounds; ++round) {
    std::fprintf(stderr, "decoder step: round %d of %d\n", round + 1, kRounds);
    for (auto& run : runs) {
      confineThisThread(run.set);
      // As many reads as steps of one rule, each about as long as a step, so that the two
      // medians see the same share of the host's other work; the slices rotate through the
      // buffer, so none is still cached from its last read.
      for (int read = 0; read < kStepsPerRound; ++read) {
        const int slice = (round * kStepsPerRound + read) % kBandwidthSlices;
        run.bandwidth.push_back(kBandwidthSliceBytes /
                                bandwidthSeconds(*run.pool, slice, kBandwidthSlices));
      }
      for (std::size_t m = 0; m < shapes; ++m) {
        for (const std::size_t r : ruleOrder(round)) {
          auto& decoder = *run.decoders[r][m];
          // The first step of a round builds the cross-attention cache (the previous round
          // left another output's), and lets the decoder settle its step width.
          for (int i = 0; i < (round == 0 ? kWarmUpSteps : 2); ++i) decoder.predict(inputs[m]);
          std::vector<double> steps;
          for (int step = 0; step < kStepsPerRound; ++step) {
            steps.push_back(
                secondsOf([&] { benchmark::DoNotOptimize(decoder.predict(inputs[m])); }));
          }
          run.idle[r][m].insert(run.idle[r][m].end(), steps.begin(), steps.end());
          // A new encoder output, as every window brings.
          auto fresh = inputs[m];
          fresh.set("encoder_output_embeds",
                    ml::FeatureValue(randomHalf({1, kDecoderShapes[m].width, 1, kFrames},
                                                static_cast<unsigned>(100 + round))));
          const double withBuild =
              secondsOf([&] { benchmark::DoNotOptimize(decoder.predict(fresh)); });
          run.build[r][m].push_back(withBuild - median(steps));
        }
      }
    }
    // Beside four busy threads, on every CPU.
    {
      auto& run = runs.back();
      const BusyLoad load(kBusyThreads);
      confineThisThread(run.set);
      for (std::size_t m = 0; m < shapes; ++m) {
        for (const std::size_t r : ruleOrder(round)) {
          auto& decoder = *run.decoders[r][m];
          decoder.predict(inputs[m]);
          for (int step = 0; step < kStepsPerRound; ++step) {
            run.loaded[r][m].push_back(
                secondsOf([&] { benchmark::DoNotOptimize(decoder.predict(inputs[m])); }));
          }
        }
      }
    }
    confineThisThread(processCpus());
  }
  getloadavg(loadAverage, 3);
  std::printf(
      "\ndecoder step (F16, %lld frames, position %lld; medians of %d interleaved rounds); "
      "load average %.1f before, %.1f after\n",
      static_cast<long long>(kFrames), static_cast<long long>(kStepPosition), kRounds, loadBefore,
      loadAverage[0]);
  for (std::size_t m = 0; m < shapes; ++m) {
    std::printf(
        "  %s bytes a step reads: %.1f MB = weights %.1f + cross cache %.1f + visible self "
        "cache %.2f (not read: %.1f MB of cross key/value projections and positions)\n",
        kDecoderShapes[m].name, bytes[m].total() / 1e6, bytes[m].weights / 1e6,
        bytes[m].crossCache / 1e6, bytes[m].selfCache / 1e6, bytes[m].unread / 1e6);
  }
  std::printf("  step width rules: ");
  for (std::size_t r = 0; r < rules.size(); ++r) {
    std::printf("%s%s", r == 0 ? "" : ", ", std::string(toString(rules[r])).c_str());
  }
  std::printf(" (the runtime's default: %s)\n", std::string(toString(chosenRule)).c_str());
  std::printf("  %-7s %4s %-15s | %9s | %8s | %7s | %-22s | %s\n", "model", "CPUs", "rule",
              "read GB/s", "floor ms", "step ms", "step / floor (<= 1.5)", "cross cache build ms");
  for (std::size_t m = 0; m < shapes; ++m) {
    for (const auto& run : runs) {
      const double rate = median(run.bandwidth);
      const double floor = bytes[m].total() / rate;
      for (std::size_t r = 0; r < rules.size(); ++r) {
        const double step = median(run.idle[r][m]);
        std::printf("  %-7s %4d %-15s | %9.1f | %8.2f | %7.2f | %8.2f x %-11s | %.1f\n",
                    kDecoderShapes[m].name, run.cpus, std::string(toString(rules[r])).c_str(),
                    rate / 1e9, floor * 1e3, step * 1e3, step / floor,
                    step / floor <= 1.5 ? "(met)" : "(missed)", median(run.build[r][m]) * 1e3);
      }
    }
  }
  const auto& widest = runs.back();
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const std::string rule(toString(rules[r]));
    // More CPUs never make a step slower: the step picks its width among narrower ones too.
    for (std::size_t m = 0; m < shapes; ++m) {
      for (const auto& run : runs) {
        if (run.cpus >= widest.cpus || run.cpus < kStepCpuCounts[1]) continue;
        const double ratio = median(widest.idle[r][m]) / median(run.idle[r][m]);
        std::printf("  %s, %s: step at %d CPUs / step at %d CPUs = %.2f x (goal <= 1) %s\n",
                    rule.c_str(), kDecoderShapes[m].name, widest.cpus, run.cpus, ratio,
                    ratio <= 1.0 ? "(met)" : "(missed)");
      }
    }
    for (std::size_t m = 0; m < shapes; ++m) {
      const double ratio = median(widest.loaded[r][m]) / median(widest.idle[r][m]);
      std::printf(
          "  %s, %s, %d CPUs, %d busy threads: step %.2f ms = %.2f x idle (goal <= 1.5) %s\n",
          rule.c_str(), kDecoderShapes[m].name, widest.cpus, kBusyThreads,
          median(widest.loaded[r][m]) * 1e3, ratio, ratio <= 1.5 ? "(met)" : "(missed)");
    }
  }
  // The rules side by side: each one's step against the first rule's, idle and loaded.
  for (std::size_t r = 1; r < rules.size(); ++r) {
    const std::string first(toString(rules[0])), other(toString(rules[r]));
    for (std::size_t m = 0; m < shapes; ++m) {
      for (const auto& run : runs) {
        const double a = median(run.idle[0][m]), b = median(run.idle[r][m]);
        std::printf("  %s, %d CPUs, idle: %s %.2f ms, %s %.2f ms: %s / %s = %.2f x\n",
                    kDecoderShapes[m].name, run.cpus, first.c_str(), a * 1e3, other.c_str(),
                    b * 1e3, other.c_str(), first.c_str(), b / a);
      }
      const double a = median(widest.loaded[0][m]), b = median(widest.loaded[r][m]);
      std::printf("  %s, %d CPUs, %d busy threads: %s %.2f ms, %s %.2f ms: %s / %s = %.2f x\n",
                  kDecoderShapes[m].name, widest.cpus, kBusyThreads, first.c_str(), a * 1e3,
                  other.c_str(), b * 1e3, other.c_str(), first.c_str(), b / a);
    }
  }
}

// ---------------------------------------------------------------- single figures

void BM_Encoder(benchmark::State& state) {
  static auto encoder = ml::Model::load(modelFolder() / "AudioEncoder.mlmodelc");
  const auto inputs = encoderInputs();
  for (auto _ : state) benchmark::DoNotOptimize(encoder->predict(inputs));
  state.counters["GFLOP/s"] = benchmark::Counter(
      encoderFlops() * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encoder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecoderStep(benchmark::State& state) {
  static auto decoder = ml::Model::load(modelFolder() / "TextDecoder.mlmodelc");
  const auto inputs = decoderInputs();
  decoder->predict(inputs);  // builds the cross-attention keys and values once
  for (auto _ : state) benchmark::DoNotOptimize(decoder->predict(inputs));
}
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sgemm(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(sgemmSeconds());
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * std::pow(kGemmSize, 3) * 1e-9 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sgemm)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_EncoderFp32(benchmark::State& state) {
  static auto encoder = ml::Model::load(modelFolder() / "AudioEncoder.mlmodelc");
  const auto inputs = encoderInputs();
  fp32EncoderSeconds(*encoder, inputs);  // packs the fp32 weights
  for (auto _ : state) state.SetIterationTime(fp32EncoderSeconds(*encoder, inputs));
  state.counters["GFLOP/s"] = benchmark::Counter(
      encoderFlops() * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncoderFp32)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_OneDnnMatmul(benchmark::State& state) {
  const cpu_set_t all = processCpus();
  for (auto _ : state) {
    state.SetIterationTime(oneDnnMatmul().seconds(all, CPU_COUNT(&all)));
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * std::pow(kGemmSize, 3) * 1e-9 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneDnnMatmul)->Unit(benchmark::kMillisecond)->UseManualTime();

// A 30-s window's mel on 1 CPU, and FFTW's transforms of the same frames.
void BM_Mel(benchmark::State& state) {
  confineThisThread(firstCpus(1));
  static auto mel = ml::Model::load(modelFolder() / "MelSpectrogram.mlmodelc");
  const auto inputs = melInputs();
  for (auto _ : state) benchmark::DoNotOptimize(mel->predict(inputs));
  confineThisThread(processCpus());
}
BENCHMARK(BM_Mel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fft(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(fftSeconds());
}
BENCHMARK(BM_Fft)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_MemoryBandwidth(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(bandwidthSeconds());
  state.SetBytesProcessed(static_cast<std::int64_t>(kBandwidthBytes) * state.iterations());
}
BENCHMARK(BM_MemoryBandwidth)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  bool filtered = false, decoderStepOnly = false, memoryOnly = false;
  constexpr std::string_view kRuleFlag = "--step-width-rule=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    filtered = filtered || arg.starts_with("--benchmark_filter");
    decoderStepOnly = decoderStepOnly || arg == "--decoder-step";
    memoryOnly = memoryOnly || arg == "--memory";
    if (arg.starts_with(kRuleFlag)) {
      const std::string_view rule = arg.substr(kRuleFlag.size());
      if (rule == "moving-averages" || rule == "recent-means") {
        const StepWidthRule chosen =
            rule == "moving-averages" ? StepWidthRule::movingAverages : StepWidthRule::recentMeans;
        ml::internal::setStepWidthRule(chosen);
        stepWidthRules() = {chosen};
      } else if (rule != "both") {
        std::fprintf(stderr,
                     "bench_ml: --step-width-rule takes moving-averages, recent-means "
                     "or both, not \"%.*s\"\n",
                     static_cast<int>(rule.size()), rule.data());
        return 2;
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (memoryOnly) {
    printPipeline(pipelineFigures());
  } else if (decoderStepOnly) {
    decoderStepReport();
  } else if (filtered) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    report();
  }
  benchmark::Shutdown();
  return 0;
}
