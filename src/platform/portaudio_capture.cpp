// Capture through PortAudio. The library is initialised once per process, on first use, and
// stays initialised until the process ends: initialising probes every sound device (slow), and
// the probe loads sound-system plugins that must stay loaded while anything they allocated is
// alive. Before the first probe the ALSA and JACK libraries are told to keep their messages to
// themselves: the probe of devices that do not exist (no sound card, no JACK server) is normal
// here and would otherwise fill standard error with lines that look like failures.

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/audio_capture.h"

namespace platform {
namespace internal {
namespace {

// Microphones with more channels than this (multi-channel interfaces, PulseAudio's catch-all
// device) are captured as stereo: dictation uses one mixed-down channel anyway.
constexpr int kMaxCaptureChannels = 2;

std::string paMessage(const char* what, PaError error) {
  return std::string(what) + ": " + Pa_GetErrorText(error);
}

void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void ignoreJackMessage(const char*) {}

// One Pa_Initialize/Pa_Terminate pair.
class PortAudioSession {
 public:
  PortAudioSession() {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
      snd_lib_error_set_handler(&ignoreAlsaMessage);
      jack_set_error_function(&ignoreJackMessage);
      jack_set_info_function(&ignoreJackMessage);
    });
    status_ = Pa_Initialize();
  }
  ~PortAudioSession() {
    if (status_ == paNoError) Pa_Terminate();
  }
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;

  bool ok() const { return status_ == paNoError; }
  PaError status() const { return status_; }

 private:
  PaError status_ = paNotInitialized;
};

// The process's session: started on first use (and again after a failed start), never ended.
std::shared_ptr<PortAudioSession> processSession() {
  static std::mutex mutex;
  static std::shared_ptr<PortAudioSession>* const session =
      std::make_unique<std::shared_ptr<PortAudioSession>>().release();  // never destroyed
  std::lock_guard lock(mutex);
  if (!*session || !(*session)->ok()) *session = std::make_shared<PortAudioSession>();
  return *session;
}

// Stopping: the next callback delivers its buffer and ends the stream itself (paComplete),
// which a working device does within one buffer. A stalled device (a microphone that delivers
// nothing) never calls back, and PortAudio's own stop would wait for it for good, so after
// twice the buffer's duration plus a margin the stream is aborted instead.
class PortAudioStream final : public AudioCaptureStream {
 public:
  PortAudioStream(std::shared_ptr<PortAudioSession> session, CaptureFormat format)
      : session_(std::move(session)), format_(format) {}

  ~PortAudioStream() override {
    stop();
    if (stream_ != nullptr) Pa_CloseStream(stream_);
  }

  // Opens the PortAudio stream; separate from the constructor so failures can throw with the
  // object already owning what it opened.
  void open(PaDeviceIndex device, std::size_t framesPerBuffer) {
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = format_.channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    input.hostApiSpecificStreamInfo = nullptr;
    PaError error =
        Pa_OpenStream(&stream_, &input, nullptr, format_.sampleRate,
                      static_cast<unsigned long>(framesPerBuffer), paNoFlag, &onAudio, this);
    if (error != paNoError) {
      stream_ = nullptr;
      throw AudioCaptureError(paMessage("Could not open the input device", error));
    }
    Pa_SetStreamFinishedCallback(stream_, &onFinished);
    stopGrace_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(
            kStopGraceBuffers * static_cast<double>(framesPerBuffer) / format_.sampleRate)) +
        kStopGraceMargin;
  }

  CaptureFormat format() const override { return format_; }

  void start(Callback callback) override {
    if (running_) stop();
    callback_ = std::move(callback);
    {
      std::lock_guard lock(mutex_);
      finished_ = false;
    }
    stopRequested_ = false;
    PaError error = Pa_StartStream(stream_);
    if (error != paNoError) {
      callback_ = nullptr;
      throw AudioCaptureError(paMessage("Could not start the input device", error));
    }
    running_ = true;
  }

  void stop() override {
    if (!running_) return;
    stopRequested_ = true;
    bool finished = false;
    {
      std::unique_lock lock(mutex_);
      finished = finishedCondition_.wait_for(lock, stopGrace_, [this] { return finished_; });
    }
    // Either call returns at once now: the callback thread has ended, or is cut short.
    if (finished) {
      Pa_StopStream(stream_);
    } else {
      Pa_AbortStream(stream_);
    }
    running_ = false;
    callback_ = nullptr;
  }

 private:
  // How long stop() waits for the device's next buffer, in buffers, plus a margin for a busy
  // machine: a working device delivers one buffer per buffer duration.
  static constexpr double kStopGraceBuffers = 2.0;
  static constexpr std::chrono::milliseconds kStopGraceMargin{250};

  static int onAudio(const void* input, void*, unsigned long frames,
                     const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (input != nullptr && self->callback_) {
      self->callback_(CaptureBuffer{static_cast<const float*>(input), frames, self->format_});
    }
    return self->stopRequested_ ? paComplete : paContinue;
  }

  static void onFinished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    std::lock_guard lock(self->mutex_);
    self->finished_ = true;
    self->finishedCondition_.notify_all();
  }

  std::shared_ptr<PortAudioSession> session_;
  CaptureFormat format_;
  PaStream* stream_ = nullptr;
  Callback callback_;  // written only while the stream is stopped
  bool running_ = false;
  std::chrono::milliseconds stopGrace_{kStopGraceMargin};
  std::atomic<bool> stopRequested_{false};  // the callback's cue to end the stream
  std::mutex mutex_;                        // guards finished_
  std::condition_variable finishedCondition_;
  bool finished_ = false;  // the stream's callback thread has ended
};

class PortAudioBackend final : public AudioCaptureBackend {
 public:
  std::vector<AudioDevice> devices() override {
    std::vector<AudioDevice> list;
    auto session = this->session();
    if (!session->ok()) return list;
    PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
      if (auto device = describe(i)) list.push_back(*device);
    }
    return list;
  }

  std::optional<AudioDevice> defaultDevice() override {
    auto session = this->session();
    if (!session->ok()) return std::nullopt;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return std::nullopt;
    return describe(index);
  }

  std::unique_ptr<AudioCaptureStream> open(std::optional<std::uint32_t> deviceId,
                                           std::size_t framesPerBuffer) override {
    auto session = this->session();
    if (!session->ok()) {
      throw AudioCaptureError(paMessage("Could not start the audio system", session->status()));
    }
    PaDeviceIndex index = paNoDevice;
    if (deviceId) {
      if (*deviceId < static_cast<std::uint32_t>(std::max<PaDeviceIndex>(Pa_GetDeviceCount(), 0))) {
        index = static_cast<PaDeviceIndex>(*deviceId);
      }
    } else {
      index = Pa_GetDefaultInputDevice();
    }
    std::optional<AudioDevice> device = index == paNoDevice ? std::nullopt : describe(index);
    if (!device) throw AudioCaptureError("No audio input device");
    if (!(device->defaultSampleRate > 0) || !std::isfinite(device->defaultSampleRate)) {
      throw AudioCaptureError("The input device reports no sample rate");
    }
    CaptureFormat format{device->defaultSampleRate,
                         std::min(device->inputChannels, kMaxCaptureChannels)};
    auto stream = std::make_unique<PortAudioStream>(session, format);
    stream->open(index, framesPerBuffer);
    return stream;
  }

 private:
  static std::optional<AudioDevice> describe(PaDeviceIndex index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr || info->maxInputChannels < 1) return std::nullopt;
    return AudioDevice{static_cast<std::uint32_t>(index), info->name ? info->name : "",
                       info->maxInputChannels, info->defaultSampleRate};
  }

  // PortAudio is started on first use, not when the backend is made: initialising probes every
  // sound device, which is slow where no one records.
  std::shared_ptr<PortAudioSession> session() { return processSession(); }
};

}  // namespace
}  // namespace internal

std::shared_ptr<AudioCaptureBackend> portAudioBackend() {
  return std::make_shared<internal::PortAudioBackend>();
}

}  // namespace platform
