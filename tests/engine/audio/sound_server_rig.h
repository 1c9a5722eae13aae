#pragma once
// What the engine's capture tests need around a private PulseAudio server (see
// platform/pulse_audio_server.h): the server's address for the test's scope, the microphone's
// pipe to speak into, numbered samples to check every frame by, and a bound that turns a step
// that never returns (a stop waiting for a server that went away) into a prompt failure.
//
//   testing_x11::PrivatePulseAudio pulse;
//   engine_test::ServerAddress address(pulse);   // $PULSE_SERVER, while in scope
//   engine_test::MicPipe mic(pulse);
//   mic.write(engine_test::numbered(8000));
//   { engine_test::Within bound(std::chrono::seconds(20), "the stop"); processor->stop...; }

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pulse_audio_server.h"

namespace engine_test {

// The private server's address in $PULSE_SERVER for the scope.
class ServerAddress {
 public:
  explicit ServerAddress(const testing_x11::PrivatePulseAudio& pulse) {
    setenv("PULSE_SERVER", pulse.serverAddress().c_str(), 1);
  }
  ~ServerAddress() { unsetenv("PULSE_SERVER"); }
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;
};

// The microphone's pipe, open for writing while in scope (16 kHz mono signed 16-bit).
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
    const auto bytes = static_cast<ssize_t>(samples.size() * sizeof samples[0]);
    return fd_ >= 0 && ::write(fd_, samples.data(), static_cast<std::size_t>(bytes)) == bytes;
  }

 private:
  int fd_;
};

// Samples that tell their place: first, first + 1, ...
inline std::vector<std::int16_t> numbered(std::size_t count, std::int16_t first = 1) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(first + i);
  return samples;
}

// The float a 16 kHz source makes of each 16-bit sample.
inline std::vector<float> asHeard(const std::vector<std::int16_t>& samples) {
  std::vector<float> heard;
  heard.reserve(samples.size());
  for (std::int16_t s : samples) heard.push_back(static_cast<float>(s) / 32768.0F);
  return heard;
}

// Ends the test program, naming `what`, unless the scope is left within `bound`.
class Within {
 public:
  Within(std::chrono::seconds bound, std::string what)
      : watch_([this, bound, what = std::move(what)](std::stop_token left) {
          std::unique_lock lock(mutex_);
          // Wakes when the scope is left (the stop request) or at the bound.
          changed_.wait_for(lock, left, bound, [] { return false; });
          if (left.stop_requested()) return;
          std::fprintf(stderr, "%s did not return within %lld s\n", what.c_str(),
                       static_cast<long long>(bound.count()));
          std::abort();
        }) {}
  Within(const Within&) = delete;
  Within& operator=(const Within&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::jthread watch_;  // last: stopped and joined first
};

}  // namespace engine_test
