#pragma once
// The dictation's microphone recording: everything heard since the last start, as one growing
// array of 16 kHz mono 32-bit float samples, the form the speech engine takes.
//
//   auto& recorder = AudioRecorder::shared();
//   recorder.beginRecording(onWaiting, onStarted);   // main thread; returns at once
//   ... onStarted(nullptr) on the main thread: recording (or the error, as an exception_ptr)
//   recorder.startRecording();          // or: waits for the start; throws RecorderError or
//                                       // AudioCaptureError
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
// A start waits for the audio system (a sound server may answer late, up to its start deadline):
// beginRecording() waits on a thread of its own, so the main thread never does; the callbacks
// come back on the main thread. A start that takes longer than kStartNoticeAfter is told as
// waiting, so the user learns what holds it; cancelStart() ends the wait at once.
//
// When the audio system moves the recording to another device (the microphone went away while
// another source, such as a monitor of the speakers, remained), the recorder names the new
// device from then on and tells the handler given to onMicrophoneMoved(); the shared recorder
// prints a line that says so.
//
// Invariants: `samples_` is read or written only with `lock_` held, and the lock is never held
// across a wait or a call out. Start, cancel and stop run on the main thread only; at most one
// capture stream feeds the buffer at a time: a capture of a start that was given up or replaced
// (an older `generation_`) adds nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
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

  // A start still waiting after this is told as waiting. A working server answers within
  // milliseconds on an idle machine, so there an ordinary press shows no notice; on a heavily
  // loaded one (load 17-25 on 8 cores) about one press in seven took longer and showed it for
  // some 200 ms before recording.
  static constexpr std::chrono::milliseconds kStartNoticeAfter{300};

  // The process-wide recorder on the system's default microphone.
  static AudioRecorder& shared();

  // A recorder on the given capture backend (tests use a fake device); beginRecording()'s
  // callbacks run on `mainThread` (the app's main thread), which must run them in order.
  explicit AudioRecorder(std::shared_ptr<platform::AudioCaptureBackend> backend,
                         std::shared_ptr<base::Executor> mainThread = nullptr);
  ~AudioRecorder();  // gives up a start, stops capture first
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Empties the buffer and starts capturing the default input. A capture still running is
  // stopped first. Throws RecorderError, or platform::AudioCaptureError from the device.
  void startRecording();
  // As startRecording(), without waiting: the start waits on a thread of its own. On the main
  // thread, unless cancelStart() or another start or stop came first: `waiting` once the start
  // has taken kStartNoticeAfter, then `started` with nothing (recording) or the error that kept
  // it from starting. Main thread.
  void beginRecording(std::function<void()> waiting,
                      std::function<void(std::exception_ptr error)> started);
  // Gives up a start begun and not yet ended: its wait ends at once, its callbacks are not
  // called, and nothing it captures is kept. Does nothing when no start waits. Main thread.
  void cancelStart();
  bool isStarting() const { return starter_.thread.joinable(); }
  // Ends capture (and gives up a start); the samples stay until the next start or cleanup().
  // Safe when not recording.
  void stopRecording();
  // A copy of the samples from `from` to the end; empty when `from` is negative or not less
  // than the count.
  std::vector<float> getSamples(std::int64_t from) const;
  std::int64_t getSampleCount() const;
  void cleanup();
  // Who to tell (on the audio thread, once) when capture ends on its own, with the reason as a
  // sentence for the user. Set before the start it applies to.
  void onMicrophoneEnded(std::function<void(const std::string& why)> handler);
  // Who to tell (on the audio thread) when the audio system moves the recording to another
  // device, with that device's name. Set before the start it applies to.
  void onMicrophoneMoved(std::function<void(const std::string& device)> handler);

  bool isCapturing() const { return stream_ != nullptr; }
  // The name of the input device of the latest start, or the one the recording was moved to
  // since; empty before the first start and when the audio system names none.
  std::string deviceName() const;

 private:
  // What the audio thread touches while one capture runs.
  struct Capture;
  // A start's outcome, made on the thread that waited for it.
  struct Prepared;
  // Where that thread leaves it for the main thread.
  struct Handover;
  // A thread that waits for a start; `done` once it has nothing left to do.
  struct Starter {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  // Ends what runs or waits, and begins a new recording (an empty buffer); its generation.
  std::uint64_t renew();
  // Opens and starts capture for `generation` (waits for the audio system, up to `cancel`).
  Prepared prepare(std::uint64_t generation, const std::stop_token& cancel);
  void install(Prepared prepared);
  void append(std::uint64_t generation, const std::vector<float>& converted);

  std::shared_ptr<platform::AudioCaptureBackend> backend_;
  std::shared_ptr<base::Executor> mainThread_;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<platform::AudioCaptureStream> stream_;  // the running capture, if any
  std::function<void(const std::string&)> ended_;
  std::function<void(const std::string&)> moved_;
  Starter starter_;                     // the start that waits, if any
  std::shared_ptr<Handover> handover_;  // the latest start's, until given up
  std::vector<Starter> givenUp_;        // starts given up; joined once done, or at destruction
  std::uint64_t startGeneration_ = 0;   // main thread: the latest start's
  // Tells posted callbacks whether the recorder still exists.
  std::shared_ptr<AudioRecorder*> self_ = std::make_shared<AudioRecorder*>(this);

  mutable std::mutex lock_;
  std::vector<float> samples_;
  std::string deviceName_;
  std::uint64_t generation_ = 0;  // the capture whose samples count
};

}  // namespace quillo
