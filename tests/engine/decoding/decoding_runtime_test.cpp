// The decoding stages over the real model runtime, on small generated models.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "base/cancellation.h"
#include "decoding_test_support.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/text_decoder.h"
#include "engine/models/feature_extractor.h"
#include "engine/models/feature_providers.h"
#include "engine/models/task_cancellation.h"
#include "ml/test_model.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

using namespace engine_test;

// The folder name alone decides reuse: once TextDecoder.mlmodelc exists under it, the options of a
// later call are ignored. A test that needs other options must therefore pick another name, as
// "tiny_vocabulary" does beside "small".
std::filesystem::path modelFolder(const std::string& name, const ml::TestModelOptions& options) {
  auto folder = quillo_test::processTempFolder() / "decoding_runtime" / name;
  if (!std::filesystem::exists(folder / "TextDecoder.mlmodelc")) {
    ml::writeTestModelFolder(folder, options);
  }
  return folder;
}

ml::TestModelOptions smallModel() {
  ml::TestModelOptions o;
  o.width = 32;
  o.layers = 2;
  o.heads = 2;
  return o;
}

// A second of a 440 Hz tone in a 30-second window of zeros.
ml::MultiArray toneWindow() {
  // 480000 samples are the 30 s window at 16 kHz, so the 16000 samples written below cover exactly
  // the first second.
  ml::MultiArray window({480000}, ml::MultiArrayDataType::float32);
  auto* samples = window.dataAs<float>();
  for (int i = 0; i < 16000; ++i)
    samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  return window;
}

// Loads the generated models from one folder on the CPU and chains them: encode turns audio into
// embeddings, decode turns embeddings into tokens. The models are loaded once in the constructor
// and shared by the calls a test makes, while the decoder inputs are made anew for each decode.
struct Pipeline {
  FeatureExtractor mel;
  AudioEncoder encoder;
  std::shared_ptr<TextDecoder> decoder = std::make_shared<TextDecoder>();

  explicit Pipeline(const std::filesystem::path& folder, bool withPrefill = true) {
    mel.loadModel(folder / "MelSpectrogram.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    encoder.loadModel(folder / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    decoder->loadModel(folder / "TextDecoder.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    // The prefill model is optional because a folder written with withPrefill = false is loaded
    // through this constructor too; the decoder then has to feed the prompt itself.
    if (withPrefill) {
      auto prefill = std::make_shared<TextDecoderContextPrefill>();
      prefill->loadModel(folder / "TextDecoderContextPrefill.mlmodelc", ml::ComputeUnits::cpuOnly,
                         false);
      decoder->setPrefillData(prefill);
    }
    decoder->setTokenizer(makeTokenizer());
    decoder->setIsModelMultilingual(true);
  }

  ml::MultiArray encode(const ml::MultiArray& window) {
    std::optional<ml::MultiArray> features = mel.logMelSpectrogram(window);
    EXPECT_TRUE(features);
    std::optional<ml::MultiArray> embeddings = encoder.encodeFeatures(*features);
    EXPECT_TRUE(embeddings);
    return *embeddings;
  }

  DecodingResult decode(const ml::MultiArray& embeddings, DecodingOptions options) {
    // Fresh inputs for each call keep the cache of one decode out of the next, which the
    // comparison of two runs depends on. The order matters: prefillDecoderInputs completes the
    // prompt and cache that decodeText then continues from.
    auto inputs = decoder->prepareDecoderInputs({kStart});
    decoder->prefillDecoderInputs(inputs, options);
    GreedyTokenSampler sampler(ml::Half(0.0f), kEnd, options);
    return decoder->decodeText(embeddings, *inputs, sampler, options, nullptr);
  }
};

TEST(DecodingRuntime, AWindowDecodesDeterministicallyAtTemperatureZero) {
  Pipeline p(modelFolder("small", smallModel()));
  EXPECT_EQ(p.mel.windowSamples(), 480000);
  EXPECT_EQ(p.encoder.sequenceLength(), 1500);
  EXPECT_EQ(p.decoder->kvCacheMaxSequenceLength(), 224);
  EXPECT_TRUE(p.decoder->supportsWordTimestamps());
  ml::MultiArray embeddings = p.encode(toneWindow());
  DecodingOptions options;
  options.temperatureFallbackCount = 0;
  options.firstTokenLogProbThreshold.reset();  // random weights are never sure of anything
  options.sampleLength = 40;
  DecodingResult first = p.decode(embeddings, options);
  DecodingResult second = p.decode(embeddings, options);
  // Equal tokens are a fair demand since temperature 0 takes the arg max and draws no random
  // number.
  EXPECT_EQ(first.tokens, second.tokens);
  ASSERT_GE(first.tokens.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(first.tokens.begin(), first.tokens.begin() + 3),
            (std::vector<std::int64_t>{kStart, kEnglish, kTranscribe}));
  EXPECT_EQ(first.tokens.back(), kEnd);
  // sampleLength 40 limits the positions to 0 ... 39. The first three are already in the cache, so
  // prediction starts at position 3 and runs at most 37 times: 4 + 37 + 1 = 42 tokens.
  EXPECT_LE(first.tokens.size(), 4u + 37u + 1u);  // prompt, positions 3 ... 39, end
  ASSERT_TRUE(first.cache && first.cache->alignmentWeights);
  // One row for each of the 224 cache positions, one column for each of the 1500 encoder frames.
  EXPECT_EQ(first.cache->alignmentWeights->shape(), (std::vector<std::int64_t>{224, 1500}));
  EXPECT_NE(first.cache->alignmentWeights->value({4, 0}), 0.0);  // row 4: the fourth step's weights
  EXPECT_TRUE(std::isfinite(first.avgLogProb));
  EXPECT_GT(first.timings->totalDecodingLoops, 0);
}

TEST(DecodingRuntime, PrefilledCacheMatchesFeedingThePrompt) {
  Pipeline p(modelFolder("small", smallModel()));
  ml::MultiArray embeddings = p.encode(toneWindow());
  DecodingOptions options;
  options.sampleLength = 12;
  options.temperatureFallbackCount = 0;
  options.firstTokenLogProbThreshold.reset();
  auto prefilled = p.decoder->prepareDecoderInputs({kStart});
  p.decoder->prefillDecoderInputs(prefilled, options);
  // The switch is flipped between the two prefill calls, so the first inputs start with a filled
  // cache and the second with an empty one. Both decodes later share these options and the
  // sampler, which leaves the inputs as the difference between them.
  options.usePrefillCache = false;
  auto fed = p.decoder->prepareDecoderInputs({kStart});
  p.decoder->prefillDecoderInputs(fed, options);
  // Start, language and task tokens are in the cache already; the fourth prompt token is left to
  // be fed by the decoder.
  EXPECT_EQ(prefilled->cacheLength().value(0), 3);
  GreedyTokenSampler sampler(ml::Half(0.0f), kEnd, options);
  DecodingResult withPrefill =
      p.decoder->decodeText(embeddings, *prefilled, sampler, options, nullptr);
  DecodingResult withoutPrefill =
      p.decoder->decodeText(embeddings, *fed, sampler, options, nullptr);
  // The prefill model's keys for the three prompt positions are the decoder's own.
  for (std::int64_t c = 0; c < 8; ++c) {
    // The keys are compared after both decodes, because the fed inputs receive theirs for
    // positions 0 ... 2 while decodeText works through the prompt.
    for (std::int64_t pos = 0; pos < 3; ++pos) {
      EXPECT_NEAR(prefilled->keyCache().value({0, c, 0, pos}),
                  fed->keyCache().value({0, c, 0, pos}), 2e-2)
          << c << " " << pos;
    }
  }
  EXPECT_EQ(withPrefill.tokens.front(), withoutPrefill.tokens.front());
}

TEST(DecodingRuntime, SmallVocabularyAndCacheStayInBounds) {
  ml::TestModelOptions o = smallModel();
  // Small limits make an index taken from the full-size vocabulary or the 224-position cache fall
  // outside the arrays here.
  o.vocabularyOverride = 600;
  o.cacheLength = 16;
  o.textContext = 32;
  o.withPrefill = false;
  Pipeline p(modelFolder("tiny_vocabulary", o), false);
  // Special tokens inside the 600 ids; the timestamps would start past the logits.
  auto general = std::make_shared<FakeTokenizer>(false);
  general->add(500, "<|endoftext|>");
  general->add(501, "<|startoftranscript|>");
  general->add(502, "<|en|>");
  general->add(503, "<|transcribe|>");
  general->add(504, "<|notimestamps|>");
  auto tokenizer = std::make_shared<VevaderTokenizerWrapper>(general, std::nullopt);
  // Replaces the tokenizer the Pipeline constructor set, so that the prompt is built from ids 501
  // ... 504, which the 600 logits can hold.
  p.decoder->setTokenizer(tokenizer);
  DecodingOptions options;
  options.withoutTimestamps = true;
  options.suppressBlank = true;
  // 50000 lies far past the 600 logits and has to be passed over by the suppression, while 1 and 2
  // are ordinary ids inside them.
  options.supressTokens = {1, 2, 50000};
  options.temperatureFallbackCount = 0;
  options.firstTokenLogProbThreshold.reset();
  auto inputs = p.decoder->prepareDecoderInputs({501});
  p.decoder->prefillDecoderInputs(inputs, options);
  // One start token grows into the whole prompt: language and task are added, and
  // withoutTimestamps puts 504 at the end.
  EXPECT_EQ(inputs->initialPrompt(), (std::vector<std::int64_t>{501, 502, 503, 504}));
  GreedyTokenSampler sampler(ml::Half(0.0f), 500, options);
  DecodingResult r =
      p.decoder->decodeText(p.encode(toneWindow()), *inputs, sampler, options, nullptr);
  EXPECT_LE(r.timings->totalDecodingLoops, 15.0);  // positions 0 ... 14 of 16
  EXPECT_EQ(r.tokens.back(), 500);
  GreedyTokenSampler detector(ml::Half(0.0f), 500, options);
  // Language detection gets its own inputs, since the earlier ones already carry a full prompt and
  // the cache of a finished decode. The tokenizer has a single language token, 502, so "en" is
  // expected whatever the random weights favour.
  auto fresh = p.decoder->prepareDecoderInputs({501});
  EXPECT_EQ(
      p.decoder->detectLanguage(p.encode(toneWindow()), *fresh, detector, options, ml::Half(0.0f))
          .language,
      "en");
}

TEST(ModelWrappers, WithoutAModelOrAfterCancellationNothingRuns) {
  FeatureExtractor mel;
  AudioEncoder encoder;
  EXPECT_FALSE(mel.windowSamples());
  EXPECT_FALSE(encoder.embedSize());
  try {
    encoder.encodeFeatures(ml::MultiArray({1, 80, 1, 3000}, ml::MultiArrayDataType::float16));
    FAIL();
  } catch (const VevaderError& e) {
    EXPECT_EQ(e.message(), "Models are unavailable");
  }
  // With a model loaded, the exception below can't be the one for unavailable models; it has to
  // come from the cancellation.
  mel.loadModel(modelFolder("small", smallModel()) / "MelSpectrogram.mlmodelc",
                ml::ComputeUnits::cpuOnly, false);
  base::CancellationSource source;
  source.cancel();
  // logMelSpectrogram takes no token as an argument. The scope makes this one current for the
  // calls made while it lives, and the source is cancelled beforehand, so the call throws instead
  // of returning features.
  TaskCancellationScope scope(source.token());
  EXPECT_THROW(mel.logMelSpectrogram(toneWindow()), base::CancellationError);
}

TEST(ModelWrappers, InputProvidersAnswerTheirExactNamesOnly) {
  MelSpectrogramInput input(toneWindow());
  EXPECT_TRUE(input.featureValue("audio"));
  EXPECT_FALSE(input.featureValue("Audio"));
  EXPECT_FALSE(input.featureValue(""));
  EXPECT_EQ(input.featureNames(), std::set<std::string>{"audio"});
  ml::MultiArray one({1}, ml::MultiArrayDataType::float16);
  // The same one-element array serves for all four arguments because the checks look at names and
  // presence, not at values. Three feature names come out, and the alignment weights stay absent.
  TextDecoderOutput output = TextDecoderOutput::fromArrays(one, one, one, one);
  EXPECT_EQ(output.featureNames().size(), 3u);
  EXPECT_FALSE(output.alignment_heads_weights());
}

}  // namespace
}  // namespace engine
