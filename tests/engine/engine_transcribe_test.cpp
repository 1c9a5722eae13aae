// The engine's transcription entry points over a generated model loaded from disk: the direct
// and chunked roads, files, several inputs in batches, progress and cancellation.
//
// The models have random weights, so tests decode at temperature 0 with fallback off and a
// short token limit, and assert structure (counts, order, offsets, ids), never text.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_test_files.h"
#include "base/cancellation.h"
#include "engine/core/vevader_error.h"
#include "engine/models/task_cancellation.h"
#include "engine/zedavev_ove.h"
#include "engine_test_models.h"
#include "ml/test_model.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kRate = ZedavevOve::sampleRate;
constexpr std::int64_t kWindow = AudioProcessing::kWindowSamples;
// Enough steps to report progress, few enough to keep a window cheap.
constexpr std::int64_t kTokenLimit = 6;

fs::path modelFolder() {
  return engine_test::generatedModel(fs::path("engine_transcribe") / "model");
}

DecodingOptions fastOptions() {
  DecodingOptions options;
  options.temperatureFallbackCount = 0;
  options.sampleLength = kTokenLimit;
  options.firstTokenLogProbThreshold.reset();
  options.noSpeechThreshold.reset();
  return options;
}

// `seconds` of a 440 Hz tone.
std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        0.3f *
        static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
  }
  return samples;
}

// Records every input that enters a task run (by its length) and how many run at once.
class RecordingEngine : public ZedavevOve {
 public:
  std::atomic<int> loads{0};

  void loadModels(bool prewarmMode) override {
    if (!prewarmMode) ++loads;
    ZedavevOve::loadModels(prewarmMode);
  }

  TranscriptionResults runTranscribeTask(std::span<const float> audioArray,
                                         const std::optional<DecodingOptions>& decodeOptions,
                                         const TranscriptionCallback& callback,
                                         const SegmentDiscoveryCallback& segmentCallback) override {
    currentInput = audioArray.size();
    {
      std::lock_guard lock(mutex);
      started.push_back(audioArray.size());
      running = std::max(running, ++active);
      finishedWhenStarted[audioArray.size()] = finished.size();
    }
    if (probeCallbacks && callback) callback(TranscriptionProgress{});
    try {
      auto results =
          ZedavevOve::runTranscribeTask(audioArray, decodeOptions, callback, segmentCallback);
      std::lock_guard lock(mutex);
      --active;
      finished.push_back(audioArray.size());
      return results;
    } catch (...) {
      std::lock_guard lock(mutex);
      --active;
      throw;
    }
  }

  using ZedavevOve::transcribeWithResults;
  // Records how many arrays each call of the array form is handed.
  std::vector<TranscriptionOutcome> transcribeWithResults(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr) override {
    {
      std::lock_guard lock(mutex);
      arrayCalls.push_back(audioArrays.size());
    }
    return ZedavevOve::transcribeWithResults(audioArrays, decodeOptions, callback);
  }
  std::vector<std::size_t> arrayCalls;

  // Sends one report through the progress callback on the input's own thread before each run,
  // where currentInput tells the receiver which input it came from.
  bool probeCallbacks = false;

  // The length of the input this thread is transcribing: segment callbacks run on it.
  static inline thread_local std::size_t currentInput = 0;

  std::mutex mutex;
  std::vector<std::size_t> started;
  std::vector<std::size_t> finished;
  // Input length -> how many inputs had finished when it started.
  std::map<std::size_t, std::size_t> finishedWhenStarted;
  int active = 0;
  int running = 0;
};

ZedavevOveConfig folderConfig(std::optional<bool> load = true) {
  ZedavevOveConfig config;
  config.modelFolder = modelFolder().string();
  config.load = load;
  config.download = false;
  config.verbose = false;
  return config;
}

// One loaded engine for the suite: loading dominates the cost of a short transcription.
class EngineTranscribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = ZedavevOve::create<RecordingEngine>(folderConfig()); }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override {
    engine = shared_;
    engine->setSegmentDiscoveryCallback(nullptr);
    engine->setTranscriptionStateCallback(nullptr);
    std::lock_guard lock(engine->mutex);
    engine->started.clear();
    engine->finished.clear();
    engine->finishedWhenStarted.clear();
    engine->arrayCalls.clear();
    engine->running = 0;
    engine->probeCallbacks = false;
  }

  std::shared_ptr<RecordingEngine> engine;

 private:
  static inline std::shared_ptr<RecordingEngine> shared_;
};

TEST_F(EngineTranscribe, DirectRoadGivesOneResultAndAFreshProgress) {
  std::vector<std::vector<TranscriptionSegment>> engineSegments;
  engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    engineSegments.push_back(segments);
  });
  const auto before = engine->progress();

  const auto results = engine->transcribe(tone(2), fastOptions());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FLOAT_EQ(results[0]->timings().inputAudioSeconds, 2.0);
  EXPECT_EQ(engineSegments.size(), 1u) << "one window, reported to the engine's callback";
  // The run finished its unit, so the next one starts counting anew.
  EXPECT_NE(engine->progress(), before);
  EXPECT_EQ(engine->progress()->totalUnitCount(), 0);

  // The caller's segment callback wins over the engine's.
  int callerCalls = 0;
  engine->transcribe(tone(2), fastOptions(), nullptr,
                     [&](const std::vector<TranscriptionSegment>&) { ++callerCalls; });
  EXPECT_EQ(callerCalls, 1);
  EXPECT_EQ(engineSegments.size(), 1u);
}

TEST_F(EngineTranscribe, ShortFormsAndAbsentOptionsTakeTheDirectRoad) {
  // vad chunking asked for, but one window or less: no chunker, one task over the samples.
  auto options = fastOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;
  const auto result = engine->transcribeFirst(std::vector<float>(kWindow, 0.0f), options);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->seekTime()) << "only chunk results carry a seek time";
  EXPECT_EQ(engine->started, std::vector<std::size_t>{static_cast<std::size_t>(kWindow)});

  // No samples at all: still one task, and the loop's result for no audio.
  const auto empty = engine->transcribe(std::span<const float>(), options);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0]->segments().empty());
  EXPECT_EQ(engine->started.size(), 2u);
}

TEST_F(EngineTranscribe, CancelledCallFailsBeforeWorkAndLeavesAFreshProgress) {
  base::CancellationSource source;
  source.cancel();
  const auto before = engine->progress();
  {
    const TaskCancellationScope scope(source.token());
    EXPECT_THROW(engine->transcribe(tone(1), fastOptions()), base::CancellationError);
    // Several inputs carry the caller's cancellation to their workers.
    const auto outcomes =
        engine->transcribeWithResults(std::vector<std::vector<float>>{tone(1), tone(1)});
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
      EXPECT_THROW(std::rethrow_exception(outcome.error()), base::CancellationError);
    }
  }
  EXPECT_NE(engine->progress(), before);
  EXPECT_EQ(engine->progress()->totalUnitCount(), 0);
}

TEST_F(EngineTranscribe, FiveInputsRunInBatchesOfTwoWithTheirPositionsAsWindowIds) {
  std::vector<std::vector<float>> inputs;
  // Input n lasts n + 2 seconds: audio within a second of its end starts no window.
  for (int n = 0; n < 5; ++n) inputs.push_back(tone(n + 2));
  auto options = fastOptions();
  options.concurrentWorkerCount = 2;

  engine->probeCallbacks = true;
  std::mutex mutex;
  std::map<std::int64_t, std::set<std::size_t>> inputsByWindowId;
  const auto outcomes = engine->transcribeWithResults(
      inputs, options, [&](const TranscriptionProgress& progress) -> std::optional<bool> {
        std::lock_guard lock(mutex);
        // The decoder's own reports arrive on its reporting thread, where no input is known.
        if (RecordingEngine::currentInput != 0) {
          inputsByWindowId[progress.windowId].insert(RecordingEngine::currentInput);
        }
        return std::nullopt;
      });

  ASSERT_EQ(outcomes.size(), 5u);
  for (std::size_t n = 0; n < outcomes.size(); ++n) {
    ASSERT_TRUE(outcomes[n].ok());
    ASSERT_EQ(outcomes[n].value().size(), 1u);
    EXPECT_FLOAT_EQ(outcomes[n].value()[0]->timings().inputAudioSeconds, n + 2.0) << n;
  }
  ASSERT_EQ(inputsByWindowId.size(), 5u);
  for (const auto& [windowId, lengths] : inputsByWindowId) {
    ASSERT_LT(windowId, 5);
    EXPECT_EQ(lengths, std::set<std::size_t>{inputs[windowId].size()}) << "id = input position";
  }
  EXPECT_LE(engine->running, 2);
  // The third batch (input 4) starts only after the first four are done.
  EXPECT_EQ(engine->finishedWhenStarted[inputs[4].size()], 4u);
}

TEST_F(EngineTranscribe, WorkerCountsZeroAbsentAndNegative) {
  const std::vector<std::vector<float>> inputs = {tone(4), tone(2), tone(3)};
  auto zero = fastOptions();
  zero.concurrentWorkerCount = 0;
  auto negative = fastOptions();
  negative.concurrentWorkerCount = -1;

  struct Case {
    const char* name;
    std::vector<std::optional<DecodingOptions>> options;
    bool transcribed;
  };
  const std::vector<Case> cases = {
      {"zero: one bounded batch", {zero, zero, zero}, true},
      {"negative: one failure per input", {negative, negative, negative}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcomes = engine->transcribeWithOptions(inputs, c.options);
    ASSERT_EQ(outcomes.size(), inputs.size());
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      if (c.transcribed) {
        ASSERT_TRUE(outcomes[n].ok());
        EXPECT_FLOAT_EQ(outcomes[n].value()[0]->timings().inputAudioSeconds,
                        static_cast<double>(inputs[n].size()) / kRate);
      } else {
        ASSERT_FALSE(outcomes[n].ok());
        try {
          std::rethrow_exception(outcomes[n].error());
        } catch (const VevaderError& error) {
          EXPECT_EQ(error.kind(), VevaderError::Kind::transcriptionFailed);
        }
      }
    }
  }
}

TEST_F(EngineTranscribe, UnbalancedListsGiveOneFailureAndNoListsNothing) {
  const std::vector<std::vector<float>> three = {tone(1), tone(1), tone(1)};
  const auto options = std::vector<std::optional<DecodingOptions>>(3, fastOptions());
  struct Case {
    std::vector<std::optional<DecodingOptions>> options;
    std::optional<std::vector<std::int64_t>> offsets;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{fastOptions(), fastOptions()},
       std::nullopt,
       "The number of audio arrays and decoding options must be balanced."},
      {options, std::vector<std::int64_t>{0, 1},
       "The number of audio arrays and seek offset "
       "indexes must be balanced."},
  };
  for (const auto& c : cases) {
    const auto outcomes = engine->transcribeWithOptions(three, c.options, c.offsets);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0].ok());
    try {
      std::rethrow_exception(outcomes[0].error());
    } catch (const VevaderError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_TRUE(engine->started.empty());
  EXPECT_TRUE(engine->transcribeWithOptions({}, {}).empty());
}

TEST_F(EngineTranscribe, SeekOffsetsShiftOnlyWhatTheSegmentCallbackSees) {
  std::mutex mutex;
  std::map<std::size_t, std::vector<std::int64_t>> seeksByInput;
  engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    std::lock_guard lock(mutex);
    auto& seeks = seeksByInput[RecordingEngine::currentInput];
    for (const auto& segment : segments) seeks.push_back(segment.seek);
  });
  const std::vector<std::vector<float>> inputs = {tone(2), tone(3)};
  const auto outcomes = engine->transcribeWithOptions(
      inputs, std::vector<std::optional<DecodingOptions>>(2, fastOptions()),
      std::vector<std::int64_t>{0, kWindow});

  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) {
    for (const auto& segment : outcome.value()[0]->segments()) {
      EXPECT_EQ(segment.seek, 0) << "returned results are not shifted";
    }
  }
  ASSERT_EQ(seeksByInput.size(), 2u) << "each input's window reported its segments";
  for (const auto& [length, seeks] : seeksByInput) {
    for (auto seek : seeks) EXPECT_EQ(seek, length == inputs[1].size() ? kWindow : 0);
  }
}

// Three minutes of 25-second tones, each followed by 3 seconds of silence.
struct ChunkedAudio {
  static constexpr double kTone = 25;
  static constexpr double kGap = 3;
  static constexpr double kLength = 180;

  std::vector<float> samples() const {
    std::vector<float> all(static_cast<std::size_t>(kLength * kRate), 0.0f);
    const auto burst = tone(kTone);
    for (double start = 0; start < kLength; start += kTone + kGap) {
      const auto first = static_cast<std::size_t>(start * kRate);
      for (std::size_t i = 0; i < burst.size() && first + i < all.size(); ++i) {
        all[first + i] = burst[i];
      }
    }
    return all;
  }
  static bool inGap(double seconds) {
    const double phase = std::fmod(seconds, kTone + kGap);
    return phase >= kTone;
  }
};

TEST_F(EngineTranscribe, ThreeMinuteFileIsChunkedAtSilences) {
  engine_test::TestFolder folder;
  const auto path = folder.writeWav("talk.wav", kRate, 1, ChunkedAudio().samples());
  std::vector<TranscriptionState> states;
  engine->setTranscriptionStateCallback([&](TranscriptionState state) {
    // Reading the engine here would deadlock if the callback ran under its lock.
    engine->currentTimings();
    states.push_back(state);
  });
  std::mutex mutex;
  std::vector<std::int64_t> seeks;
  engine->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    std::lock_guard lock(mutex);
    for (const auto& segment : segments) seeks.push_back(segment.seek);
  });
  auto options = fastOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;
  options.concurrentWorkerCount = 2;

  const auto results = engine->transcribe(path, options);

  EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                     TranscriptionState::transcribing,
                                                     TranscriptionState::finished}));
  EXPECT_GT(engine->currentTimings().audioLoading, 0);
  // At most one window per chunk, so at least six chunks for three minutes.
  ASSERT_GE(results.size(), 6u);
  EXPECT_EQ(engine->started.size(), results.size());
  EXPECT_LE(engine->running, 2);
  std::optional<float> previous;
  for (const auto& result : results) {
    ASSERT_TRUE(result->seekTime());
    const float seekTime = *result->seekTime();
    if (previous) {
      EXPECT_GT(seekTime, *previous);
      EXPECT_LE(seekTime - *previous, kWindow / kRate);
      EXPECT_TRUE(ChunkedAudio::inGap(seekTime)) << seekTime << " is not a silence";
    } else {
      EXPECT_EQ(seekTime, 0.0f);
    }
    previous = seekTime;
    for (const auto& segment : result->segments()) {
      EXPECT_GE(segment.start, seekTime) << "segments moved onto the file's time line";
      EXPECT_EQ(segment.seek, static_cast<std::int64_t>(std::lround(seekTime * kRate)));
    }
  }
  // The engine's callback saw chunk segments moved by each chunk's start sample.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::any_of(seeks.begin(), seeks.end(), [](auto seek) { return seek > 0; }));
}

TEST_F(EngineTranscribe, ChunkedRoadReportsSegmentsOnlyToTheEngine) {
  // Two chunks: a window's worth of tone and silence, then a short tone.
  auto samples = tone(ChunkedAudio::kTone);
  samples.resize(static_cast<std::size_t>((ChunkedAudio::kTone + ChunkedAudio::kGap) * kRate));
  const auto tail = tone(12);
  samples.insert(samples.end(), tail.begin(), tail.end());
  auto options = fastOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;

  int callerCalls = 0;
  const auto results = engine->transcribe(
      samples, options, nullptr, [&](const std::vector<TranscriptionSegment>&) { ++callerCalls; });
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(callerCalls, 0) << "the caller's segment callback is not handed to the chunks";
}

TEST_F(EngineTranscribe, FileThatDoesNotLoadRecordsItsTimeAndStops) {
  std::vector<TranscriptionState> states;
  engine->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
  engine->clearState();
  const std::string missing = "/nonexistent/quillo/missing.wav";
  try {
    engine->transcribe(missing, fastOptions());
    ADD_FAILURE();
  } catch (const VevaderError& error) {
    EXPECT_EQ(error.kind(), VevaderError::Kind::loadAudioFailed);
    EXPECT_EQ(std::string(error.what()), "Resource path does not exist " + missing);
  }
  EXPECT_GT(engine->currentTimings().audioLoading, 0);
  EXPECT_EQ(states, std::vector<TranscriptionState>{TranscriptionState::convertingAudio});
}

TEST_F(EngineTranscribe, FileListKeepsPathOrderAroundAFileThatDoesNotLoad) {
  engine_test::TestFolder folder;
  const auto a = folder.writeWav("a.wav", kRate, 1, tone(1));
  const auto b = folder.writeWav("b.wav", kRate, 1, tone(2));
  std::vector<TranscriptionState> states;
  engine->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });

  const auto outcomes = engine->transcribeWithResults(
      std::vector<std::string>{a, folder.path("missing.wav"), b}, fastOptions());
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0].ok());
  EXPECT_FALSE(outcomes[1].ok());
  ASSERT_TRUE(outcomes[2].ok());
  EXPECT_FLOAT_EQ(outcomes[0].value()[0]->timings().inputAudioSeconds, 1.0);
  EXPECT_FLOAT_EQ(outcomes[2].value()[0]->timings().inputAudioSeconds, 2.0);
  const std::vector<TranscriptionState> sequence = {TranscriptionState::convertingAudio,
                                                    TranscriptionState::transcribing,
                                                    TranscriptionState::finished};
  EXPECT_EQ(states, sequence);

  // Every file missing: still three calls, one failure per path, nothing transcribed.
  states.clear();
  engine->started.clear();
  const auto none = engine->transcribe(
      std::vector<std::string>{folder.path("x.wav"), folder.path("y.wav")}, fastOptions());
  EXPECT_EQ(none, (std::vector<std::optional<TranscriptionResults>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(states, sequence);
  EXPECT_TRUE(engine->started.empty());
}

// Files are decoded when their batch's turn comes: each call of the array form holds one
// batch (the worker count) of decoded files, a file that does not load keeps its place, and
// window ids stay positions among all the transcribed files.
TEST_F(EngineTranscribe, FileListDecodesOneBatchAtATime) {
  engine_test::TestFolder folder;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(
        folder.writeWav("f" + std::to_string(i) + ".wav", kRate, 1, tone(0.5 + 0.25 * i)));
  }
  paths.insert(paths.begin() + 1, folder.path("missing.wav"));
  auto options = fastOptions();
  options.concurrentWorkerCount = 2;
  engine->probeCallbacks = true;
  std::mutex idsMutex;
  std::set<std::int64_t> ids;
  const auto outcomes =
      engine->transcribeWithResults(paths, options, [&](const TranscriptionProgress& progress) {
        std::lock_guard lock(idsMutex);
        ids.insert(progress.windowId);
        return std::optional<bool>();
      });
  EXPECT_EQ(engine->arrayCalls, (std::vector<std::size_t>{2, 2, 1}));
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_FALSE(outcomes[1].ok());
  for (std::size_t i : {0u, 2u, 3u, 4u, 5u}) {
    ASSERT_TRUE(outcomes[i].ok()) << i;
    const double seconds = 0.5 + 0.25 * static_cast<double>(i == 0 ? 0 : i - 1);
    EXPECT_FLOAT_EQ(outcomes[i].value()[0]->timings().inputAudioSeconds, seconds) << i;
  }
  EXPECT_EQ(ids, (std::set<std::int64_t>{0, 1, 2, 3, 4}));
}

// The engine's processor keeps the engine's duration limit in its own file loaders.
TEST_F(EngineTranscribe, ProcessorLoadersKeepTheEnginesDurationLimit) {
  engine_test::TestFolder folder;
  const auto path = folder.writeWav("three.wav", kRate, 1, tone(3));
  const AudioInputConfig before = engine->audioInputConfig();
  engine->setAudioInputConfig({.maxAudioDuration = 2});
  try {
    engine->audioProcessor()->loadAudio(path, ChannelMode());
    ADD_FAILURE() << "three seconds loaded";
  } catch (const VevaderError& error) {
    EXPECT_EQ(std::string(error.what()), "Audio file " + path +
                                             " is longer than the maximum audio duration of 2 "
                                             "seconds");
  }
  engine->setAudioInputConfig(before);
  EXPECT_EQ(engine->audioProcessor()->loadAudio(path, ChannelMode()).frameLength(), 3u * kRate);
}

TEST(EngineTranscribeFirstUse, ConcurrentFirstUsesOfAnUnloadedEngineLoadOnce) {
  auto engine = ZedavevOve::create<RecordingEngine>(folderConfig(false));
  ASSERT_EQ(engine->modelState(), ModelState::unloaded);
  auto options = fastOptions();
  options.concurrentWorkerCount = 3;
  const auto outcomes = engine->transcribeWithResults(
      std::vector<std::vector<float>>{tone(1), tone(1), tone(1)}, options);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(engine->loads, 1);
  EXPECT_EQ(engine->modelState(), ModelState::loaded);
}

}  // namespace
}  // namespace engine
