#pragma once
// What the engine's capture tests need around a private PulseAudio server (see
// platform/pulse_audio_server.h): the server's address for the test's scope, the microphone's
// pipe to speak into, numbered samples to check every frame by, and a bound that turns a step
// that never returns (a stop waiting for a server that went away) into a prompt failure.
//
//   testing_x11::PrivatePulseAudio pulse;
//   engine_test::ServerAddress address(pulse);   // $PULSE_SERVER, while in scope
//   engine_test::speak(pulse, engine_test::numbered(8000));
//   { engine_test::Within bound(std::chrono::seconds(20), "the stop"); processor->stop...; }

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pulse_audio_server.h"

namespace engine_test {

// $PULSE_SERVER names the private server for the scope, and what it named before after.
class ServerAddress {
 public:
  explicit ServerAddress(const testing_x11::PrivatePulseAudio& pulse) {
    if (const char* before = std::getenv(kVariable)) before_ = before;
    setenv(kVariable, pulse.serverAddress().c_str(), 1);
  }
  ~ServerAddress() {
    if (before_) setenv(kVariable, before_->c_str(), 1);
    if (!before_) unsetenv(kVariable);
  }
  ServerAddress(const ServerAddress&) = delete;
  ServerAddress& operator=(const ServerAddress&) = delete;

 private:
  static constexpr const char* kVariable = "PULSE_SERVER";
  std::optional<std::string> before_;
};

// Speaks `samples` (16 kHz mono signed 16-bit) into the private server's microphone; true
// when the pipe took them all. The source keeps what it reads after the pipe is closed.
inline bool speak(const testing_x11::PrivatePulseAudio& pulse,
                  const std::vector<std::int16_t>& samples) {
  const int fd = open(pulse.micPipe().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto bytes = static_cast<ssize_t>(samples.size() * sizeof samples[0]);
  const bool whole = ::write(fd, samples.data(), static_cast<std::size_t>(bytes)) == bytes;
  close(fd);
  return whole;
}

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
