#pragma once
// Repeating timers on the main thread, behind an interface so tests drive the clock by hand.
//
// A timer fires `tick` every `interval` until its handle is destroyed; destroying the handle
// is invalidating it (no tick runs afterwards). The Qt scheduler uses a QTimer on the main
// event loop; the fake in tests fires ticks when told to.
//
//   auto timer = scheduler->scheduleRepeating(std::chrono::seconds(2), [this] { poll(); });
//   timer.reset();   // stops it

#include <chrono>
#include <functional>
#include <memory>

namespace quillo {

class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
};

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // Must be called on the main thread; `tick` runs there.
  virtual std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                            std::function<void()> tick) = 0;
};

// Timers on Qt's main event loop.
std::shared_ptr<TimerScheduler> qtTimerScheduler();

}  // namespace quillo
