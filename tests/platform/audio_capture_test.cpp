#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/fake_audio_capture.h"
#include "platform/pulse_audio_server.h"

namespace platform {
namespace {

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// Collects what a stream delivers, from the delivery thread.
struct Collected {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::size_t> frames;
  AudioCaptureStream::Callback callback() {
    return [this](const CaptureBuffer& b) {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), b.samples, b.samples + b.frames * b.format.channels);
      frames.push_back(b.frames);
    };
  }
};

TEST(FakeAudioCaptureTest, DeliversTheRecordingOnceInBuffersOfTheRequestedSize) {
  const AudioDevice mic{7, "Fake stereo mic", 2, 44100};
  FakeAudioCaptureBackend backend({{mic, ramp(2 * 10000)}});
  EXPECT_EQ(backend.devices(), std::vector<AudioDevice>{mic});
  EXPECT_EQ(backend.defaultDevice(), mic);

  auto stream = backend.open(std::nullopt, 4096);
  EXPECT_EQ(stream->format().sampleRate, 44100);
  EXPECT_EQ(stream->format().channels, 2);
  Collected got;
  stream->start(got.callback());
  backend.waitUntilDelivered();
  stream->stop();
  EXPECT_EQ(got.samples, ramp(2 * 10000));
  EXPECT_EQ(got.frames, (std::vector<std::size_t>{4096, 4096, 1808}));
}

TEST(FakeAudioCaptureTest, FailuresAreThrownOnceAsCaptureErrors) {
  FakeAudioCaptureBackend backend({{{0, "mic", 1, 16000}, ramp(10)}});
  backend.failNextOpen("device busy");
  EXPECT_THROW(backend.open(std::nullopt, 4096), AudioCaptureError);
  auto stream = backend.open(std::nullopt, 4096);
  backend.failNextStart("cannot start");
  EXPECT_THROW(stream->start([](const CaptureBuffer&) {}), AudioCaptureError);
  EXPECT_NO_THROW(stream->start([](const CaptureBuffer&) {}));
  EXPECT_THROW(backend.open(42, 4096), AudioCaptureError);  // no such device
  FakeAudioCaptureBackend none({});
  EXPECT_FALSE(none.defaultDevice().has_value());
  EXPECT_THROW(none.open(std::nullopt, 4096), AudioCaptureError);
}

// In a test's forked child: the private server's microphone, opened through PortAudio, with a
// watchdog that ends the child by its signal (and the test with it) should anything hang. A
// microphone that cannot be opened ends the child with status 2.
std::unique_ptr<AudioCaptureStream> openPipeMicrophone(const testing_x11::PrivatePulseAudio& pulse,
                                                       std::size_t framesPerBuffer,
                                                       unsigned watchdogSeconds) {
  alarm(watchdogSeconds);
  setenv("PULSE_SERVER", pulse.serverAddress().c_str(), 1);
  try {
    return portAudioBackend()->open(std::nullopt, framesPerBuffer);
  } catch (const AudioCaptureError& e) {
    std::fprintf(stderr, "no pipe microphone: %s\n", e.what());
    std::_Exit(2);
  }
}

// A microphone that delivers nothing (its sound server's source stalled): stopping it returns
// in bounded time instead of waiting for a buffer that never comes. In a fresh process, so the
// probe finds the private sound server (a forked child: the server belongs to this process,
// which ends it; the test comes first among those that start PortAudio, which stays started).
TEST(PortAudioCaptureTest, StoppingAMicrophoneThatDeliversNothingReturnsInTime) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        const std::unique_ptr<AudioCaptureStream> stream = openPipeMicrophone(pulse, 4096, 20);
        try {
          stream->start([](const CaptureBuffer&) {});
        } catch (const AudioCaptureError& e) {
          std::fprintf(stderr, "no capture from the pipe microphone: %s\n", e.what());
          std::_Exit(3);
        }
        // The user speaks for a while: the capture thread is waiting on the device by now.
        constexpr auto kRecording = std::chrono::milliseconds(500);
        std::this_thread::sleep_for(kRecording);
        const auto before = std::chrono::steady_clock::now();
        stream->stop();
        const auto took = std::chrono::steady_clock::now() - before;
        // Generous: the stop waits about two buffers (at most 0.6 s here) for one to come.
        constexpr auto kBound = std::chrono::seconds(5);
        std::_Exit(took < kBound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A sound server that answers the start late (a loaded machine): the start waits for it, and
// the microphone records once it answers. Fresh process, as above.
TEST(PortAudioCaptureTest, AStartTheSoundServerAnswersLateStillRecords) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        const std::unique_ptr<AudioCaptureStream> stream = openPipeMicrophone(pulse, 1024, 30);
        Collected collected;
        // The server stands still for longer than any fixed wait of a second would allow.
        kill(pulse.pid(), SIGSTOP);
        std::thread wake([&pulse] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          kill(pulse.pid(), SIGCONT);
        });
        try {
          stream->start(collected.callback());
        } catch (const AudioCaptureError& e) {
          wake.join();
          std::fprintf(stderr, "the start failed: %s\n", e.what());
          std::_Exit(3);
        }
        wake.join();
        // The user speaks: a tenth of a second of a steady level reaches the callback.
        const int pipe = open(pulse.micPipe().c_str(), O_WRONLY | O_CLOEXEC);
        const std::vector<std::int16_t> speech(1600, 8192);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool heard = false;
        while (!heard && std::chrono::steady_clock::now() < deadline) {
          if (write(pipe, speech.data(), speech.size() * sizeof speech[0]) < 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::lock_guard lock(collected.mutex);
          heard = std::any_of(collected.samples.begin(), collected.samples.end(),
                              [](float s) { return s > 0.2F; });
        }
        stream->stop();
        close(pipe);
        std::_Exit(heard ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// What this process writes to standard error while `work` runs.
template <typename Work>
std::string standardErrorOf(Work work) {
  char path[] = "/tmp/quillo-stderr-XXXXXX";
  const int capture = mkstemp(path);
  if (capture < 0) return "could not capture standard error";
  unlink(path);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(capture, STDERR_FILENO);
  work();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  lseek(capture, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = read(capture, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(capture);
  return text;
}

// Probing the sound system (no card, no JACK server, perhaps no sound server) prints nothing:
// the user's terminal shows only Quillo's own lines. Runs in a fresh process, where the probe
// has not happened yet.
TEST(PortAudioCaptureTest, OpeningTheMicrophonePrintsNoLibraryNoise) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string noise = standardErrorOf([] {
          auto backend = portAudioBackend();
          backend->devices();
          try {
            auto stream = backend->open(std::nullopt, 4096);
            stream->start([](const CaptureBuffer&) {});
            stream->stop();
          } catch (const AudioCaptureError&) {
            // No microphone here: the error reaches the caller, nothing is printed.
          }
        });
        std::fputs(noise.c_str(), stderr);
        std::_Exit(noise.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a sound card (CI) the real backend must fail politely, never crash.
TEST(PortAudioCaptureTest, ReportsDevicesOrErrorsWithoutCrashing) {
  auto backend = portAudioBackend();
  for (const auto& d : backend->devices()) EXPECT_GE(d.inputChannels, 1);
  try {
    auto stream = backend->open(std::nullopt, 4096);
    EXPECT_GE(stream->format().channels, 1);
    EXPECT_GT(stream->format().sampleRate, 0);
  } catch (const AudioCaptureError& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

}  // namespace
}  // namespace platform
