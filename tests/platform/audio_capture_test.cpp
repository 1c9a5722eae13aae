#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <stop_token>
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

namespace sound_server {

// The stop's bound whatever the server does: it waits for nothing the server sends.
constexpr auto kStopBound = std::chrono::seconds(2);
// How long a test waits for what a working server delivers within milliseconds.
constexpr auto kPatience = std::chrono::seconds(20);
// A start without a server fails at once: far sooner than this, which is far below the start's
// deadline with a server that answers late, the wait a missing server must not cause.
constexpr auto kAtOnce = std::chrono::seconds(10);
static_assert(kAtOnce < kSoundServerStartDeadline);
constexpr std::size_t kFrames = 1024;

// Frames the server has sent so far, counted as they reach the client: samples short of a
// buffer wait there for the end of the recording, unseen by the callback.
struct Arrivals {
  std::atomic<std::size_t> frames{0};
  SoundServerOptions options() {
    SoundServerOptions options;
    options.arrived = [this](std::size_t n) { frames += n; };
    return options;
  }
  bool waitFor(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (frames.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return frames.load() >= count;
  }
};

// The private server's address in $PULSE_SERVER for the test's scope.
class ServerAddress {
 public:
  explicit ServerAddress(const testing_x11::PrivatePulseAudio& pulse) {
    setenv("PULSE_SERVER", pulse.serverAddress().c_str(), 1);
  }
  ~ServerAddress() { unsetenv("PULSE_SERVER"); }
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;
};

// The microphone's pipe, opened for writing (the source has it open for reading).
class MicPipe {
 public:
  explicit MicPipe(const testing_x11::PrivatePulseAudio& pulse)
      : fd_(open(pulse.micPipe().c_str(), O_WRONLY | O_CLOEXEC)) {}
  ~MicPipe() {
    if (fd_ >= 0) close(fd_);
  }
  MicPipe(const MicPipe&) = delete;
  MicPipe& operator=(const MicPipe&) = delete;
  bool write(const std::vector<std::int16_t>& samples) const {
    return fd_ >= 0 && ::write(fd_, samples.data(), samples.size() * sizeof samples[0]) ==
                           static_cast<ssize_t>(samples.size() * sizeof samples[0]);
  }

 private:
  int fd_;
};

// What a recording heard, and whether (and why) it ended on its own.
struct Heard : Collected {
  std::string endedBecause;
  bool ended = false;
  void listen(AudioCaptureStream& stream) {
    stream.onEnd([this](const std::string& why) {
      std::lock_guard lock(mutex);
      ended = true;
      endedBecause = why;
    });
    stream.start(callback());
  }
  template <typename Done>
  bool waitUntil(Done done, std::chrono::steady_clock::duration patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Samples the pipe carries, each telling its place: n, n+1, ... (16-bit).
std::vector<std::int16_t> numbered(std::size_t count, std::int16_t first = 1) {
  std::vector<std::int16_t> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::int16_t>(first + i);
  return v;
}

// The float the source makes of a 16-bit sample.
float asHeard(std::int16_t sample) {
  return static_cast<float>(sample) / 32768.0F;
}

std::size_t countIn(const char* folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}
std::size_t threads() {
  return countIn("/proc/self/task");
}
std::size_t openFiles() {
  return countIn("/proc/self/fd");
}

TEST(SoundServerCaptureTest, EveryFrameArrivesOnceInOrderInBuffersOfTheAskedSize) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  Arrivals arrivals;
  auto stream = soundServerBackend(arrivals.options())->open(std::nullopt, kFrames);
  ASSERT_EQ(stream->format().sampleRate, 16000);
  ASSERT_EQ(stream->format().channels, 1);
  Heard heard;
  heard.listen(*stream);
  MicPipe mic(pulse);
  // Three seconds, not a whole number of buffers, in pieces of another size.
  const std::vector<std::int16_t> spoken = numbered(3 * 16000 + 77);
  constexpr std::size_t kPiece = 1000;
  for (std::size_t at = 0; at < spoken.size(); at += kPiece) {
    const auto end =
        spoken.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPiece, spoken.size()));
    ASSERT_TRUE(mic.write(
        std::vector<std::int16_t>(spoken.begin() + static_cast<std::ptrdiff_t>(at), end)));
  }
  // The last buffer stays short of whole: it comes with the stop.
  const std::size_t whole = spoken.size() / kFrames * kFrames;
  ASSERT_TRUE(heard.waitUntil([&] { return heard.samples.size() >= whole; }));
  ASSERT_TRUE(arrivals.waitFor(spoken.size()));
  stream->stop();
  std::vector<float> expected;
  for (std::int16_t s : spoken) expected.push_back(asHeard(s));
  EXPECT_EQ(heard.samples, expected);
  ASSERT_FALSE(heard.frames.empty());
  EXPECT_TRUE(std::all_of(heard.frames.begin(), heard.frames.end() - 1,
                          [](std::size_t n) { return n == kFrames; }));
  EXPECT_FALSE(heard.ended);
}

// The sound server goes away mid-recording (a crash, `pulseaudio -k`): the recording ends on
// its own with what was heard, the stop returns within its bound, and once a new server runs
// on the same socket the next recording hears it. Round after round nothing is left behind.
TEST(SoundServerCaptureTest, AServerThatGoesAwayEndsTheRecordingAndTheNextOneRecords) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  Arrivals arrivals;
  auto backend = soundServerBackend(arrivals.options());
  const struct {
    const char* name;
    int signal;
  } kEndings[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}};
  constexpr int kRounds = 10;  // per ending: 20 in all
  std::optional<std::size_t> threadsBefore;
  std::size_t filesBefore = 0;
  for (const auto& ending : kEndings) {
    for (int round = 0; round < kRounds; ++round) {
      // Counted after a first round: the library sets up what it keeps for the process then.
      if (round == 1 && !threadsBefore) {
        threadsBefore = threads();
        filesBefore = openFiles();
      }
      SCOPED_TRACE(std::string(ending.name) + " round " + std::to_string(round));
      arrivals.frames = 0;
      auto stream = backend->open(std::nullopt, kFrames);
      Heard heard;
      heard.listen(*stream);
      const std::vector<std::int16_t> spoken = numbered(8000 + 100, 5);
      {
        MicPipe mic(pulse);
        ASSERT_TRUE(mic.write(spoken));
        ASSERT_TRUE(heard.waitUntil(
            [&] { return heard.samples.size() >= spoken.size() / kFrames * kFrames; }));
        ASSERT_TRUE(arrivals.waitFor(spoken.size()));
        pulse.end(ending.signal);
      }
      ASSERT_TRUE(heard.waitUntil([&] { return heard.ended; }));
      const auto before = std::chrono::steady_clock::now();
      stream->stop();
      EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
      EXPECT_EQ(heard.endedBecause, "The sound server went away");
      // What was heard before the end, every frame of it, the short rest included.
      std::vector<float> expected;
      for (std::int16_t s : spoken) expected.push_back(asHeard(s));
      EXPECT_EQ(heard.samples, expected);
      stream.reset();

      // No server (a killed one leaves its socket behind): the next start says so at once,
      // and there is no device to name.
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_THROW(backend->open(std::nullopt, kFrames), AudioCaptureError);
      EXPECT_TRUE(backend->devices().empty());
      EXPECT_FALSE(backend->defaultDevice().has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce);

      // A new server on the same socket: the next recording hears it.
      ASSERT_TRUE(pulse.startAgain()) << "could not start the sound server again";
      auto next = backend->open(std::nullopt, kFrames);
      Heard again;
      again.listen(*next);
      MicPipe mic(pulse);
      ASSERT_TRUE(mic.write(numbered(kFrames, 7)));
      EXPECT_TRUE(again.waitUntil([&] { return again.samples.size() >= kFrames; }));
    }
  }
  EXPECT_EQ(threads(), threadsBefore.value_or(0));
  EXPECT_EQ(openFiles(), filesBefore);
}

// A server that stands still (stopped, or starved on a loaded machine) delivers nothing: the stop
// returns within its bound all the same, however long it stays still, and the server is let go.
TEST(SoundServerCaptureTest, StoppingWhileTheServerStandsStillReturnsInTime) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  auto stream = soundServerBackend()->open(std::nullopt, kFrames);
  Heard heard;
  heard.listen(*stream);
  kill(pulse.pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = std::chrono::steady_clock::now();
  stream->stop();
  stream.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  kill(pulse.pid(), SIGCONT);
  EXPECT_LT(took, kStopBound);
}

// A server that answers the start late (a loaded machine): the start waits for it, and the
// microphone records once it answers.
TEST(SoundServerCaptureTest, AStartTheServerAnswersLateStillRecords) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  auto stream = soundServerBackend()->open(std::nullopt, kFrames);
  kill(pulse.pid(), SIGSTOP);
  std::thread wake([&pulse] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pulse.pid(), SIGCONT);
  });
  Heard heard;
  EXPECT_NO_THROW(heard.listen(*stream));
  wake.join();
  MicPipe mic(pulse);
  ASSERT_TRUE(mic.write(numbered(kFrames, 3)));
  EXPECT_TRUE(heard.waitUntil([&] { return heard.samples.size() >= kFrames; }));
}

// Quick starts and stops (a user tapping the shortcut) leave no thread and no descriptor.
TEST(SoundServerCaptureTest, QuickStartsAndStopsLeaveNothingBehind) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  auto backend = soundServerBackend();
  const std::size_t threadsBefore = threads();
  const std::size_t filesBefore = openFiles();
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    auto stream = backend->open(std::nullopt, kFrames);
    stream->start([](const CaptureBuffer&) {});
    stream->stop();
  }
  EXPECT_EQ(threads(), threadsBefore);
  EXPECT_EQ(openFiles(), filesBefore);
}

// A flag one thread raises and another waits for.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    wake_.notify_all();
  }
  bool wait(std::chrono::steady_clock::duration patience = kPatience) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, patience, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool raised_ = false;
};

// The server stands still at one step of a start (stopped just before that step's request goes
// out, as a server stuck on a device or starved by a loaded machine): answering late within the
// start's one deadline it records, with the source named; never answering, the start gives up
// at the deadline (not before, not at the library's 30 s per reply) and says what happened; a
// start given up by its caller ends at once.
TEST(SoundServerCaptureTest, AStartHeldAtEachStepKeepsItsOneDeadline) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  const std::string source = soundServerBackend()->defaultDevice().value_or(AudioDevice{}).name;
  ASSERT_FALSE(source.empty());
  // Short for the test: the start's bound is one deadline, whichever its length.
  constexpr auto kDeadline = std::chrono::milliseconds(3000);
  constexpr auto kLate = std::chrono::milliseconds(1000);  // well within it, also under load
  constexpr auto kSlack = std::chrono::seconds(3);         // for a loaded machine
  enum class Then { answerLate, neverAnswer, giveUp };
  const struct {
    const char* name;
    SoundServerStep step;
  } kSteps[] = {{"connect", SoundServerStep::connect},
                {"server info", SoundServerStep::serverInfo},
                {"source info", SoundServerStep::sourceInfo},
                {"stream creation", SoundServerStep::createStream}};
  for (const auto& step : kSteps) {
    for (const Then then : {Then::answerLate, Then::neverAnswer, Then::giveUp}) {
      SCOPED_TRACE(std::string(step.name) + (then == Then::answerLate    ? ", answering late"
                                             : then == Then::neverAnswer ? ", never answering"
                                                                         : ", given up"));
      Signal held;
      SoundServerOptions options;
      options.startDeadline = kDeadline;
      options.beforeStep = [&](SoundServerStep at) {
        if (at != step.step) return;
        kill(pulse.pid(), SIGSTOP);
        held.raise();
      };
      std::stop_source cancel;
      std::jthread meanwhile([&] {
        if (!held.wait()) return;
        if (then == Then::answerLate) {
          std::this_thread::sleep_for(kLate);  // the server's lateness, not a wait for us
          kill(pulse.pid(), SIGCONT);
        } else if (then == Then::giveUp) {
          cancel.request_stop();
        }
      });
      auto backend = soundServerBackend(options);
      const auto began = std::chrono::steady_clock::now();
      std::string error;
      Heard heard;
      std::unique_ptr<AudioCaptureStream> stream;
      try {
        stream = backend->openCancellable(std::nullopt, kFrames, cancel.get_token());
        heard.listen(*stream);
      } catch (const AudioCaptureError& e) {
        error = e.what();
      }
      const auto took = std::chrono::steady_clock::now() - began;
      meanwhile.join();
      kill(pulse.pid(), SIGCONT);
      switch (then) {
        case Then::answerLate: {
          ASSERT_EQ(error, "");
          EXPECT_EQ(stream->deviceName(), source);
          MicPipe mic(pulse);
          ASSERT_TRUE(mic.write(numbered(kFrames, 3)));
          EXPECT_TRUE(heard.waitUntil([&] { return heard.samples.size() >= kFrames; }));
          break;
        }
        case Then::neverAnswer:
          EXPECT_EQ(error, "The sound server did not answer");
          EXPECT_GE(took, kDeadline);
          EXPECT_LT(took, kDeadline + kSlack);
          break;
        case Then::giveUp:
          EXPECT_EQ(error, "The start was given up");
          EXPECT_LT(took, kDeadline);
          break;
      }
    }
  }
}

// A server held for good, started again and again (a user pressing the shortcut while it is
// stuck): each start it leaves waiting stays in its socket's queue, which fills after a few, and
// every start still waits for it and says it did not answer, or is given up; once the server runs
// again a start waiting meanwhile records.
TEST(SoundServerCaptureTest, AServerHeldForGoodIsToldAsNotAnsweringHoweverOftenItIsTried) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  constexpr auto kDeadline = std::chrono::milliseconds(1500);
  constexpr auto kGiveUpAfter = std::chrono::milliseconds(300);
  constexpr auto kSlack = std::chrono::seconds(3);  // for a loaded machine
  SoundServerOptions options;
  options.startDeadline = kDeadline;
  auto backend = soundServerBackend(options);
  kill(pulse.pid(), SIGSTOP);
  constexpr int kStarts = 8;  // more than the server's queue holds
  for (int i = 0; i < kStarts; ++i) {
    const bool giveUp = i % 2 == 1;
    SCOPED_TRACE("start " + std::to_string(i) + (giveUp ? ", given up" : ", never answered"));
    std::stop_source cancel;
    std::jthread meanwhile([&](std::stop_token done) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      if (!wake.wait_for(lock, done, kGiveUpAfter, [] { return false; }) && giveUp) {
        cancel.request_stop();
      }
    });
    const auto began = std::chrono::steady_clock::now();
    std::string error;
    try {
      auto stream = backend->openCancellable(std::nullopt, kFrames, cancel.get_token());
      stream->start([](const CaptureBuffer&) {});
    } catch (const AudioCaptureError& e) {
      error = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    meanwhile.request_stop();
    EXPECT_EQ(error, giveUp ? "The start was given up" : "The sound server did not answer");
    EXPECT_GE(took, giveUp ? kGiveUpAfter : kDeadline);
    EXPECT_LT(took, (giveUp ? kGiveUpAfter : kDeadline) + kSlack);
  }
  // Resumed while the next start waits: that start records.
  std::jthread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pulse.pid(), SIGCONT);
  });
  std::unique_ptr<AudioCaptureStream> stream;
  SoundServerOptions patient;  // the real deadline: a server just resumed takes its queue first
  Heard heard;
  ASSERT_NO_THROW({
    stream = soundServerBackend(patient)->open(std::nullopt, kFrames);
    heard.listen(*stream);
  });
  resume.join();
  MicPipe mic(pulse);
  ASSERT_TRUE(mic.write(numbered(kFrames, 3)));
  EXPECT_TRUE(heard.waitUntil([&] { return heard.samples.size() >= kFrames; }));
}

// A source removed while another remains (every server has a monitor of its speakers): the
// server moves the recording there, and the capture tells it as it happens, with the new
// source's name; the recording goes on.
TEST(SoundServerCaptureTest, ASourceRemovedWhileAnotherRemainsIsToldAsAMove) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ServerAddress address(pulse);
  auto stream = soundServerBackend()->open(std::nullopt, kFrames);
  Heard heard;
  std::string movedTo;
  stream->onMoved([&](const std::string& device) {
    std::lock_guard lock(heard.mutex);
    movedTo = device;
  });
  heard.listen(*stream);
  ASSERT_EQ(std::system("pactl unload-module module-pipe-source"), 0);
  ASSERT_TRUE(heard.waitUntil([&] { return !movedTo.empty(); }));
  EXPECT_EQ(movedTo, "Monitor of Null Output");
  EXPECT_FALSE(heard.ended);
  stream->stop();
}

// A callback that stops or destroys its own stream (a recording that ends itself): the process
// goes on, and no callback comes after; also when audio already waits as the stream is created,
// so that the first buffer is there before start() has returned.
TEST(SoundServerCaptureTest, AStreamMayBeStoppedOrDestroyedFromItsOwnCallbacks) {
  enum class Where { buffer, end };
  enum class What { stop, destroy };
  const struct {
    const char* name;
    Where where;
    What what;
    bool audioWaiting;
  } kCases[] = {
      {"stop in a buffer's callback", Where::buffer, What::stop, false},
      {"destroy in a buffer's callback", Where::buffer, What::destroy, false},
      {"stop in the end's callback", Where::end, What::stop, false},
      {"destroy in the end's callback", Where::end, What::destroy, false},
      {"stop in the first buffer's callback, audio waiting", Where::buffer, What::stop, true},
      {"destroy in the first buffer's callback, audio waiting", Where::buffer, What::destroy,
       true}};
  // Whether the first buffer comes before start() has returned depends on the server's pace:
  // with audio waiting, each case is tried a few times.
  constexpr int kTriesWithAudioWaiting = 4;
  for (const auto& c : kCases) {
    for (int round = 0; round < (c.audioWaiting ? kTriesWithAudioWaiting : 1); ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      testing_x11::PrivatePulseAudio pulse;
      ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
      ServerAddress address(pulse);
      // Audio waiting: the server is held as the stream is asked for, the microphone hears 0.2 s
      // meanwhile, and the server goes on with both at once.
      std::jthread resume;
      SoundServerOptions options;
      if (c.audioWaiting) {
        options.beforeStep = [&](SoundServerStep step) {
          if (step != SoundServerStep::createStream) return;
          kill(pulse.pid(), SIGSTOP);
          MicPipe mic(pulse);
          EXPECT_TRUE(mic.write(numbered(3200, 1)));
          resume = std::jthread([&pulse] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pulse.pid(), SIGCONT);
          });
        };
      }
      std::unique_ptr<AudioCaptureStream> stream =
          soundServerBackend(options)->open(std::nullopt, kFrames / 4);
      AudioCaptureStream* const raw = stream.get();
      std::atomic<int> callsAfter{0};
      std::atomic<bool> done{false};
      Signal acted;
      auto act = [&] {
        if (done.exchange(true)) {
          ++callsAfter;
          return;
        }
        if (c.what == What::stop) {
          raw->stop();
        } else {
          stream.reset();
        }
        acted.raise();
      };
      raw->onEnd([&](const std::string&) {
        if (c.where == Where::end) act();
      });
      raw->start([&](const CaptureBuffer&) {
        if (c.where == Where::buffer || done) act();
      });
      if (!c.audioWaiting) {
        MicPipe mic(pulse);
        ASSERT_TRUE(mic.write(numbered(3 * kFrames, 1)));
      }
      if (c.where == Where::end) pulse.end(SIGKILL);
      ASSERT_TRUE(acted.wait());
      // Whatever would still come has had its chance: the server is gone or the stream stopped.
      if (c.where == Where::buffer) pulse.end(SIGKILL);
      EXPECT_EQ(callsAfter.load(), 0);
      stream.reset();
    }
  }
}

}  // namespace sound_server

}  // namespace
}  // namespace platform
