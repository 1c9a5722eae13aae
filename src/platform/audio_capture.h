#pragma once
// Microphone capture behind an interface: a backend lists input devices and opens capture
// streams; a stream delivers buffers in the device's own format on the audio thread.
//
//   auto backend = platform::soundServerBackend();
//   auto stream = backend->open(std::nullopt, 4096);          // default input device
//   stream->start([&](const CaptureBuffer& b) { convert(b); }); // audio thread
//   ...
//   stream->stop();                                             // no callback runs after this
//
// Invariants of every implementation:
//   * A stream's format is fixed when it is opened; every buffer has that format.
//   * Samples are 32-bit floats, interleaved frame by frame:
//       frames:   | f0        | f1        | ...
//       samples:  | c0  c1    | c0  c1    | ...   (channels = format().channels)
//   * Buffers of one stream are delivered one at a time, in capture order, on one thread other
//     than the caller's (a last, shorter buffer may be handed over by `stop()` itself before it
//     returns); a buffer's pointer is valid only during its callback.
//   * `stop()` returns only when no callback is running or will run; a stopped stream may be
//     started again (it then continues capturing; nothing is replayed). Destroying a stream
//     stops it.
//   * A stream that ends on its own (its sound server or device went away) delivers what it
//     captured, then tells the callback given to `onEnd()`, once.
//   * `stop()` and destroying the stream are safe from inside its own callbacks (a buffer's, the
//     end's, the move's): nothing is delivered after, and what the stream gathered short of a
//     buffer then is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One input-capable device.
struct AudioDevice {
  std::uint32_t id = 0;
  std::string name;
  int inputChannels = 0;
  double defaultSampleRate = 0;

  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// The layout of captured samples: interleaved 32-bit floats.
struct CaptureFormat {
  double sampleRate = 0;
  int channels = 0;
};

// One captured buffer; `samples` holds frames × format.channels values.
struct CaptureBuffer {
  const float* samples = nullptr;
  std::size_t frames = 0;
  CaptureFormat format;
};

// A capture device could not be opened or started; the message is the audio system's own.
class AudioCaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The audio system answered and has no input to capture from (none at all, or not the one asked
// for): "No audio input device".
class NoInputDeviceError : public AudioCaptureError {
 public:
  NoInputDeviceError() : AudioCaptureError("No audio input device") {}
};

class AudioCaptureStream {
 public:
  using Callback = std::function<void(const CaptureBuffer&)>;

  virtual ~AudioCaptureStream() = default;
  virtual CaptureFormat format() const = 0;
  // Starts delivering buffers to `callback`. Throws AudioCaptureError.
  virtual void start(Callback callback) = 0;
  // As start(), for a caller that may give up meanwhile: a request of `cancel` ends the wait for
  // the audio system with AudioCaptureError. A stream that never waits long ignores it.
  virtual void startCancellable(Callback callback, std::stop_token cancel) {
    static_cast<void>(cancel);
    start(std::move(callback));
  }
  // Stops delivery; after it returns no callback runs. Does nothing when not started.
  virtual void stop() = 0;

  using EndCallback = std::function<void(const std::string& why)>;
  // Who to tell, on the delivery thread after the last buffer, when capture ends on its own
  // rather than by stop(); `why` is a sentence for the user. Set before start(). A device that
  // never ends on its own ignores it.
  virtual void onEnd(EndCallback callback) { static_cast<void>(callback); }

  using MoveCallback = std::function<void(const std::string& device)>;
  // Who to tell, on the delivery thread, when the audio system moves the capture to another
  // device (the one recorded from went away while another remained, or the user moved it);
  // `device` is the new one's name. Set before start(). A device never moved ignores it.
  virtual void onMoved(MoveCallback callback) { static_cast<void>(callback); }

  // The name of the device the stream was opened on, when the backend knows it without asking
  // again (the sound server's description of it); absent otherwise.
  virtual std::optional<std::string> deviceName() const { return std::nullopt; }
};

class AudioCaptureBackend {
 public:
  virtual ~AudioCaptureBackend() = default;
  // The input-capable devices, in the audio system's order; empty when none can be listed.
  virtual std::vector<AudioDevice> devices() = 0;
  // The system's default input, absent when there is none. Where the input is the sound
  // server's (PortAudio's "default" through ALSA's pulse plugin), its name is the server's
  // description of its default source, as the desktop's sound settings show it.
  virtual std::optional<AudioDevice> defaultDevice() = 0;
  // Opens capture from `deviceId` (absent: the default input) in the device's own format,
  // asking for buffers of `framesPerBuffer` frames. Throws AudioCaptureError.
  virtual std::unique_ptr<AudioCaptureStream> open(std::optional<std::uint32_t> deviceId,
                                                   std::size_t framesPerBuffer) = 0;
  // As open(), for a caller that starts the stream at once and may give up meanwhile: a request
  // of `cancel` ends the wait for the audio system, with AudioCaptureError, in the open or in the
  // stream's first start(). A backend that never waits long ignores `cancel`.
  virtual std::unique_ptr<AudioCaptureStream> openCancellable(std::optional<std::uint32_t> deviceId,
                                                              std::size_t framesPerBuffer,
                                                              std::stop_token cancel) {
    static_cast<void>(cancel);
    return open(deviceId, framesPerBuffer);
  }
};

// The system's audio through PortAudio (ALSA, PulseAudio or JACK, whichever it was built for).
// Its stop waits for the sound server behind ALSA's pulse plugin: as long as the server is
// held, and for good once it went away.
std::shared_ptr<AudioCaptureBackend> portAudioBackend();

// The sound server's sources (PulseAudio, or PipeWire serving its interface) through its own
// client library: a server that goes away ends the recording, with what was captured kept,
// instead of holding the caller; the stop waits for nothing the server sends (milliseconds,
// within 2 s however the server behaves). A start (open() and the stream's first start()
// together: the connection, the server's default source, the source's format, the stream's
// creation) has one deadline, kSoundServerStartDeadline from the open: a server that answers
// within it records, one that does not gives "The sound server did not answer". So does a server
// held still however often it is tried: once its queue of connections waiting to be taken is
// full and the system refuses new ones, a start tries again every 250 ms until its deadline or
// its cancel, and records once the server takes connections again. Devices are the server's
// sources, named by their descriptions; a stream knows its source's name. No callback of a
// stream runs before its start() has returned: what the server sends meanwhile (audio already
// waiting, a move) is handed over just after.
std::shared_ptr<AudioCaptureBackend> soundServerBackend();

// The start's deadline: below libpulse's own 30 s bound on each reply, so that the deadline, not
// the library, decides, and long enough for a server starved on a loaded machine.
inline constexpr std::chrono::seconds kSoundServerStartDeadline{25};

// The steps of a sound-server start, in order.
enum class SoundServerStep { connect, serverInfo, sourceInfo, createStream };

struct SoundServerOptions {
  std::chrono::milliseconds startDeadline = kSoundServerStartDeadline;
  // Called on the starting thread just before each step's request goes to the server (tests hold
  // the server there).
  std::function<void(SoundServerStep)> beforeStep;
  // Called on the delivery thread with the frames of each piece the server sends, as it arrives
  // (tests wait on it for samples short of a buffer, which are handed over only at the stop).
  std::function<void(std::size_t frames)> arrived;
};
std::shared_ptr<AudioCaptureBackend> soundServerBackend(SoundServerOptions options);

}  // namespace platform
