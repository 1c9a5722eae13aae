// The engine's own microphone on a real (private) PulseAudio server whose microphone is a pipe:
// what a program that streams from the microphone through the engine meets when the user's
// sound server is killed or restarted mid-recording.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/audio/audio_stream_transcriber.h"
#include "engine/audio/sound_server_rig.h"
#include "engine/log_capture.h"
#include "platform/audio_capture.h"
#include "platform/pulse_audio_server.h"

namespace engine {
namespace {

using engine_test::asHeard;
using engine_test::LogCapture;
using engine_test::numbered;
using engine_test::ServerAddress;
using engine_test::speak;
using engine_test::Within;

// The stop's bound whatever the server did: it waits for nothing the server sends.
constexpr auto kStopBound = std::chrono::seconds(2);
// How long a step may take that a working server finishes within milliseconds.
constexpr auto kPatience = std::chrono::seconds(20);

// The server goes away mid-recording (a crash, `pulseaudio -k`): the stream hands over every
// buffer heard before the end, in order, then ends with the reason; the stop returns within its
// bound; once a server runs again the next start records from it.
TEST(SoundServerCapture, AServerThatGoesAwayEndsTheStreamWithWhatWasHeard) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  auto processor = std::make_shared<AudioProcessor>();  // the engine's own road
  const struct {
    const char* name;
    int signal;
  } kEndings[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}};
  constexpr int kRounds = 3;  // per ending; each after the first records from a new server
  const auto frames = static_cast<std::size_t>(processor->minBufferLength());
  for (const auto& ending : kEndings) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(ending.name) + " round " + std::to_string(round));
      auto [stream, continuation] = processor->startStreamingRecordingLive();
      // Not a whole number of buffers: a short rest may be on its way when the server goes.
      const std::vector<float> spoken = asHeard(numbered(5 * frames + 100, 5));
      const std::size_t whole = spoken.size() / frames * frames;
      std::vector<float> heard;
      std::string why;
      {
        Within bound(kPatience, "the recording until the server's end");
        ASSERT_TRUE(speak(pulse, numbered(spoken.size(), 5)));
        while (heard.size() < whole) {
          auto buffer = stream.next();
          ASSERT_TRUE(buffer) << "the stream ended before the server went away";
          heard.insert(heard.end(), buffer->begin(), buffer->end());
        }
        pulse.end(ending.signal);
        try {
          while (auto buffer = stream.next())
            heard.insert(heard.end(), buffer->begin(), buffer->end());
          ADD_FAILURE() << "the stream ended without a reason";
        } catch (const platform::AudioCaptureError& error) {
          why = error.what();
        }
      }
      EXPECT_EQ(why, "The sound server went away");
      EXPECT_FALSE(processor->isRecording());
      EXPECT_EQ(processor->captureEndReason(), why);
      // Every frame heard before the end, once and in order: all whole buffers, and of the rest
      // what had reached the engine.
      ASSERT_GE(heard.size(), whole);
      ASSERT_LE(heard.size(), spoken.size());
      EXPECT_TRUE(std::equal(heard.begin(), heard.end(), spoken.begin()));
      EXPECT_EQ(processor->audioSamples(), heard);

      const auto before = std::chrono::steady_clock::now();
      {
        Within bound(kPatience, "the stop after the server's end");
        processor->stopRecording();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
      EXPECT_EQ(processor->audioSamples(), heard);

      ASSERT_TRUE(pulse.startAgain()) << "could not start the sound server again";
    }
  }
  // The server of the last restart records.
  auto [stream, continuation] = processor->startStreamingRecordingLive();
  ASSERT_TRUE(speak(pulse, numbered(frames, 9)));
  Within bound(kPatience, "the recording from a new server");
  EXPECT_EQ(stream.next(), asHeard(numbered(frames, 9)));
}

// A transcription task that hears nothing in any pass, and counts its passes.
class PassCounter final : public TranscribeTask {
 public:
  explicit PassCounter(std::shared_ptr<AudioProcessing> processor)
      : TranscribeTask(TranscriptionTimings(), nullptr, std::move(processor), nullptr, nullptr,
                       nullptr, nullptr, nullptr) {}
  std::shared_ptr<TranscriptionResult> run(std::span<const float>,
                                           const std::optional<DecodingOptions>&,
                                           const TranscriptionCallback&) override {
    ++passes;
    return std::make_shared<TranscriptionResult>("", std::vector<TranscriptionSegment>{}, "en",
                                                 TranscriptionTimings());
  }
  std::atomic<int> passes = 0;
};

// A program that streams from the microphone through the engine's transcriber: the server
// goes away mid-recording, the transcriber's loop ends by itself saying why, and its stop
// returns within the bound.
TEST(SoundServerCapture, AServerThatGoesAwayEndsTheTranscribersLoop) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    testing_x11::PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
    ServerAddress address(pulse);
    LogCapture logs(Logging::LogLevel::error);
    auto processor = std::make_shared<AudioProcessor>();
    auto task = std::make_shared<PassCounter>(processor);
    auto transcriber = std::make_shared<AudioStreamTranscriber>(task, processor, DecodingOptions(),
                                                                2, 0.3f, 60, false, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    std::thread loop([&] {
      transcriber->startStreamTranscription();
      std::lock_guard lock(mutex);
      returned = true;
      changed.notify_all();
    });
    {
      Within bound(kPatience, "the loop's end after the server's");
      // A second and a half: one pass.
      const std::vector<std::int16_t> spoken = numbered(24000);
      ASSERT_TRUE(speak(pulse, spoken));
      while (task->passes.load() == 0 || processor->audioSamples().size() < spoken.size()) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(10));
      }
      EXPECT_EQ(processor->audioSamples(), asHeard(spoken));
      pulse.end(signal);
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return returned; });
    }
    loop.join();
    EXPECT_FALSE(transcriber->state().isRecording);
    EXPECT_FALSE(processor->isRecording());
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: The sound server went away"),
              lines.end());
    const auto before = std::chrono::steady_clock::now();
    transcriber->stopStreamTranscription();
    EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
  }
}

// Whether `lines` holds `line`.
bool logged(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The transcriber's start waits for a server that answers late as any start does, and records
// once it answers; a server that never answers is told as such, not as a refused permission.
TEST(SoundServerCapture, TheTranscribersStartWaitsForALateServerAndTellsWhyItFails) {
  const struct {
    const char* name;
    bool answers;
  } kCases[] = {{"answering 2 s late", true}, {"never answering", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_x11::PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
    ServerAddress address(pulse);
    LogCapture logs(Logging::LogLevel::error);
    platform::SoundServerOptions options;  // never answering: a short deadline for the test
    if (!c.answers) options.startDeadline = std::chrono::milliseconds(1500);
    auto processor = std::make_shared<AudioProcessor>(platform::soundServerBackend(options));
    auto task = std::make_shared<PassCounter>(processor);
    auto transcriber = std::make_shared<AudioStreamTranscriber>(task, processor, DecodingOptions(),
                                                                2, 0.3f, 60, false, nullptr);
    kill(pulse.pid(), SIGSTOP);
    std::string error;
    std::atomic<bool> returned = false;
    std::thread loop([&] {
      try {
        transcriber->startStreamTranscription();
      } catch (const platform::AudioCaptureError& e) {
        error = e.what();
      }
      returned = true;
    });
    if (c.answers) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(returned.load()) << "the start did not wait for the server";
      kill(pulse.pid(), SIGCONT);
      Within bound(kPatience, "a pass after the server answered");
      const std::vector<std::int16_t> spoken = numbered(24000);
      ASSERT_TRUE(speak(pulse, spoken));
      while (task->passes.load() == 0 || processor->audioSamples().size() < spoken.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(processor->audioSamples(), asHeard(spoken));
      transcriber->stopStreamTranscription();
    }
    {
      Within bound(kPatience, "the transcriber's start");
      loop.join();
    }
    kill(pulse.pid(), SIGCONT);
    EXPECT_EQ(error, c.answers ? "" : "The sound server did not answer");
    EXPECT_FALSE(transcriber->state().isRecording);
    EXPECT_FALSE(logged(logs.lines(), "Microphone access was not granted."));
  }
}

// While a start (or a resume after a pause) waits for a server held still, the processor's other
// calls answer at once, and a stop (the processor's, or the transcriber's) gives the start up;
// the next start records.
TEST(SoundServerCapture, AStartThatWaitsHoldsNoOtherCallAndAStopGivesItUp) {
  enum class Stop { processor, transcriber, resumed };
  for (const Stop stop : {Stop::processor, Stop::transcriber, Stop::resumed}) {
    SCOPED_TRACE(stop == Stop::processor     ? "the processor's stop"
                 : stop == Stop::transcriber ? "the transcriber's stop"
                                             : "a stop while a resume waits");
    testing_x11::PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
    ServerAddress address(pulse);
    auto processor = std::make_shared<AudioProcessor>();  // the start's real deadline
    auto task = std::make_shared<PassCounter>(processor);
    auto transcriber = std::make_shared<AudioStreamTranscriber>(task, processor, DecodingOptions(),
                                                                2, 0.3f, 60, false, nullptr);
    if (stop == Stop::resumed) {
      processor->startRecordingLive();
      processor->pauseRecording();
    }
    kill(pulse.pid(), SIGSTOP);
    std::string error;
    std::atomic<bool> returned = false;
    std::thread starting([&] {
      try {
        if (stop == Stop::processor) {
          processor->startRecordingLive();
        } else if (stop == Stop::transcriber) {
          transcriber->startStreamTranscription();
        } else {
          processor->resumeRecordingLive();
        }
      } catch (const platform::AudioCaptureError& e) {
        error = e.what();
      }
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      Within bound(std::chrono::seconds(2), "isRecording() while a start waits");
      EXPECT_FALSE(processor->isRecording());
      EXPECT_FALSE(processor->captureEndReason().has_value());
    }
    EXPECT_FALSE(returned.load());
    {
      Within bound(std::chrono::seconds(2), "the stop while a start waits");
      if (stop == Stop::transcriber) {
        transcriber->stopStreamTranscription();
      } else {
        processor->stopRecording();
      }
    }
    {
      Within bound(std::chrono::seconds(2), "the start given up");
      starting.join();
    }
    EXPECT_EQ(error, stop == Stop::transcriber ? "" : "The start was given up");
    EXPECT_FALSE(processor->isRecording());
    kill(pulse.pid(), SIGCONT);
    Within bound(kPatience, "the next start");
    auto [stream, continuation] = processor->startStreamingRecordingLive();
    const auto frames = static_cast<std::size_t>(processor->minBufferLength());
    ASSERT_TRUE(speak(pulse, numbered(frames, 9)));
    EXPECT_EQ(stream.next(), asHeard(numbered(frames, 9)));
  }
}

// A stop hands over what was heard short of a buffer: every frame spoken is in the samples.
TEST(SoundServerCapture, AStopKeepsTheRestShortOfABuffer) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  std::atomic<std::size_t> arrived = 0;
  platform::SoundServerOptions options;
  options.arrived = [&](std::size_t frames) { arrived += frames; };
  auto processor = std::make_shared<AudioProcessor>(platform::soundServerBackend(options));
  processor->startRecordingLive();
  const auto frames = static_cast<std::size_t>(processor->minBufferLength());
  const std::vector<std::int16_t> spoken = numbered(2 * frames + 100, 3);
  {
    Within bound(kPatience, "the samples' arrival");
    ASSERT_TRUE(speak(pulse, spoken));
    while (arrived.load() < spoken.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  processor->stopRecording();
  EXPECT_EQ(processor->audioSamples(), asHeard(spoken));
}

// The microphone's source unloaded while another remains: the server moves the engine's capture
// to it (a monitor of the speakers, whose silence is not what is said), and the log says so.
TEST(SoundServerCapture, AMoveOfTheEnginesCaptureIsLogged) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  LogCapture logs(Logging::LogLevel::error);
  auto processor = std::make_shared<AudioProcessor>();
  processor->startRecordingLive();
  ASSERT_EQ(std::system("pactl unload-module module-pipe-source"), 0);
  const std::string told =
      "The sound server moved the microphone capture to another input device: "
      "Monitor of Null Output";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!logged(logs.lines(), told) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged(logs.lines(), told));
  EXPECT_TRUE(processor->isRecording());
  processor->stopRecording();
}

}  // namespace
}  // namespace engine
