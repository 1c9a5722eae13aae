#pragma once
// The buffers that travel through one decoding pass over a 30-second window.
//
// DecodingInputs holds the decoder's input arrays by handle, so the decoder that writes them
// during a pass and the window loop that resets them afterwards see the same storage:
//
//   initialPrompt          token ids the decoder starts from
//   inputIds               [0]: the token fed to the next prediction          (int32)
//   cacheLength            [0]: cache positions already filled                (int32)
//   keyCache, valueCache   the decoder's key/value cache                      (float16)
//   alignmentWeights       one row per cache position, for word timings       (float16)
//   kvCacheUpdateMask      1 at the position the next prediction writes      (int32)
//   decoderKeyPaddingMask  0 where the decoder may attend, -10000 elsewhere   (float16)
//   prefillKeyCache, prefillValueCache  the context prefill model's caches    (float16)
//
// DecodingCache is what one prediction returns (cache slices, alignment weights); a
// DecodingResult is the outcome of one pass.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/decoding_fallback.h"
#include "engine/core/segments.h"
#include "engine/core/timings.h"
#include "ml/multi_array.h"

namespace engine {

// What the window loop needs of any decoder-input implementation.
class DecodingInputsType {
 public:
  virtual ~DecodingInputsType() = default;

  virtual std::vector<std::int64_t>& initialPrompt() = 0;
  virtual ml::MultiArray& inputIds() = 0;
  virtual ml::MultiArray& cacheLength() = 0;

  // Prepares the buffers for the next window, which starts after the first
  // `prefilledCacheSize` cache positions; see DecodingInputs::reset.
  virtual void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) = 0;
};

class DecodingInputs : public DecodingInputsType {
 public:
  static constexpr double kAttend = 0;
  static constexpr double kMasked = -10000;

  DecodingInputs(std::vector<std::int64_t> initialPrompt, ml::MultiArray inputIds,
                 ml::MultiArray cacheLength, ml::MultiArray keyCache, ml::MultiArray valueCache,
                 ml::MultiArray alignmentWeights, ml::MultiArray kvCacheUpdateMask,
                 ml::MultiArray decoderKeyPaddingMask, ml::MultiArray prefillKeyCache,
                 ml::MultiArray prefillValueCache);

  std::vector<std::int64_t>& initialPrompt() override { return initialPrompt_; }
  ml::MultiArray& inputIds() override { return inputIds_; }
  ml::MultiArray& cacheLength() override { return cacheLength_; }
  virtual ml::MultiArray& keyCache() { return keyCache_; }
  virtual ml::MultiArray& valueCache() { return valueCache_; }
  virtual ml::MultiArray& alignmentWeights() { return alignmentWeights_; }
  virtual ml::MultiArray& kvCacheUpdateMask() { return kvCacheUpdateMask_; }
  virtual ml::MultiArray& decoderKeyPaddingMask() { return decoderKeyPaddingMask_; }
  virtual ml::MultiArray& prefillKeyCache() { return prefillKeyCache_; }
  virtual ml::MultiArray& prefillValueCache() { return prefillValueCache_; }

  // Stores p in cacheLength[0]; then, over positions 0 ..< n of both masks, the padding mask
  // becomes 0 up to min(p, n-1) and -10000 beyond, and the update mask 1 at min(p, n-1) alone
  // (for p < 0: all masked, no update position). n is clamped to the masks' element count, so
  // a sample length beyond the cache never writes out of bounds; a negative n writes no mask.
  // The key/value caches are not touched: stale entries stay masked until overwritten.
  void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) override;

 private:
  std::vector<std::int64_t> initialPrompt_{};
  ml::MultiArray inputIds_;
  ml::MultiArray cacheLength_;
  ml::MultiArray keyCache_;
  ml::MultiArray valueCache_;
  ml::MultiArray alignmentWeights_;
  ml::MultiArray kvCacheUpdateMask_;
  ml::MultiArray decoderKeyPaddingMask_;
  ml::MultiArray prefillKeyCache_;
  ml::MultiArray prefillValueCache_;
};

struct DecodingCache {
  std::optional<ml::MultiArray> keyCache{};
  std::optional<ml::MultiArray> valueCache{};
  std::optional<ml::MultiArray> alignmentWeights{};
};

struct DecodingResult {
  std::string language{};
  std::map<std::string, float> languageProbs{};
  std::vector<std::int64_t> tokens{};
  std::vector<TokenLogProbs> tokenLogProbs{};
  std::string text{};
  float avgLogProb = 0;
  float noSpeechProb = 0;
  float temperature = 0;
  float compressionRatio = 0;
  std::optional<DecodingCache> cache{};
  std::optional<TranscriptionTimings> timings{};
  std::optional<DecodingFallback> fallback{};

  // Empty texts and lists, zero figures, no cache, timings or fallback.
  static DecodingResult emptyResults() { return DecodingResult{}; }
};

}  // namespace engine
