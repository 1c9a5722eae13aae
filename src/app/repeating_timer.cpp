#include "app/repeating_timer.h"

#include <QTimer>
#include <utility>

namespace quillo {
namespace internal {
namespace {

class QtRepeatingTimer final : public RepeatingTimer {
 public:
  QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick)
      : timer_(std::make_unique<QTimer>().release()) {
    timer_->setInterval(interval);
    timer_->setSingleShot(false);
    // Precise, so the 0.06-second pulse keeps its pace instead of being coalesced.
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, [tick = std::move(tick)] { tick(); });
    timer_->start();
  }

  // The handle is often dropped from inside its own tick, so the QTimer is stopped and
  // disconnected now (no further tick) but deleted only once control is back in the loop.
  ~QtRepeatingTimer() override {
    timer_->stop();
    timer_->disconnect();
    timer_->deleteLater();
  }

  QtRepeatingTimer(const QtRepeatingTimer&) = delete;
  QtRepeatingTimer& operator=(const QtRepeatingTimer&) = delete;

 private:
  QTimer* timer_;  // owned; released through deleteLater
};

class QtTimerScheduler final : public TimerScheduler {
 public:
  std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                    std::function<void()> tick) override {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
  }
};

}  // namespace
}  // namespace internal

std::shared_ptr<TimerScheduler> qtTimerScheduler() {
  return std::make_shared<internal::QtTimerScheduler>();
}

}  // namespace quillo
