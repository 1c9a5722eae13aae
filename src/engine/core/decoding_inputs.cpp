/*
 * Takes ownership of the array handles for a decoding pass and rewinds the bookkeeping between
 * windows. The reset rewrites the cache length and both masks, which together decide what the
 * decoder sees and where it writes next.
 */
#include "engine/core/decoding_inputs.h"

#include <algorithm>
#include <utility>

namespace engine {

DecodingInputs::DecodingInputs(std::vector<std::int64_t> initialPrompt, ml::MultiArray inputIds,
                               ml::MultiArray cacheLength, ml::MultiArray keyCache,
                               ml::MultiArray valueCache, ml::MultiArray alignmentWeights,
                               ml::MultiArray kvCacheUpdateMask,
                               ml::MultiArray decoderKeyPaddingMask, ml::MultiArray prefillKeyCache,
                               ml::MultiArray prefillValueCache)
    : initialPrompt_(std::move(initialPrompt)),
      inputIds_(std::move(inputIds)),
      cacheLength_(std::move(cacheLength)),
      keyCache_(std::move(keyCache)),
      valueCache_(std::move(valueCache)),
      alignmentWeights_(std::move(alignmentWeights)),
      kvCacheUpdateMask_(std::move(kvCacheUpdateMask)),
      decoderKeyPaddingMask_(std::move(decoderKeyPaddingMask)),
      prefillKeyCache_(std::move(prefillKeyCache)),
      prefillValueCache_(std::move(prefillValueCache)) {}

void DecodingInputs::reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) {
  cacheLength_.setValue(0, static_cast<double>(prefilledCacheSize));
  std::int64_t positions =
      std::min({maxTokenContext, kvCacheUpdateMask_.count(), decoderKeyPaddingMask_.count()});
  for (std::int64_t i = 0; i < positions; ++i) {
    // For a prefilled size of 3 and 5 positions, the padding mask becomes 0, 0, 0, 0, -10000 and
    // the update mask 0, 0, 0, 1, 0.
    if (i <= prefilledCacheSize) {
      decoderKeyPaddingMask_.setValue(i, kAttend);
      // The 1 walks forward, each step clearing the position before it, so it ends on the last
      // attended position even when the prefilled size exceeds the mask.
      if (i >= 1) kvCacheUpdateMask_.setValue(i - 1, 0);
      kvCacheUpdateMask_.setValue(i, 1);
    } else {
      decoderKeyPaddingMask_.setValue(i, kMasked);
      kvCacheUpdateMask_.setValue(i, 0);
    }
  }
}

}  // namespace engine
