// Spoken audio (espeak-ng, resampled by sox) through the model make-test-model writes by
// default, which turns speech into text: the times of segments and words stay inside the audio,
// and the result names the language the audio was decoded in.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_test_files.h"
#include "engine/audio/audio_processor.h"
#include "engine/zedavev_ove.h"
#include "engine_test_models.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// Enough tokens for a few words and timestamps, few enough to keep a window cheap.
constexpr std::int64_t kTokenLimit = 48;
constexpr std::int64_t kPromptAndAFewTokens = 8;

// make-test-model's defaults: one layer of width 64 gives text rather than silence.
fs::path speakingModel(bool englishOnly = false) {
  static const std::string names[] = {"engine_speech/multilingual", "engine_speech/english"};
  const fs::path folder = quillo_test::processTempFolder() / names[englishOnly ? 1 : 0];
  if (!fs::exists(folder / "TextDecoder.mlmodelc")) {
    ml::TestModelOptions options;
    options.layers = 1;
    options.englishOnly = englishOnly;
    ml::writeTestModelFolder(folder, options);
  }
  return folder;
}

std::shared_ptr<ZedavevOve> engineFor(const fs::path& folder) {
  ZedavevOveConfig config;
  config.modelFolder = folder.string();
  config.download = false;
  config.verbose = false;
  config.logLevel = Logging::LogLevel::none;
  return ZedavevOve::create(config);
}

class EngineSpeech : public ::testing::Test {
 protected:
  // A spoken sentence as a 16 kHz WAV file, and its length in seconds.
  void SetUp() override {
    folder_.run("espeak-ng -w '" + folder_.path("speech22.wav") +
                "' 'hello world, this is a test of the dictation'");
    folder_.run("sox '" + folder_.path("speech22.wav") + "' -r 16000 -c 1 -b 16 '" +
                folder_.path("talk.wav") + "'");
    if (HasFatalFailure()) return;
    const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(talk(), ChannelMode());
    seconds_ = static_cast<float>(samples.size()) / static_cast<float>(ZedavevOve::sampleRate);
  }

  std::string talk() const { return folder_.path("talk.wav"); }
  float seconds() const { return seconds_; }

 private:
  engine_test::TestFolder folder_;
  float seconds_ = 0;
};

// The last window of a file holds less than 30 seconds: past its content the model still
// names timestamps and attends to the silence it is padded with.
TEST_F(EngineSpeech, SegmentsAndWordsStayInsideTheAudio) {
  auto engine = engineFor(speakingModel());
  struct Case {
    bool wordTimestamps;
    std::int64_t fallbackCount;  // fallbacks sample at random: other tokens, other times
  };
  const Case cases[] = {{true, 0}, {false, 3}, {true, 3}};
  for (const Case& c : cases) {
    DecodingOptions options;
    options.wordTimestamps = c.wordTimestamps;
    options.temperatureFallbackCount = c.fallbackCount;
    options.sampleLength = kTokenLimit;
    const TranscriptionResults results = engine->transcribe(talk(), options);
    ASSERT_EQ(results.size(), 1u);
    std::size_t words = 0;
    for (const TranscriptionSegment& segment : results.front()->segments()) {
      SCOPED_TRACE(segment.text);
      EXPECT_GE(segment.start, 0);
      EXPECT_LE(segment.start, segment.end);
      EXPECT_LE(segment.end, seconds());
      for (const WordTiming& word : segment.words.value_or(std::vector<WordTiming>{})) {
        ++words;
        EXPECT_GE(word.start, 0) << word.word;
        EXPECT_LE(word.start, word.end) << word.word;
        EXPECT_LE(word.end, seconds()) << word.word;
      }
    }
    // Sampled at a temperature, a window may end at its first token: only the greedy decoding
    // is sure to give words.
    if (c.wordTimestamps && c.fallbackCount == 0) {
      EXPECT_GT(words, 0u) << "the model gave no words to time";
    }
  }
}

TEST_F(EngineSpeech, ResultNamesTheLanguageDecodedIn) {
  struct Case {
    bool englishOnly;
    const char* asked;
    const char* decodedIn;
  };
  const Case cases[] = {
      {false, "de", "de"},      {false, "en", "en"},         {false, "xx", "en"},
      {false, "english", "en"}, {false, "transcribe", "en"},  // a special token, not a language
      {true, "de", "en"},  // an English-only model has no language token
  };
  const std::shared_ptr<ZedavevOve> engines[] = {engineFor(speakingModel(false)),
                                                 engineFor(speakingModel(true))};
  for (const Case& c : cases) {
    const std::shared_ptr<ZedavevOve>& engine = engines[c.englishOnly ? 1 : 0];
    DecodingOptions options;
    options.language = c.asked;
    options.temperatureFallbackCount = 0;
    options.sampleLength = kPromptAndAFewTokens;
    const TranscriptionResults results = engine->transcribe(talk(), options);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front()->language(), c.decodedIn) << c.asked;
  }
}

}  // namespace
}  // namespace engine
