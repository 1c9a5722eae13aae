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

// The constructor's parameters, with their defaults; where a field is derived or defaulted
// when not given, the parameter is optional.
struct DecodingOptionsInit {
  bool verbose = false;
  DecodingTask task = DecodingTask::transcribe;
  std::optional<std::string> language{};
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  std::int64_t temperatureFallbackCount = 5;
  std::int64_t sampleLength = 224;
  std::int64_t topK = 5;
  bool usePrefillPrompt = true;
  bool usePrefillCache = true;
  std::optional<bool> detectLanguage{};  // absent: !usePrefillPrompt
  bool skipSpecialTokens = false;
  bool withoutTimestamps = false;
  bool wordTimestamps = false;
  std::optional<float> maxInitialTimestamp{};
  std::optional<std::int64_t> maxWindowSeek{};
  std::vector<float> clipTimestamps{};
  float windowClipTime = 1.0f;
  std::optional<std::vector<std::int64_t>> promptTokens{};
  std::optional<std::vector<std::int64_t>> prefixTokens{};
  bool suppressBlank = false;
  std::optional<std::vector<std::int64_t>> supressTokens{};  // absent: empty
  std::optional<float> compressionRatioThreshold = 2.4f;
  std::optional<float> logProbThreshold = -1.0f;
  std::optional<float> firstTokenLogProbThreshold = -1.5f;
  std::optional<float> noSpeechThreshold = 0.6f;
  std::optional<std::int64_t> concurrentWorkerCount{};  // absent: 16
  std::optional<ChunkingStrategy> chunkingStrategy{};
};

// One clip of audio to transcribe, in sample indexes.
struct SeekClip {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const SeekClip&) const = default;
};

struct DecodingOptions {
  static constexpr std::int64_t kDefaultConcurrentWorkerCount = 16;

  bool verbose = false;
  DecodingTask task = DecodingTask::transcribe;
  std::optional<std::string> language{};
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  std::int64_t temperatureFallbackCount = 5;
  std::int64_t sampleLength = 224;
  std::int64_t topK = 5;
  bool usePrefillPrompt = true;
  bool usePrefillCache = true;
  bool detectLanguage = false;
  bool skipSpecialTokens = false;
  bool withoutTimestamps = false;
  bool wordTimestamps = false;
  std::optional<float> maxInitialTimestamp{};
  std::optional<std::int64_t> maxWindowSeek{};
  std::vector<float> clipTimestamps{};
  float windowClipTime = 1.0f;
  std::optional<std::vector<std::int64_t>> promptTokens{};
  std::optional<std::vector<std::int64_t>> prefixTokens{};
  bool suppressBlank = false;
  std::vector<std::int64_t> supressTokens{};
  std::optional<float> compressionRatioThreshold = 2.4f;
  std::optional<float> logProbThreshold = -1.0f;
  std::optional<float> firstTokenLogProbThreshold = -1.5f;
  std::optional<float> noSpeechThreshold = 0.6f;
  std::int64_t concurrentWorkerCount = kDefaultConcurrentWorkerCount;
  std::optional<ChunkingStrategy> chunkingStrategy{};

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
