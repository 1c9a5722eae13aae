// The microphone capture, through the sound server's own library and through PortAudio (the
// baseline), on the same private PulseAudio server whose microphone is a pipe the benchmark
// feeds. Needs `pulseaudio` (no sound card, no display).
//
// BM_NewestSampleDelay/<road>: a buffer's worth (4096 frames, as the recorder asks) written
// into the pipe at once; the time until the callback holds its last sample. Manual time per
// buffer.
// BM_RealTimeRecording/<road>: ten seconds spoken at the pace of real time (20 ms pieces);
// counters: CPU seconds of the process per second of audio, voluntary context switches (the
// capture's wake-ups) per second, and whether every frame arrived once and in order
// (frames_exact = 1; it fails otherwise).
// BM_StartStop/<road>: one open, start and stop of the microphone; real time per cycle, and
// the threads left after the cycles.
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
#include <thread>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/pulse_audio_server.h"
#include "ratio_reporter.h"

namespace {

constexpr std::size_t kFrames = 4096;  // AudioRecorder::kTapBufferFrames
constexpr int kRate = 16000;           // the pipe microphone's
constexpr auto kPiece = std::chrono::milliseconds(20);
constexpr std::size_t kPieceSamples = kRate * 20 / 1000;
constexpr int kRecordingSeconds = 10;

testing_x11::PrivatePulseAudio* pulse = nullptr;

std::shared_ptr<platform::AudioCaptureBackend> road(std::int64_t which) {
  return which == 0 ? platform::portAudioBackend() : platform::soundServerBackend();
}

// Counts what arrives and checks it against the numbered samples written.
struct Receiver {
  std::mutex mutex;
  std::int64_t received = 0;
  bool exact = true;
  std::chrono::steady_clock::time_point last;
  platform::AudioCaptureStream::Callback callback() {
    return [this](const platform::CaptureBuffer& b) {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < b.frames; ++i) {
        const auto expected = static_cast<std::int16_t>(received % 30000 + 1);
        exact = exact && b.samples[i * static_cast<std::size_t>(b.format.channels)] ==
                             static_cast<float>(expected) / 32768.0F;
        ++received;
      }
      last = std::chrono::steady_clock::now();
    };
  }
  std::int64_t count() {
    std::lock_guard lock(mutex);
    return received;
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

void BM_NewestSampleDelay(benchmark::State& state) {
  auto stream = road(state.range(0))->open(std::nullopt, kFrames);
  Receiver receiver;
  stream->start(receiver.callback());
  const int fd = open(pulse->micPipe().c_str(), O_WRONLY | O_CLOEXEC);
  std::int64_t written = 0;
  for (auto _ : state) {
    const auto buffer = numbered(written, kFrames);
    const auto before = std::chrono::steady_clock::now();
    if (!write(fd, buffer)) state.SkipWithError("the pipe took no samples");
    written += static_cast<std::int64_t>(kFrames);
    waitFor(receiver, written);
    std::lock_guard lock(receiver.mutex);
    if (receiver.received < written) state.SkipWithError("a buffer never arrived");
    state.SetIterationTime(std::chrono::duration<double>(receiver.last - before).count());
  }
  stream->stop();
  close(fd);
  state.counters["frames_exact"] = receiver.exact;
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
    auto stream = road(state.range(0))->open(std::nullopt, kFrames);
    Receiver receiver;
    stream->start(receiver.callback());
    const int fd = open(pulse->micPipe().c_str(), O_WRONLY | O_CLOEXEC);
    const double cpu = cpuSeconds();
    const long woke = wakeUps();
    auto next = std::chrono::steady_clock::now();
    const std::int64_t total = static_cast<std::int64_t>(kRecordingSeconds) * kRate;
    for (std::int64_t at = 0; at < total; at += static_cast<std::int64_t>(kPieceSamples)) {
      write(fd, numbered(at, kPieceSamples));
      next += kPiece;
      std::this_thread::sleep_until(next);
    }
    waitFor(receiver,
            total / static_cast<std::int64_t>(kFrames) * static_cast<std::int64_t>(kFrames));
    state.counters["cpu_per_s"] = (cpuSeconds() - cpu) / kRecordingSeconds;
    state.counters["wakeups_per_s"] = static_cast<double>(wakeUps() - woke) / kRecordingSeconds;
    stream->stop();
    close(fd);
    // What went in and was not handed over yet (short of a buffer) may come with the stop.
    const std::int64_t got = receiver.count();
    state.counters["frames_exact"] =
        receiver.exact && got <= total &&
        got >= total / static_cast<std::int64_t>(kFrames) * static_cast<std::int64_t>(kFrames);
    if (state.counters["frames_exact"] == 0) state.SkipWithError("frames lost or out of order");
    // The rest of the pipe goes before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

std::size_t threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

void BM_StartStop(benchmark::State& state) {
  auto backend = road(state.range(0));
  const std::size_t before = threads();
  for (auto _ : state) {
    auto stream = backend->open(std::nullopt, kFrames);
    stream->start([](const platform::CaptureBuffer&) {});
    stream->stop();
  }
  state.counters["threads_left"] = static_cast<double>(threads()) - static_cast<double>(before);
}

// 0: PortAudio (the baseline), 1: the sound server's own library.
BENCHMARK(BM_NewestSampleDelay)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealTimeRecording)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StartStop)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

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
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_NewestSampleDelay", "BM_StartStop"}) {
    const std::string base = std::string(name) + "/0";
    const std::string mine = std::string(name) + "/1";
    if (auto r = reporter.timeRatio(
            mine + (std::string(name) == "BM_NewestSampleDelay" ? "/iterations:50/manual_time"
                                                                : "/iterations:200"),
            base + (std::string(name) == "BM_NewestSampleDelay" ? "/iterations:50/manual_time"
                                                                : "/iterations:200"))) {
      std::printf("%s: sound server / PortAudio = %.2f\n", name, *r);
    }
  }
  benchmark::Shutdown();
  return 0;
}
