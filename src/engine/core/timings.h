#pragma once
// TranscriptionTimings: the engine's record of time spent and work done, 34 doubles in a fixed
// order (durations in seconds, "total*" counters as doubles). TranscriptionProgress is the
// per-step snapshot handed to a caller's progress callback; TranscriptionState the coarse
// state of a file transcription.
//
// `pipelineStart` and `firstTokenTime` start at the greatest finite double so that taking the
// minimum with the real time records the first start; `inputAudioSeconds` starts at 0.001 so
// the real-time factor of an empty run is 0, not NaN.
//
// JSON: one number per field under the field's name, in field order; the derived ratios are
// not written; all 34 keys are required on reading.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json_coding.h"

namespace engine {

// The labelled parameters of the timings constructor, every one 0 by default. They fill the
// fields from `modelLoading` to `fullPipeline`; `decodingTimestampAlignment` fills
// `decodingWordTimestamps`. The first three fields are no parameters: they always start at
// their defaults.
//
//   TranscriptionTimings t({.decodingTimestampAlignment = 2.5});  // t.decodingWordTimestamps
struct TranscriptionTimingsInit {
  double modelLoading = 0;
  double prewarmLoadTime = 0;
  double encoderLoadTime = 0;
  double decoderLoadTime = 0;
  double encoderSpecializationTime = 0;
  double decoderSpecializationTime = 0;
  double tokenizerLoadTime = 0;
  double audioLoading = 0;
  double audioProcessing = 0;
  double logmels = 0;
  double encoding = 0;
  double prefill = 0;
  double decodingInit = 0;
  double decodingLoop = 0;
  double decodingPredictions = 0;
  double decodingFiltering = 0;
  double decodingSampling = 0;
  double decodingFallback = 0;
  double decodingWindowing = 0;
  double decodingKvCaching = 0;
  double decodingTimestampAlignment = 0;
  double decodingNonPrediction = 0;
  double totalAudioProcessingRuns = 0;
  double totalLogmelRuns = 0;
  double totalEncodingRuns = 0;
  double totalDecodingLoops = 0;
  double totalKVUpdateRuns = 0;
  double totalTimestampAlignmentRuns = 0;
  double totalDecodingFallbacks = 0;
  double totalDecodingWindows = 0;
  double fullPipeline = 0;
};

struct TranscriptionTimings {
  static constexpr double kNotYet = std::numeric_limits<double>::max();
  static constexpr double kMinimumAudioSeconds = 0.001;

  double pipelineStart = kNotYet;
  double firstTokenTime = kNotYet;
  double inputAudioSeconds = kMinimumAudioSeconds;
  double modelLoading = 0;
  double prewarmLoadTime = 0;
  double encoderLoadTime = 0;
  double decoderLoadTime = 0;
  double encoderSpecializationTime = 0;
  double decoderSpecializationTime = 0;
  double tokenizerLoadTime = 0;
  double audioLoading = 0;
  double audioProcessing = 0;
  double logmels = 0;
  double encoding = 0;
  double prefill = 0;
  double decodingInit = 0;
  double decodingLoop = 0;
  double decodingPredictions = 0;
  double decodingFiltering = 0;
  double decodingSampling = 0;
  double decodingFallback = 0;
  double decodingWindowing = 0;
  double decodingKvCaching = 0;
  double decodingWordTimestamps = 0;
  double decodingNonPrediction = 0;
  double totalAudioProcessingRuns = 0;
  double totalLogmelRuns = 0;
  double totalEncodingRuns = 0;
  double totalDecodingLoops = 0;
  double totalKVUpdateRuns = 0;
  double totalTimestampAlignmentRuns = 0;
  double totalDecodingFallbacks = 0;
  double totalDecodingWindows = 0;
  double fullPipeline = 0;

  static constexpr std::size_t kFieldCount = 34;

  TranscriptionTimings() = default;
  explicit TranscriptionTimings(const TranscriptionTimingsInit& init);

  double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
  double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
  double speedFactor() const { return inputAudioSeconds / fullPipeline; }

  // Throws JsonEncodingError for a non-finite field.
  Json toJson() const;
  static TranscriptionTimings fromJson(const Json& json);

  bool operator==(const TranscriptionTimings&) const = default;
};

struct TranscriptionProgress {
  TranscriptionTimings timings{};
  std::string text{};
  std::vector<std::int64_t> tokens{};
  std::optional<float> temperature{};
  std::optional<float> avgLogprob{};
  std::optional<float> compressionRatio{};
  std::int64_t windowId = 0;
};

enum class TranscriptionState { convertingAudio, transcribing, finished };

// "Converting Audio", "Transcribing", "Finished".
std::string_view description(TranscriptionState state);

}  // namespace engine
