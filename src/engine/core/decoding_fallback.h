#pragma once
// DecodingFallback: whether a decoding pass must be repeated at the next temperature, and
// which check decided. The rule constructor applies the checks in a fixed order, the first
// that fires wins:
//
//   1. the caller's first-token test failed        -> retry, "firstTokenLogProbThreshold"
//   2. noSpeechProb > noSpeechThreshold            -> no retry, "silence"
//   3. compressionRatio > compressionRatioThreshold -> retry, "compressionRatioThreshold"
//   4. avgLogProb < logProbThreshold               -> retry, "logProbThreshold"
//   none                                           -> no decision at all (nullopt)
//
// An absent threshold switches its check off; comparisons are strict, so NaN never fires.

#include <optional>
#include <string>

#include "engine/core/decoding_options.h"

namespace engine {

struct DecodingFallback {
  bool needsFallback = false;
  std::string fallbackReason{};

  static std::optional<DecodingFallback> fromRules(const DecodingOptions& options,
                                                   bool isFirstTokenLogProbTooLow,
                                                   float noSpeechProb, float compressionRatio,
                                                   float avgLogProb);

  bool operator==(const DecodingFallback&) const = default;
};

}  // namespace engine
