#pragma once
// Hand-timed figures for benchmarks that print their own ratios after the runs.
//
// Timing keeps the mean and the best of its samples: on a machine shared with other work the
// two differ a lot, so ratios are printed for both (mean against mean, best against best).
//
//   Timing step;
//   step.add(secondsOf([&] { model.predict(inputs); }));
//   std::printf("%.2f ms best\n", step.best * 1e3);

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

struct Timing {
  double total = 0, best = 0;
  std::int64_t runs = 0;
  void add(double seconds) {
    total += seconds;
    best = runs == 0 ? seconds : std::min(best, seconds);
    ++runs;
  }
  double mean() const { return runs > 0 ? total / static_cast<double>(runs) : 0; }
};

// Wall-clock seconds of one call of `f`.
template <typename F>
double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints the host's load average and thread count after the runs: figures taken while other work
// shared the machine are read with that in mind.
inline void printLoadAverage() {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at the end: %.1f %.1f %.1f; %u hardware threads\n", load[0], load[1],
              load[2], std::thread::hardware_concurrency());
}

// The calling thread's CPU time: on a shared machine wall time also counts the time other
// processes held the core.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock, duration>;
  static time_point now() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
};
