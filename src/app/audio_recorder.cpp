#include "app/audio_recorder.h"

#include <utility>

#include "app/app_state.h"
#include "app/console.h"
#include "app/main_thread.h"
#include "app/overlay_panel.h"
#include "platform/streaming_resampler.h"

namespace quillo {

struct AudioRecorder::Capture {
  std::unique_ptr<platform::StreamingResampler> resampler;
  std::vector<float> converted;  // scratch, reused from buffer to buffer
};

RecorderError::RecorderError(Kind kind)
    : std::runtime_error(kind == Kind::formatCreationFailed ? "Could not create 16 kHz audio format"
                                                            : "Could not create audio converter"),
      kind_(kind) {}

const char* RecorderError::caseName() const {
  switch (kind_) {
    case Kind::formatCreationFailed:
      return "formatCreationFailed";
    case Kind::converterCreationFailed:
      return "converterCreationFailed";
  }
  return "";
}

AudioRecorder& AudioRecorder::shared() {
  // Never destroyed: the audio thread may still be delivering while the process exits.
  static AudioRecorder* const instance = [] {
    auto recorder = std::make_unique<AudioRecorder>(platform::soundServerBackend());
    // The dictation goes on until the user stops it; meanwhile the user learns at once why
    // nothing more is heard.
    recorder->onMicrophoneEnded([](const std::string& why) {
      printLine("[Quillo] Recording error: " + why);
      OverlayPanel::shared().showMicrophoneStopped();
      mainThreadExecutor()->post([why] { AppState::shared().recordingError.set(why); });
    });
    return recorder.release();
  }();
  return *instance;
}

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioCaptureBackend> backend)
    : backend_(std::move(backend)) {}

AudioRecorder::~AudioRecorder() {
  stopRecording();
}

void AudioRecorder::startRecording() {
  {
    std::lock_guard guard(lock_);
    samples_.clear();
  }
  // Two streams must never feed one buffer: a capture still running ends here, its samples
  // discarded with the rest of the old recording.
  if (stream_) {
    stream_->stop();
    stream_.reset();
    capture_.reset();
  }

  // The default input is what open() captures from.
  const std::optional<platform::AudioDevice> device = backend_->defaultDevice();
  deviceName_ = device ? device->name : std::string();
  auto stream = backend_->open(std::nullopt, kTapBufferFrames);
  static_assert(kTargetSampleRate > 0 && kTargetChannels == 1,
                "the target format is fixed: 16 kHz mono float");
  auto capture = std::make_unique<Capture>();
  capture->resampler = platform::StreamingResampler::create(stream->format(), kTargetSampleRate);
  if (!capture->resampler) throw RecorderError(RecorderError::Kind::converterCreationFailed);

  if (ended_) stream->onEnd(ended_);
  Capture* live = capture.get();
  stream->start([this, live](const platform::CaptureBuffer& buffer) {
    live->converted.clear();
    // A buffer the converter rejects is dropped; capture goes on.
    if (!live->resampler->process(buffer.samples, buffer.frames, live->converted)) return;
    if (!live->converted.empty()) append(live->converted);
  });
  capture_ = std::move(capture);
  stream_ = std::move(stream);
}

void AudioRecorder::stopRecording() {
  if (!stream_) return;
  stream_->stop();  // no buffer arrives after this
  // The filter holds the last few milliseconds back; they belong to the recording.
  capture_->converted.clear();
  if (capture_->resampler->flush(capture_->converted) && !capture_->converted.empty()) {
    append(capture_->converted);
  }
  stream_.reset();
  capture_.reset();
}

void AudioRecorder::onMicrophoneEnded(std::function<void(const std::string& why)> handler) {
  ended_ = std::move(handler);
}

void AudioRecorder::append(const std::vector<float>& converted) {
  std::lock_guard guard(lock_);
  samples_.insert(samples_.end(), converted.begin(), converted.end());
}

std::vector<float> AudioRecorder::getSamples(std::int64_t from) const {
  std::lock_guard guard(lock_);
  if (from < 0 || static_cast<std::uint64_t>(from) >= samples_.size()) return {};
  return std::vector<float>(samples_.begin() + from, samples_.end());
}

std::int64_t AudioRecorder::getSampleCount() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(samples_.size());
}

void AudioRecorder::cleanup() {
  std::lock_guard guard(lock_);
  samples_.clear();
}

}  // namespace quillo
