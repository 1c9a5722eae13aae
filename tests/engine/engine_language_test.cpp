// Language detection on generated models: the checks in their order, the one-window rule for
// arrays and files, and the errors. Random weights pick no real language, so the tests assert
// the answer's structure and that equal first windows give equal answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_test_files.h"
#include "decoding/decoding_test_support.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/text_decoder.h"
#include "engine/zedavev_ove.h"
#include "engine_test_models.h"
#include "ml/test_model.h"
#include "platform/audio_file_reader.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kWindow = 480000;
constexpr std::int64_t kRate = 16000;
constexpr float kProbabilityTolerance = 1e-3f;

fs::path languageModel(bool englishOnly) {
  return engine_test::generatedModel(
      fs::path("engine_language") / (englishOnly ? "english" : "multilingual"), englishOnly);
}

// A deterministic, speech-like signal: a few tones under a slow envelope.
std::vector<float> signal(std::int64_t samples) {
  std::vector<float> out(static_cast<std::size_t>(samples));
  for (std::int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    out[static_cast<std::size_t>(i)] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 3 * t) *
                           (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 870 * t)));
  }
  return out;
}

class LanguageEngine : public ZedavevOve {
 public:
  // The test's tokenizer instead of files; the decoder learns the model's languages as a
  // real load would tell it.
  void loadTokenizerIfNeeded() override {
    if (tokenizer()) return;
    textDecoder()->setIsModelMultilingual(textDecoder()->logitsSize() !=
                                          ZedavevOve::kEnglishOnlyLogitsSize);
    setTokenizer(engine_test::makeTokenizer());
  }
};

// A decoder whose language pass always fails with its own error.
class FailingLanguagePass : public TextDecoder {
 public:
  DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                                const DecodingOptions&, ml::Half) override {
    throw VevaderError::tokenizerUnavailable("decoder's own reason");
  }
};

std::shared_ptr<ZedavevOve> makeEngine(bool englishOnly, std::optional<bool> load = false,
                                       std::shared_ptr<TextDecoding> decoder = nullptr) {
  ZedavevOveConfig config;
  config.modelFolder = languageModel(englishOnly).string();
  config.load = load;
  config.download = false;
  config.verbose = false;
  config.textDecoder = std::move(decoder);
  return ZedavevOve::create<LanguageEngine>(config);
}

void expectSameAnswer(const ZedavevOve::LanguageDetection& a,
                      const ZedavevOve::LanguageDetection& b) {
  EXPECT_EQ(a.language, b.language);
  ASSERT_EQ(a.langProbs.size(), b.langProbs.size());
  for (const auto& [code, probability] : a.langProbs) {
    ASSERT_TRUE(b.langProbs.count(code)) << code;
    EXPECT_NEAR(probability, b.langProbs.at(code), kProbabilityTolerance) << code;
  }
}

// What a detection throws, as (kind, message).
std::pair<VevaderError::Kind, std::string> detectionError(ZedavevOve& engine,
                                                          const std::vector<float>& samples) {
  try {
    engine.detectLangauge(samples);
  } catch (const VevaderError& error) {
    return {error.kind(), error.message()};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

TEST(EngineLanguage, AnUnloadedEngineLoadsAndAnswersWithALanguageOfItsTable) {
  auto engine = makeEngine(false);
  ASSERT_EQ(engine->modelState(), ModelState::unloaded);
  const auto answer = engine->detectLangauge(signal(kRate));
  EXPECT_EQ(engine->modelState(), ModelState::loaded);

  const auto& codes = ml::testLanguageCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), answer.language), codes.end()) << answer.language;
  ASSERT_FALSE(answer.langProbs.empty());
  EXPECT_TRUE(answer.langProbs.count(answer.language));
  for (const auto& [code, probability] : answer.langProbs) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
    // The decoder reports log-probabilities.
    EXPECT_TRUE(std::isfinite(probability) && probability <= 0.0f) << code << " " << probability;
  }
  // Nothing but the load changes the engine.
  EXPECT_EQ(engine->progress()->totalUnitCount(), 0);
}

TEST(EngineLanguage, OnlyTheFirstWindowDecides) {
  auto engine = makeEngine(false, true);
  const auto shortAudio = signal(5 * kRate);
  auto padded = shortAudio;
  padded.resize(kWindow, 0.0f);
  expectSameAnswer(engine->detectLangauge(shortAudio), engine->detectLangauge(padded));

  auto longAudio = signal(kWindow + 10 * kRate);
  const std::vector<float> firstWindow(longAudio.begin(), longAudio.begin() + kWindow);
  std::fill(longAudio.begin() + kWindow, longAudio.end(), 0.5f);
  expectSameAnswer(engine->detectLangauge(longAudio), engine->detectLangauge(firstWindow));
}

TEST(EngineLanguage, ChecksComeInOrderAndBeforeAnyAudioWork) {
  using Kind = VevaderError::Kind;
  const std::vector<float> none;

  // An English-only model is refused before the (empty) audio is looked at.
  auto english = makeEngine(true, true);
  EXPECT_EQ(detectionError(*english, none),
            std::pair(Kind::decodingFailed,
                      std::string("Language detection not supported for this model")));

  // Not multilingual beats a missing tokenizer; a missing tokenizer beats the audio.
  auto engine = makeEngine(false, true);
  engine->setTokenizer(nullptr);
  engine->textDecoder()->setIsModelMultilingual(false);
  EXPECT_EQ(detectionError(*engine, none).second,
            "Language detection not supported for this model");
  engine->textDecoder()->setIsModelMultilingual(true);
  EXPECT_EQ(detectionError(*engine, none),
            std::pair(Kind::tokenizerUnavailable, std::string("Tokenizer is unavailable")));

  // With both in place, an empty array has no first window.
  auto ready = makeEngine(false, true);
  EXPECT_EQ(detectionError(*ready, none),
            std::pair(Kind::transcriptionFailed, std::string("Audio samples are nil")));
}

TEST(EngineLanguage, AFailedLanguagePassHidesTheDecodersReason) {
  auto engine = makeEngine(false, true, std::make_shared<FailingLanguagePass>());
  EXPECT_EQ(
      detectionError(*engine, signal(kRate)),
      std::pair(VevaderError::Kind::decodingFailed, std::string("Language detection failed")));
}

TEST(EngineLanguage, AFailedLoadPassesThrough) {
  ZedavevOveConfig config;
  config.modelFolder = (quillo_test::processTempFolder() / "engine_language" / "absent").string();
  config.load = false;
  config.download = false;
  config.verbose = false;
  auto engine = ZedavevOve::create<LanguageEngine>(config);
  const auto [kind, message] = detectionError(*engine, signal(kRate));
  EXPECT_EQ(kind, VevaderError::Kind::modelsUnavailable);
  EXPECT_EQ(message.rfind("Model file not found at ", 0), 0u) << message;
}

TEST(EngineLanguage, FilesAreReadSummedToMonoAndOnlyUpToOneWindow) {
  engine_test::TestFolder folder;
  // 35 s: channel 0 carries the signal, channel 1 is silent. Summed and rescaled to the
  // louder channel's peak, that is the signal itself.
  const auto mono = signal(35 * kRate);
  std::vector<float> stereo(mono.size() * 2, 0.0f);
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = mono[i];
  const auto path = folder.writeWav("stereo.wav", kRate, 2, stereo);

  auto engine = makeEngine(false, true);
  // The engine's own channel choice does not apply to detection.
  AudioInputConfig input;
  input.channelMode = ChannelMode::specificChannel(1);
  engine->setAudioInputConfig(input);
  const std::vector<float> firstWindow(mono.begin(), mono.begin() + kWindow);
  expectSameAnswer(engine->detectLanguage(path), engine->detectLangauge(firstWindow));
}

TEST(EngineLanguage, FileErrors) {
  auto engine = makeEngine(false, false);
  const std::string missing = "/nonexistent/quillo/speech.wav";
  try {
    engine->detectLanguage(missing);
    ADD_FAILURE() << "nothing thrown";
  } catch (const VevaderError& error) {
    EXPECT_EQ(error.kind(), VevaderError::Kind::loadAudioFailed);
    EXPECT_EQ(error.message(), "Resource path does not exist " + missing);
  }
  // A folder exists but is no audio file: the reader's own error.
  EXPECT_THROW(engine->detectLanguage(::testing::TempDir()), platform::AudioFileError);
  EXPECT_EQ(engine->modelState(), ModelState::unloaded);
}

}  // namespace
}  // namespace engine
