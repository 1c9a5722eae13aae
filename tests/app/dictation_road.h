#pragma once
// What a dictation through the real app needs around it: a generated model where the app loads
// it from, spoken audio, and a microphone fed in real time as a sound card feeds its driver.
//
//   placeGeneratedModel(documents);               // .../oravix_vevader-base, loads in seconds
//   MicrophoneFeed mic(pulse.micPipe());          // silence from now on
//   mic.play(spokenSamples("Hello there"));       // then the words, then silence again
//   mic.waitUntilPlayed();
//
// The generated model has random weights, so it turns speech into arbitrary words; it is made
// small (and its decoder's cache short, which bounds every decoding pass) so that sanitizer
// builds on a two-core machine transcribe in a second or two.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/transcription_service.h"
#include "ml/test_model.h"

namespace quillo::testing {

// The model options of every dictation test: narrow, shallow, and a decoder cache of 32
// positions, so a pass ends after at most 31 tokens however the random weights decode.
inline ml::TestModelOptions smallDictationModel() {
  ml::TestModelOptions options;
  options.width = 64;
  options.layers = 1;
  options.heads = 2;
  options.cacheLength = 32;
  return options;
}

// Writes a generated model into the folder the app loads `name` from, under `documents`.
inline std::filesystem::path placeGeneratedModel(const std::filesystem::path& documents,
                                                 std::string_view name = "base") {
  const std::filesystem::path folder = modelFolder(documents, name);
  ml::writeTestModelFolder(folder, smallDictationModel());
  return folder;
}

// `text` spoken by espeak-ng at 16 kHz mono, as signed 16-bit samples; empty when either
// espeak-ng or sox is missing or fails. `scratch` is a folder for the intermediate files.
inline std::vector<std::int16_t> spokenSamples(const std::string& text,
                                               const std::filesystem::path& scratch) {
  const std::filesystem::path wav = scratch / "utterance.wav";
  const std::filesystem::path raw = scratch / "utterance.raw";
  // The text is the test's own constant: no quoting beyond the single quotes is needed.
  const std::string speak = "espeak-ng -w '" + wav.string() + "' '" + text + "'";
  const std::string convert = "sox '" + wav.string() + "' -t raw -r 16000 -c 1 -e signed-integer " +
                              "-b 16 '" + raw.string() + "'";
  if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
  std::copy_n(bytes.data(), samples.size() * sizeof(std::int16_t),
              reinterpret_cast<char*>(samples.data()));
  return samples;
}

// Writes 16 kHz mono samples into a pipe microphone at the pace of real time: queued samples
// first, silence whenever nothing is queued, so the device never stalls.
class MicrophoneFeed {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr std::chrono::milliseconds kTick{20};
  static constexpr std::size_t kSamplesPerTick = kSampleRate * kTick.count() / 1000;

  explicit MicrophoneFeed(const std::string& pipe)
      // Non-blocking: a server that stops reading must not hang the test in write().
      : fd_(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~MicrophoneFeed() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  MicrophoneFeed(const MicrophoneFeed&) = delete;
  MicrophoneFeed& operator=(const MicrophoneFeed&) = delete;

  bool valid() const { return fd_ >= 0; }

  void play(const std::vector<std::int16_t>& samples) {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
  }
  // True once everything queued has gone into the pipe.
  bool waitUntilPlayed(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return played_.wait_for(lock, timeout, [&] { return queue_.empty(); });
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    std::vector<std::int16_t> chunk(kSamplesPerTick);
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::min(queue_.size(), kSamplesPerTick);
        std::copy_n(queue_.begin(), n, chunk.begin());
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), 0);
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        if (queue_.empty()) played_.notify_all();
      }
      // A full pipe (a server that stopped reading) drops the tick, as a sound card overruns.
      const ssize_t written = ::write(fd_, chunk.data(), chunk.size() * sizeof(std::int16_t));
      static_cast<void>(written);
      next += kTick;
      std::this_thread::sleep_until(next);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable played_;
  std::deque<std::int16_t> queue_;
  std::thread thread_;
};

}  // namespace quillo::testing
