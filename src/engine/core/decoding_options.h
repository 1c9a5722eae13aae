#pragma once
// DecodingOptions: every choice a caller makes for one transcription call (task and language,
// the temperature ladder of fallback retries, sampling limits, prompt and prefill switches,
// timestamps, token suppression, quality thresholds, worker count, chunking). A plain value,
// copied on every hand-over.
//
//   DecodingOptions defaults;                                   // every default
//   DecodingOptions opts({.language = "de", .usePrefillPrompt = false});
//   // opts.detectLanguage == true: derived from usePrefillPrompt when not given
//
// The 28 fields are declared in the order of their JSON keys. An absent threshold switches
// its check off; the constructors give all four their default values, JSON decoding does not.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/chunking.h"
#include "engine/core/decoding_task.h"
#include "engine/core/json_coding.h"

namespace engine {

// Every option in field order, which is the order of the JSON keys: PLAIN(type, name, default)
// for one the constructor stores as given, DERIVED(type, name, default) for one whose
// constructor parameter is optional: absent, `detectLanguage` is !usePrefillPrompt,
// `supressTokens` empty and `concurrentWorkerCount` 16. `supressTokens` keeps its one p: it is
// also the JSON key that stored option files use.
#define QUILLO_DECODING_OPTIONS(PLAIN, DERIVED)                               \
  PLAIN(bool, verbose, false)                                                 \
  PLAIN(DecodingTask, task, DecodingTask::transcribe)                         \
  PLAIN(std::optional<std::string>, language, {})                             \
  PLAIN(float, temperature, 0.0f)                                             \
  PLAIN(float, temperatureIncrementOnFallback, 0.2f)                          \
  PLAIN(std::int64_t, temperatureFallbackCount, 5)                            \
  PLAIN(std::int64_t, sampleLength, 224)                                      \
  PLAIN(std::int64_t, topK, 5)                                                \
  PLAIN(bool, usePrefillPrompt, true)                                         \
  PLAIN(bool, usePrefillCache, true)                                          \
  DERIVED(bool, detectLanguage, false)                                        \
  PLAIN(bool, skipSpecialTokens, false)                                       \
  PLAIN(bool, withoutTimestamps, false)                                       \
  PLAIN(bool, wordTimestamps, false)                                          \
  PLAIN(std::optional<float>, maxInitialTimestamp, {})                        \
  PLAIN(std::optional<std::int64_t>, maxWindowSeek, {})                       \
  PLAIN(std::vector<float>, clipTimestamps, {})                               \
  PLAIN(float, windowClipTime, 1.0f)                                          \
  PLAIN(std::optional<std::vector<std::int64_t>>, promptTokens, {})           \
  PLAIN(std::optional<std::vector<std::int64_t>>, prefixTokens, {})           \
  PLAIN(bool, suppressBlank, false)                                           \
  DERIVED(std::vector<std::int64_t>, supressTokens, {})                       \
  PLAIN(std::optional<float>, compressionRatioThreshold, 2.4f)                \
  PLAIN(std::optional<float>, logProbThreshold, -1.0f)                        \
  PLAIN(std::optional<float>, firstTokenLogProbThreshold, -1.5f)              \
  PLAIN(std::optional<float>, noSpeechThreshold, 0.6f)                        \
  DERIVED(std::int64_t, concurrentWorkerCount, kDefaultConcurrentWorkerCount) \
  PLAIN(std::optional<ChunkingStrategy>, chunkingStrategy, {})

// The constructor's parameters, with their defaults; where a field is derived or defaulted
// when not given, the parameter is optional.
struct DecodingOptionsInit {
#define QUILLO_DECODING_PARAMETER(type, name, value) type name = value;
#define QUILLO_DECODING_OPTIONAL_PARAMETER(type, name, value) std::optional<type> name{};
  QUILLO_DECODING_OPTIONS(QUILLO_DECODING_PARAMETER, QUILLO_DECODING_OPTIONAL_PARAMETER)
#undef QUILLO_DECODING_OPTIONAL_PARAMETER
#undef QUILLO_DECODING_PARAMETER
};

// One clip of audio to transcribe, in sample indexes.
struct SeekClip {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const SeekClip&) const = default;
};

struct DecodingOptions {
  static constexpr std::int64_t kDefaultConcurrentWorkerCount = 16;

#define QUILLO_DECODING_FIELD(type, name, value) type name = value;
  QUILLO_DECODING_OPTIONS(QUILLO_DECODING_FIELD, QUILLO_DECODING_FIELD)
#undef QUILLO_DECODING_FIELD

  DecodingOptions() = default;
  explicit DecodingOptions(const DecodingOptionsInit& init);

  // The clip times as sample ranges: every time t becomes round(t × 16000) (halves away from
  // zero); no times give the single start 0; an odd count is closed by `contentFrames`;
  // consecutive points pair up. Neither sorted nor clamped. A time that is not finite or
  // whose sample index does not fit 64 bits throws VevaderError (transcriptionFailed).
  std::vector<SeekClip> prepareSeekClips(std::int64_t contentFrames) const;

  // Absent optionals are left out; a non-finite float throws JsonEncodingError.
  Json toJson() const;
  // The 18 non-optional keys are required; the 10 optional ones may be missing or null; no
  // constructor default or derivation is applied. Throws JsonDecodingError naming the key.
  static DecodingOptions fromJson(const Json& json);

  bool operator==(const DecodingOptions&) const = default;
};

}  // namespace engine
