/*
 * Plays recorded samples to a callback in place of a microphone and lets a caller wait for the end
 * of playback. Opening a device copies its samples into a new stream with a rising id; starting
 * that stream runs a thread that feeds the callback and records progress. Backend and streams
 * share one mutex-guarded state, which carries planned failures towards the next open or start and
 * delivery counts back.
 */
#include "platform/fake_audio_capture.h"

#include <algorithm>
#include <stop_token>
#include <thread>
#include <utility>

namespace platform {

// Held by the backend and by each stream, so a stream's thread can still report progress after the
// backend is gone.
struct FakeAudioCaptureBackend::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> openFailure;
  std::optional<std::string> startFailure;
  std::size_t buffersDelivered = 0;
  std::uint64_t lastStream = 0;       // id of the stream opened last
  std::uint64_t deliveredStream = 0;  // id of a stream that handed over everything
  std::uint64_t nextStreamId = 1;
};

namespace internal {
namespace {

class FakeStream final : public AudioCaptureStream {
 public:
  // A buffer size of 0 is raised to 1, as run() would otherwise hand over empty buffers and never
  // advance.
  FakeStream(std::shared_ptr<FakeAudioCaptureBackend::State> state, std::uint64_t id,
             const FakeAudioDevice& device, std::size_t framesPerBuffer)
      : state_(std::move(state)),
        id_(id),
        format_{device.device.defaultSampleRate, device.device.inputChannels},
        samples_(device.samples),
        framesPerBuffer_(std::max<std::size_t>(framesPerBuffer, 1)) {}

  ~FakeStream() override { stop(); }

  CaptureFormat format() const override { return format_; }

  // Joins an earlier delivery thread first, so two threads never share position_. A planned
  // failure is taken out before the throw, so it hits one start and leaves the stream stopped.
  void start(Callback callback) override {
    stop();
    {
      std::lock_guard lock(state_->mutex);
      if (auto failure = std::exchange(state_->startFailure, std::nullopt)) {
        throw AudioCaptureError(*failure);
      }
    }
    thread_ = std::jthread(
        [this, callback = std::move(callback)](std::stop_token stop) { run(stop, callback); });
  }

  void stop() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  // Counts in frames and converts to samples only for the pointer. With 10 samples, 2 channels and
  // 4 frames per buffer there are 5 frames: the first call gets 4, the second gets 1, starting at
  // sample 8. The callback runs without the lock, and a stop request takes effect only between
  // buffers.
  void run(std::stop_token stop, const Callback& callback) {
    const std::size_t channels = static_cast<std::size_t>(std::max(format_.channels, 1));
    const std::size_t totalFrames = samples_.size() / channels;
    while (!stop.stop_requested() && position_ < totalFrames) {
      std::size_t frames = std::min(framesPerBuffer_, totalFrames - position_);
      callback(CaptureBuffer{samples_.data() + position_ * channels, frames, format_});
      position_ += frames;
      std::lock_guard lock(state_->mutex);
      ++state_->buffersDelivered;
    }
    if (position_ >= totalFrames) {
      std::lock_guard lock(state_->mutex);
      // The maximum keeps the mark when an older stream ends late: stream 1 ending after stream 2
      // leaves it at 2.
      state_->deliveredStream = std::max(state_->deliveredStream, id_);
      state_->changed.notify_all();
    }
  }

  std::shared_ptr<FakeAudioCaptureBackend::State> state_;
  std::uint64_t id_;
  CaptureFormat format_;
  std::vector<float> samples_;
  std::size_t framesPerBuffer_;
  std::size_t position_ = 0;  // frames handed over; touched by the delivery thread only
  std::jthread thread_;
};

}  // namespace
}  // namespace internal

FakeAudioCaptureBackend::FakeAudioCaptureBackend(std::vector<FakeAudioDevice> devices)
    : devices_(std::move(devices)), state_(std::make_shared<State>()) {}

FakeAudioCaptureBackend::~FakeAudioCaptureBackend() = default;

std::vector<AudioDevice> FakeAudioCaptureBackend::devices() {
  std::vector<AudioDevice> list;
  for (const auto& d : devices_) list.push_back(d.device);
  return list;
}

std::optional<AudioDevice> FakeAudioCaptureBackend::defaultDevice() {
  if (devices_.empty()) return std::nullopt;
  return devices_.front().device;
}

std::unique_ptr<AudioCaptureStream> FakeAudioCaptureBackend::open(
    std::optional<std::uint32_t> deviceId, std::size_t framesPerBuffer) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (auto failure = std::exchange(state_->openFailure, std::nullopt)) {
      throw AudioCaptureError(*failure);
    }
    id = state_->nextStreamId++;
    state_->lastStream = id;
  }
  auto found = devices_.begin();
  if (deviceId) {
    found = std::find_if(devices_.begin(), devices_.end(),
                         [&](const FakeAudioDevice& d) { return d.device.id == *deviceId; });
  }
  if (found == devices_.end()) throw NoInputDeviceError();
  if (found->device.inputChannels < 1 || !(found->device.defaultSampleRate > 0)) {
    throw AudioCaptureError("The input device reports no usable format");
  }
  return std::make_unique<internal::FakeStream>(state_, id, *found, framesPerBuffer);
}

void FakeAudioCaptureBackend::failNextOpen(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->openFailure = std::move(message);
}

void FakeAudioCaptureBackend::failNextStart(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->startFailure = std::move(message);
}

void FakeAudioCaptureBackend::waitUntilDelivered() {
  std::unique_lock lock(state_->mutex);
  // Both ids start at 0, so this returns at once when no stream was opened.
  state_->changed.wait(lock, [&] { return state_->deliveredStream >= state_->lastStream; });
}

std::size_t FakeAudioCaptureBackend::buffersDelivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffersDelivered;
}

}  // namespace platform
