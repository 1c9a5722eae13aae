#pragma once
// A capture backend without a sound card, for tests and CI.
//
// Each fake device owns a recording (interleaved samples in the device's format). A started
// stream plays that recording on a thread of its own, one buffer of the requested size at a
// time (the last one may be shorter), exactly once, then stays idle until stopped. A stream
// that is stopped and started again continues where it stopped.
//
//   FakeAudioCaptureBackend backend({FakeAudioDevice{{0, "mic", 2, 44100}, samples}});
//   auto stream = backend.open(std::nullopt, 4096);
//   stream->start(onBuffer);
//   backend.waitUntilDelivered();   // every sample of the recording went to onBuffer
//
// `failNextOpen` / `failNextStart` make the next call throw AudioCaptureError, to exercise the
// callers' error paths.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace platform {

struct FakeAudioDevice {
  AudioDevice device;          // inputChannels and defaultSampleRate give the format
  std::vector<float> samples;  // interleaved; frames = samples.size() / inputChannels
};

class FakeAudioCaptureBackend final : public AudioCaptureBackend {
 public:
  // The first device is the default input.
  explicit FakeAudioCaptureBackend(std::vector<FakeAudioDevice> devices);
  ~FakeAudioCaptureBackend() override;

  std::vector<AudioDevice> devices() override;
  std::optional<AudioDevice> defaultDevice() override;
  std::unique_ptr<AudioCaptureStream> open(std::optional<std::uint32_t> deviceId,
                                           std::size_t framesPerBuffer) override;

  void failNextOpen(std::string message);
  void failNextStart(std::string message);

  // Blocks until the stream opened last has handed over its whole recording.
  void waitUntilDelivered();
  // Buffers delivered by all streams so far.
  std::size_t buffersDelivered() const;

  struct State;  // shared with the streams

 private:
  std::vector<FakeAudioDevice> devices_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
