#pragma once
// TranscribeTask: the loop every transcription runs through. It cuts the samples into seek
// clips and, inside each clip, into windows of at most one model window (30 s), and runs each
// window through the pipeline:
//
//   pad/trim -> mel features -> encoder -> decode with temperature fallback -> segments and
//   next seek -> word timestamps (optional) -> windowPostProcess -> segment callback -> progress
//
// and at the end assembles one TranscriptionResult from every reported segment.
//
//   auto task = std::make_shared<TranscribeTask>(timings, progress, nullptr, encoder, mel,
//                                                seeker, decoder, tokenizer);
//   std::shared_ptr<TranscriptionResult> result = task->run(samples, options, callback);
//
// Fallback ladder: temperature + i × increment for i = 0 ... temperatureFallbackCount, each in
// half precision (ties to even); each attempt gets a fresh GreedyTokenSampler and the first
// result that needs no fallback is kept (else the last one).
//
// Every window moves the seek forward (a window whose decoding does not advance moves by its
// own size), clip points are clamped to the audio, and options the loop cannot honour (a
// clip margin that is negative or not finite, a negative or huge fallback count) are refused
// with VevaderError (transcriptionFailed) before any model runs.
//
// One run at a time per task (the caller's rule); timings accumulate over runs. Cancellation
// is the thread's TaskCancellationScope, checked between the stages of every window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "engine/audio/audio_processing.h"
#include "engine/core/decoding_inputs.h"
#include "engine/core/decoding_options.h"
#include "engine/core/segments.h"
#include "engine/core/timings.h"
#include "engine/core/transcription_result.h"
#include "engine/decoding/segment_seeker.h"
#include "engine/decoding/text_decoding.h"
#include "engine/models/feature_extractor.h"
#include "engine/models/vevader_tokenizer.h"
#include "ml/half.h"

namespace engine {

using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

class TranscribeTask {
 public:
  // The most attempts a window's fallback ladder may have beyond the first.
  static constexpr std::int64_t kMaxTemperatureFallbackCount = 100;

  // An absent progress is a new one; an absent audio processor a new AudioProcessor.
  TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<base::Progress> progress,
                 std::shared_ptr<AudioProcessing> audioProcessor,
                 std::shared_ptr<AudioEncoding> audioEncoder,
                 std::shared_ptr<FeatureExtracting> featureExtractor,
                 std::shared_ptr<SegmentSeeking> segmentSeeker,
                 std::shared_ptr<TextDecoding> textDecoder,
                 std::shared_ptr<const VevaderTokenizer> tokenizer);
  virtual ~TranscribeTask() = default;
  TranscribeTask(const TranscribeTask&) = delete;
  TranscribeTask& operator=(const TranscribeTask&) = delete;

  const TranscriptionTimings& timings() const { return timings_; }
  void setTimings(TranscriptionTimings timings) { timings_ = timings; }
  const std::shared_ptr<const VevaderTokenizer>& tokenizer() const { return tokenizer_; }
  void setTokenizer(std::shared_ptr<const VevaderTokenizer> tokenizer) {
    tokenizer_ = std::move(tokenizer);
  }
  const SegmentDiscoveryCallback& segmentDiscoveryCallback() const {
    return segmentDiscoveryCallback_;
  }
  void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    segmentDiscoveryCallback_ = std::move(callback);
  }
  const std::shared_ptr<base::Progress>& progress() const { return progress_; }
  const std::shared_ptr<AudioProcessing>& audioProcessor() const { return audioProcessor_; }
  const std::shared_ptr<AudioEncoding>& audioEncoder() const { return audioEncoder_; }
  const std::shared_ptr<FeatureExtracting>& featureExtractor() const { return featureExtractor_; }
  const std::shared_ptr<SegmentSeeking>& segmentSeeker() const { return segmentSeeker_; }
  const std::shared_ptr<TextDecoding>& textDecoder() const { return textDecoder_; }

  // Hook after each window's samples are prepared; does nothing here.
  virtual void windowPreprocess(const AudioProcessorOutputType& window, std::int64_t seek,
                                std::int64_t segmentSize);
  // Hook over each reported window's segments; what it returns is what is reported and kept.
  virtual std::vector<TranscriptionSegment> windowPostProcess(
      std::int64_t seek, std::int64_t segmentSize,
      std::vector<TranscriptionSegment> originalSegments);

  // Transcribes 16 kHz mono samples. Absent options are every default. Throws what the stages
  // throw; a false answer of `callback` only shortens the decoding pass in progress.
  virtual std::shared_ptr<TranscriptionResult> run(
      std::span<const float> audioArray,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);

  // The result of all kept tokens (text tokens only, decoded at once, trimmed), the segments,
  // the language ("en" when none was found) and the timings.
  virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
      const std::vector<std::int64_t>& tokens, std::vector<TranscriptionSegment> segments,
      const std::optional<std::string>& language, const TranscriptionTimings& timings);

  // The ladder of a window: temperature + i × increment for i = 0 ... fallbackCount, in half
  // precision. Throws VevaderError for a negative or huge count.
  static std::vector<ml::Half> temperatureLadder(float temperature, float increment,
                                                 std::int64_t fallbackCount);

 private:
  struct RunState;
  DecodingResult decodeWithFallback(const AudioEncoderOutputType& encoderSegment,
                                    const DecodingOptions& options,
                                    const TranscriptionCallback& callback, RunState& state);
  void runWindow(std::span<const float> audio, std::int64_t clipEnd, std::int64_t clipStart,
                 std::int64_t progressOffset, std::int64_t windowLength,
                 const TranscriptionCallback& callback, RunState& state);
  // The window's samples padded or trimmed to the window, preprocessed, as log-mel features
  // and encoded.
  AudioEncoderOutputType encodeWindow(std::span<const float> audio, std::int64_t seek,
                                      std::int64_t segmentSize, std::int64_t windowLength);
  // The segments with word timings, those of no length dropped; `nextSeek` moves on to the
  // end of the last one.
  std::optional<std::vector<TranscriptionSegment>> withWordTimings(
      std::optional<std::vector<TranscriptionSegment>> segments,
      const ml::MultiArray& alignmentWeights, std::int64_t seek, std::int64_t segmentSize,
      const DecodingOptions& options, std::int64_t& nextSeek);
  // The next seek within the options' bound, and past the window's start.
  static std::int64_t boundedNextSeek(std::int64_t seek, std::int64_t segmentSize,
                                      std::int64_t nextSeek, const DecodingOptions& options);
  // The window's segments through windowPostProcess, reported, and kept with their tokens.
  void keepWindowSegments(std::int64_t seek, std::int64_t segmentSize,
                          std::vector<TranscriptionSegment> segments, RunState& state);
  TranscriptionCallback wrapCallback(const TranscriptionCallback& callback);
  void publishWindowId();

  TranscriptionTimings timings_;
  std::shared_ptr<base::Progress> progress_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<const VevaderTokenizer> tokenizer_;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  // The window id progress reports carry (windows - fallbacks), shared with the callback
  // wrappers so a decoder that reports late never reads a destroyed task.
  std::shared_ptr<std::atomic<std::int64_t>> windowId_;
};

}  // namespace engine
