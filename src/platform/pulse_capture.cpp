// Capture through the sound server's own client library (PulseAudio's, which PipeWire's stand-in
// serves too), driven asynchronously: each stream has its own connection and event thread, and
// every wait on the server has a bound. A server that goes away is a change of the connection's
// state that the event thread is told of; no thread of ours is left waiting for it. Samples are
// copied out of the library's blocks and handed back within the same event, on the event thread,
// so no block of the server's stays in use while the connection is torn down.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"

namespace platform {
namespace internal {
namespace {

// How long a start waits for the sound server: a loaded machine's server may answer seconds
// late and the recording must still begin; one that never answers ends the start with an error.
constexpr std::chrono::seconds kStartPatience{60};
// How long listing or naming devices waits: only menus and messages depend on it.
constexpr std::chrono::milliseconds kQueryPatience{500};
// Microphones with more channels than this (multi-channel interfaces) are captured as stereo:
// dictation uses one mixed-down channel anyway.
constexpr int kMaxCaptureChannels = 2;
constexpr const char* kClientName = "Quillo";

std::string serverMessage(const char* what, pa_context* context) {
  return std::string(what) + ": " + pa_strerror(pa_context_errno(context));
}

// Holds the event thread's lock for a scope (the library's objects are used only under it).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A connection to the sound server ($PULSE_SERVER, else the user's; never one started for us)
// with its own event thread.
class Connection {
 public:
  // A connection made within `patience`. Throws AudioCaptureError.
  static std::unique_ptr<Connection> open(std::chrono::milliseconds patience) {
    auto connection = std::unique_ptr<Connection>(new Connection);
    connection->connect(patience);
    return connection;
  }

  ~Connection() {
    if (context_ != nullptr && started_) {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    // The event thread waits only on its own wake-up and the (closed) socket: it ends at once.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) pa_context_unref(context_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // With the lock held: waits until `done()` or until `patience` has passed; true when done.
  // Whatever changes `done()` wakes the wait: the state callbacks signal the loop.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds patience) {
    Timer timer{loop_, false};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(patience);
    pa_time_event* event =
        pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros.count()),
                              &Timer::onTime, &timer);
    while (!done() && !timer.rang) pa_threaded_mainloop_wait(loop_);
    if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // Runs `operation` (a query whose callbacks wake the waiter) to its end within `patience`.
  bool complete(pa_operation* operation, std::chrono::milliseconds patience) {
    if (operation == nullptr) return false;
    pa_operation_set_state_callback(operation, &Connection::onOperationState, loop_);
    const bool done =
        waitFor([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                patience);
    if (!done) pa_operation_cancel(operation);
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return done;
  }

 private:
  Connection() = default;

  void connect(std::chrono::milliseconds patience) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) throw AudioCaptureError("Could not start the sound server's client");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) throw AudioCaptureError("Could not start the sound server's client");
    pa_context_set_state_callback(context_, &Connection::onContextState, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      throw AudioCaptureError("Could not start the sound server's client");
    }
    started_ = true;
    LoopLock lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      throw AudioCaptureError(serverMessage("No sound server", context_));
    }
    const bool settled =
        waitFor([this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || ready(); },
                patience);
    if (!settled) throw AudioCaptureError("The sound server did not answer");
    if (!ready()) throw AudioCaptureError(serverMessage("No sound server", context_));
  }

  // The waiter (see waitFor) looks again. `data` is the event loop.
  static void onContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }
  static void onOperationState(pa_operation*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }

  struct Timer {
    pa_threaded_mainloop* loop;
    bool rang;
    static void onTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
      auto& timer = *static_cast<Timer*>(data);
      timer.rang = true;
      pa_threaded_mainloop_signal(timer.loop, 0);
    }
  };

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// What a source is, as the server describes it.
struct Source {
  AudioDevice device;
  std::string name;  // the server's own name for it, used to record from it
};

Source describe(const pa_source_info& info) {
  std::string shown = info.description != nullptr && *info.description != '\0' ? info.description
                      : info.name != nullptr                                   ? info.name
                                                                               : "";
  return Source{AudioDevice{info.index, std::move(shown), info.sample_spec.channels,
                            static_cast<double>(info.sample_spec.rate)},
                info.name != nullptr ? info.name : ""};
}

// Collects a source query's answers.
struct SourceList {
  std::vector<Source> sources;
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr) {
      static_cast<SourceList*>(data)->sources.push_back(describe(*info));
    }
  }
};

// With the lock held: the sources `ask` lists (it starts the query with the given callback).
template <typename Ask>
std::vector<Source> querySources(Connection& connection, std::chrono::milliseconds patience,
                                 Ask ask) {
  SourceList list;
  if (!connection.complete(ask(&SourceList::onSource, &list), patience)) return {};
  return std::move(list.sources);
}

// With the lock held: the server's default source, absent when it names none.
std::optional<Source> defaultSource(Connection& connection, std::chrono::milliseconds patience) {
  struct Answer {
    std::optional<std::string> name;
    static void onServer(pa_context*, const pa_server_info* info, void* data) {
      if (info != nullptr && info->default_source_name != nullptr) {
        static_cast<Answer*>(data)->name = info->default_source_name;
      }
    }
  } answer;
  pa_context* context = connection.context();
  if (!connection.complete(pa_context_get_server_info(context, &Answer::onServer, &answer),
                           patience) ||
      !answer.name) {
    return std::nullopt;
  }
  std::vector<Source> found = querySources(connection, patience, [&](auto callback, void* data) {
    return pa_context_get_source_info_by_name(context, answer.name->c_str(), callback, data);
  });
  if (found.empty()) return std::nullopt;
  return found.front();
}

// One recording from one source. Buffers are gathered to the size asked for and handed over on
// the event thread as each fills; what is left at the end (a stop, the server gone) is handed
// over as a last, shorter buffer.
class PulseStream final : public AudioCaptureStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, std::string source, CaptureFormat format,
              std::size_t framesPerBuffer)
      : connection_(std::move(connection)),
        source_(std::move(source)),
        format_(format),
        framesPerBuffer_(framesPerBuffer) {
    gathered_.reserve(framesPerBuffer_ * static_cast<std::size_t>(format_.channels));
  }

  ~PulseStream() override { stop(); }

  CaptureFormat format() const override { return format_; }

  void onEnd(EndCallback callback) override {
    LoopLock lock(connection_->loop());
    ended_ = std::move(callback);
  }

  void start(Callback callback) override {
    stop();
    LoopLock lock(connection_->loop());
    pa_context* context = connection_->context();
    if (!connection_->ready()) {
      throw AudioCaptureError(serverMessage("The sound server went away", context));
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.sampleRate),
                              static_cast<std::uint8_t>(format_.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context, kClientName, &spec, &map);
    if (stream_ == nullptr) {
      throw AudioCaptureError(serverMessage("Could not open the input device", context));
    }
    callback_ = std::move(callback);
    gathered_.clear();
    pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseStream::onRead, this);
    // The server sends a buffer's worth at a time: each arrives whole, soon after it is heard.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(framesPerBuffer_ * pa_frame_size(&spec));
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_record(stream_, source_.empty() ? nullptr : source_.c_str(), &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0 ||
        !connection_->waitFor([this] { return streamState() != PA_STREAM_CREATING; },
                              kStartPatience) ||
        streamState() != PA_STREAM_READY) {
      const std::string message = connection_->ready()
                                      ? serverMessage("Could not start the input device", context)
                                      : "Could not start the input device: the sound server did "
                                        "not answer";
      release();
      throw AudioCaptureError(message);
    }
    running_ = true;
  }

  void stop() override {
    LoopLock lock(connection_->loop());
    if (stream_ == nullptr) return;
    if (!finished_) handOverRest();
    release();
  }

 private:
  pa_stream_state_t streamState() const { return pa_stream_get_state(stream_); }

  // With the lock held: the stream is let go; no callback of it runs after.
  void release() {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(streamState())) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    callback_ = nullptr;
    running_ = false;
    finished_ = false;
  }

  void deliver(const float* samples, std::size_t frames) {
    if (!callback_ || frames == 0) return;
    try {
      callback_(CaptureBuffer{samples, frames, format_});
    } catch (...) {
      // Nothing may cross the library's callback; the buffer is lost, capture goes on.
    }
  }

  void handOverRest() {
    const auto channels = static_cast<std::size_t>(format_.channels);
    deliver(gathered_.data(), gathered_.size() / channels);
    gathered_.clear();
  }

  // Copies what arrived into the gathered buffer, handing it over each time it fills.
  void take(const float* samples, std::size_t count) {
    const std::size_t whole = framesPerBuffer_ * static_cast<std::size_t>(format_.channels);
    while (count > 0) {
      const std::size_t part = std::min(count, whole - gathered_.size());
      gathered_.insert(gathered_.end(), samples, samples + part);
      samples += part;
      count -= part;
      if (gathered_.size() == whole) {
        deliver(gathered_.data(), framesPerBuffer_);
        gathered_.clear();
      }
    }
  }

  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &size) == 0 &&
           size > 0) {
      // A hole (bytes == nullptr) carries no samples: nothing was heard there to keep.
      if (bytes != nullptr) self.take(static_cast<const float*>(bytes), size / sizeof(float));
      pa_stream_drop(stream);
    }
  }

  static void onState(pa_stream* stream, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    pa_threaded_mainloop_signal(self.connection_->loop(), 0);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (PA_STREAM_IS_GOOD(state) || !self.running_ || self.finished_) return;
    // Ended on its own: what was heard so far is handed over, then the reason.
    self.finished_ = true;
    self.handOverRest();
    self.callback_ = nullptr;
    if (!self.ended_) return;
    try {
      self.ended_(self.connection_->ready() ? "The input device went away"
                                            : "The sound server went away");
    } catch (...) {
      // Nothing may cross the library's callback; the stream has ended all the same.
    }
  }

  std::unique_ptr<Connection> connection_;
  std::string source_;  // empty: the server's default
  CaptureFormat format_;
  std::size_t framesPerBuffer_;
  // The rest, used only with the lock held.
  pa_stream* stream_ = nullptr;
  Callback callback_;
  EndCallback ended_;
  std::vector<float> gathered_;
  bool running_ = false;   // started, and not yet stopped
  bool finished_ = false;  // ended on its own; the rest was handed over
};

class PulseBackend final : public AudioCaptureBackend {
 public:
  std::vector<AudioDevice> devices() override {
    std::vector<AudioDevice> list;
    try {
      auto connection = Connection::open(kQueryPatience);
      LoopLock lock(connection->loop());
      pa_context* context = connection->context();
      for (Source& source :
           querySources(*connection, kQueryPatience, [&](auto callback, void*data) {
             return pa_context_get_source_info_list(context, callback, data);
           })) {
        if (source.device.inputChannels > 0) list.push_back(std::move(source.device));
      }
    } catch (const AudioCaptureError&) {
      // No server: no devices.
    }
    return list;
  }

  std::optional<AudioDevice> defaultDevice() override {
    try {
      auto connection = Connection::open(kQueryPatience);
      LoopLock lock(connection->loop());
      if (auto source = defaultSource(*connection, kQueryPatience)) return source->device;
    } catch (const AudioCaptureError&) {
      // No server: no default input.
    }
    return std::nullopt;
  }

  std::unique_ptr<AudioCaptureStream> open(std::optional<std::uint32_t> deviceId,
                                           std::size_t framesPerBuffer) override {
    auto connection = Connection::open(kStartPatience);
    std::optional<Source> source;
    {
      LoopLock lock(connection->loop());
      pa_context* context = connection->context();
      if (deviceId) {
        std::vector<Source> found =
            querySources(*connection, kStartPatience, [&](auto callback, void* data) {
              return pa_context_get_source_info_by_index(context, *deviceId, callback, data);
            });
        if (!found.empty()) source = std::move(found.front());
      } else {
        source = defaultSource(*connection, kStartPatience);
      }
    }
    if (!source) throw AudioCaptureError("No audio input device");
    if (!(source->device.defaultSampleRate > 0) || source->device.inputChannels < 1) {
      throw AudioCaptureError("The input device reports no usable format");
    }
    const CaptureFormat format{source->device.defaultSampleRate,
                               std::min(source->device.inputChannels, kMaxCaptureChannels)};
    // A device asked for by id is recorded from by name; the default follows the server's.
    return std::make_unique<PulseStream>(
        std::move(connection), deviceId ? source->name : std::string(), format, framesPerBuffer);
  }
};

}  // namespace
}  // namespace internal

std::shared_ptr<AudioCaptureBackend> soundServerBackend() {
  return std::make_shared<internal::PulseBackend>();
}

}  // namespace platform
