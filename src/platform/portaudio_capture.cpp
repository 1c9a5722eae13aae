// Capture through PortAudio. The library is initialised on first use and stays initialised
// until the process ends, except that a recording that finds no input device starts it again
// once to look for devices that came since: initialising probes every sound device (slow), and
// the probe loads sound-system plugins that must stay loaded while anything they allocated is
// alive (kept loaded across a restart). Before the first probe the ALSA and JACK libraries are told
// to keep their messages to themselves: the probe of devices that do not exist (no sound card, no
// JACK server) is normal here and would otherwise fill standard error with lines that look like
// failures.

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <link.h>
#include <portaudio.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// ALSA unloads the plugins it loaded (PulseAudio's among them) when PortAudio ends, and what
// they allocated as they loaded would be lost with them: before a restart every plugin module
// loaded so far is made permanent, and a later load finds it in place.
void keepSoundPluginsLoaded() {
  std::vector<std::string> plugins;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (path.find("/alsa-lib/") != std::string_view::npos) {
          static_cast<std::vector<std::string>*>(found)->emplace_back(path);
        }
        return 0;
      },
      &plugins);
  // Opened outside the walk, which holds the loader's lock; the handles are never closed.
  for (const std::string& path : plugins)
    dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The process's session: started on first use (and again after a failed start), never ended.
// PortAudio learns the devices when it starts; `anew` starts it again when nothing else uses it
// (no stream is open), so that devices that came since (a sound server started after the app)
// are found.
std::shared_ptr<PortAudioSession> processSession(bool anew = false) {
  static std::mutex mutex;
  static std::shared_ptr<PortAudioSession>* const session =
      std::make_unique<std::shared_ptr<PortAudioSession>>().release();  // never destroyed
  std::lock_guard lock(mutex);
  if (anew && session->use_count() == 1) {  // ended before it starts again
    keepSoundPluginsLoaded();
    session->reset();
  }
  if (!*session || !(*session)->ok()) *session = std::make_shared<PortAudioSession>();
  return *session;
}

// PortAudio's own delivery thread is not used: its start gives up after a fixed second when the
// device is slow to start (the sound server busy on a loaded machine), and a stream whose start
// gave up cannot be stopped or closed safely. The stream is opened for reading instead, started
// on the caller's thread however long the device takes, and read by a thread of our own that
// takes each buffer once the device holds it whole.
// Stopping: the next buffer is delivered and the reading ends, which a working device does
// within one buffer. A stalled device (a microphone that delivers nothing) never fills one, so
// after twice the buffer's duration plus a margin the reading ends without it.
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
                      static_cast<unsigned long>(framesPerBuffer), paNoFlag, nullptr, nullptr);
    if (error != paNoError) {
      stream_ = nullptr;
      throw AudioCaptureError(paMessage("Could not open the input device", error));
    }
    framesPerBuffer_ = framesPerBuffer;
    stopGrace_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(
            kStopGraceBuffers * static_cast<double>(framesPerBuffer) / format_.sampleRate)) +
        kStopGraceMargin;
  }

  CaptureFormat format() const override { return format_; }

  void start(Callback callback) override {
    if (running_) stop();
    callback_ = std::move(callback);
    stopRequested_ = false;
    PaError error = Pa_StartStream(stream_);
    if (error != paNoError) {
      callback_ = nullptr;
      throw AudioCaptureError(paMessage("Could not start the input device", error));
    }
    reader_ = std::thread([this] { readUntilStopped(); });
    running_ = true;
  }

  void stop() override {
    if (!running_) return;
    {
      std::lock_guard lock(mutex_);
      stopRequested_ = true;
    }
    stopCondition_.notify_all();
    reader_.join();
    // Nothing reads the stream now, and what the device still holds is dropped. The stop waits
    // for the device's own end, through ALSA's pulse plugin for the sound server's answer: as
    // long as the server is held (seconds), or for good when it went away. Recordings that must
    // survive their server use soundServerBackend().
    Pa_StopStream(stream_);
    running_ = false;
    callback_ = nullptr;
  }

 private:
  // How long the reading waits for the device's next buffer once stopping, in buffers, plus a
  // margin for a busy machine: a working device delivers one buffer per buffer duration.
  static constexpr double kStopGraceBuffers = 2.0;
  static constexpr std::chrono::milliseconds kStopGraceMargin{250};

  // The reading thread: the stream is touched by no other thread while it runs.
  void readUntilStopped() {
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    std::vector<float> buffer(framesPerBuffer_ * channels);
    const auto frames = static_cast<long>(framesPerBuffer_);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (true) {
      const long available = Pa_GetStreamReadAvailable(stream_);
      if (available < 0 && available != paInputOverflowed) return;  // the device failed
      if (available >= frames) {
        const PaError error = Pa_ReadStream(stream_, buffer.data(), framesPerBuffer_);
        if (error != paNoError && error != paInputOverflowed) return;
        if (callback_) callback_(CaptureBuffer{buffer.data(), framesPerBuffer_, format_});
        std::lock_guard lock(mutex_);
        if (stopRequested_) return;
        continue;
      }
      // Until the rest of a buffer should be there.
      const auto missing = std::chrono::duration<double>(
          static_cast<double>(frames - std::max(available, 0L)) / format_.sampleRate);
      const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(missing),
                                   kShortestWait, kLongestWait);
      std::unique_lock lock(mutex_);
      if (stopRequested_) {
        const auto now = std::chrono::steady_clock::now();
        if (!deadline) deadline = now + stopGrace_;
        if (now >= *deadline) return;  // a stalled device: no buffer is coming
        stopCondition_.wait_until(lock, std::min(now + wait, *deadline));
      } else {
        stopCondition_.wait_for(lock, wait, [this] { return stopRequested_; });
      }
    }
  }

  // Bounds on one wait for a buffer: often enough to find a stalled device's silence ended, and
  // never a busy loop.
  static constexpr std::chrono::milliseconds kShortestWait{1};
  static constexpr std::chrono::milliseconds kLongestWait{100};

  std::shared_ptr<PortAudioSession> session_;
  CaptureFormat format_;
  PaStream* stream_ = nullptr;
  std::size_t framesPerBuffer_ = 0;
  Callback callback_;  // written only while no reading runs
  bool running_ = false;
  std::chrono::milliseconds stopGrace_{kStopGraceMargin};
  std::thread reader_;
  std::mutex mutex_;  // guards stopRequested_
  std::condition_variable stopCondition_;
  bool stopRequested_ = false;  // the reading's cue to end after the next buffer
};

// ALSA's devices that capture from the sound server's default source (through the pulse
// plugin); PortAudio knows them only by these names.
bool isSoundServerDevice(std::string_view name) {
  return name == "default" || name == "pulse" || name == "pipewire";
}

// How long the sound server may take to name its default source: the name is for messages,
// a start of recording never waits longer than this for it.
constexpr std::chrono::milliseconds kSoundServerQueryTime{500};

// One question to the sound server: the name of its default source, then that source's
// description. Driven by its own main loop, on the asking thread.
struct SourceQuery {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::optional<std::string> answer;
  bool done = false;

  SourceQuery() = default;
  SourceQuery(const SourceQuery&) = delete;
  SourceQuery& operator=(const SourceQuery&) = delete;
  ~SourceQuery() {
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop != nullptr) pa_mainloop_free(loop);
  }

  static void onSource(pa_context* /*context*/, const pa_source_info* info, int eol, void* data) {
    auto& query = *static_cast<SourceQuery*>(data);
    if (eol != 0 || info == nullptr) {
      query.done = true;
      return;
    }
    if (info->description != nullptr && *info->description != '\0') {
      query.answer = info->description;
    } else if (info->name != nullptr) {
      query.answer = info->name;
    }
  }

  static void onServer(pa_context* context, const pa_server_info* info, void* data) {
    auto& query = *static_cast<SourceQuery*>(data);
    pa_operation* operation = info == nullptr || info->default_source_name == nullptr
                                  ? nullptr
                                  : pa_context_get_source_info_by_name(
                                        context, info->default_source_name, onSource, data);
    if (operation == nullptr) {
      query.done = true;
      return;
    }
    pa_operation_unref(operation);
  }
};

// The description of the sound server's default source ("Built-in Audio Analog Stereo"), or
// its name when it has none; nullopt when no PulseAudio server (or PipeWire's stand-in)
// answers in time. Reaches the server as every client does ($PULSE_SERVER, else the user's),
// and never starts one.
std::optional<std::string> soundServerDefaultSource() {
  SourceQuery query;
  query.loop = pa_mainloop_new();
  if (query.loop == nullptr) return std::nullopt;
  query.context = pa_context_new(pa_mainloop_get_api(query.loop), "Quillo");
  if (query.context == nullptr ||
      pa_context_connect(query.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::nullopt;
  }
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + kSoundServerQueryTime;
  while (!query.done) {
    const pa_context_state_t state = pa_context_get_state(query.context);
    if (!PA_CONTEXT_IS_GOOD(state)) break;
    if (state == PA_CONTEXT_READY && !asked) {
      asked = true;
      pa_operation* operation =
          pa_context_get_server_info(query.context, SourceQuery::onServer, &query);
      if (operation == nullptr) break;
      pa_operation_unref(operation);
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pa_mainloop_prepare(query.loop, static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(query.loop) < 0 || pa_mainloop_dispatch(query.loop) < 0) {
      break;
    }
  }
  return query.answer;
}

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
    auto session = sessionWithDefaultInput();
    if (!session->ok()) return std::nullopt;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return std::nullopt;
    std::optional<AudioDevice> device = describe(index);
    // PortAudio names the sound server's plugin ("default"), not the microphone behind it.
    if (device && isSoundServerDevice(device->name)) {
      if (auto source = soundServerDefaultSource()) device->name = *source;
    }
    return device;
  }

  std::unique_ptr<AudioCaptureStream> open(std::optional<std::uint32_t> deviceId,
                                           std::size_t framesPerBuffer) override {
    auto session = deviceId ? this->session() : sessionWithDefaultInput();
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
    if (!device) throw NoInputDeviceError();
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

  // The session, started again when it knows no default input: there may be one now (a sound
  // server that came since). Whoever asks about the default input asks this way, so that the
  // device a recording opens and the one it is named after come from the same probe.
  std::shared_ptr<PortAudioSession> sessionWithDefaultInput() {
    auto session = this->session();
    if (session->ok() && Pa_GetDefaultInputDevice() == paNoDevice) {
      session.reset();
      session = processSession(/*anew=*/true);
    }
    return session;
  }
};

}  // namespace
}  // namespace internal

std::shared_ptr<AudioCaptureBackend> portAudioBackend() {
  return std::make_shared<internal::PortAudioBackend>();
}

}  // namespace platform
