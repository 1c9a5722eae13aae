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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

class AudioCaptureStream {
 public:
  using Callback = std::function<void(const CaptureBuffer&)>;

  virtual ~AudioCaptureStream() = default;
  virtual CaptureFormat format() const = 0;
  // Starts delivering buffers to `callback`. Throws AudioCaptureError.
  virtual void start(Callback callback) = 0;
  // Stops delivery; after it returns no callback runs. Does nothing when not started.
  virtual void stop() = 0;

  using EndCallback = std::function<void(const std::string& why)>;
  // Who to tell, on the delivery thread after the last buffer, when capture ends on its own
  // rather than by stop(); `why` is a sentence for the user. Set before start(). A device that
  // never ends on its own ignores it.
  virtual void onEnd(EndCallback callback) { static_cast<void>(callback); }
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
};

// The system's audio through PortAudio (ALSA, PulseAudio or JACK, whichever it was built for).
// Its stop waits for the sound server behind ALSA's pulse plugin: as long as the server is
// held, and for good once it went away.
std::shared_ptr<AudioCaptureBackend> portAudioBackend();

// The sound server's sources (PulseAudio, or PipeWire serving its interface) through its own
// client library: a server that goes away ends the recording, with what was captured kept,
// instead of holding the caller; the stop waits for nothing the server sends (milliseconds,
// within 2 s however the server behaves), a start up to 60 s for a server that answers late.
// Devices are the server's sources, named by their descriptions.
std::shared_ptr<AudioCaptureBackend> soundServerBackend();

}  // namespace platform
