#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/audio/audio_test_capture.h"
#include "engine/audio/sound_server_rig.h"
#include "engine/core/vevader_error.h"
#include "engine/log_capture.h"
#include "platform/fake_audio_capture.h"

namespace engine {
namespace {

using engine_test::LogCapture;

std::vector<float> constant(std::size_t count, float value) {
  return std::vector<float>(count, value);
}

std::shared_ptr<AudioProcessor> processorWith(std::vector<platform::FakeAudioDevice> devices) {
  return std::make_shared<AudioProcessor>(
      std::make_shared<platform::FakeAudioCaptureBackend>(std::move(devices)));
}

using ManualBackend = engine_test::ManualCaptureBackend;

TEST(CaptureEnergy, RelativeEnergyAgainstTheQuietestRecentBuffer) {
  auto processor = processorWith({});
  processor->processBuffer(constant(1600, 0.5f));    // first: no floor yet
  processor->processBuffer(constant(1600, 0.001f));  // -60 dB against 0.5
  processor->processBuffer(constant(1600, 0.01f));   // -40 dB against the -60 dB floor
  processor->processBuffer(constant(1600, 0.0f));    // silence
  processor->processBuffer(constant(1600, 2.0f));    // above full scale
  const std::vector<AudioEnergy> energy = processor->audioEnergy();
  ASSERT_EQ(energy.size(), 5u);
  EXPECT_EQ(energy[0].rel, 0.0f);
  EXPECT_EQ(energy[1].rel, 0.0f);
  EXPECT_NEAR(energy[2].rel, 1.0f / 3, 1e-5f);
  EXPECT_EQ(energy[3].rel, 0.0f);
  EXPECT_EQ(energy[3].avg, 0.0f);
  EXPECT_EQ(energy[4].rel, 1.0f);
  EXPECT_NEAR(energy[2].avg, 0.01f, 1e-7f);
  EXPECT_EQ(energy[4].max, 2.0f);
  EXPECT_EQ(processor->relativeEnergy().size(), 5u);
  EXPECT_EQ(processor->audioSamples().size(), 5u * 1600);
}

TEST(CaptureEnergy, FloorLooksBackTwentyBuffersOnly) {
  auto processor = processorWith({});
  processor->setRelativeEnergyWindow(3);  // plays no part in the floor
  processor->processBuffer(constant(10, 0.001f));
  for (int i = 0; i < 20; ++i) processor->processBuffer(constant(10, 0.01f));
  // The quiet buffer is now 21 entries back: the floor is 0.01, so the same level gives 0.
  processor->processBuffer(constant(10, 0.01f));
  EXPECT_EQ(processor->relativeEnergy().back(), 0.0f);
}

TEST(CaptureEnergy, MeasuringOperations) {
  const std::vector<float> signal = {0.5f, -1.0f, 0.25f, -0.25f};
  const SignalEnergy energy = AudioProcessor::calculateEnergy(signal);
  EXPECT_NEAR(energy.avg, std::sqrt((0.25 + 1 + 0.0625 + 0.0625) / 4), 1e-6);
  EXPECT_EQ(energy.max, 1.0f);
  EXPECT_EQ(energy.min, 0.25f);
  EXPECT_EQ(AudioProcessor::calculateAverageEnergy({}), 0.0f);
  EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(constant(8, 0.01f)), 1.0f / 3, 1e-5f);
  EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(constant(8, 0.01f), 0.0f), 0.75f, 1e-5f);
  EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(constant(8, 0.01f), NAN), 0.75f, 1e-5f);
}

TEST(CaptureEnergy, VoiceTestLeavesOutTheNewestTenBuffers) {
  struct Case {
    std::vector<float> energies;
    float seconds;
    bool voice;
  };
  auto loudAt = [](std::size_t count, std::vector<std::size_t> loud) {
    std::vector<float> energies(count, 0.1f);
    for (std::size_t i : loud) energies[i] = 0.9f;
    return energies;
  };
  const Case cases[] = {
      {loudAt(25, {10}), 3.0f, true},   // oldest 15 of 25 are tested
      {loudAt(25, {15}), 3.0f, false},  // index 15 is among the newest 10
      {loudAt(12, {11}), 1.0f, true},   // last 10, all tested
      {loudAt(12, {1}), 1.0f, false},   // before the last 10
      {loudAt(30, {24}), 1.5f, true},   // last 15: the oldest 10 of them are tested
      {loudAt(30, {}), 3.0f, false},   {{0.5f}, 1.0f, false},  // equal to the threshold only
      {loudAt(5, {4}), -1.0f, false},                          // negative time looks at nothing
      {loudAt(5, {4}), NAN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioProcessor::isVoiceDetected(c.energies, c.seconds, 0.5f), c.voice)
        << c.energies.size() << " energies, " << c.seconds << " s";
  }
}

TEST(CaptureEnergy, ProgressLineEveryWindowOfSamples) {
  LogCapture logs(Logging::LogLevel::debug);
  auto processor = processorWith({});
  for (int i = 0; i < 20; ++i) processor->processBuffer(constant(1600, 0.0f));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0],
            "Current audio size: 32000 samples, most recent buffer: 1600 samples, most recent "
            "energy: (0.0, 0.0, 0.0, 0.0)");
}

struct FakeRig {
  explicit FakeRig(std::vector<platform::FakeAudioDevice> devices)
      : backend(std::make_shared<platform::FakeAudioCaptureBackend>(std::move(devices))),
        processor(std::make_shared<AudioProcessor>(backend)) {}
  std::shared_ptr<platform::FakeAudioCaptureBackend> backend;
  std::shared_ptr<AudioProcessor> processor;
};

std::vector<float> stereoFrames(std::size_t frames, float left, float right) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    samples.push_back(left);
    samples.push_back(right);
  }
  return samples;
}

TEST(Capture, FakeDeviceIsConvertedToSixteenKilohertzMono) {
  FakeRig rig({{{3, "USB mic", 2, 48000}, stereoFrames(48000, 0.5f, 0.5f)}});
  std::mutex mutex;
  std::size_t called = 0;
  rig.processor->startRecordingLive(std::nullopt, [&](const std::vector<float>& buffer) {
    std::lock_guard lock(mutex);
    called += buffer.size();
  });
  EXPECT_TRUE(rig.processor->isRecording());
  rig.backend->waitUntilDelivered();
  rig.processor->stopRecording();
  EXPECT_FALSE(rig.processor->isRecording());
  const std::vector<float> samples = rig.processor->audioSamples();
  // The converter holds back its last few samples until flushed; capture never flushes.
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 64);
  EXPECT_NEAR(samples[samples.size() / 2], 0.5f, 1e-3f);
  EXPECT_EQ(called, samples.size());
  EXPECT_EQ(rig.processor->relativeEnergy().size(), rig.backend->buffersDelivered());
}

TEST(Capture, SixteenKilohertzDevicesGiveTheirFirstChannel) {
  FakeRig rig({{{1, "line in", 2, 16000}, stereoFrames(4000, 0.25f, -0.75f)}});
  rig.processor->startRecordingLive();
  rig.backend->waitUntilDelivered();
  rig.processor->stopRecording();
  EXPECT_EQ(rig.processor->audioSamples(), constant(4000, 0.25f));
  // A new start empties what the last one gathered.
  rig.backend->failNextOpen("busy");
  EXPECT_THROW(rig.processor->startRecordingLive(), platform::AudioCaptureError);
  EXPECT_TRUE(rig.processor->audioSamples().empty());
}

TEST(Capture, DevicesAndPermission) {
  FakeRig rig({{{1, "mic", 1, 16000}, {}}, {{2, "speakers", 0, 48000}, {}}});
  EXPECT_EQ(rig.processor->getAudioDevices(), (std::vector<AudioDevice>{{1, "mic"}}));
  EXPECT_TRUE(rig.processor->requestRecordPermission());
  EXPECT_FALSE(processorWith({})->requestRecordPermission());
  EXPECT_THROW(processorWith({})->startRecordingLive(), platform::AudioCaptureError);
}

TEST(Capture, PauseResumeAndDeviceChanges) {
  auto backend = std::make_shared<ManualBackend>();
  auto processor = std::make_shared<AudioProcessor>(backend);
  processor->startRecordingLive(7);
  ASSERT_EQ(backend->opened.size(), 1u);
  ManualBackend::Stream* first = backend->opened[0].second;
  first->push(constant(1600, 0.1f));
  processor->pauseRecording();
  EXPECT_FALSE(first->running);
  processor->resumeRecordingLive(7);
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->starts, 2);
  first->push(constant(1600, 0.1f));
  EXPECT_EQ(processor->audioSamples().size(), 3200u);

  // Another device: the running capture stops before the new one starts; samples stay.
  processor->resumeRecordingLive(9);
  ASSERT_EQ(backend->opened.size(), 2u);
  EXPECT_EQ(backend->opened[1].first, std::optional<std::uint32_t>(9));
  ManualBackend::Stream* second = backend->opened[1].second;
  EXPECT_TRUE(second->running);
  second->push(constant(800, 0.2f));
  EXPECT_EQ(processor->audioSamples().size(), 4000u);

  // A start on another device stops the replaced capture too.
  processor->startRecordingLive(11);
  EXPECT_TRUE(processor->audioSamples().empty());
  ASSERT_EQ(backend->opened.size(), 3u);
  EXPECT_TRUE(backend->opened[2].second->running);

  // After a stop, resuming the last started device starts nothing.
  processor->stopRecording();
  processor->resumeRecordingLive(11);
  EXPECT_EQ(backend->opened.size(), 3u);
  EXPECT_FALSE(processor->isRecording());
}

TEST(Capture, ResumeKeepsOrReplacesTheCallback) {
  auto backend = std::make_shared<ManualBackend>();
  auto processor = std::make_shared<AudioProcessor>(backend);
  int firstCalls = 0;
  int secondCalls = 0;
  processor->startRecordingLive(std::nullopt, [&](const std::vector<float>&) { ++firstCalls; });
  processor->pauseRecording();
  processor->resumeRecordingLive();
  backend->opened[0].second->push(constant(10, 0));
  processor->pauseRecording();
  processor->resumeRecordingLive(std::nullopt, [&](const std::vector<float>&) { ++secondCalls; });
  backend->opened[0].second->push(constant(10, 0));
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 1);
}

TEST(Capture, StreamingDeliversEveryBufferAndStopsWhenDropped) {
  FakeRig rig({{{1, "mic", 1, 16000}, constant(16000, 0.3f)}});
  {
    auto [stream, continuation] = rig.processor->startStreamingRecordingLive();
    std::size_t received = 0;
    while (received < 16000) {
      auto buffer = stream.next();
      ASSERT_TRUE(buffer);
      received += buffer->size();
    }
    EXPECT_EQ(received, 16000u);
    EXPECT_TRUE(rig.processor->isRecording());
  }
  EXPECT_FALSE(rig.processor->isRecording());
}

TEST(Capture, StreamingEndsAtOnceWhenCaptureCannotStart) {
  FakeRig rig({{{1, "mic", 1, 16000}, constant(1600, 0.3f)}});
  rig.backend->failNextStart("device gone");
  auto [stream, continuation] = rig.processor->startStreamingRecordingLive();
  try {
    stream.next();
    ADD_FAILURE() << "the stream should end with the error";
  } catch (const platform::AudioCaptureError& error) {
    EXPECT_STREQ(error.what(), "device gone");
  }
  EXPECT_FALSE(stream.next());
  EXPECT_FALSE(rig.processor->isRecording());
}

// A capture that ends on its own (its sound server went away) keeps what was heard, says why,
// and is let go by the next stop; a stream started on it ends after its last buffer with that
// sentence as its error.
TEST(Capture, ACaptureThatEndsOnItsOwnIsToldAfterItsLastBuffer) {
  constexpr const char* kWhy = "The sound server went away";
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "with a callback");
    LogCapture logs(Logging::LogLevel::error);
    auto backend = std::make_shared<ManualBackend>();
    auto processor = std::make_shared<AudioProcessor>(backend);
    std::optional<std::pair<AudioSampleStream, AudioSampleContinuation>> stream;
    if (streaming) {
      stream.emplace(processor->startStreamingRecordingLive());
    } else {
      processor->startRecordingLive();
    }
    ManualBackend::Stream& device = backend->stream(0);
    device.push(constant(1600, 0.1f));
    device.push(constant(700, 0.2f));  // the short rest the end hands over
    ASSERT_TRUE(processor->isRecording());
    EXPECT_EQ(processor->captureEndReason(), std::nullopt);
    device.end(kWhy);

    EXPECT_FALSE(processor->isRecording());
    EXPECT_EQ(processor->captureEndReason(), kWhy);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{std::string("Microphone capture ended: ") + kWhy});
    EXPECT_EQ(processor->audioSamples().size(), 2300u);
    if (stream) {
      engine_test::Within bound(std::chrono::seconds(20), "the stream's end");
      AudioSampleStream& samples = stream->first;
      EXPECT_EQ(samples.next(), constant(1600, 0.1f));
      EXPECT_EQ(samples.next(), constant(700, 0.2f));
      try {
        samples.next();
        ADD_FAILURE() << "the stream should end with the reason";
      } catch (const platform::AudioCaptureError& error) {
        EXPECT_STREQ(error.what(), kWhy);
      }
      EXPECT_FALSE(samples.next());
    }
    // The capture thread let nothing go: the stop does (the stream is gone with it), and keeps
    // what was heard.
    EXPECT_TRUE(device.running);
    processor->stopRecording();
    EXPECT_EQ(processor->captureEndReason(), std::nullopt);
    EXPECT_EQ(processor->audioSamples().size(), 2300u);
  }
}

// Resuming after such an end opens the device anew (its server may be back) and keeps the
// samples; a plain start after a streaming one no longer ends that stream.
TEST(Capture, AfterAnEndResumeOpensTheDeviceAnew) {
  auto backend = std::make_shared<ManualBackend>();
  auto processor = std::make_shared<AudioProcessor>(backend);
  processor->startRecordingLive(7);
  backend->stream(0).push(constant(1600, 0.1f));
  backend->stream(0).end("The input device went away");
  processor->resumeRecordingLive(7);
  ASSERT_EQ(backend->openCount(), 2u);
  EXPECT_EQ(backend->opened[1].first, std::optional<std::uint32_t>(7));
  EXPECT_TRUE(processor->isRecording());
  EXPECT_EQ(processor->captureEndReason(), std::nullopt);
  backend->stream(1).push(constant(1600, 0.1f));
  EXPECT_EQ(processor->audioSamples().size(), 3200u);

  // Pause, resume: the same device's capture goes on as before, nothing is opened.
  processor->pauseRecording();
  processor->resumeRecordingLive(7);
  EXPECT_EQ(backend->openCount(), 2u);
  EXPECT_EQ(backend->stream(1).starts, 2);

  auto [stream, continuation] = processor->startStreamingRecordingLive();
  processor->startRecordingLive();
  backend->stream(3).end("The sound server went away");
  continuation.yield(constant(10, 0.5f));  // still open: the end was not this stream's
  EXPECT_EQ(stream.next(), constant(10, 0.5f));
}

// An end that comes while its capture is being replaced or stopped concerns no one: the
// stream goes on with the next device, nothing is logged.
TEST(Capture, AnEndWhileTheCaptureIsReplacedIsIgnored) {
  LogCapture logs(Logging::LogLevel::error);
  auto backend = std::make_shared<ManualBackend>();
  auto processor = std::make_shared<AudioProcessor>(backend);
  auto [stream, continuation] = processor->startStreamingRecordingLive();
  backend->stream(0).endsWhileStopping = true;
  processor->resumeRecordingLive(9);
  EXPECT_TRUE(processor->isRecording());
  EXPECT_EQ(processor->captureEndReason(), std::nullopt);
  backend->stream(1).push(constant(10, 0.5f));
  EXPECT_EQ(stream.next(), constant(10, 0.5f));
  backend->stream(1).endsWhileStopping = true;
  processor->stopRecording();
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace engine
