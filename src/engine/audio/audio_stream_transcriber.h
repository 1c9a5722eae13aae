#pragma once
// AudioStreamTranscriber: a running transcript of the engine's own microphone capture. While
// recording it re-transcribes the captured audio from the end of the last confirmed segment
// to the newest sample whenever more than a second of new audio has come in. Of each pass all
// segments but the last `requiredSegmentsForConfirmation` are confirmed (final); the rest stay
// unconfirmed until the next pass replaces them.
//
//   auto transcriber = std::make_shared<AudioStreamTranscriber>(..., onChange);
//   std::jthread loop([&] { transcriber->startStreamTranscription(); });   // blocks until stop
//   ...
//   transcriber->stopStreamTranscription();
//
// Serialised: the state lives on one serial executor and every change of a
// field runs there, calling the state-change callback with the state before and after it, in
// order. The capture and progress callbacks only post jobs to it (holding the transcriber
// weakly), so a released transcriber ignores late callbacks.
//
// Confirmed audio is purged from the capture as passes confirm it; `sampleOffset` counts the
// samples dropped so far, so segment times still count from the start of the recording:
//
//   recording:  |---- purged (sampleOffset) ----|---- audioSamples() of the processor ----|
//                                         confirmed end ^ next pass starts here

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "engine/audio/audio_processing.h"
#include "engine/core/decoding_options.h"
#include "engine/core/segments.h"
#include "engine/core/timings.h"
#include "engine/decoding/transcribe_task.h"

namespace engine {

class AudioStreamTranscriber : public std::enable_shared_from_this<AudioStreamTranscriber> {
 public:
  struct State {
    bool isRecording = false;
    std::int64_t currentFallbacks = 0;
    std::int64_t lastBufferSize = 0;
    float lastConfirmedSegmentEndSeconds = 0;
    std::vector<float> bufferEnergy;
    std::string currentText;
    std::vector<TranscriptionSegment> confirmedSegments;
    std::vector<TranscriptionSegment> unconfirmedSegments;
    std::vector<std::string> unconfirmedText;
    bool operator==(const State&) const = default;
  };
  using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

  static constexpr const char* kWaitingText = "Waiting for speech...";

  // Builds its own TranscribeTask from the components.
  AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder,
                         std::shared_ptr<FeatureExtracting> featureExtractor,
                         std::shared_ptr<SegmentSeeking> segmentSeeker,
                         std::shared_ptr<TextDecoding> textDecoder,
                         std::shared_ptr<const VevaderTokenizer> tokenizer,
                         std::shared_ptr<AudioProcessing> audioProcessor,
                         DecodingOptions decodingOptions,
                         std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
                         std::int64_t compressionCheckWindow, bool useVAD,
                         StateChangeCallback stateChangeCallback = nullptr);
  // Runs every pass through `transcribeTask`.
  AudioStreamTranscriber(std::shared_ptr<TranscribeTask> transcribeTask,
                         std::shared_ptr<AudioProcessing> audioProcessor,
                         DecodingOptions decodingOptions,
                         std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
                         std::int64_t compressionCheckWindow, bool useVAD,
                         StateChangeCallback stateChangeCallback);
  ~AudioStreamTranscriber();
  AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
  AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;

  State state() const;
  // Samples purged from the capture so far.
  std::int64_t sampleOffset() const { return sampleOffset_.load(); }

  // Starts capture from the default input and runs passes until a stop or a failed pass;
  // returns at once when already recording. The start waits for the audio system as long as
  // the capture's start does (a sound server answering late records); a stop meanwhile gives it
  // up and this returns. The engine's own capture is not permitted when the audio system answers
  // with no input device: "Microphone access was not granted." is logged, isRecording cleared,
  // and this returns. Any other failure to start capture is thrown with its own reason (the
  // sound server missing or not answering), after clearing isRecording. A failed pass
  // is logged and stops capture; so is an AudioProcessor's capture that ended on its own
  // ("Error: The sound server went away"), once the audio heard before the end had its pass.
  void startStreamTranscription();
  // Ends recording; a pass that is running finishes first.
  void stopStreamTranscription();

  // false stops decoding the current window: its last `compressionCheckWindow` tokens compress
  // better than the options' threshold allows, or its average log-probability lies below the
  // options' threshold. Without a threshold that test never stops it.
  static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress,
                                             const DecodingOptions& options,
                                             std::int64_t compressionCheckWindow);

 private:
  template <typename Field, typename Value>
  void set(Field State::*field, Value value);  // on the executor: one change, one notification
  void onAudioBuffer(std::size_t samples);     // capture thread
  void onProgress(const TranscriptionProgress& progress);  // executor
  // One pass; false when the loop should wait (nothing transcribed).
  void transcribeCurrentBuffer();
  std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples,
                                                              std::int64_t offset);
  void confirm(const std::vector<TranscriptionSegment>& segments);  // executor
  void sleepUnlessStopped();
  bool recording() const;

  std::shared_ptr<TranscribeTask> transcribeTask_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  DecodingOptions decodingOptions_;
  std::int64_t requiredSegmentsForConfirmation_;
  float silenceThreshold_;
  std::int64_t compressionCheckWindow_;
  bool useVAD_;
  StateChangeCallback stateChangeCallback_;

  State state_;  // touched on actor_ only

  // Purging: the capture thread drops confirmed samples between two appends.
  std::atomic<std::int64_t> capturedTotal_{0};     // samples captured since the start
  std::atomic<std::int64_t> sampleOffset_{0};      // samples purged since the start
  std::atomic<std::int64_t> purgeThrough_{0};      // purge up to this recording sample
  std::atomic<std::uint64_t> purgeGeneration_{0};  // odd while a purge is under way

  std::mutex sleepMutex_;
  std::condition_variable wake_;

  // Last, so it is destroyed first: jobs still queued run while every other member lives.
  mutable base::SerialExecutor actor_{"AudioStreamTranscriber"};
};

}  // namespace engine
