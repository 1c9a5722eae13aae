/*
 * Judges one finished decoding pass by running its figures through an ordered chain of checks and
 * returning at the first that fires. The order carries meaning: silence is tested before the
 * text-quality checks, so it can suppress them, but after the first-token test, which it cannot.
 */
#include "engine/core/decoding_fallback.h"

namespace engine {

std::optional<DecodingFallback> DecodingFallback::fromRules(const DecodingOptions& options,
                                                            bool isFirstTokenLogProbTooLow,
                                                            float noSpeechProb,
                                                            float compressionRatio,
                                                            float avgLogProb) {
  if (isFirstTokenLogProbTooLow) {
    return DecodingFallback{true, "firstTokenLogProbThreshold"};
  }
  // A silent window is never retried, whatever its text looks like.
  if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold) {
    return DecodingFallback{false, "silence"};
  }
  // With the default 2.4, a ratio of exactly 2.4 passes and 2.5 asks for a retry.
  if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold) {
    return DecodingFallback{true, "compressionRatioThreshold"};
  }
  if (options.logProbThreshold && avgLogProb < *options.logProbThreshold) {
    return DecodingFallback{true, "logProbThreshold"};
  }
  return std::nullopt;
}

}  // namespace engine
