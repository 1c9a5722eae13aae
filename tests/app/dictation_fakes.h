#pragma once
// Stand-ins for the dictation controller's microphone and indicator in tests that drive it
// without the app's own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dictation_controller.h"

namespace quillo::testing {

// A microphone the test fills by hand (`add()`); starting it empties it. `tailAtStop` samples of
// speech arrive only when it stops, as the last ones a resampler's filter gives up.
class FakeRecorder final : public DictationController::Recorder {
 public:
  static constexpr float kSpeech = 0.1f;  // well above the speech threshold

  void startRecording() override {
    std::lock_guard lock(mutex_);
    if (startError) throw std::runtime_error(*startError);
    samples_.clear();
    ++starts;
  }
  void stopRecording() override {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), tailAtStop, kSpeech);
    tailAtStop = 0;
  }
  std::vector<float> getSamples(std::int64_t from) const override {
    std::lock_guard lock(mutex_);
    if (from < 0 || from >= static_cast<std::int64_t>(samples_.size())) return {};
    return {samples_.begin() + from, samples_.end()};
  }
  std::int64_t getSampleCount() const override {
    std::lock_guard lock(mutex_);
    ++countsRead;
    return static_cast<std::int64_t>(samples_.size());
  }
  void cleanup() override {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  std::string inputDeviceName() const override { return "Test Mic"; }
  // With `startsWait` (a sound server stuck), a start keeps its callbacks for the test to call.
  bool beginRecording(std::function<void()> onWaiting,
                      std::function<void(std::exception_ptr)> onStarted) override {
    if (!startsWait) return Recorder::beginRecording(std::move(onWaiting), std::move(onStarted));
    waiting = std::move(onWaiting);
    started = std::move(onStarted);
    return false;
  }
  void cancelStart() override {
    ++cancels;
    waiting = nullptr;
    started = nullptr;
  }
  // `count` samples of a square wave of amplitude `level`.
  void add(std::size_t count, float level) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) samples_.push_back(i % 2 == 0 ? level : -level);
  }

  std::optional<std::string> startError;
  std::size_t tailAtStop = 0;
  int starts = 0;
  bool startsWait = false;
  std::function<void()> waiting;
  std::function<void(std::exception_ptr)> started;
  int cancels = 0;
  // How often the sample count was read: the live loop reads it once a turn.
  mutable std::atomic<int> countsRead{0};

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
};

class SilentIndicator final : public DictationController::Indicator {
 public:
  void show() override {}
  void showProcessing() override {}
  void hide() override {}
  void showNoSpeech() override {}
  void showUnfinished(std::int64_t, bool, bool) override {}
  void showRecordingError() override {}
};

}  // namespace quillo::testing
