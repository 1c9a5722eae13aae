#pragma once
// The dictation's microphone recording: everything heard since the last start, as one growing
// array of 16 kHz mono 32-bit float samples, the form the speech engine takes.
//
//   auto& recorder = AudioRecorder::shared();
//   recorder.startRecording();          // main thread; throws RecorderError or AudioCaptureError
//   ... recorder.getSampleCount() ...   // any thread, while capture goes on
//   recorder.stopRecording();           // main thread; the samples stay
//   auto samples = recorder.getSamples(0);
//   recorder.cleanup();
//
// Capture delivers buffers in the microphone's own format on the audio thread; each buffer is
// fed once to a streaming resampler (which keeps its filter state from buffer to buffer) and
// the result appended under `lock_`. Stopping drains what the filter still holds, so a
// recording of n microphone frames at rate r yields round(n × 16000 / r) samples (±1).
//
// A capture that ends on its own (the sound server went away) keeps what it recorded: the
// stop that follows returns at once and the samples are there as after any stop. The recorder
// says so through the handler given to onMicrophoneEnded(); the shared recorder prints a
// "Recording error" line, shows it on the indicator and in the menu's status line.
//
// Invariants: `samples_` is read or written only with `lock_` held, and the lock is never held
// across a wait or a call out. Start and stop run on the main thread only; at most one capture
// stream feeds the buffer at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace platform {
class StreamingResampler;
}

namespace quillo {

class RecorderError : public std::runtime_error {
 public:
  enum class Kind { formatCreationFailed, converterCreationFailed };

  explicit RecorderError(Kind kind);
  Kind kind() const { return kind_; }
  // The case's name ("formatCreationFailed"), the error's plain textual form in log lines;
  // what() is its human-readable description.
  const char* caseName() const;

  friend bool operator==(const RecorderError& a, const RecorderError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

class AudioRecorder {
 public:
  // Samples per second and channels of the recording.
  static constexpr int kTargetSampleRate = 16000;
  static constexpr int kTargetChannels = 1;
  // Frames per microphone buffer asked of the capture device.
  static constexpr std::size_t kTapBufferFrames = 4096;

  // The process-wide recorder on the system's default microphone.
  static AudioRecorder& shared();

  // A recorder on the given capture backend (tests use a fake device).
  explicit AudioRecorder(std::shared_ptr<platform::AudioCaptureBackend> backend);
  ~AudioRecorder();  // stops capture first
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Empties the buffer and starts capturing the default input. A capture still running is
  // stopped first. Throws RecorderError, or platform::AudioCaptureError from the device.
  void startRecording();
  // Ends capture; the samples stay until the next start or cleanup(). Safe when not recording.
  void stopRecording();
  // A copy of the samples from `from` to the end; empty when `from` is negative or not less
  // than the count.
  std::vector<float> getSamples(std::int64_t from) const;
  std::int64_t getSampleCount() const;
  void cleanup();
  // Who to tell (on the audio thread, once) when capture ends on its own, with the reason as a
  // sentence for the user. Set before the start it applies to.
  void onMicrophoneEnded(std::function<void(const std::string& why)> handler);

  bool isCapturing() const { return stream_ != nullptr; }
  // The name of the input device of the latest start (main thread); empty before the first
  // start and when the audio system names none.
  const std::string& deviceName() const { return deviceName_; }

 private:
  // What the audio thread touches while one capture runs.
  struct Capture;
  void append(const std::vector<float>& converted);

  std::shared_ptr<platform::AudioCaptureBackend> backend_;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<platform::AudioCaptureStream> stream_;  // the running capture, if any
  std::string deviceName_;
  std::function<void(const std::string&)> ended_;

  mutable std::mutex lock_;
  std::vector<float> samples_;
};

}  // namespace quillo
