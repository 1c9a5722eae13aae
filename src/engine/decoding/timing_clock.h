#pragma once
// The clocks of the engine's timing records. Absolute times (pipeline start, first token) are
// wall-clock seconds as doubles; durations are measured on the monotonic clock.
//
//   Stopwatch watch;  work();  timings.encoding += watch.seconds();

#include <chrono>

namespace engine {

// Seconds since the Unix epoch.
inline double currentAbsoluteTime() {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace engine
