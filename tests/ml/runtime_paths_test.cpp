// The runtime's machine-dependent paths: weights held as stored, the stored-weight kernels
// on every instruction set this machine has, thread pools sized and narrowed as asked, the
// decoder's step-width choice, and the bf16 products against the fp32 path.

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/processors.h"
#include "ml/half.h"
#include "ml/internal/products.h"
#include "ml/internal/step_kernels.h"
#include "ml/internal/step_width.h"
#include "ml/internal/stored_kernels.h"
#include "ml/internal/thread_pool.h"
#include "ml/model.h"
#include "ml/model_error.h"
#include "ml/step_inputs.h"
#include "ml/test_support.h"

namespace ml {
namespace {

using internal::ProductPrecision;
using internal::StoredSpan;
using internal::TensorType;
using internal::VectorIsa;

double relativeL2(const testing::Vector& actual, const testing::Vector& expected) {
  double difference = 0, norm = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference += (actual[i] - expected[i]) * (actual[i] - expected[i]);
    norm += expected[i] * expected[i];
  }
  return std::sqrt(difference / norm);
}

// `values` stored as `type`, and the values it really holds after rounding.
struct Stored {
  std::vector<std::uint8_t> bytes;
  std::vector<double> exact;
};

Stored store(const std::vector<float>& values, TensorType type) {
  Stored s;
  for (float v : values) {
    if (type == TensorType::f32) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      s.bytes.insert(s.bytes.end(), p, p + 4);
      s.exact.push_back(v);
    } else {
      std::uint16_t bits;
      if (type == TensorType::f16) {
        bits = Half(v).bits();
      } else {
        std::uint32_t word;
        std::memcpy(&word, &v, 4);
        bits = static_cast<std::uint16_t>(word >> 16);  // truncation: still a bf16 value
      }
      s.bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      s.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      s.exact.push_back(StoredSpan(type, &bits).at(0));
    }
  }
  return s;
}

TEST(StoredKernelsTest, EveryInstructionSetMatchesTheExactProducts) {
  testing::PathGuard guard;
  std::mt19937 engine(7);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  constexpr std::int64_t kRows = 5;
  for (std::int64_t n : {1, 7, 16, 37, 64, 515}) {
    std::vector<float> w(static_cast<std::size_t>(kRows * n)), x(static_cast<std::size_t>(n));
    for (float& v : w) v = dist(engine);
    for (float& v : x) v = dist(engine);
    for (auto type : {TensorType::f32, TensorType::f16, TensorType::bf16}) {
      const Stored stored = store(w, type);
      const StoredSpan span(type, stored.bytes.data());
      for (auto isa : {VectorIsa::portable, VectorIsa::avx2, VectorIsa::avx512}) {
        internal::restrictVectorIsa(VectorIsa::avx512);
        internal::restrictVectorIsa(isa);
        SCOPED_TRACE(::testing::Message() << "n " << n << " type " << static_cast<int>(type)
                                          << " isa " << static_cast<int>(internal::vectorIsa()));
        std::vector<float> y(kRows, 1.0f);
        internal::rowProducts(span, n, n, x.data(), 1, kRows, y.data());
        EXPECT_EQ(y[0], 1.0f);  // outside [begin, end)
        std::vector<float> axpy(x.begin(), x.end());
        internal::storedAxpy(0.5f, span, axpy.data(), n);
        for (std::int64_t r = 1; r < kRows; ++r) {
          double expected = 0, magnitude = 0;
          for (std::int64_t i = 0; i < n; ++i) {
            expected += stored.exact[r * n + i] * x[i];
            magnitude += std::abs(stored.exact[r * n + i] * x[i]);
          }
          EXPECT_NEAR(y[r], expected, 1e-6 * magnitude + 1e-30) << "row " << r;
        }
        for (std::int64_t i = 0; i < n; ++i) {
          EXPECT_NEAR(axpy[i], x[i] + 0.5 * stored.exact[i], 1e-6 * (std::abs(x[i]) + 1));
        }
      }
    }
  }
}

TEST(ThreadPoolTest, IsSizedFromTheAffinityMaskAndNarrowsToAWidth) {
  std::size_t confinedSize = 0, confinedCpus = 0;
  std::thread([&] {
    testing::confineToFirstCpu();
    confinedCpus = base::availableProcessors();
    confinedSize = internal::ThreadPool().size();
  }).join();
  EXPECT_EQ(confinedCpus, 1u);
  EXPECT_EQ(confinedSize, 1u);

  internal::ThreadPool pool(4);
  for (std::size_t width : {1u, 2u, 3u, 4u}) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> hits(997);
    for (int repeat = 0; repeat < 20; ++repeat) {
      pool.parallelFor(
          997, 1,
          [&](std::int64_t begin, std::int64_t end) {
            for (auto i = begin; i < end; ++i) ++hits[i];
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
          },
          width);
    }
    for (int hit : hits) ASSERT_EQ(hit, 20);
    EXPECT_LE(threads.size(), width) << width;
  }
}

// Counts the widths `chooser` picks over `steps` steps whose times follow `milliseconds`, over
// the last half of them.
std::map<std::size_t, int> pickedWidths(internal::StepWidth& chooser,
                                        const std::map<std::size_t, double>& milliseconds,
                                        int steps) {
  std::map<std::size_t, int> picked;
  for (int i = 0; i < steps; ++i) {
    const std::size_t width = chooser.pick();
    if (i >= steps / 2) ++picked[width];
    chooser.record(
        width, std::chrono::microseconds(static_cast<std::int64_t>(milliseconds.at(width) * 1000)));
  }
  return picked;
}

TEST(StepWidthTest, CandidatesHalveFromThePoolsSizeToTheRulesNarrowest) {
  using internal::StepWidthRule;
  struct Case {
    StepWidthRule rule;
    std::size_t pool;
    std::vector<std::size_t> candidates;
  };
  const Case cases[] = {
      // Down to one thread: a larger pool has every choice of a smaller one.
      {StepWidthRule::recentMeans, 8, {8, 4, 2, 1}},
      {StepWidthRule::recentMeans, 6, {6, 3, 1}},
      {StepWidthRule::recentMeans, 1, {1}},
      // Down to a quarter of the pool.
      {StepWidthRule::movingAverages, 8, {8, 4, 2}},
      {StepWidthRule::movingAverages, 6, {6, 3, 1}},
      {StepWidthRule::movingAverages, 4, {4, 2, 1}},
      {StepWidthRule::movingAverages, 1, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::StepWidth(c.pool, c.rule).candidates(), c.candidates)
        << toString(c.rule) << ", " << c.pool;
  }
}

TEST(StepWidthTest, SettlesOnTheFastestWidthAndFollowsAChange) {
  internal::StepWidth chooser(8, internal::StepWidthRule::recentMeans);
  const auto run = [&](std::map<std::size_t, double> milliseconds, int steps) {
    return pickedWidths(chooser, milliseconds, steps);
  };
  // Four threads are fastest (a busy machine), then eight (it went idle); the slower widths
  // are still tried now and then.
  auto picked = run({{8, 16.0}, {4, 11.0}, {2, 14.0}, {1, 20.0}}, 200);
  EXPECT_GT(picked[4], 75);
  EXPECT_GT(picked[8], 0);
  EXPECT_GT(picked[2], 0);
  picked = run({{8, 5.0}, {4, 6.0}, {2, 9.0}, {1, 15.0}}, 200);
  EXPECT_GT(picked[8], 75);
  // Within the margin a narrower width keeps the steps: no faster to measure, and fewer
  // threads for a busy machine to deschedule.
  picked = run({{8, 5.9}, {4, 6.0}, {2, 9.0}, {1, 15.0}}, 200);
  EXPECT_GT(picked[4], 75);
  // On a machine busy enough, one thread.
  picked = run({{8, 30.0}, {4, 16.0}, {2, 9.0}, {1, 6.0}}, 200);
  EXPECT_GT(picked[1], 75);
}

TEST(StepWidthTest, MovingAveragesSettleOnTheFastestWidth) {
  internal::StepWidth chooser(8, internal::StepWidthRule::movingAverages);
  const auto run = [&](std::map<std::size_t, double> milliseconds, int steps) {
    return pickedWidths(chooser, milliseconds, steps);
  };
  // Four threads are fastest, then eight; the others are still tried now and then.
  auto picked = run({{8, 16.0}, {4, 11.0}, {2, 14.0}}, 200);
  EXPECT_GT(picked[4], 75);
  EXPECT_GT(picked[8], 0);
  EXPECT_GT(picked[2], 0);
  picked = run({{8, 5.0}, {4, 6.0}, {2, 9.0}}, 200);
  EXPECT_GT(picked[8], 75);
  // The fastest average wins, by however little; between equals the wider.
  picked = run({{8, 6.0}, {4, 5.9}, {2, 9.0}}, 200);
  EXPECT_GT(picked[4], 75);
  internal::StepWidth fresh(8, internal::StepWidthRule::movingAverages);
  picked = pickedWidths(fresh, {{8, 6.0}, {4, 6.0}, {2, 6.0}}, 200);
  EXPECT_GT(picked[8], 75);
  // The narrowest candidate when it is the fastest.
  picked = run({{8, 30.0}, {4, 16.0}, {2, 9.0}}, 200);
  EXPECT_GT(picked[2], 75);
}

// A decoder's step width takes the rule in force when it is made.
TEST(StepWidthTest, TakesTheProcessWideRuleWhenMade) {
  using internal::StepWidthRule;
  const StepWidthRule chosen = internal::stepWidthRule();
  for (const StepWidthRule rule : {StepWidthRule::recentMeans, StepWidthRule::movingAverages}) {
    internal::setStepWidthRule(rule);
    EXPECT_EQ(internal::StepWidth(8).rule(), rule);
    EXPECT_EQ(internal::StepWidth(8).candidates().back(),
              rule == StepWidthRule::recentMeans ? 1u : 2u);
  }
  internal::setStepWidthRule(chosen);
}

// A two-layer encoder small enough to load in milliseconds.
TestModelOptions tinyEncoderOptions() {
  TestModelOptions o;
  o.mels = 8;
  o.width = 16;
  o.heads = 2;
  o.layers = 2;
  o.audioFrames = 10;
  return o;
}

class WeightsAsStoredTest : public ::testing::TestWithParam<TestWeightType> {};

TEST_P(WeightsAsStoredTest, AModelHoldsItsWeightsAtTheirSizeOnDisk) {
  TestModelOptions o = tinyEncoderOptions();
  o.weightType = GetParam();
  const auto folder = testing::freshFolder("as_stored") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, o);
  const auto fileBytes = std::filesystem::file_size(folder / "weights.safetensors");
  std::ifstream in(folder / "weights.safetensors", std::ios::binary);
  std::uint64_t headerLength = 0;
  in.read(reinterpret_cast<char*>(&headerLength), sizeof headerLength);
  // Every tensor of the encoder file is used, so the weights are the file's data bytes.
  EXPECT_EQ(Model::load(folder)->weightBytes(), fileBytes - sizeof headerLength - headerLength);
}

INSTANTIATE_TEST_SUITE_P(EveryType, WeightsAsStoredTest,
                         ::testing::Values(TestWeightType::f32, TestWeightType::f16,
                                           TestWeightType::bf16));

// An encoder packs its products' weights once, at load, for the precision then in force, and
// holds them only packed. Another precision is packed on its first pass from the weights file,
// then kept: a pass in it after the file is gone fails with a clear error, passes in the
// packed ones still run and give the same values as before.
TEST(PackedWeightsTest, AnotherPrecisionIsPackedFromTheFileOnceAndKept) {
  testing::PathGuard guard;
  internal::setProductPrecision(ProductPrecision::bf16);
  if (internal::productPrecision() != ProductPrecision::bf16) {
    GTEST_SKIP() << "no AVX512-BF16 here: only fp32 products";
  }
  TestModelOptions o = tinyEncoderOptions();
  const auto folder = testing::freshFolder("packed") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, o);
  auto encoder = Model::load(folder);
  const MultiArray mel = testing::randomHalfArray({1, o.mels, 1, 2 * o.audioFrames}, 3, 1.0);
  const auto run = [&] { return testing::encodedValues(*encoder, mel); };
  const auto bf16 = run();
  internal::setProductPrecision(ProductPrecision::fp32);
  const auto fp32 = run();  // packed from the file now
  std::filesystem::rename(folder / "weights.safetensors", folder / "moved.safetensors");
  EXPECT_EQ(run(), fp32);
  internal::setProductPrecision(ProductPrecision::bf16);
  EXPECT_EQ(run(), bf16);
  std::filesystem::rename(folder / "moved.safetensors", folder / "weights.safetensors");

  auto second = Model::load(folder);  // bf16 at load
  std::filesystem::remove(folder / "weights.safetensors");
  internal::setProductPrecision(ProductPrecision::fp32);
  try {
    second->predict(DictionaryFeatureProvider({{"melspectrogram_features", mel}}));
    ADD_FAILURE() << "an fp32 pass ran without its weights";
  } catch (const ModelError& error) {
    EXPECT_NE(std::string(error.what()).find("AudioEncoder"), std::string::npos) << error.what();
  }
  internal::setProductPrecision(ProductPrecision::bf16);
  auto again = second->predict(DictionaryFeatureProvider({{"melspectrogram_features", mel}}));
  EXPECT_EQ(testing::valuesOf(*again->featureValue("encoder_output_embeds")->multiArrayValue()),
            bf16);
}

// The encoder and a decoder step of a generated model on the fast paths (bf16 products where
// the processor has them, the widest vector kernels) against the fp32, portable path.
TEST(ProductPathsTest, FastPathsStayWithinOnePercentOfTheFp32Path) {
  testing::PathGuard guard;
  const TestModelOptions o = testing::smallPairOptions();
  const auto folder = testing::freshFolder("paths");
  writeTestAudioEncoder(folder / "AudioEncoder.mlmodelc", o);
  writeTestTextDecoder(folder / "TextDecoder.mlmodelc", o);
  auto encoder = Model::load(folder / "AudioEncoder.mlmodelc");
  auto decoder = Model::load(folder / "TextDecoder.mlmodelc");
  const MultiArray mel = testing::randomHalfArray({1, o.mels, 1, 2 * o.audioFrames}, 3, 1.0);

  const auto runBoth = [&] {
    auto embeds = *encoder->predict(DictionaryFeatureProvider({{"melspectrogram_features", mel}}))
                       ->featureValue("encoder_output_embeds")
                       ->multiArrayValue();
    auto out = decoder->predict(testing::stepInputs(o, embeds, 5, 50300));
    return std::pair{testing::valuesOf(embeds),
                     testing::valuesOf(*out->featureValue("logits")->multiArrayValue())};
  };
  internal::setProductPrecision(ProductPrecision::fp32);
  internal::restrictVectorIsa(VectorIsa::portable);
  const auto [referenceEmbeds, referenceLogits] = runBoth();
  internal::setProductPrecision(ProductPrecision::bf16);
  internal::restrictVectorIsa(VectorIsa::avx512);
  const auto [embeds, logits] = runBoth();
  EXPECT_LE(relativeL2(embeds, referenceEmbeds), 1e-2);
  EXPECT_LE(relativeL2(logits, referenceLogits), 1e-2);
  if (internal::productPrecision() != ProductPrecision::bf16) {
    GTEST_LOG_(INFO) << "no AVX512-BF16 here: both runs used fp32 products";
  }
}

// What a product applies as it stores its rows (the bias, GELU, the sum with the rows there)
// gives what separate passes over its plain result give, within float rounding, in either
// precision and whether the rows it writes are contiguous or have a pitch.
TEST(ProductPathsTest, FusedBiasGeluAndSumMatchSeparatePasses) {
  testing::PathGuard guard;
  std::mt19937 engine(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  constexpr std::int64_t kRows = 37, kK = 48, kN = 40;
  std::vector<float> w(kN * kK), a(kRows * kK), bias(kN), before(kRows * 2 * kN);
  for (auto* values : {&w, &a, &bias, &before}) {
    for (float& v : *values) v = 2.0f * dist(engine);
  }
  for (auto precision : {ProductPrecision::fp32, ProductPrecision::bf16}) {
    internal::setProductPrecision(precision);
    const auto operand = internal::ProductOperand::fromWeight(StoredSpan(TensorType::f32, w.data()),
                                                              kN, kK, internal::productPrecision());
    for (std::int64_t ldc : {kN, 2 * kN}) {
      std::vector<float> plain(kRows * kN);
      operand.multiply(kRows, a.data(), kK, plain.data(), kN, false);
      for (bool gelu : {false, true}) {
        for (bool accumulate : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "precision " << static_cast<int>(precision) << " ldc " << ldc << " gelu "
                       << gelu << " sum " << accumulate);
          std::vector<float> fused(before);
          internal::ProductOperand::Epilogue epilogue;
          epilogue.bias = bias.data();
          epilogue.gelu = gelu;
          epilogue.accumulate = accumulate;
          operand.multiply(kRows, a.data(), kK, fused.data(), ldc, epilogue);
          for (std::int64_t r = 0; r < kRows; ++r) {
            for (std::int64_t j = 0; j < kN; ++j) {
              double expected = static_cast<double>(plain[r * kN + j]) + bias[j];
              if (gelu) expected = testing::gelu(expected);
              if (accumulate) expected += before[r * ldc + j];
              ASSERT_NEAR(fused[r * ldc + j], expected, 2e-6 * (std::abs(expected) + 1))
                  << r << " " << j;
            }
            // Beyond the row's outputs, the pitch's gap is left alone.
            for (std::int64_t j = kN; j < ldc; ++j) {
              ASSERT_EQ(fused[r * ldc + j], before[r * ldc + j]);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace ml
