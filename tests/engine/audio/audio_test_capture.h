#pragma once
// A capture backend for tests whose streams deliver only what the test pushes, on the test's
// own thread, so a test decides exactly when each buffer arrives and sees which stream runs.
//
//   auto backend = std::make_shared<ManualCaptureBackend>();
//   processor->startRecordingLive(7);
//   backend->stream(0).push(std::vector<float>(1600, 0.1f));
//   backend->stream(0).end("The sound server went away");   // ends on its own

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"

namespace engine_test {

class ManualCaptureBackend final : public platform::AudioCaptureBackend {
 public:
  struct Stream final : platform::AudioCaptureStream {
    platform::CaptureFormat streamFormat{16000, 1};
    Callback callback;
    bool running = false;
    int starts = 0;
    platform::CaptureFormat format() const override { return streamFormat; }
    void start(Callback c) override {
      callback = std::move(c);
      running = true;
      ++starts;
    }
    void stop() override {
      // As a server that goes away while the capture is being stopped: the end comes first.
      if (endsWhileStopping && running && ended) ended("The sound server went away");
      running = false;
    }
    void onEnd(EndCallback c) override { ended = std::move(c); }
    void push(const std::vector<float>& samples) {
      ASSERT_TRUE(running);
      callback({samples.data(), samples.size() / static_cast<std::size_t>(streamFormat.channels),
                streamFormat});
    }
    // Ends the capture on its own, as a sound server that went away does (after the last
    // buffer pushed), on the test's thread standing for the capture thread.
    void end(const std::string& why) {
      ASSERT_TRUE(running);
      ASSERT_TRUE(ended) << "no one listens for the end";
      ended(why);
    }
    EndCallback ended;
    bool endsWhileStopping = false;
  };

  std::vector<platform::AudioDevice> devices() override { return {device()}; }
  std::optional<platform::AudioDevice> defaultDevice() override { return device(); }
  std::unique_ptr<platform::AudioCaptureStream> open(std::optional<std::uint32_t> deviceId,
                                                     std::size_t) override {
    auto stream = std::make_unique<Stream>();
    std::lock_guard lock(mutex_);
    opened.emplace_back(deviceId, stream.get());
    return stream;
  }
  // The stream opened `index`-th (streams live as long as the processor holds them).
  Stream& stream(std::size_t index) {
    std::lock_guard lock(mutex_);
    return *opened.at(index).second;
  }
  std::size_t openCount() {
    std::lock_guard lock(mutex_);
    return opened.size();
  }

  std::vector<std::pair<std::optional<std::uint32_t>, Stream*>> opened;

 private:
  static platform::AudioDevice device() { return {1, "manual", 1, 16000}; }
  std::mutex mutex_;
};

}  // namespace engine_test
