// The microphone capture, through the sound server's own library and through PortAudio (the
// baseline), on the same private PulseAudio server whose microphone is a pipe the benchmark
// feeds. Needs `pulseaudio` (no sound card, no display).
//
// BM_RealTimeRecording/<road>: ten seconds spoken at the pace of real time (20 ms pieces) and
// recorded in buffers of 4096 frames, as the recorder asks; counters: newest_ms, the mean time
// from the write of each buffer's newest sample into the pipe to its callback; CPU seconds of
// the process per second of audio; voluntary context switches (the capture's wake-ups) per
// second; and frames_exact = 1 when every frame arrived once and in order (PortAudio records at
// the device's 44.1 kHz, resampled by the server: held to the count of frames alone).
// BM_StartStop/<road>: one open, start and stop of the microphone; real time per cycle, and
// the threads left after the cycles.
// The roads Engine/<road> are the engine's own capture (AudioProcessor: its 1600-frame buffers
// at 16 kHz mono) through each library: Engine/PortAudio was its road, Engine/SoundServer is.
// Its samples are checked by content on both (PortAudio's, resampled twice, are not exact).
//
//   build/bench/bench/capture/bench_capture
//
// The ratios (sound server / PortAudio) are printed after the runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "platform/audio_capture.h"
#include "platform/pulse_audio_server.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kFrames = 4096;  // AudioRecorder::kTapBufferFrames
constexpr int kRate = 16000;           // the pipe microphone's
constexpr auto kPiece = std::chrono::milliseconds(20);
constexpr std::size_t kPieceSamples = kRate * 20 / 1000;
constexpr int kRecordingSeconds = 10;
constexpr int kCycles = 200;

testing_x11::PrivatePulseAudio* pulse = nullptr;

std::shared_ptr<platform::AudioCaptureBackend> library(std::int64_t which) {
  return which % 2 == 0 ? platform::portAudioBackend() : platform::soundServerBackend();
}
bool isEngine(std::int64_t which) {
  return which >= 2;
}

// One recording at a time from the default input, on one road.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void start(platform::AudioCaptureStream::Callback callback) = 0;
  virtual void stop() = 0;
  virtual std::size_t frames() const = 0;  // per buffer
};

// A capture stream of the library, opened anew for each recording.
class StreamRecorder final : public Recorder {
 public:
  explicit StreamRecorder(std::int64_t which) : backend_(library(which)) {}
  void start(platform::AudioCaptureStream::Callback callback) override {
    stream_ = backend_->open(std::nullopt, kFrames);
    stream_->start(std::move(callback));
  }
  void stop() override {
    stream_->stop();
    stream_.reset();
  }
  std::size_t frames() const override { return kFrames; }

 private:
  std::shared_ptr<platform::AudioCaptureBackend> backend_;
  std::unique_ptr<platform::AudioCaptureStream> stream_;
};

// The engine's capture: its 16 kHz mono buffers reach the callback as a 16 kHz mono device's.
class EngineRecorder final : public Recorder {
 public:
  explicit EngineRecorder(std::int64_t which)
      : processor_(std::make_shared<engine::AudioProcessor>(library(which))) {}
  void start(platform::AudioCaptureStream::Callback callback) override {
    processor_->startRecordingLive(std::nullopt,
                                   [callback = std::move(callback)](const std::vector<float>& b) {
                                     callback({b.data(), b.size(), {kRate, 1}});
                                   });
  }
  void stop() override { processor_->stopRecording(); }
  std::size_t frames() const override {
    return static_cast<std::size_t>(processor_->minBufferLength());
  }

 private:
  std::shared_ptr<engine::AudioProcessor> processor_;
};

std::unique_ptr<Recorder> road(std::int64_t which) {
  if (isEngine(which)) return std::make_unique<EngineRecorder>(which);
  return std::make_unique<StreamRecorder>(which);
}

// Counts what arrives, checks it against the numbered samples written (at the pipe's rate; a
// road that records at another rate is held to the count alone) and times the newest sample of
// each buffer from its write into the pipe to its callback.
struct Receiver {
  std::mutex mutex;
  std::int64_t received = 0;
  bool exact = true;
  double rate = kRate;
  std::vector<std::chrono::steady_clock::time_point> written;  // per pipe piece
  double delaySeconds = 0;
  std::int64_t delays = 0;
  platform::AudioCaptureStream::Callback callback() {
    return [this](const platform::CaptureBuffer& b) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex);
      rate = b.format.sampleRate;
      for (std::size_t i = 0; i < b.frames && rate == kRate; ++i) {
        const auto expected = static_cast<std::int16_t>(received % 30000 + 1);
        exact = exact && b.samples[i * static_cast<std::size_t>(b.format.channels)] ==
                             static_cast<float>(expected) / 32768.0F;
        ++received;
      }
      if (rate != kRate) received += static_cast<std::int64_t>(b.frames);
      const auto newest = static_cast<std::size_t>(static_cast<double>(received - 1) * kRate /
                                                   rate / static_cast<double>(kPieceSamples));
      if (newest < written.size()) {
        delaySeconds += std::chrono::duration<double>(now - written[newest]).count();
        ++delays;
      }
    };
  }
  std::int64_t count() {
    std::lock_guard lock(mutex);
    return received;
  }
  // Frames at the road's rate for `samples` at the pipe's.
  std::int64_t atRate(std::int64_t samples) {
    std::lock_guard lock(mutex);
    return static_cast<std::int64_t>(static_cast<double>(samples) * rate / kRate);
  }
};

std::vector<std::int16_t> numbered(std::int64_t from, std::size_t count) {
  std::vector<std::int16_t> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = static_cast<std::int16_t>((from + static_cast<std::int64_t>(i)) % 30000 + 1);
  }
  return v;
}

bool write(int fd, const std::vector<std::int16_t>& v) {
  return ::write(fd, v.data(), v.size() * sizeof v[0]) ==
         static_cast<ssize_t>(v.size() * sizeof v[0]);
}

void waitFor(Receiver& receiver, std::int64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (receiver.count() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
long wakeUps() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

void BM_RealTimeRecording(benchmark::State& state) {
  for (auto _ : state) {
    const auto recorder = road(state.range(0));
    const auto frames = static_cast<std::int64_t>(recorder->frames());
    Receiver receiver;
    const std::int64_t pieces =
        static_cast<std::int64_t>(kRecordingSeconds) * 1000 / kPiece.count();
    receiver.written.reserve(static_cast<std::size_t>(pieces));
    recorder->start(receiver.callback());
    const int fd = open(pulse->micPipe().c_str(), O_WRONLY | O_CLOEXEC);
    const double cpu = cpuSeconds();
    const long woke = wakeUps();
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t piece = 0; piece < pieces; ++piece) {
      {
        std::lock_guard lock(receiver.mutex);
        receiver.written.push_back(std::chrono::steady_clock::now());
      }
      write(fd, numbered(piece * static_cast<std::int64_t>(kPieceSamples), kPieceSamples));
      next += kPiece;
      std::this_thread::sleep_until(next);
    }
    const std::int64_t total = pieces * static_cast<std::int64_t>(kPieceSamples);
    const std::int64_t whole = receiver.atRate(total) / frames * frames;
    // The engine's resampled road falls short of the last buffer (its converter's delay).
    waitFor(receiver, isEngine(state.range(0)) ? whole - frames : whole);
    state.counters["cpu_per_s"] = (cpuSeconds() - cpu) / kRecordingSeconds;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeUps() - woke) / kRecordingSeconds;
    recorder->stop();
    close(fd);
    // What went in and was not handed over yet (short of a buffer) may come with the stop.
    const std::int64_t got = receiver.count();
    std::lock_guard lock(receiver.mutex);
    state.counters["newest_ms"] =
        receiver.delays > 0 ? receiver.delaySeconds * 1e3 / static_cast<double>(receiver.delays)
                            : -1;
    state.counters["frames"] = static_cast<double>(got);
    state.counters["frames_exact"] = receiver.exact && got >= whole && got <= whole + frames;
    // The engine's roads are measured as they are: the old one is known not to be exact.
    if (state.counters["frames_exact"] == 0 && !isEngine(state.range(0))) {
      state.SkipWithError("frames lost or out of order");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe empties
  }
}

std::size_t threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

void BM_StartStop(benchmark::State& state) {
  const auto recorder = road(state.range(0));
  const std::size_t before = threads();
  for (auto _ : state) {
    recorder->start([](const platform::CaptureBuffer&) {});
    recorder->stop();
  }
  state.counters["threads_left"] = static_cast<double>(threads()) - static_cast<double>(before);
}

// Each measure on every road: PortAudio (the baseline) and the sound server's own library, as
// streams and under the engine's capture.
constexpr const char* kRoads[] = {"PortAudio", "SoundServer", "Engine/PortAudio",
                                  "Engine/SoundServer"};

void registerBoth() {
  for (std::int64_t road = 0; road < 4; ++road) {
    const std::string suffix = std::string("/") + kRoads[road];
    benchmark::RegisterBenchmark(("BM_RealTimeRecording" + suffix).c_str(), BM_RealTimeRecording)
        ->Arg(road)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(("BM_StartStop" + suffix).c_str(), BM_StartStop)
        ->Arg(road)
        ->Iterations(kCycles)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing_x11::PrivatePulseAudio server;
  if (!server.running()) {
    std::fprintf(stderr, "could not start a private PulseAudio server\n");
    return 1;
  }
  pulse = &server;
  // PortAudio finds the server when it first starts: before any benchmark.
  setenv("PULSE_SERVER", server.serverAddress().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  registerBoth();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_StartStop"}) {
    const std::string prefix = std::string(name) + "/";
    if (auto r = reporter.timeRatio(prefix + kRoads[1], prefix + kRoads[0])) {
      std::printf("%s: sound server / PortAudio = %.3f\n", name, *r);
    }
    if (auto r = reporter.timeRatio(prefix + kRoads[3], prefix + kRoads[2])) {
      std::printf("%s: engine, sound server / PortAudio = %.3f\n", name, *r);
    }
  }
  benchmark::Shutdown();
  return 0;
}
