/*
 * Runs TranscribeTask over synthetic audio and checks how it cuts windows, retries at higher
 * temperatures, moves the seek position and collects segments. Most tests build a TaskFixture,
 * script the decoder's results, call run(), then read what the fakes recorded: FakeMel notes the
 * length of every window it receives and ResultDecoder the temperature and language of every pass.
 * Scripts must be queued before run(), since each pass takes the next result from the front. The
 * last test replaces the fakes with model files loaded through the runtime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "decoding_scripted_decoder.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/transcribe_task.h"
#include "engine/log_capture.h"
#include "ml/test_model.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

using namespace engine_test;

// At the 16000 samples per second used in these tests, this is 30 seconds.
constexpr std::int64_t kWindow = 480000;

// The size of lengths serves as the window count in most tests. The length is recorded before the
// failure check, so a failing window is counted too.
class FakeMel : public FeatureExtracting {
 public:
  // Tests may change this before run(); zero imitates a model that declares an empty window.
  std::optional<std::int64_t> samples = kWindow;
  std::vector<std::int64_t> lengths;
  std::vector<float> lastSamples;  // of the latest window: the last real sample and the first pad
  bool fail = false;
  std::optional<std::int64_t> melCount() const override { return 80; }
  std::optional<std::int64_t> windowSamples() const override { return samples; }
  std::optional<FeatureExtractorOutputType> logMelSpectrogram(
      const AudioProcessorOutputType& audio) override {
    lengths.push_back(audio.count());
    if (fail) return std::nullopt;
    return ml::MultiArray({1, 80, 1, 16}, ml::MultiArrayDataType::float16);
  }
};

// Ignores the features and returns a fixed output, so nothing in a result depends on the audio's
// content.
class FakeEncoder : public AudioEncoding {
 public:
  std::optional<std::int64_t> embedSize() const override { return 4; }
  std::optional<AudioEncoderOutputType> encodeFeatures(const FeatureExtractorOutputType&) override {
    return encoderOutput();
  }
};

// A decoder answering scripted results pass after pass; it reports one progress step per pass
// through the callback it is given and records what each pass was asked.
class ResultDecoder : public ScriptedDecoder {
 public:
  // Taken from the front, one per decoding pass and not one per window: a window that falls back
  // uses up several.
  std::deque<DecodingResult> results;
  std::vector<float> temperatures;
  std::vector<std::optional<std::string>> languages;
  std::vector<std::int64_t> windowIds;
  std::vector<std::vector<double>> detectionMasks;
  std::string detected = "de";

  DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType&,
                            TokenSampling& sampler, const DecodingOptions& options,
                            const TranscriptionCallback& callback) override {
    // The cast to a reference throws std::bad_cast if the task passes another kind of sampler, so
    // a wrong sampler fails the test at once.
    temperatures.push_back(dynamic_cast<GreedyTokenSampler&>(sampler).temperature.toFloat());
    languages.push_back(options.language);
    if (callback) {
      // Sent with its default fields. The changing window ids that a test callback sees are
      // therefore filled in by the task on the way.
      TranscriptionProgress progress;
      callback(progress);
    }
    DecodingResult r;
    if (!results.empty()) {
      r = results.front();
      results.pop_front();
    } else {
      // With the script used up, a pass gives an acceptable result: token 1 between the timestamps
      // 0.00 and 1.00.
      r = plain({kTime, 1, kTime + 50, kEnd});
    }
    return r;
  }
  DecodingResult detectLanguage(const AudioEncoderOutputType&, DecodingInputsType& inputs,
                                TokenSampling&, const DecodingOptions&, ml::Half) override {
    auto& real = dynamic_cast<DecodingInputs&>(inputs);
    std::vector<double> mask;
    // Six positions are enough to show the four that prefill opens and two beyond. The values are
    // copied out as numbers because the mask's storage is shared and a later reset would overwrite
    // it.
    for (std::int64_t i = 0; i < 6; ++i) mask.push_back(real.decoderKeyPaddingMask().value(i));
    detectionMasks.push_back(mask);
    DecodingResult r;
    r.language = detected;
    return r;
  }

  std::optional<DecodingCache> prefillKVCache(const ml::MultiArray&,
                                              const ml::MultiArray&) override {
    ml::MultiArray keys({1, embed, 1, 3}, ml::MultiArrayDataType::float16);
    // Handles share storage, so the second array has to be a clone; otherwise a write to one would
    // change the other.
    return DecodingCache{keys, keys.clone(), std::nullopt};
  }

  static DecodingResult plain(std::vector<std::int64_t> tokens, bool needsFallback = false) {
    DecodingResult r;
    // Runs before the move on the next line, which empties the parameter. Every token gets -0.1,
    // which agrees with the average set below.
    for (std::int64_t t : tokens) r.tokenLogProbs.push_back({{t, -0.1f}});
    r.tokens = std::move(tokens);
    r.avgLogProb = -0.1f;
    r.language = "en";
    if (needsFallback) r.fallback = DecodingFallback{true, "compressionRatioThreshold"};
    return r;
  }
};

// Keeps the fakes reachable next to the task that uses them, so a test can script them before
// run() and inspect them afterwards. Decoder and task are given the same tokenizer, so both agree
// on the ids.
struct TaskFixture {
  std::shared_ptr<FakeMel> mel = std::make_shared<FakeMel>();
  std::shared_ptr<ResultDecoder> decoder = std::make_shared<ResultDecoder>();
  std::shared_ptr<VevaderTokenizerWrapper> tokenizer = makeTokenizer({{1, " one"}, {2, " two"}});
  std::shared_ptr<TranscribeTask> task;

  TaskFixture() {
    decoder->setTokenizer(tokenizer);
    task = std::make_shared<TranscribeTask>(TranscriptionTimings(), nullptr, nullptr,
                                            std::make_shared<FakeEncoder>(), mel,
                                            std::make_shared<SegmentSeeker>(), decoder, tokenizer);
  }
};

TEST(TranscribeTask, ShortAudioAndTheClipMargin) {
  struct Case {
    std::size_t samples;
    std::size_t windows;
  };
  // A remainder of 16000 samples, one second, or less gets no window. With 496001 samples the
  // first window leaves 16001, just enough for a second.
  for (Case c : {Case{0, 0}, Case{16000, 0}, Case{16001, 1}, Case{480000 + 16001, 2}}) {
    TaskFixture f;
    std::vector<float> audio(c.samples, 0.1f);
    auto result = f.task->run(audio);
    EXPECT_EQ(f.mel->lengths.size(), c.windows) << c.samples;
    // The last window is padded to full size, however little audio is left.
    for (std::int64_t length : f.mel->lengths) EXPECT_EQ(length, kWindow);
    EXPECT_EQ(result->language(), "en");
    EXPECT_EQ(f.task->progress()->totalUnitCount(), static_cast<std::int64_t>(c.samples));
    if (c.windows == 0) {
      EXPECT_EQ(result->text(), "");
      EXPECT_TRUE(result->segments().empty());
    }
  }
}

TEST(TranscribeTask, TheLadderIsHalfPrecisionTiesToEven) {
  std::vector<ml::Half> ladder = TranscribeTask::temperatureLadder(0.0f, 0.2f, 5);
  std::vector<std::uint16_t> bits;
  for (ml::Half h : ladder) bits.push_back(h.bits());
  // The steps are rounded to 16 bits. 0x3266 is 1638/8192; three times that is 1228.5/2048, a tie
  // that goes to the even 1228, hence 0x38CC. Five times gives 2047.5/2048, which rounds to
  // exactly 1.0.
  EXPECT_EQ(bits, (std::vector<std::uint16_t>{0x0000, 0x3266, 0x3666, 0x38CC, 0x3A66, 0x3C00}));
  for (std::int64_t count :
       {std::int64_t{-1}, std::int64_t{101}, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_THROW(TranscribeTask::temperatureLadder(0.0f, 0.2f, count), VevaderError) << count;
  }
}

TEST(TranscribeTask, EveryAttemptFallingBackTriesTheWholeLadder) {
  TaskFixture f;
  // Six results cover the starting temperature and the five steps above it, so even the last
  // attempt asks for a fallback.
  for (int i = 0; i < 6; ++i)
    f.decoder->results.push_back(ResultDecoder::plain({kTime, 1, kEnd}, true));
  LogCapture logs(Logging::LogLevel::info);
  auto result = f.task->run(std::vector<float>(20000, 0.1f));
  // Stops the test on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(f.decoder->temperatures.size(), 6u);
  EXPECT_FLOAT_EQ(f.decoder->temperatures[1], 0.199951171875f);
  EXPECT_EQ(f.decoder->temperatures[5], 1.0f);
  int fallbacks = 0;
  for (const auto& line : logs.lines()) {
    // A match at position 0 means that the line starts with this prefix.
    if (line.rfind("Fallback #", 0) == 0) {
      ++fallbacks;
      EXPECT_EQ(line, "Fallback #" + std::to_string(fallbacks) + " (compressionRatioThreshold)");
    }
  }
  EXPECT_EQ(fallbacks, 6);
  // The timing holds the zero-based index of the latest fallback, so six logged fallbacks leave 5
  // here.
  EXPECT_EQ(result->timings().totalDecodingFallbacks, 5);
  // Each temperature as its own 16-bit text: 0x3266 is "0.2", not "0.19995117"; 0x38CC
  // (0.599609375) is "0.5996", as "0.6" reads as 0x38CD.
  std::vector<std::string> temperatures;
  for (const auto& line : logs.lines()) {
    // The prefix is 22 characters long; the rest of the line is the number.
    if (line.rfind("Decoding Temperature: ", 0) == 0) temperatures.push_back(line.substr(22));
  }
  EXPECT_EQ(temperatures, (std::vector<std::string>{"0.0", "0.2", "0.4", "0.5996", "0.8", "1.0"}));
}

TEST(TranscribeTask, FallbackCountIsAssignedAndWindowIdsFollowIt) {
  TaskFixture f;
  auto& results = f.decoder->results;
  // Window 1: one fallback (index 0). Window 2: fallbacks at 0, 1, 2, then accepted.
  results.push_back(ResultDecoder::plain({kTime, 1, kEnd}, true));
  results.push_back(ResultDecoder::plain({kTime, 1, kEnd}));
  // In this window the stored index goes 0, 1, 2, and each retry reports 1 minus that index: 1, 0,
  // -1. The first attempt still sees the 0 left by window 1.
  for (int i = 0; i < 3; ++i) results.push_back(ResultDecoder::plain({kTime, 2, kEnd}, true));
  results.push_back(ResultDecoder::plain({kTime, 2, kEnd}));
  std::vector<std::int64_t> windowIds;
  TranscriptionCallback callback = [&](const TranscriptionProgress& p) -> std::optional<bool> {
    windowIds.push_back(p.windowId);
    return true;
  };
  auto result = f.task->run(std::vector<float>(kWindow + 20000, 0.1f), DecodingOptions(), callback);
  EXPECT_EQ(result->timings().totalDecodingFallbacks, 2);  // the latest index, not a sum
  EXPECT_EQ(result->timings().totalDecodingWindows, 2);
  // windows - fallbacks at each report: 0,0 | 1,1,0,-1
  EXPECT_EQ(windowIds, (std::vector<std::int64_t>{0, 0, 1, 1, 0, -1}));
  // Timestamps and the end token are left out of the text, and the blank in front of " one" is
  // gone.
  EXPECT_EQ(result->text(), "one two");
}

TEST(TranscribeTask, SilentWindowsMoveOnWithoutReporting) {
  TaskFixture f;
  DecodingResult silent = ResultDecoder::plain({kTime, 1, kEnd});
  // A high no-speech probability together with a low average log probability makes the task treat
  // the window as silent, although it holds a token.
  silent.noSpeechProb = 0.9f;
  silent.avgLogProb = -1.5f;
  f.decoder->results = {silent, ResultDecoder::plain({kTime, 2, kTime + 50, kEnd})};
  int reports = 0;
  f.task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>&) { ++reports; });
  auto result = f.task->run(std::vector<float>(kWindow + 20000, 0.1f));
  EXPECT_EQ(f.mel->lengths.size(), 2u);
  EXPECT_EQ(reports, 1);
  ASSERT_EQ(result->segments().size(), 1u);
  // The silent window is stepped over in full, so the only segment starts at the second window.
  EXPECT_EQ(result->segments()[0].seek, kWindow);
  EXPECT_EQ(result->text(), "two");
}

TEST(TranscribeTask, WindowsThatWouldNotAdvanceMoveByTheirSize) {
  for (bool zeroMaxSeek : {false, true}) {
    TaskFixture f;
    // A last pair at the first timestamp would put the next window where this one started.
    std::vector<std::int64_t> stuck =
        zeroMaxSeek ? std::vector<std::int64_t>{kTime, 1, kTime + 50, kTime + 50, kEnd}
                    : std::vector<std::int64_t>{kTime, 1, kTime, kTime, kEnd};
    for (int i = 0; i < 3; ++i) f.decoder->results.push_back(ResultDecoder::plain(stuck));
    DecodingOptions options;
    if (zeroMaxSeek) options.maxWindowSeek = 0;
    f.task->run(std::vector<float>(kWindow + 200000, 0.1f), options);
    // Both cases fall back to a full window: the seek goes from 0 to 480000, and the remaining
    // 200000 samples make the second and last one.
    EXPECT_EQ(f.mel->lengths.size(), 2u) << zeroMaxSeek;
  }
}

// Any maxWindowSeek is a bound on the step, even one whose sum with the seek leaves the
// integer range; one below 1 cannot stop the loop.
TEST(TranscribeTask, MaxWindowSeekOfAnySizeBoundsTheStep) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t maxWindowSeek;
    std::size_t windows;
  };
  // The audio has 680000 samples. A bound of 200000 starts windows at 0, 200000, 400000 and
  // 600000, hence four. Bounds of at least a window change nothing, and those below 1 lead to
  // full-window steps, hence two.
  for (Case c : {Case{kMax, 2}, Case{kMax - kWindow, 2}, Case{kWindow, 2}, Case{200000, 4},
                 Case{0, 2}, Case{-1, 2}, Case{kMin, 2}}) {
    TaskFixture f;
    DecodingOptions options;
    options.maxWindowSeek = c.maxWindowSeek;
    auto result = f.task->run(std::vector<float>(kWindow + 200000, 0.1f), options);
    EXPECT_EQ(f.mel->lengths.size(), c.windows) << c.maxWindowSeek;
    ASSERT_FALSE(result->segments().empty()) << c.maxWindowSeek;
    // A sum that wrapped around would show up as a negative seek.
    EXPECT_GE(result->segments().back().seek, 0) << c.maxWindowSeek;
  }
}

TEST(TranscribeTask, OptionsTheLoopCannotHonourAreRefused) {
  struct Case {
    const char* name;
    std::function<void(DecodingOptions&)> set;
  };
  const Case cases[] = {
      {"NaN clip time", [](DecodingOptions& o) { o.windowClipTime = NAN; }},
      {"infinite clip time", [](DecodingOptions& o) { o.windowClipTime = INFINITY; }},
      {"negative clip time", [](DecodingOptions& o) { o.windowClipTime = -1.0f; }},
      {"negative fallback count", [](DecodingOptions& o) { o.temperatureFallbackCount = -1; }},
      {"huge fallback count", [](DecodingOptions& o) { o.temperatureFallbackCount = 1LL << 40; }},
  };
  for (const Case& c : cases) {
    TaskFixture f;
    DecodingOptions options;
    c.set(options);
    EXPECT_THROW(f.task->run(std::vector<float>(20000, 0.1f), options), VevaderError) << c.name;
    // The options are checked before any window is cut, so the mel stage never runs.
    EXPECT_TRUE(f.mel->lengths.empty()) << c.name;
  }
}

TEST(TranscribeTask, ClipPointsAreClampedToTheAudio) {
  struct Case {
    std::vector<float> clips;
    std::size_t windows;
  };
  // The audio lasts two seconds. 5.0 lies past its end and leaves nothing to transcribe; 100.0 is
  // pulled back to the end; -3.0 becomes 0, and the 24000 samples up to 1.5 exceed the one-second
  // margin.
  for (const Case& c : {Case{{5.0f}, 0}, Case{{0.0f, 100.0f}, 1}, Case{{-3.0f, 1.5f}, 1}}) {
    TaskFixture f;
    DecodingOptions options;
    options.clipTimestamps = c.clips;
    auto result = f.task->run(std::vector<float>(32000, 0.1f), options);
    EXPECT_EQ(f.mel->lengths.size(), c.windows);
  }
}

TEST(TranscribeTask, StageFailuresAreReported) {
  TaskFixture f;
  f.mel->fail = true;
  try {
    f.task->run(std::vector<float>(20000, 0.1f));
    // Reached only if run() did not throw.
    FAIL();
  } catch (const VevaderError& e) {
    EXPECT_EQ(e.message(), "Mel output is nil");
  }
  f.mel->fail = false;
  // An empty window could never move the seek forward, so the task must refuse it. The same task
  // is used again, which also shows that an earlier failure does not block a new run.
  f.mel->samples = 0;  // a model that declares an empty window
  EXPECT_THROW(f.task->run(std::vector<float>(20000, 0.1f)), VevaderError);
}

TEST(TranscribeTask, DetectionAttendsToTheStartOfTranscriptOnly) {
  TaskFixture f;
  f.decoder->setIsModelMultilingual(true);
  f.decoder->setPrefillData(std::make_shared<ModelSlot>());  // prefill opens positions 0 ... 3
  DecodingOptions options;
  options.detectLanguage = true;
  auto result = f.task->run(std::vector<float>(20000, 0.1f), options);
  ASSERT_EQ(f.decoder->detectionMasks.size(), 1u);
  // Only position 0 is open when the language is detected, although prefill would open four. The
  // other positions hold -10000, the value that masks them.
  EXPECT_EQ(f.decoder->detectionMasks[0],
            (std::vector<double>{0, -10000, -10000, -10000, -10000, -10000}));
  // The detected language is passed on in the options of the one decoding pass that follows.
  EXPECT_EQ(f.decoder->languages, (std::vector<std::optional<std::string>>{"de"}));
  // The scripted result says "en", so this shows that the detected language takes precedence.
  EXPECT_EQ(result->language(), "de");
}

// Discards every segment of a window, to show that the hook's return value and not its input goes
// into the result.
class DroppingTask : public TranscribeTask {
 public:
  using TranscribeTask::TranscribeTask;
  std::vector<TranscriptionSegment> windowPostProcess(std::int64_t, std::int64_t,
                                                      std::vector<TranscriptionSegment>) override {
    return {};
  }
};

TEST(TranscribeTask, PostProcessingDecidesWhatIsKept) {
  TaskFixture f;
  // Built from the fixture's fakes in place of f.task, which would keep the segments.
  DroppingTask task(TranscriptionTimings(), nullptr, nullptr, std::make_shared<FakeEncoder>(),
                    f.mel, std::make_shared<SegmentSeeker>(), f.decoder, f.tokenizer);
  auto result = task.run(std::vector<float>(20000, 0.1f));
  EXPECT_EQ(result->text(), "");
  EXPECT_TRUE(result->segments().empty());
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(TranscribeTask, AThirtySecondWindowThroughTheModelRuntime) {
  auto folder = quillo_test::processTempFolder() / "decoding_runtime" / "task";
  ml::TestModelOptions o;
  o.width = 32;
  o.layers = 2;
  // Model files are written only if the decoder is not there yet, so a repeated run in the same
  // folder reuses them.
  if (!std::filesystem::exists(folder / "TextDecoder.mlmodelc"))
    ml::writeTestModelFolder(folder, o);
  auto mel = std::make_shared<FeatureExtractor>();
  mel->loadModel(folder / "MelSpectrogram.mlmodelc", ml::ComputeUnits::cpuOnly, false);
  auto encoder = std::make_shared<AudioEncoder>();
  encoder->loadModel(folder / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly, false);
  auto decoder = std::make_shared<TextDecoder>();
  decoder->loadModel(folder / "TextDecoder.mlmodelc", ml::ComputeUnits::cpuOnly, false);
  auto prefill = std::make_shared<TextDecoderContextPrefill>();
  prefill->loadModel(folder / "TextDecoderContextPrefill.mlmodelc", ml::ComputeUnits::cpuOnly,
                     false);
  decoder->setPrefillData(prefill);
  decoder->setIsModelMultilingual(true);
  auto tokenizer = makeTokenizer();
  decoder->setTokenizer(tokenizer);
  TranscribeTask task(TranscriptionTimings(), nullptr, nullptr, encoder, mel,
                      std::make_shared<SegmentSeeker>(), decoder, tokenizer);
  std::vector<float> audio(480000);
  // One second of a 440 Hz tone; the other 29 seconds stay at zero.
  for (std::size_t i = 0; i < 16000; ++i) {
    audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  DecodingOptions options;
  // Leaves a single attempt at the starting temperature, so no retry can change the text or the
  // counts.
  options.temperatureFallbackCount = 0;
  // Both thresholds are switched off so that a low first-token probability or a high no-speech
  // value cannot end or skip the only window.
  options.firstTokenLogProbThreshold.reset();
  options.noSpeechThreshold.reset();
  options.sampleLength = 32;
  options.wordTimestamps = true;
  std::vector<std::vector<TranscriptionSegment>> reported;
  task.setSegmentDiscoveryCallback(
      [&](const std::vector<TranscriptionSegment>& segments) { reported.push_back(segments); });
  auto first = task.run(audio, options);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_FALSE(first->segments().empty());
  EXPECT_EQ(first->timings().totalDecodingWindows, 1);
  EXPECT_EQ(first->timings().totalEncodingRuns, 1);
  EXPECT_EQ(task.progress()->completedUnitCount(), 480000);
  for (const TranscriptionSegment& segment : first->segments()) {
    EXPECT_TRUE(segment.words.has_value());
    // The audio ends at 480000 / 16000 = 30 seconds, and no segment may reach past it.
    EXPECT_LE(segment.end, 30.0f);
  }
  // Temperature 0 with fallback off: the same window gives the same text again.
  auto second = task.run(audio, options);
  // The same task object runs twice, so state left over from the first run would show up as a
  // different text.
  EXPECT_EQ(second->text(), first->text());
}

}  // namespace
}  // namespace engine
