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

// Every timings field from `modelLoading` to `fullPipeline`, in field order, each with the label
// of its constructor parameter: X(field, label).
#define QUILLO_TIMINGS_PARAMETER_FIELDS(X)                    \
  X(modelLoading, modelLoading)                               \
  X(prewarmLoadTime, prewarmLoadTime)                         \
  X(encoderLoadTime, encoderLoadTime)                         \
  X(decoderLoadTime, decoderLoadTime)                         \
  X(encoderSpecializationTime, encoderSpecializationTime)     \
  X(decoderSpecializationTime, decoderSpecializationTime)     \
  X(tokenizerLoadTime, tokenizerLoadTime)                     \
  X(audioLoading, audioLoading)                               \
  X(audioProcessing, audioProcessing)                         \
  X(logmels, logmels)                                         \
  X(encoding, encoding)                                       \
  X(prefill, prefill)                                         \
  X(decodingInit, decodingInit)                               \
  X(decodingLoop, decodingLoop)                               \
  X(decodingPredictions, decodingPredictions)                 \
  X(decodingFiltering, decodingFiltering)                     \
  X(decodingSampling, decodingSampling)                       \
  X(decodingFallback, decodingFallback)                       \
  X(decodingWindowing, decodingWindowing)                     \
  X(decodingKvCaching, decodingKvCaching)                     \
  X(decodingWordTimestamps, decodingTimestampAlignment)       \
  X(decodingNonPrediction, decodingNonPrediction)             \
  X(totalAudioProcessingRuns, totalAudioProcessingRuns)       \
  X(totalLogmelRuns, totalLogmelRuns)                         \
  X(totalEncodingRuns, totalEncodingRuns)                     \
  X(totalDecodingLoops, totalDecodingLoops)                   \
  X(totalKVUpdateRuns, totalKVUpdateRuns)                     \
  X(totalTimestampAlignmentRuns, totalTimestampAlignmentRuns) \
  X(totalDecodingFallbacks, totalDecodingFallbacks)           \
  X(totalDecodingWindows, totalDecodingWindows)               \
  X(fullPipeline, fullPipeline)

// The labelled parameters of the timings constructor, every one 0 by default. They fill the
// fields from `modelLoading` to `fullPipeline`; `decodingTimestampAlignment` fills
// `decodingWordTimestamps`. The first three fields are no parameters: they always start at
// their defaults.
//
//   TranscriptionTimings t({.decodingTimestampAlignment = 2.5});  // t.decodingWordTimestamps
struct TranscriptionTimingsInit {
#define QUILLO_TIMINGS_PARAMETER(field, label) double label = 0;
  QUILLO_TIMINGS_PARAMETER_FIELDS(QUILLO_TIMINGS_PARAMETER)
#undef QUILLO_TIMINGS_PARAMETER
};

struct TranscriptionTimings {
  static constexpr double kNotYet = std::numeric_limits<double>::max();
  static constexpr double kMinimumAudioSeconds = 0.001;

  double pipelineStart = kNotYet;
  double firstTokenTime = kNotYet;
  double inputAudioSeconds = kMinimumAudioSeconds;
#define QUILLO_TIMINGS_FIELD(field, label) double field = 0;
  QUILLO_TIMINGS_PARAMETER_FIELDS(QUILLO_TIMINGS_FIELD)
#undef QUILLO_TIMINGS_FIELD

  static constexpr std::size_t kFieldCount = 34;

  TranscriptionTimings() = default;
  explicit TranscriptionTimings(const TranscriptionTimingsInit& init);

  double tokensPerSecond() const {
    return totalDecodingLoops / fullPipeline;
  }
  double realTimeFactor() const {
    return fullPipeline / inputAudioSeconds;
  }
  double speedFactor() const {
    return inputAudioSeconds / fullPipeline;
  }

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
