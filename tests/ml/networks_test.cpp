// Each network against a naive double-precision reference on tiny random models.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "ml/model.h"
#include "ml/model_error.h"
#include "ml/test_support.h"

namespace ml {
namespace {

using testing::Vector;

// Outputs are float16: about three decimal digits, plus fp32 accumulation differences.
constexpr double kTolerance = 4e-3;

// The tolerance is relative for expected values above 1 in magnitude and absolute below: at 4e-3,
// an expected 5 may be off by 0.02 and an expected 0.1 by 0.004. This keeps values near zero from
// demanding more digits than float16 results carry. A failed ASSERT leaves this helper only, so
// the caller carries on.
void expectNear(const Vector& actual, const Vector& expected, double tolerance, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::abs(expected[i])))
        << what << " element " << i;
  }
}

// The returned array is a handle that shares the output's storage, so callers may keep it after a
// temporary provider is gone.
MultiArray output(const FeatureProvider& provider, const char* name) {
  auto value = provider.featureValue(name);
  EXPECT_TRUE(value.has_value()) << name;
  return *value->multiArrayValue();
}

// ---------------------------------------------------------------- mel spectrogram

Vector referenceMel(const Vector& audio, const Vector& filters, std::int64_t mels) {
  // A real signal of 400 samples has 400 / 2 + 1 = 201 distinct frequency bins; the rest mirror
  // them.
  constexpr std::int64_t kFft = 400, kHop = 160, kBins = 201;
  const auto n = static_cast<std::int64_t>(audio.size());
  // Only whole hops count: 3200 samples give 20 frames.
  const std::int64_t frames = n / kHop;
  Vector logMel(static_cast<std::size_t>(mels * frames));
  double maximum = -INFINITY;
  for (std::int64_t t = 0; t < frames; ++t) {
    Vector power(kBins);
    for (std::int64_t k = 0; k < kBins; ++k) {
      double re = 0, im = 0;
      for (std::int64_t i = 0; i < kFft; ++i) {
        // The window is centred on t * kHop, so frame 0 starts at sample -200 and the last frames
        // run past the end.
        std::int64_t j = t * kHop - kFft / 2 + i;
        // Out-of-range positions are reflected about the end samples without repeating them: -1
        // reads sample 1, and n reads sample n - 2.
        if (j < 0) j = -j;
        if (j >= n) j = 2 * (n - 1) - j;
        // Dividing by kFft, not kFft - 1, makes this the periodic Hann window; the symmetric one
        // would give slightly different powers.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kFft);
        const double angle = -2 * std::numbers::pi * static_cast<double>(k * i) / kFft;
        re += audio[j] * w * std::cos(angle);
        im += audio[j] * w * std::sin(angle);
      }
      power[k] = re * re + im * im;
    }
    for (std::int64_t m = 0; m < mels; ++m) {
      double sum = 0;
      for (std::int64_t k = 0; k < kBins; ++k) sum += filters[m * kBins + k] * power[k];
      // The floor keeps silence from taking the logarithm of zero; the lowest possible value is
      // -10.
      const double v = std::log10(std::max(sum, 1e-10));
      logMel[m * frames + t] = v;
      maximum = std::max(maximum, v);
    }
  }
  // This needs the maximum over all frames and filters, so it cannot be done in the loop above.
  // Values more than 8 below the maximum are raised to that limit; with a maximum of 0, the range
  // -8 to 0 becomes -1 to 1.
  for (double& v : logMel) v = (std::max(v, maximum - 8.0) + 4.0) / 4.0;
  return logMel;
}

TEST(MelSpectrogramTest, MatchesNaiveDftReference) {
  TestModelOptions o;
  o.mels = 16;
  o.samples = 3200;  // 20 frames
  o.weightType = TestWeightType::f32;
  const auto folder = testing::freshFolder("mel_reference") / "MelSpectrogram.mlmodelc";
  writeTestMelSpectrogram(folder, o);
  auto model = Model::load(folder);

  MultiArray audio({o.samples}, MultiArrayDataType::float32);
  // The fixed seed repeats the same input on every run. The noise spreads energy over the whole
  // spectrum, where the sine alone would fill only a few filters.
  std::mt19937 engine(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (std::int64_t i = 0; i < o.samples; ++i) {
    audio.setValue(i, 0.3 * std::sin(0.05 * i) + noise(engine));
  }
  auto out = model->predict(DictionaryFeatureProvider({{"audio", audio}}));
  MultiArray mel = output(*out, "melspectrogram_features");
  EXPECT_EQ(mel.shape(), (std::vector<std::int64_t>{1, 16, 1, 20}));
  EXPECT_EQ(mel.dataType(), MultiArrayDataType::float16);
  // The filters are read back from the model's own folder, so this test checks the transform and
  // the log scaling but not the shape of the filter bank, which the pure tone test below covers.
  const Vector expected =
      referenceMel(testing::valuesOf(audio), testing::Weights(folder)("mel_filters"), o.mels);
  expectNear(testing::valuesOf(mel), expected, kTolerance, "mel");
}

// Models loaded and run on several threads at once (the transform's plans are made under a
// lock and shared by every pool thread) give what one model gives alone.
TEST(MelSpectrogramTest, ModelsLoadedAndRunOnManyThreadsAgree) {
  TestModelOptions o;
  o.mels = 16;
  o.samples = 16000;
  const auto folder = testing::freshFolder("mel_threads") / "MelSpectrogram.mlmodelc";
  writeTestMelSpectrogram(folder, o);
  MultiArray audio({o.samples}, MultiArrayDataType::float32);
  for (std::int64_t i = 0; i < o.samples; ++i) audio.setValue(i, 0.2 * std::sin(0.03 * i));
  // Loading is inside the lambda, so each thread builds its own model while others are loading or
  // already running. The audio is shared and only read.
  const auto melOf = [&] {
    auto model = Model::load(folder);
    return testing::valuesOf(output(*model->predict(DictionaryFeatureProvider({{"audio", audio}})),
                                    "melspectrogram_features"));
  };
  const Vector alone = melOf();
  constexpr int kThreads = 6;
  // Sized before the threads start, so each one writes its own slot without a lock and no
  // reallocation moves the slots. The index is captured by value because the loop goes on changing
  // it.
  std::vector<Vector> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = melOf(); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, alone);
}

// The mel scale of the filter bank, written out here rather than taken from the generator:
// linear below 1 kHz (200/3 Hz per mel), logarithmic above (27 mel per factor 6.4).
constexpr double kHertzPerLinearMel = 200.0 / 3.0;
constexpr double kKneeHertz = 1000.0;
// The natural logarithm of the frequency ratio that one mel spans above the knee, about 0.0688.
double melsPerLogStep() {
  return std::log(6.4) / 27.0;
}
// Both branches give 15 mel at 1000 Hz, so the scale has no jump there. 6400 Hz is 15 + 27 = 42
// mel.
double hertzToMel(double hertz) {
  if (hertz < kKneeHertz) return hertz / kHertzPerLinearMel;
  return kKneeHertz / kHertzPerLinearMel + std::log(hertz / kKneeHertz) / melsPerLogStep();
}
// The inverse of hertzToMel, choosing its branch by the knee in mel: 15 gives 1000 Hz again and 42
// gives 6400 Hz.
double melToHertz(double mel) {
  const double knee = kKneeHertz / kHertzPerLinearMel;
  if (mel < knee) return mel * kHertzPerLinearMel;
  return kKneeHertz * std::exp((mel - knee) * melsPerLogStep());
}

// The filter that responds most to a tone of `hertz`: n_mels + 2 points evenly spaced in
// mel from 0 Hz to 8 kHz bound the triangles, each scaled to unit area.
std::int64_t expectedMelBin(double hertz, std::int64_t mels) {
  // mels + 2 points enclose mels + 1 intervals. 8000 Hz is about 45.25 mel, so 80 filters have
  // points about 0.56 mel apart.
  const double step = hertzToMel(8000.0) / static_cast<double>(mels + 1);
  std::int64_t best = 0;
  double bestResponse = -1;
  for (std::int64_t m = 0; m < mels; ++m) {
    const double left = melToHertz(m * step), centre = melToHertz((m + 1) * step),
                 right = melToHertz((m + 2) * step);
    // The lower of the rising and falling edges is the triangle's height at this frequency, and
    // the outer maximum makes it zero outside the triangle.
    const double triangle = std::max(
        0.0, std::min((hertz - left) / (centre - left), (right - hertz) / (right - centre)));
    // The unit-area scale makes wide filters lower, so the strongest response need not come from
    // the filter with the nearest centre.
    const double response = triangle * 2.0 / (right - left);
    // The strict comparison keeps the lower filter on a tie, as the peak search in the test does.
    if (response > bestResponse) {
      bestResponse = response;
      best = m;
    }
  }
  return best;
}

TEST(MelSpectrogramTest, PureTonesPeakAtTheirMelBins) {
  // The real 480000-sample window; tones at exact FFT bins (40 Hz apart) on both sides of
  // the 1 kHz knee of the scale, each clearly nearer one filter than its neighbours.
  struct Case {
    std::int64_t mels;
    double hertz;
  };
  // At 16000 samples per second and 400 samples per transform the bins are 40 Hz apart, so 440 Hz
  // is bin 11 and 5200 Hz is bin 130.
  const Case cases[] = {{80, 440.0}, {80, 1000.0}, {80, 3000.0}, {128, 600.0}, {128, 5200.0}};
  for (std::int64_t mels : {80, 128}) {
    TestModelOptions o;
    o.mels = mels;
    const auto folder =
        testing::freshFolder("mel_tone_" + std::to_string(mels)) / "MelSpectrogram.mlmodelc";
    writeTestMelSpectrogram(folder, o);
    auto model = Model::load(folder);
    for (const auto& c : cases) {
      // The model is loaded once for each filter count and reused for the tones that belong to it.
      if (c.mels != mels) continue;
      MultiArray audio({o.samples}, MultiArrayDataType::float32);
      auto* samples = audio.dataAs<float>();
      for (std::int64_t i = 0; i < o.samples; ++i) {
        samples[i] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.hertz * i / 16000.0));
      }
      // 480000 samples make 3000 frames, so the three frames checked below are at least 99 frames
      // from either end.
      MultiArray mel = output(*model->predict(DictionaryFeatureProvider({{"audio", audio}})),
                              "melspectrogram_features");
      // Away from the ends, where the reflected padding breaks the tone's phase.
      for (std::int64_t frame : {100, 1500, 2900}) {
        // Finds the loudest filter of one frame; starting from filter 0 lets the search begin at
        // 1.
        std::int64_t peak = 0;
        for (std::int64_t m = 1; m < mels; ++m) {
          if (mel.value({0, m, 0, frame}) > mel.value({0, peak, 0, frame})) peak = m;
        }
        EXPECT_EQ(peak, expectedMelBin(c.hertz, mels))
            << c.hertz << " Hz, " << mels << " mels, frame " << frame;
      }
    }
  }
}

TEST(MelSpectrogramTest, RejectsNonFiniteSamples) {
  TestModelOptions o;
  o.mels = 8;
  o.samples = 1600;
  const auto folder = testing::freshFolder("mel_nonfinite") / "MelSpectrogram.mlmodelc";
  writeTestMelSpectrogram(folder, o);
  auto model = Model::load(folder);
  for (double bad : {std::nan(""), double{INFINITY}, -double{INFINITY}}) {
    MultiArray audio({o.samples}, MultiArrayDataType::float32);
    audio.setValue(123, bad);
    // Caught by hand rather than with EXPECT_THROW, because the error's kind and text are checked
    // too. Reaching ADD_FAILURE means the bad sample was accepted.
    try {
      model->predict(DictionaryFeatureProvider({{"audio", audio}}));
      ADD_FAILURE() << bad;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::invalidInput);
      const std::string message = e.what();
      // The message has to name the model, the input and the position of the sample written above,
      // so that a caller can find it.
      EXPECT_NE(message.find("MelSpectrogram: input \"audio\""), std::string::npos) << message;
      EXPECT_NE(message.find("element 123"), std::string::npos) << message;
    }
  }
}

// ---------------------------------------------------------------- encoder

void expectEncoderMatchesReference(std::int64_t frames);

TEST(AudioEncoderTest, MatchesNaiveReference) {
  // The fp32 path: bf16 products (where the processor has them) round beyond this bound.
  testing::PathGuard guard;
  internal::setProductPrecision(internal::ProductPrecision::fp32);
  // 70 frames: the convolutions' row blocks and the attention's query blocks split.
  for (std::int64_t frames : {8, 70}) {
    SCOPED_TRACE(frames);
    expectEncoderMatchesReference(frames);
  }
}

TEST(AudioEncoderTest, PassesInTurnAndAtOnceGiveTheSameResults) {
  // A pass reuses the buffers of the one before; passes at once each have their own.
  TestModelOptions o;
  o.mels = 4;
  o.width = 16;
  o.heads = 2;
  o.layers = 2;
  o.audioFrames = 70;
  const auto folder = testing::freshFolder("encoder_passes") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, o);
  auto model = Model::load(folder);
  // All passes, in turn or at once, go through the one model loaded above.
  const auto encode = [&](const MultiArray& mel) { return testing::encodedValues(*model, mel); };
  const MultiArray first = testing::randomHalfArray({1, o.mels, 1, 2 * o.audioFrames}, 5, 1.0);
  const MultiArray second = testing::randomHalfArray({1, o.mels, 1, 2 * o.audioFrames}, 6, 1.0);
  const Vector a = encode(first), b = encode(second);
  // If both inputs gave the same output, the checks below could not notice one pass picking up
  // another's data.
  EXPECT_NE(a, b);
  // Encoding the first input again after the second shows that nothing of the second pass remains
  // in the reused buffers.
  EXPECT_EQ(encode(first), a);
  Vector atOnce[2];
  {
    // A jthread joins when destroyed, so the end of this inner block waits for both threads before
    // atOnce is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        // Each thread writes only its own element. The repeats give the passes more chance to
        // overlap, and the last one's result is compared.
        for (int repeat = 0; repeat < 3; ++repeat) atOnce[t] = encode(t == 0 ? first : second);
      });
    }
  }
  EXPECT_EQ(atOnce[0], a);
  EXPECT_EQ(atOnce[1], b);
}

// Every output element is computed by one task whatever the number of threads, so a pass on
// one thread and on all of them give the same bits, in either precision.
TEST(AudioEncoderTest, ResultsDoNotDependOnTheThreadCount) {
  testing::PathGuard guard;
  TestModelOptions o;
  o.mels = 6;
  o.width = 32;
  o.heads = 2;
  o.layers = 2;
  o.audioFrames = 150;  // several row and query blocks
  const auto folder = testing::freshFolder("encoder_threads") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, o);
  const MultiArray mel = testing::randomHalfArray({1, o.mels, 1, 2 * o.audioFrames}, 9, 1.0);
  for (auto precision : {internal::ProductPrecision::fp32, internal::ProductPrecision::bf16}) {
    // Set before either model is loaded, so both load and run under the same precision.
    internal::setProductPrecision(precision);
    std::shared_ptr<Model> single;
    // The confinement is made on a short-lived thread so that the test's own thread, which loads
    // the second model, is not confined. The join also ensures that the first model is complete
    // before it is used.
    std::thread([&] {
      testing::confineToFirstCpu();
      single = Model::load(folder);  // its pool has one thread
    }).join();
    auto wide = Model::load(folder);
    EXPECT_EQ(testing::encodedValues(*single, mel), testing::encodedValues(*wide, mel))
        << static_cast<int>(precision);
  }
}

// Recomputes the whole encoder in double precision with plain loops, from the weights read back
// from the model's folder: two convolutions, the position table, the attention and feed-forward
// blocks, then a last normalisation. Its working arrays are indexed by frame and then channel,
// while the model's input and output put the channel first.
void expectEncoderMatchesReference(std::int64_t frames) {
  TestModelOptions o;
  o.mels = 4;
  o.width = 8;
  o.heads = 2;
  o.layers = 2;
  o.audioFrames = frames;
  o.weightType = TestWeightType::f32;
  const auto folder = testing::freshFolder("encoder") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, o);
  auto model = Model::load(folder, {ComputeUnits::cpuAndNeuralEngine});
  // The compute units asked for at load must be reported back by the model.
  EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);

  // The input has twice as many frames as the output because the second convolution moves two
  // frames at a time.
  const std::int64_t T = o.audioFrames, inT = 2 * T, d = o.width, M = o.mels;
  MultiArray mel = testing::randomHalfArray({1, M, 1, inT}, 5, 1.0);
  auto out = model->predict(DictionaryFeatureProvider({{"melspectrogram_features", mel}}));
  MultiArray embeds = output(*out, "encoder_output_embeds");
  ASSERT_EQ(embeds.shape(), (std::vector<std::int64_t>{1, d, 1, T}));

  testing::Weights w(folder);
  const Vector melIn = testing::valuesOf(mel);
  auto c1w = w("conv1.weight"), c1b = w("conv1.bias"), c2w = w("conv2.weight"),
       c2b = w("conv2.bias"), pos = w("positional_embedding");
  // First convolution: three taps, one frame per step, so the length stays inT.
  std::vector<Vector> h1(inT, Vector(d));
  for (std::int64_t t = 0; t < inT; ++t) {
    for (std::int64_t o2 = 0; o2 < d; ++o2) {
      double sum = c1b[o2];
      for (std::int64_t c = 0; c < M; ++c) {
        for (std::int64_t k = 0; k < 3; ++k) {
          const std::int64_t s = t + k - 1;
          // Taps outside the input are left out, which equals padding with zeros: at t = 0 the
          // first tap would read frame -1. Weights are ordered by output channel, input channel,
          // then tap.
          if (s >= 0 && s < inT) sum += c1w[(o2 * M + c) * 3 + k] * melIn[c * inT + s];
        }
      }
      h1[t][o2] = testing::gelu(sum);
    }
  }
  std::vector<Vector> x(T, Vector(d));
  for (std::int64_t t = 0; t < T; ++t) {
    for (std::int64_t o2 = 0; o2 < d; ++o2) {
      double sum = c2b[o2];
      for (std::int64_t c = 0; c < d; ++c) {
        for (std::int64_t k = 0; k < 3; ++k) {
          // The step of two halves the length: output frame 3 reads frames 5, 6 and 7.
          const std::int64_t s = 2 * t + k - 1;
          if (s >= 0 && s < inT) sum += c2w[(o2 * d + c) * 3 + k] * h1[s][c];
        }
      }
      // The position table is added after the activation, so it does not pass through gelu.
      x[t][o2] = testing::gelu(sum) + pos[t * d + o2];
    }
  }
  // With a width of 8 and two heads, each head works on 4 channels.
  const std::int64_t hw = d / o.heads;
  for (std::int64_t l = 0; l < o.layers; ++l) {
    const std::string p = "blocks." + std::to_string(l);
    std::vector<Vector> q(T), k(T), v(T);
    auto qw = w(p + ".attn.query.weight"), qb = w(p + ".attn.query.bias"),
         kw = w(p + ".attn.key.weight"), vw = w(p + ".attn.value.weight"),
         vb = w(p + ".attn.value.bias"), ow = w(p + ".attn.out.weight"),
         ob = w(p + ".attn.out.bias");
    // Queries, keys and values of all frames are computed before any frame is updated. The loop
    // after this one changes x in place, so merging the two would let later frames attend to
    // values already altered. The normalised vector is a copy; x keeps its own value for the
    // residual sum.
    for (std::int64_t t = 0; t < T; ++t) {
      Vector n = testing::layerNorm(x[t], w(p + ".attn_ln.weight"), w(p + ".attn_ln.bias"));
      q[t] = testing::linear(qw, &qb, n, d);
      // The key projection has no bias, unlike the other three.
      k[t] = testing::linear(kw, nullptr, n, d);
      v[t] = testing::linear(vw, &vb, n, d);
    }
    for (std::int64_t t = 0; t < T; ++t) {
      Vector context(d);
      for (std::int64_t h = 0; h < o.heads; ++h) {
        Vector scores(T);
        // There is no mask: every frame attends to all frames, earlier and later.
        for (std::int64_t s = 0; s < T; ++s) {
          // Head h covers only its own channels, so with 4 per head, head 1 uses channels 4 to 7.
          for (std::int64_t j = h * hw; j < (h + 1) * hw; ++j) scores[s] += q[t][j] * k[s][j];
          // Divided by the root of the head width, here 2, before the softmax.
          scores[s] /= std::sqrt(static_cast<double>(hw));
        }
        Vector a = testing::softmax(scores);
        for (std::int64_t s = 0; s < T; ++s) {
          for (std::int64_t j = h * hw; j < (h + 1) * hw; ++j) context[j] += a[s] * v[s][j];
        }
      }
      Vector o3 = testing::linear(ow, &ob, context, d);
      // The attention output is added to the frame rather than replacing it, and the feed-forward
      // part below does the same.
      for (std::int64_t j = 0; j < d; ++j) x[t][j] += o3[j];
    }
    auto uw = w(p + ".mlp.0.weight"), ub = w(p + ".mlp.0.bias"), dw = w(p + ".mlp.2.weight"),
         db = w(p + ".mlp.2.bias");
    for (std::int64_t t = 0; t < T; ++t) {
      Vector n = testing::layerNorm(x[t], w(p + ".mlp_ln.weight"), w(p + ".mlp_ln.bias"));
      // The hidden layer is four times as wide, 8 to 32 channels here, and the second projection
      // brings it back to 8.
      Vector hidden = testing::linear(uw, &ub, n, 4 * d);
      for (double& e : hidden) e = testing::gelu(e);
      Vector o3 = testing::linear(dw, &db, hidden, d);
      for (std::int64_t j = 0; j < d; ++j) x[t][j] += o3[j];
    }
  }
  // The frames are transposed into channel-first order, so that element c * T + t lines up with
  // the output shape of 1, d, 1, T.
  Vector expected(d * T);
  for (std::int64_t t = 0; t < T; ++t) {
    Vector n = testing::layerNorm(x[t], w("ln_post.weight"), w("ln_post.bias"));
    for (std::int64_t c = 0; c < d; ++c) expected[c * T + t] = n[c];
  }
  expectNear(testing::valuesOf(embeds), expected, kTolerance, "encoder");
}

}  // namespace
}  // namespace ml
