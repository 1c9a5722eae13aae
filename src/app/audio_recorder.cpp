#include "app/audio_recorder.h"

#include <condition_variable>
#include <optional>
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

struct AudioRecorder::Prepared {
  std::unique_ptr<Capture> capture;
  std::unique_ptr<platform::AudioCaptureStream> stream;
  std::string deviceName;
};

// Where a start's thread leaves its capture for the main thread to take. The recorder clears it
// when it gives the start up or goes away: a capture left there then, or left after, is stopped
// at once, so no capture outlives the recorder it feeds.
struct AudioRecorder::Handover {
  std::mutex mutex;
  std::optional<Prepared> prepared;
  bool cleared = false;

  void put(Prepared capture) {
    std::unique_lock lock(mutex);
    if (!cleared) {
      prepared = std::move(capture);
      return;
    }
    lock.unlock();
    capture.stream.reset();  // stops it
  }
  std::optional<Prepared> take() {
    std::lock_guard lock(mutex);
    return std::exchange(prepared, std::nullopt);
  }
  void clear() {
    std::optional<Prepared> gone;
    {
      std::lock_guard lock(mutex);
      cleared = true;
      gone = std::exchange(prepared, std::nullopt);
    }
    // Destroyed here, out of the lock: the stream stops.
  }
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
    auto recorder =
        std::make_unique<AudioRecorder>(platform::soundServerBackend(), mainThreadExecutor());
    // The dictation goes on until the user stops it; meanwhile the user learns at once why
    // nothing more is heard.
    recorder->onMicrophoneEnded([](const std::string& why) {
      printLine("[Quillo] Recording error: " + why);
      OverlayPanel::shared().showMicrophoneStopped();
      mainThreadExecutor()->post([why] { AppState::shared().recordingError.set(why); });
    });
    // Recording a monitor of the speakers, the dictation would hear silence with nothing said.
    recorder->onMicrophoneMoved([](const std::string& device) {
      printLine("[Quillo] The sound server moved the recording to another input device: " + device);
    });
    return recorder.release();
  }();
  return *instance;
}

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioCaptureBackend> backend,
                             std::shared_ptr<base::Executor> mainThread)
    : backend_(std::move(backend)), mainThread_(std::move(mainThread)) {
  if (!mainThread_) mainThread_ = mainThreadExecutor();
}

AudioRecorder::~AudioRecorder() {
  stopRecording();
  *self_ = nullptr;  // callbacks still posted find no recorder
  for (Starter& starter : givenUp_) {
    if (starter.thread.joinable()) starter.thread.join();
  }
}

std::uint64_t AudioRecorder::renew() {
  cancelStart();
  // Two streams must never feed one buffer: a capture still running ends here, its samples
  // discarded with the rest of the old recording.
  if (stream_) {
    stream_->stop();
    stream_.reset();
    capture_.reset();
  }
  std::lock_guard guard(lock_);
  samples_.clear();
  return ++generation_;
}

AudioRecorder::Prepared AudioRecorder::prepare(std::uint64_t generation,
                                               const std::stop_token& cancel) {
  Prepared prepared;
  auto stream = backend_->openCancellable(std::nullopt, kTapBufferFrames, cancel);
  // The default input is what open() captures from; a stream that knows its device saves a
  // second question to the audio system.
  if (std::optional<std::string> known = stream->deviceName()) {
    prepared.deviceName = std::move(*known);
  } else if (const std::optional<platform::AudioDevice> device = backend_->defaultDevice()) {
    prepared.deviceName = device->name;
  }
  static_assert(kTargetSampleRate > 0 && kTargetChannels == 1,
                "the target format is fixed: 16 kHz mono float");
  auto capture = std::make_unique<Capture>();
  capture->resampler = platform::StreamingResampler::create(stream->format(), kTargetSampleRate);
  if (!capture->resampler) throw RecorderError(RecorderError::Kind::converterCreationFailed);

  if (ended_) stream->onEnd(ended_);
  stream->onMoved([this, generation](const std::string& device) {
    {
      std::lock_guard guard(lock_);
      if (generation != generation_) return;
      deviceName_ = device;
    }
    if (moved_) moved_(device);
  });
  Capture* live = capture.get();
  stream->start([this, live, generation](const platform::CaptureBuffer& buffer) {
    live->converted.clear();
    // A buffer the converter rejects is dropped; capture goes on.
    if (!live->resampler->process(buffer.samples, buffer.frames, live->converted)) return;
    if (!live->converted.empty()) append(generation, live->converted);
  });
  prepared.capture = std::move(capture);
  prepared.stream = std::move(stream);
  return prepared;
}

void AudioRecorder::install(Prepared prepared) {
  {
    std::lock_guard guard(lock_);
    deviceName_ = std::move(prepared.deviceName);
  }
  capture_ = std::move(prepared.capture);
  stream_ = std::move(prepared.stream);
}

void AudioRecorder::startRecording() {
  const std::uint64_t generation = renew();
  install(prepare(generation, {}));
}

void AudioRecorder::beginRecording(std::function<void()> waiting,
                                   std::function<void(std::exception_ptr error)> started) {
  const std::uint64_t generation = renew();
  const std::uint64_t start = ++startGeneration_;
  // Runs `job` on the main thread if this start is still the one that counts there.
  auto onMain = [executor = mainThread_, weak = std::weak_ptr<AudioRecorder*>(self_),
                 start](std::function<void(AudioRecorder&)> job) {
    executor->post([weak, start, job = std::move(job)] {
      const std::shared_ptr<AudioRecorder*> self = weak.lock();
      if (self && *self != nullptr && (*self)->startGeneration_ == start) job(**self);
    });
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  handover_ = std::make_shared<Handover>();
  starter_ =
      Starter{done, std::jthread([this, generation, onMain, done, handover = handover_,
                                  waiting = std::move(waiting),
                                  started = std::move(started)](std::stop_token cancel) mutable {
                {
                  // The notice, should the start take long.
                  std::mutex mutex;
                  std::condition_variable_any wake;
                  std::jthread notice([&](std::stop_token quiet) {
                    std::unique_lock lock(mutex);
                    if (!wake.wait_for(lock, quiet, kStartNoticeAfter, [] { return false; }) &&
                        !quiet.stop_requested()) {
                      onMain([waiting](AudioRecorder&) { waiting(); });
                    }
                  });
                  std::exception_ptr error;
                  try {
                    handover->put(prepare(generation, cancel));
                  } catch (...) {
                    error = std::current_exception();
                  }
                  notice.request_stop();
                  notice.join();
                  onMain([handover, error, started](AudioRecorder& recorder) mutable {
                    recorder.givenUp_.push_back(std::move(recorder.starter_));
                    recorder.starter_ = Starter{};
                    if (std::optional<Prepared> prepared = handover->take()) {
                      recorder.install(std::move(*prepared));
                    }
                    started(error);
                  });
                }
                done->store(true);
              })};
}

void AudioRecorder::cancelStart() {
  std::erase_if(givenUp_, [](const Starter& starter) { return starter.done->load(); });
  ++startGeneration_;
  if (handover_) std::exchange(handover_, nullptr)->clear();
  if (!starter_.thread.joinable()) return;
  {
    // Nothing it captured meanwhile counts.
    std::lock_guard guard(lock_);
    ++generation_;
  }
  starter_.thread.request_stop();
  givenUp_.push_back(std::move(starter_));
  starter_ = Starter{};
}

void AudioRecorder::stopRecording() {
  cancelStart();
  if (!stream_) return;
  stream_->stop();  // no buffer arrives after this
  // The filter holds the last few milliseconds back; they belong to the recording.
  capture_->converted.clear();
  if (capture_->resampler->flush(capture_->converted) && !capture_->converted.empty()) {
    std::lock_guard guard(lock_);
    samples_.insert(samples_.end(), capture_->converted.begin(), capture_->converted.end());
  }
  stream_.reset();
  capture_.reset();
}

void AudioRecorder::onMicrophoneEnded(std::function<void(const std::string& why)> handler) {
  ended_ = std::move(handler);
}

void AudioRecorder::onMicrophoneMoved(std::function<void(const std::string& device)> handler) {
  moved_ = std::move(handler);
}

std::string AudioRecorder::deviceName() const {
  std::lock_guard guard(lock_);
  return deviceName_;
}

void AudioRecorder::append(std::uint64_t generation, const std::vector<float>& converted) {
  std::lock_guard guard(lock_);
  if (generation != generation_) return;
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
