// Capture through the sound server's own client library (PulseAudio's, which PipeWire's stand-in
// serves too), driven asynchronously: each stream has its own connection and event thread, and
// every wait on the server has a bound. A server that goes away is a change of the connection's
// state that the event thread is told of; no thread of ours is left waiting for it. Samples are
// copied out of the library's blocks and handed back within the same event, on the event thread,
// so no block of the server's stays in use while the connection is torn down.
//
// A start is one connection and four steps (connect, the server's default source, the source's
// format, the stream's creation) under one deadline, counted from the open; a caller's cancel
// wakes its wait at once. The deadline stays below libpulse's own bound on a reply (30 s), so a
// late server is always told as one ("The sound server did not answer"), never as the library's
// timeout nor as a missing device.

#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"

namespace platform {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

// How long listing or naming devices waits: only menus and messages depend on it.
constexpr std::chrono::milliseconds kQueryPatience{500};
// Microphones with more channels than this (multi-channel interfaces) are captured as stereo:
// dictation uses one mixed-down channel anyway.
constexpr int kMaxCaptureChannels = 2;
constexpr const char* kClientName = "Quillo";
constexpr const char* kNoAnswer = "The sound server did not answer";
constexpr const char* kCancelled = "The start was given up";

// How often a start tries again a server whose queue of connections is full.
constexpr std::chrono::milliseconds kRefusedRetry{250};

// The local sockets the library tries ($PULSE_SERVER's, else the user's runtime folder's).
std::vector<std::string> serverSockets() {
  std::vector<std::string> paths;
  const char* servers = std::getenv("PULSE_SERVER");
  if (servers != nullptr && *servers != '\0') {
    std::istringstream list(servers);
    std::string server;
    while (list >> server) {
      if (server.front() == '{') server.erase(0, std::min(server.find('}'), server.size() - 1) + 1);
      if (server.rfind("unix:", 0) == 0) server.erase(0, 5);
      if (!server.empty() && server.front() == '/') paths.push_back(server);
    }
  } else if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH")) {
    paths.push_back(std::string(runtime) + "/native");
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {
    paths.push_back(std::string(xdg) + "/pulse/native");
  }
  return paths;
}

// Whether a sound server listens on one of those sockets without taking what is offered: its
// queue of connections is full, so the kernel refuses a new one at once (EAGAIN), where no
// server at all refuses it too (ECONNREFUSED, ENOENT). A connection that goes through (the
// server took the queue meanwhile) is closed at once, which the server reads as a client gone.
bool serverQueueFull() {
  for (const std::string& path : serverSockets()) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) continue;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    if (connected == 0 || error == EAGAIN) return true;
  }
  return false;
}

std::string serverMessage(const char* what, pa_context* context) {
  return std::string(what) + ": " + pa_strerror(pa_context_errno(context));
}

// The bound of one start: when it gives up, the caller's cancel, and the tests' hook.
struct StartBound {
  Clock::time_point deadline;
  std::stop_token cancel;
  std::function<void(SoundServerStep)> beforeStep;

  void before(SoundServerStep step) const {
    if (beforeStep) beforeStep(step);
  }
};

// Holds the event thread's lock for a scope (the library's objects are used only under it).
// On the event thread itself (inside a callback of the library's) the lock is held already.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop)
      : loop_(pa_threaded_mainloop_in_thread(loop) != 0 ? nullptr : loop) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// While it lives, a request of `cancel` wakes whoever waits on `loop`. Made and dropped without
// the lock held: the wake takes it.
class CancelWake {
 public:
  CancelWake(pa_threaded_mainloop* loop, std::stop_token cancel)
      : callback_(std::move(cancel), Wake{loop}) {}

 private:
  struct Wake {
    pa_threaded_mainloop* loop;
    void operator()() const {
      LoopLock lock(loop);
      pa_threaded_mainloop_signal(loop, 0);
    }
  };
  std::stop_callback<Wake> callback_;
};

// How a wait ended.
enum class Wait { done, late, cancelled };

// With the lock held: throws the error of a wait that did not end in `done`.
void require(Wait wait) {
  if (wait == Wait::late) throw AudioCaptureError(kNoAnswer);
  if (wait == Wait::cancelled) throw AudioCaptureError(kCancelled);
}

// A connection to the sound server ($PULSE_SERVER, else the user's; never one started for us)
// with its own event thread.
class Connection {
 public:
  // Throws AudioCaptureError.
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) throw AudioCaptureError("Could not start the sound server's client");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) {
      pa_threaded_mainloop_free(loop_);
      throw AudioCaptureError("Could not start the sound server's client");
    }
    pa_context_set_state_callback(context_, &Connection::onContextState, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_context_unref(context_);
      pa_threaded_mainloop_free(loop_);
      throw AudioCaptureError("Could not start the sound server's client");
    }
  }

  // Not on the event thread: it ends that thread.
  ~Connection() {
    {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    // The event thread waits only on its own wake-up and the (closed) socket: it ends at once.
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  bool onEventThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

  // Connects within `bound`. Throws AudioCaptureError.
  void connect(const StartBound& bound) {
    LoopLock lock(loop_);
    bound.before(SoundServerStep::connect);
    while (true) {
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        require(waitFor(
            [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || ready(); },
            bound));
        if (ready()) return;
      }
      // A server that takes no connections (held still, starved) leaves each one it was offered
      // in its socket's queue, whether or not the client is still there; once the queue is full
      // the kernel refuses the next. That server is there and does not answer: it is tried again
      // until the start's bound, and a server that takes connections again is reached.
      if (pa_context_errno(context_) != PA_ERR_CONNECTIONREFUSED || !serverQueueFull()) {
        throw AudioCaptureError(serverMessage("No sound server", context_));
      }
      const StartBound pause{
          std::min(bound.deadline, Clock::now() + kRefusedRetry), bound.cancel, {}};
      if (waitFor([] { return false; }, pause) == Wait::cancelled) require(Wait::cancelled);
      if (Clock::now() >= bound.deadline) require(Wait::late);
      renewContext();
    }
  }

  // With the lock held, off the event thread: waits until `done()`, the deadline or the cancel.
  // Whatever changes `done()` wakes the wait: the state callbacks signal the loop.
  Wait waitFor(const std::function<bool()>& done, const StartBound& bound) {
    if (done()) return Wait::done;
    Timer timer{loop_, false};
    const auto left = std::max(Clock::duration::zero(), bound.deadline - Clock::now());
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left);
    pa_time_event* event =
        pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros.count()),
                              &Timer::onTime, &timer);
    while (!done() && !timer.rang && !bound.cancel.stop_requested()) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    if (done()) return Wait::done;
    return bound.cancel.stop_requested() ? Wait::cancelled : Wait::late;
  }

  // Runs `operation` (a query whose callbacks wake the waiter) to its end within `bound`; an
  // operation the library could not start (the connection is gone) ends at once.
  Wait complete(pa_operation* operation, const StartBound& bound) {
    if (operation == nullptr) return Wait::done;
    pa_operation_set_state_callback(operation, &Connection::onOperationState, loop_);
    const Wait wait = waitFor(
        [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, bound);
    if (wait != Wait::done) pa_operation_cancel(operation);
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return wait;
  }

 private:
  // The waiter (see waitFor) looks again. `data` is the event loop.
  static void onContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }
  static void onOperationState(pa_operation*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }

  // With the lock held: a fresh context in place of one whose connection failed (a context
  // connects once).
  void renewContext() {
    pa_context* fresh = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (fresh == nullptr) throw AudioCaptureError("Could not start the sound server's client");
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = fresh;
    pa_context_set_state_callback(context_, &Connection::onContextState, loop_);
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
// Throws AudioCaptureError when the server does not answer within the bound.
template <typename Ask>
std::vector<Source> querySources(Connection& connection, const StartBound& bound, Ask ask) {
  SourceList list;
  require(connection.complete(ask(&SourceList::onSource, &list), bound));
  return std::move(list.sources);
}

// With the lock held: the server's default source, absent when it names none. Throws as
// querySources().
std::optional<Source> defaultSource(Connection& connection, const StartBound& bound) {
  struct Answer {
    std::optional<std::string> name;
    static void onServer(pa_context*, const pa_server_info* info, void* data) {
      if (info != nullptr && info->default_source_name != nullptr) {
        static_cast<Answer*>(data)->name = info->default_source_name;
      }
    }
  } answer;
  pa_context* context = connection.context();
  bound.before(SoundServerStep::serverInfo);
  require(
      connection.complete(pa_context_get_server_info(context, &Answer::onServer, &answer), bound));
  if (!answer.name) return std::nullopt;
  bound.before(SoundServerStep::sourceInfo);
  std::vector<Source> found = querySources(connection, bound, [&](auto callback, void* data) {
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
  PulseStream(std::unique_ptr<Connection> connection, std::string source, std::string deviceName,
              CaptureFormat format, std::size_t framesPerBuffer, StartBound firstStart,
              SoundServerOptions options)
      : connection_(std::move(connection)),
        source_(std::move(source)),
        deviceName_(std::move(deviceName)),
        format_(format),
        framesPerBuffer_(framesPerBuffer),
        firstStart_(std::move(firstStart)),
        options_(std::move(options)) {
    gathered_.reserve(framesPerBuffer_ * static_cast<std::size_t>(format_.channels));
  }

  ~PulseStream() override {
    stop();
    *alive_ = false;
    if (connection_->onEventThread()) {
      // Inside one of our callbacks: the event thread cannot end itself. A thread of its own
      // ends the connection once the callback has returned (it waits for the lock).
      std::thread([connection = std::move(connection_), retired = std::move(retired_)]() mutable {
        {
          LoopLock lock(connection->loop());
          for (pa_stream* stream : retired) pa_stream_unref(stream);
        }
        connection.reset();
      }).detach();
      return;
    }
    LoopLock lock(connection_->loop());
    unrefRetired();
  }

  CaptureFormat format() const override { return format_; }
  std::optional<std::string> deviceName() const override { return deviceName_; }

  void onEnd(EndCallback callback) override {
    LoopLock lock(connection_->loop());
    ended_ = std::move(callback);
  }

  void onMoved(MoveCallback callback) override {
    LoopLock lock(connection_->loop());
    moved_ = std::move(callback);
  }

  void start(Callback callback) override { startCancellable(std::move(callback), {}); }

  void startCancellable(Callback callback, std::stop_token cancel) override {
    if (connection_->onEventThread()) {
      throw AudioCaptureError("A recording cannot be started from its own callback");
    }
    stop();
    // The first start goes on with the open's bound (and its cancel, unless given another); a
    // start after a stop has one of its own.
    StartBound bound =
        firstStart_ ? std::move(*firstStart_)
                    : StartBound{Clock::now() + options_.startDeadline, {}, options_.beforeStep};
    if (cancel.stop_possible()) bound.cancel = std::move(cancel);
    firstStart_.reset();
    CancelWake wake(connection_->loop(), bound.cancel);
    LoopLock lock(connection_->loop());
    unrefRetired();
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
    pa_stream_set_moved_callback(stream_, &PulseStream::onMove, this);
    // The server sends a buffer's worth at a time: each arrives whole, soon after it is heard.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(framesPerBuffer_ * pa_frame_size(&spec));
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    bound.before(SoundServerStep::createStream);
    Wait wait = Wait::done;
    if (pa_stream_connect_record(stream_, source_.empty() ? nullptr : source_.c_str(), &attributes,
                                 PA_STREAM_ADJUST_LATENCY) == 0) {
      wait = connection_->waitFor([this] { return streamState() != PA_STREAM_CREATING; }, bound);
    }
    if (wait != Wait::done || streamState() != PA_STREAM_READY) {
      const std::string message = wait == Wait::late        ? kNoAnswer
                                  : wait == Wait::cancelled ? kCancelled
                                  : !connection_->ready()
                                      ? serverMessage("The sound server went away", context)
                                      : serverMessage("Could not start the input device", context);
      release();
      throw AudioCaptureError(message);
    }
    running_ = true;
    // Nothing is handed to a callback before start() has returned (a callback may stop or
    // destroy the stream): what came meanwhile is handed over from the event thread next.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
    catchUp_ = api->defer_new(api, &PulseStream::onCatchUp, this);
  }

  void stop() override {
    LoopLock lock(connection_->loop());
    if (!connection_->onEventThread()) unrefRetired();
    if (stream_ == nullptr) return;
    if (!finished_) deliverRest();
    if (stream_ != nullptr) release();  // unless the rest's callback stopped it
  }

 private:
  pa_stream_state_t streamState() const { return pa_stream_get_state(stream_); }

  // With the lock held: the stream is let go; no callback of it runs after. On the event thread
  // (a stop from inside a callback) the library still uses the stream until the callback
  // returns: it is released later, off that thread.
  void release() {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    dropMoveQuery();
    if (catchUp_ != nullptr) {
      pa_threaded_mainloop_get_api(connection_->loop())->defer_free(catchUp_);
      catchUp_ = nullptr;
    }
    heldMove_.reset();
    // A piece peeked and not yet let go holds a block of the server's memory, which the
    // connection's end would wait for.
    if (peeked_ && streamState() == PA_STREAM_READY) pa_stream_drop(stream_);
    peeked_ = false;
    if (PA_STREAM_IS_GOOD(streamState())) pa_stream_disconnect(stream_);
    if (connection_->onEventThread()) {
      retired_.push_back(stream_);
    } else {
      pa_stream_unref(stream_);
    }
    stream_ = nullptr;
    callback_ = nullptr;
    running_ = false;
    finished_ = false;
  }

  // With the lock held, off the event thread.
  void unrefRetired() {
    for (pa_stream* stream : retired_) pa_stream_unref(stream);
    retired_.clear();
  }

  // Hands a buffer to the callback. False when the callback stopped or destroyed the stream:
  // nothing of it may be touched then.
  bool deliver(const float* samples, std::size_t frames) {
    if (!callback_ || frames == 0) return true;
    const std::shared_ptr<bool> alive = alive_;
    // Held here while it runs, so that a stop from inside it does not destroy it mid-call.
    Callback current = std::move(callback_);
    try {
      current(CaptureBuffer{samples, frames, format_});
    } catch (...) {
      // Nothing may cross the library's callback; the buffer is lost, capture goes on.
    }
    if (!*alive || stream_ == nullptr) return false;
    if (!callback_) callback_ = std::move(current);
    return true;
  }

  // Copies what arrived into the gathered buffer, handing it over each time it fills. False
  // when a callback stopped or destroyed the stream.
  bool take(const float* samples, std::size_t count) {
    const std::size_t whole = framesPerBuffer_ * static_cast<std::size_t>(format_.channels);
    while (count > 0) {
      const std::size_t part = std::min(count, whole - gathered_.size());
      gathered_.insert(gathered_.end(), samples, samples + part);
      samples += part;
      count -= part;
      if (gathered_.size() == whole) {
        if (!deliver(gathered_.data(), framesPerBuffer_)) return false;
        gathered_.clear();
      }
    }
    return true;
  }

  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    if (!self.running_) return;  // start() has not returned: it stays queued until it has
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &bytes, &size) == 0 &&
           size > 0) {
      self.peeked_ = true;
      if (self.options_.arrived) {
        self.options_.arrived(size /
                              (sizeof(float) * static_cast<std::size_t>(self.format_.channels)));
      }
      // A hole (bytes == nullptr) carries no samples: nothing was heard there to keep.
      if (bytes != nullptr && !self.take(static_cast<const float*>(bytes), size / sizeof(float))) {
        return;  // stopped from inside the callback, which let the piece go
      }
      pa_stream_drop(stream);
      self.peeked_ = false;
    }
  }

  static void onState(pa_stream* stream, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    pa_threaded_mainloop_signal(self.connection_->loop(), 0);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (PA_STREAM_IS_GOOD(state) || !self.running_ || self.finished_) return;
    // Ended on its own: what was heard so far is handed over, then the reason.
    self.finished_ = true;
    if (!self.deliverRest()) return;
    self.callback_ = nullptr;
    if (!self.ended_) return;
    const std::string why =
        self.connection_->ready() ? "The input device went away" : "The sound server went away";
    const EndCallback ended = self.ended_;  // the call may destroy the stream
    try {
      ended(why);
    } catch (...) {
      // Nothing may cross the library's callback; the stream has ended all the same.
    }
  }

  // What is gathered short of a buffer, handed over. False as deliver().
  bool deliverRest() {
    const auto channels = static_cast<std::size_t>(format_.channels);
    if (!deliver(gathered_.data(), gathered_.size() / channels)) return false;
    gathered_.clear();
    return true;
  }

  // The server moved the recording to another source: its description is asked for, then told.
  static void onMove(pa_stream* stream, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    if (!self.moved_) return;
    self.dropMoveQuery();
    self.moveQuery_ = pa_context_get_source_info_by_index(
        self.connection_->context(), pa_stream_get_device_index(stream), &onMovedTo, data);
  }

  // Cancels the question about a move, if one is asked.
  void dropMoveQuery() {
    if (moveQuery_ == nullptr) return;
    pa_operation_cancel(moveQuery_);
    pa_operation_unref(moveQuery_);
    moveQuery_ = nullptr;
  }

  static void onMovedTo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    if (eol != 0 || info == nullptr || !self.moved_) return;
    std::string device = describe(*info).device.name;
    if (!self.running_) {
      self.heldMove_ = std::move(device);  // told once start() has returned
      return;
    }
    self.tellMoved(device);
  }

  // Tells the move. False when the callback destroyed the stream.
  bool tellMoved(const std::string& device) {
    const std::shared_ptr<bool> alive = alive_;
    const MoveCallback moved = moved_;  // the call may destroy the stream
    try {
      moved(device);
    } catch (...) {
      // Nothing may cross the library's callback.
    }
    return *alive;
  }

  // On the event thread, once start() has returned: what came while it waited.
  static void onCatchUp(pa_mainloop_api* api, pa_defer_event* event, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    api->defer_free(event);
    self.catchUp_ = nullptr;
    if (std::optional<std::string> device = std::exchange(self.heldMove_, std::nullopt)) {
      if (!self.tellMoved(*device) || self.stream_ == nullptr) return;
    }
    if (pa_stream_get_state(self.stream_) == PA_STREAM_READY) onRead(self.stream_, 0, data);
  }

  std::unique_ptr<Connection> connection_;
  std::string source_;  // empty: the server's default
  std::string deviceName_;
  CaptureFormat format_;
  std::size_t framesPerBuffer_;
  std::optional<StartBound> firstStart_;  // the open's bound, until the first start
  SoundServerOptions options_;
  // Cleared when the stream is destroyed; a callback that destroyed it looks here.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The rest, used only with the lock held.
  pa_stream* stream_ = nullptr;
  std::vector<pa_stream*> retired_;  // let go from inside a callback, to release later
  pa_operation* moveQuery_ = nullptr;
  bool peeked_ = false;  // a piece is peeked and not yet dropped (inside onRead)
  Callback callback_;
  EndCallback ended_;
  MoveCallback moved_;
  std::vector<float> gathered_;
  bool running_ = false;                 // started, and not yet stopped
  bool finished_ = false;                // ended on its own; the rest was handed over
  pa_defer_event* catchUp_ = nullptr;    // hands over what came before start() returned
  std::optional<std::string> heldMove_;  // a move told before start() returned
};

class PulseBackend final : public AudioCaptureBackend {
 public:
  explicit PulseBackend(SoundServerOptions options) : options_(std::move(options)) {}

  std::vector<AudioDevice> devices() override {
    std::vector<AudioDevice> list;
    try {
      const StartBound bound{Clock::now() + kQueryPatience, {}, {}};
      auto connection = std::make_unique<Connection>();
      connection->connect(bound);
      LoopLock lock(connection->loop());
      pa_context* context = connection->context();
      for (Source& source : querySources(*connection, bound, [&](auto callback, void*data) {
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
      const StartBound bound{Clock::now() + kQueryPatience, {}, {}};
      auto connection = std::make_unique<Connection>();
      connection->connect(bound);
      LoopLock lock(connection->loop());
      if (auto source = defaultSource(*connection, bound)) return source->device;
    } catch (const AudioCaptureError&) {
      // No server: no default input.
    }
    return std::nullopt;
  }

  std::unique_ptr<AudioCaptureStream> open(std::optional<std::uint32_t> deviceId,
                                           std::size_t framesPerBuffer) override {
    return openCancellable(deviceId, framesPerBuffer, {});
  }

  std::unique_ptr<AudioCaptureStream> openCancellable(std::optional<std::uint32_t> deviceId,
                                                      std::size_t framesPerBuffer,
                                                      std::stop_token cancel) override {
    StartBound bound{Clock::now() + options_.startDeadline, std::move(cancel), options_.beforeStep};
    auto connection = std::make_unique<Connection>();
    std::optional<Source> source;
    {
      CancelWake wake(connection->loop(), bound.cancel);
      connection->connect(bound);
      LoopLock lock(connection->loop());
      pa_context* context = connection->context();
      if (deviceId) {
        bound.before(SoundServerStep::sourceInfo);
        std::vector<Source> found =
            querySources(*connection, bound, [&](auto callback, void* data) {
              return pa_context_get_source_info_by_index(context, *deviceId, callback, data);
            });
        if (!found.empty()) source = std::move(found.front());
      } else {
        source = defaultSource(*connection, bound);
      }
      if (!source && !connection->ready()) {
        throw AudioCaptureError(serverMessage("The sound server went away", context));
      }
    }
    if (!source) throw NoInputDeviceError();
    if (!(source->device.defaultSampleRate > 0) || source->device.inputChannels < 1) {
      throw AudioCaptureError("The input device reports no usable format");
    }
    const CaptureFormat format{source->device.defaultSampleRate,
                               std::min(source->device.inputChannels, kMaxCaptureChannels)};
    // A device asked for by id is recorded from by name; the default follows the server's.
    return std::make_unique<PulseStream>(
        std::move(connection), deviceId ? source->name : std::string(),
        std::move(source->device.name), format, framesPerBuffer, std::move(bound), options_);
  }

 private:
  SoundServerOptions options_;
};

}  // namespace
}  // namespace internal

std::shared_ptr<AudioCaptureBackend> soundServerBackend(SoundServerOptions options) {
  return std::make_shared<internal::PulseBackend>(std::move(options));
}

std::shared_ptr<AudioCaptureBackend> soundServerBackend() {
  return soundServerBackend(SoundServerOptions{});
}

}  // namespace platform
