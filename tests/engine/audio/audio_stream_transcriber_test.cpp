#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/audio/audio_stream_transcriber.h"
#include "engine/audio/audio_test_capture.h"
#include "engine/core/vevader_error.h"
#include "engine/log_capture.h"
#include "platform/fake_audio_capture.h"

namespace engine {
namespace {

using engine_test::LogCapture;
using State = AudioStreamTranscriber::State;

TranscriptionSegment segmentAt(float start, float end, std::string text) {
  TranscriptionSegment segment;
  segment.start = start;
  segment.end = end;
  segment.text = std::move(text);
  return segment;
}

// A transcription task that answers every pass from a script: the pass's segments (times
// relative to the samples it was given), with one progress report before returning. It keeps
// what each pass was given.
class ScriptedTask final : public TranscribeTask {
 public:
  using Pass = std::function<std::vector<TranscriptionSegment>(std::span<const float>)>;

  ScriptedTask(std::shared_ptr<AudioProcessing> processor, Pass pass)
      : TranscribeTask(TranscriptionTimings(), nullptr, std::move(processor), nullptr, nullptr,
                       nullptr, nullptr, nullptr),
        pass_(std::move(pass)) {}

  std::shared_ptr<TranscriptionResult> run(std::span<const float> audioArray,
                                           const std::optional<DecodingOptions>& options,
                                           const TranscriptionCallback& callback) override {
    {
      std::lock_guard lock(mutex);
      sampleCounts.push_back(audioArray.size());
      clipStarts.push_back(options->clipTimestamps.at(0));
    }
    if (callback) {
      TranscriptionProgress progress;
      progress.text = " partial";
      callback(progress);
    }
    return std::make_shared<TranscriptionResult>("", pass_(audioArray), "en",
                                                 TranscriptionTimings());
  }

  std::mutex mutex;
  std::vector<std::size_t> sampleCounts;
  std::vector<float> clipStarts;

 private:
  Pass pass_;
};

struct Rig {
  explicit Rig(std::size_t seconds, ScriptedTask::Pass pass, bool useVAD = false,
               std::int64_t required = 1) {
    backend =
        std::make_shared<platform::FakeAudioCaptureBackend>(std::vector<platform::FakeAudioDevice>{
            {{1, "mic", 1, 16000}, std::vector<float>(seconds * 16000, 0.4f)}});
    processor = std::make_shared<AudioProcessor>(backend);
    task = std::make_shared<ScriptedTask>(processor, std::move(pass));
    transcriber = std::make_shared<AudioStreamTranscriber>(
        task, processor, DecodingOptions(), required, 0.3f, 60, useVAD,
        [this](const State& before, const State& after) {
          std::lock_guard lock(mutex);
          changes.emplace_back(before, after);
        });
  }

  // Runs the transcriber until `done` holds (or five seconds pass), then stops it.
  void runUntil(const std::function<bool()>& done) {
    std::thread loop([&] { transcriber->startStreamTranscription(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    transcriber->stopStreamTranscription();
    loop.join();
  }

  std::shared_ptr<platform::FakeAudioCaptureBackend> backend;
  std::shared_ptr<AudioProcessor> processor;
  std::shared_ptr<ScriptedTask> task;
  std::shared_ptr<AudioStreamTranscriber> transcriber;
  std::mutex mutex;
  std::vector<std::pair<State, State>> changes;
};

// Waits up to five seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whole seconds of a steady signal in one buffer, so a pass never sees a part of a push.
void pushSeconds(engine_test::ManualCaptureBackend& backend, int seconds) {
  backend.stream(0).push(std::vector<float>(static_cast<std::size_t>(seconds) * 16000, 0.4f));
}

// One segment per whole second of `samples`, timed from its first sample.
std::vector<TranscriptionSegment> segmentPerSecond(std::span<const float> samples) {
  std::vector<TranscriptionSegment> segments;
  for (std::size_t s = 0; s + 16000 <= samples.size(); s += 16000) {
    const float start = static_cast<float>(s) / 16000;
    segments.push_back(segmentAt(start, start + 1, " second"));
  }
  return segments;
}

TEST(StreamTranscriber, ConfirmsAllButTheLastSegmentsAndPurgesConfirmedAudio) {
  auto backend = std::make_shared<engine_test::ManualCaptureBackend>();
  auto processor = std::make_shared<AudioProcessor>(backend);
  // Every pass reports one segment per whole second from its clip start on, timed from the
  // first sample it was given.
  auto task = std::make_shared<ScriptedTask>(
      processor, [&](std::span<const float> samples) { return segmentPerSecond(samples); });
  auto transcriber = std::make_shared<AudioStreamTranscriber>(task, processor, DecodingOptions(), 2,
                                                              0.3f, 60, false, nullptr);
  std::thread loop([&] { transcriber->startStreamTranscription(); });
  ASSERT_TRUE(eventually([&] { return processor->isRecording(); }));
  auto push = [&](int seconds) { pushSeconds(*backend, seconds); };
  auto passes = [&] {
    std::lock_guard lock(task->mutex);
    return task->sampleCounts.size();
  };

  push(3);  // segments 0-1, 1-2, 2-3; the first is confirmed
  ASSERT_TRUE(eventually([&] { return passes() == 1; }));
  ASSERT_TRUE(eventually([&] { return !transcriber->state().confirmedSegments.empty(); }));
  State state = transcriber->state();
  ASSERT_EQ(state.confirmedSegments.size(), 1u);
  EXPECT_EQ(state.confirmedSegments[0].end, 1.0f);
  EXPECT_EQ(state.unconfirmedSegments.size(), 2u);
  EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 1.0f);

  push(1);  // one new second starts no pass, but its buffer purges the confirmed second
  EXPECT_EQ(transcriber->sampleOffset(), 16000);
  push(1);
  ASSERT_TRUE(eventually([&] { return passes() == 2; }));
  ASSERT_TRUE(eventually([&] { return transcriber->state().confirmedSegments.size() > 1; }));
  transcriber->stopStreamTranscription();
  loop.join();

  {
    std::lock_guard lock(task->mutex);
    EXPECT_EQ(task->sampleCounts[0], 48000u);
    EXPECT_EQ(task->sampleCounts[1], 80000u - 16000u);  // the purged second is not copied
    EXPECT_EQ(task->clipStarts[0], 0.0f);
    EXPECT_EQ(task->clipStarts[1], 0.0f);  // the confirmed end, counted from the kept samples
  }
  state = transcriber->state();
  // Times stay on the recording's time line: the second pass (four seconds from 1.0) confirms
  // 1-2 and 2-3 and leaves 3-4 and 4-5 unconfirmed.
  std::vector<float> ends;
  for (const auto& segment : state.confirmedSegments) ends.push_back(segment.end);
  EXPECT_EQ(ends, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(state.unconfirmedSegments.back().end, 5.0f);
  EXPECT_FALSE(state.isRecording);
}

// A processor whose next purge, once armed, stops after dropping the samples, so a pass reads
// exactly between the purge and the new offset. The purge goes on when a pass starts or when
// the reader comes back for the samples a second time.
class PausingPurgeProcessor final : public AudioProcessor {
 public:
  using AudioProcessor::AudioProcessor;

  void arm() {
    std::lock_guard lock(gate_);
    armed_ = true;
  }
  void releasePurge() {
    std::lock_guard lock(gate_);
    release();
  }
  int readsDuringPurge() {
    std::lock_guard lock(gate_);
    return readsDuringPurge_;
  }

  void purgeAudioSamples(std::int64_t keepingLast) override {
    AudioProcessor::purgeAudioSamples(keepingLast);
    std::unique_lock lock(gate_);
    if (!armed_) return;
    armed_ = false;
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !paused_; });
  }

  std::vector<float> audioSamples() const override {
    std::unique_lock lock(gate_);
    changed_.wait(lock, [&] { return !armed_; });  // an armed purge comes first
    if (paused_ && ++readsDuringPurge_ >= 2) release();
    return AudioProcessor::audioSamples();
  }

 private:
  void release() const {
    paused_ = false;
    changed_.notify_all();
  }

  mutable std::mutex gate_;
  mutable std::condition_variable changed_;
  bool armed_ = false;
  mutable bool paused_ = false;
  mutable int readsDuringPurge_ = 0;
};

TEST(StreamTranscriber, APassReadingDuringAPurgeUsesTheMatchingOffset) {
  auto backend = std::make_shared<engine_test::ManualCaptureBackend>();
  auto processor = std::make_shared<PausingPurgeProcessor>(backend);
  // One segment per whole second of the samples a pass is given.
  auto task = std::make_shared<ScriptedTask>(processor, [&](std::span<const float> samples) {
    processor->releasePurge();
    return segmentPerSecond(samples);
  });
  auto transcriber = std::make_shared<AudioStreamTranscriber>(task, processor, DecodingOptions(), 2,
                                                              0.3f, 60, false, nullptr);
  std::thread loop([&] { transcriber->startStreamTranscription(); });
  ASSERT_TRUE(eventually([&] { return processor->isRecording(); }));
  auto push = [&](int seconds) { pushSeconds(*backend, seconds); };
  push(3);  // 0-1 confirmed: the next buffer purges the first second
  ASSERT_TRUE(eventually([&] { return !transcriber->state().confirmedSegments.empty(); }));
  processor->arm();
  push(3);  // returns once a pass has read the samples in the middle of the purge
  EXPECT_GE(processor->readsDuringPurge(), 1);
  ASSERT_TRUE(eventually([&] { return transcriber->state().confirmedSegments.size() >= 4; }));
  transcriber->stopStreamTranscription();
  loop.join();

  // The second pass holds seconds 1-6 of the recording: 1-2, 2-3 and 3-4 are confirmed.
  std::vector<float> ends;
  for (const auto& segment : transcriber->state().confirmedSegments) ends.push_back(segment.end);
  EXPECT_EQ(ends, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(transcriber->sampleOffset(), 16000);
  std::lock_guard lock(task->mutex);
  ASSERT_EQ(task->sampleCounts.size(), 2u);
  EXPECT_EQ(task->sampleCounts[1], 80000u);
}

TEST(StreamTranscriber, EveryChangeReachesTheCallbackInOrder) {
  Rig rig(3, [](std::span<const float>) { return std::vector<TranscriptionSegment>{}; });
  rig.runUntil([&] {
    std::lock_guard lock(rig.task->mutex);
    return !rig.task->sampleCounts.empty();
  });
  std::lock_guard lock(rig.mutex);
  ASSERT_FALSE(rig.changes.empty());
  EXPECT_FALSE(rig.changes.front().first.isRecording);
  EXPECT_TRUE(rig.changes.front().second.isRecording);
  for (std::size_t i = 1; i < rig.changes.size(); ++i) {
    EXPECT_EQ(rig.changes[i].first, rig.changes[i - 1].second) << "change " << i;
  }
  EXPECT_FALSE(rig.changes.back().second.isRecording);
}

TEST(StreamTranscriber, WaitsForMoreThanOneSecondOfNewAudio) {
  Rig rig(1, [](std::span<const float>) { return std::vector<TranscriptionSegment>{}; });
  rig.runUntil([&] {
    rig.backend->waitUntilDelivered();
    return rig.transcriber->state().currentText == AudioStreamTranscriber::kWaitingText;
  });
  std::lock_guard lock(rig.task->mutex);
  EXPECT_TRUE(rig.task->sampleCounts.empty());  // exactly 16000 samples: no pass
}

TEST(StreamTranscriber, VoiceTestSkipsSilentAudio) {
  LogCapture logs(Logging::LogLevel::debug);
  // Constant level: every buffer is as loud as the floor, so its relative energy is 0.
  Rig rig(
      3, [](std::span<const float>) { return std::vector<TranscriptionSegment>{}; }, true);
  rig.runUntil([&] {
    const auto lines = logs.lines();
    return std::find(lines.begin(), lines.end(), "No voice detected, skipping transcribe") !=
           lines.end();
  });
  std::lock_guard lock(rig.task->mutex);
  EXPECT_TRUE(rig.task->sampleCounts.empty());
}

TEST(StreamTranscriber, FailedStartClearsRecording) {
  Rig rig(1, [](std::span<const float>) { return std::vector<TranscriptionSegment>{}; });
  rig.backend->failNextStart("no device");
  EXPECT_THROW(rig.transcriber->startStreamTranscription(), platform::AudioCaptureError);
  EXPECT_FALSE(rig.transcriber->state().isRecording);
  EXPECT_FALSE(rig.processor->isRecording());
}

TEST(StreamTranscriber, FailedPassStopsCapture) {
  LogCapture logs(Logging::LogLevel::error);
  Rig rig(3, [](std::span<const float>) -> std::vector<TranscriptionSegment> {
    throw VevaderError::transcriptionFailed("model gone");
  });
  rig.transcriber->startStreamTranscription();  // returns by itself after the failed pass
  EXPECT_FALSE(rig.transcriber->state().isRecording);
  EXPECT_FALSE(rig.processor->isRecording());
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: model gone"), lines.end());
}

// The capture ends on its own (its sound server went away): the audio heard before the end
// has its pass, then the loop ends by itself as after a failed pass, saying why.
TEST(StreamTranscriber, ACaptureThatEndsOnItsOwnEndsTheLoopAfterItsLastPass) {
  LogCapture logs(Logging::LogLevel::error);
  auto backend = std::make_shared<engine_test::ManualCaptureBackend>();
  auto processor = std::make_shared<AudioProcessor>(backend);
  auto task = std::make_shared<ScriptedTask>(
      processor, [](std::span<const float>) { return std::vector<TranscriptionSegment>{}; });
  auto transcriber = std::make_shared<AudioStreamTranscriber>(task, processor, DecodingOptions(), 2,
                                                              0.3f, 60, false, nullptr);
  std::atomic<bool> returned = false;
  std::thread loop([&] {
    transcriber->startStreamTranscription();
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return processor->isRecording(); }));
  pushSeconds(*backend, 2);
  backend->stream(0).end("The sound server went away");
  const bool ended = eventually([&] { return returned.load(); });
  if (!ended) transcriber->stopStreamTranscription();
  loop.join();
  EXPECT_TRUE(ended) << "the loop went on after the capture ended";
  EXPECT_FALSE(transcriber->state().isRecording);
  EXPECT_FALSE(processor->isRecording());
  {
    std::lock_guard lock(task->mutex);
    EXPECT_EQ(task->sampleCounts, std::vector<std::size_t>{32000});
  }
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: The sound server went away"),
            lines.end());
}

TEST(StreamTranscriber, WithoutPermissionNothingStarts) {
  LogCapture logs(Logging::LogLevel::error);
  auto processor =
      std::make_shared<AudioProcessor>(std::make_shared<platform::FakeAudioCaptureBackend>(
          std::vector<platform::FakeAudioDevice>{}));
  auto task = std::make_shared<ScriptedTask>(
      processor, [](std::span<const float>) { return std::vector<TranscriptionSegment>{}; });
  auto transcriber = std::make_shared<AudioStreamTranscriber>(task, processor, DecodingOptions(), 2,
                                                              0.3f, 60, false, nullptr);
  transcriber->startStreamTranscription();
  EXPECT_FALSE(transcriber->state().isRecording);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"Microphone access was not granted."});
}

TEST(StreamTranscriber, EarlyStopRule) {
  DecodingOptions options;
  TranscriptionProgress progress;
  progress.tokens = std::vector<std::int64_t>(100, 7);  // as repetitive as it gets
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 100), std::nullopt);
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 99), false);
  options.compressionRatioThreshold.reset();
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 99), std::nullopt);
  progress.avgLogprob = -2.0f;
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 99), false);
  progress.avgLogprob.reset();
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 99), std::nullopt);
}

}  // namespace
}  // namespace engine
