#pragma once
// AudioProcessing: the speech engine's audio front end as an interface. The engine and every
// transcription task hold one (AudioProcessor by default, or the caller's own); everything
// the engine does with raw audio goes through it: loading files, cutting sample windows for
// the models, capturing the microphone and measuring its energy.
//
// All audio here is mono 32-bit float at 16000 samples per second. A window is a contiguous
// float32 multi-array of exactly the asked length: the input from the start index on, then
// zeros; input past start + length is left out.
//
//   std::optional<ml::MultiArray> window = processor->padOrTrim(samples, 0, 480000);
//   if (!window) throw VevaderError::transcriptionFailed("Audio samples are nil");
//
// Samples and energies are appended by capture on its own thread while other threads read or
// trim them; every read returns the arrays as they stood between two appends.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "engine/audio/audio_input_config.h"
#include "engine/audio/audio_sample_stream.h"
#include "engine/core/pcm_buffer.h"
#include "ml/multi_array.h"

namespace engine {

// What padOrTrim hands back: a float32 multi-array of shape [length].
using AudioProcessorOutputType = ml::MultiArray;

// One entry per path of a multi-file load: the samples, or the error that path failed with.
using AudioLoadResult = base::TaskResult<std::vector<float>>;

// A waveform drawn straight from samples: each sample's four bytes are one 32-bit pixel
// (premultiplied alpha first, little-endian), `width` × `height` pixels, rows of 4 × width
// bytes.
struct WaveformImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  std::vector<std::uint32_t> pixels;
};

class AudioProcessing {
 public:
  using BufferCallback = std::function<void(const std::vector<float>&)>;

  static constexpr std::int64_t kSampleRate = 16000;
  static constexpr std::int64_t kWindowSamples = 480000;  // 30 seconds

  virtual ~AudioProcessing() = default;

  // Loads a file (or the part between two times, in seconds) as 16 kHz mono, reading at most
  // `maxReadFrameSize` frames at a time. Throws VevaderError (loadAudioFailed,
  // audioProcessingFailed).
  virtual PcmBuffer loadAudio(
      const std::string& fromPath, const ChannelMode& channelMode,
      std::optional<double> startTime = std::nullopt, std::optional<double> endTime = std::nullopt,
      std::optional<std::uint32_t> maxReadFrameSize = std::nullopt) const = 0;
  // Loads whole files side by side; one entry per path, in the paths' order.
  virtual std::vector<AudioLoadResult> loadAudioAt(const std::vector<std::string>& paths,
                                                   const ChannelMode& channelMode) const = 0;
  // The window builder every implementation shares (below); `saveSegment` is ignored.
  virtual std::optional<ml::MultiArray> padOrTrimAudio(std::span<const float> fromArray,
                                                       std::int64_t startAt, std::int64_t toLength,
                                                       bool saveSegment = false) const;

  // Every captured sample since the last start.
  virtual std::vector<float> audioSamples() const = 0;
  // Keeps only the newest `keepingLast` samples (all of them when there are fewer).
  virtual void purgeAudioSamples(std::int64_t keepingLast) = 0;
  // The relative loudness of every captured buffer, in [0, 1].
  virtual std::vector<float> relativeEnergy() const = 0;
  virtual std::int64_t relativeEnergyWindow() const = 0;
  virtual void setRelativeEnergyWindow(std::int64_t window) = 0;

  // Starts capture from `inputDeviceID` (absent: the default input), calling `callback` with
  // every captured buffer's 16 kHz samples. Throws on failure.
  virtual void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                  BufferCallback callback = nullptr) = 0;
  // Starts capture and delivers every buffer through a stream; a failure to start ends the
  // stream with the error.
  virtual std::pair<AudioSampleStream, AudioSampleContinuation> startStreamingRecordingLive(
      std::optional<std::uint32_t> inputDeviceID = std::nullopt) = 0;
  virtual void pauseRecording() = 0;
  virtual void stopRecording() = 0;
  virtual void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                   BufferCallback callback = nullptr) = 0;
  // The window of `fromArray` from `startAt`, `toLength` samples long; absent (with an error
  // log) when the start lies outside the input or the length is not positive.
  virtual std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float> fromArray,
                                                            std::int64_t startAt,
                                                            std::int64_t toLength) = 0;

  // The shared window builder (what padOrTrimAudio does unless an implementation replaces it).
  static std::optional<ml::MultiArray> makeWindow(std::span<const float> fromArray,
                                                  std::int64_t startAt, std::int64_t toLength);

  // The whole file as 16 kHz mono (every channel summed), always through AudioProcessor's
  // loader, refusing audio longer than `maxAudioSeconds` (the AudioInputConfig's
  // maxAudioDuration). Throws as loadAudio does.
  static PcmBuffer loadAudioAsync(const std::string& fromPath,
                                  double maxAudioSeconds = kDefaultMaxAudioSeconds);

  // The samples' raw bytes as a width × height image (sizes truncated). Absent when a size is
  // not finite or negative, or asks for more pixels than there are samples.
  static std::optional<WaveformImage> createWaveformImage(std::span<const float> fromAudio,
                                                          double width, double height);
};

}  // namespace engine
