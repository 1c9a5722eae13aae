#pragma once
// An encoder and decoder of a small test model that still has the 80 mels and some 300 frames
// of the real ones, and the inputs of one decoder step: token `token` at `position`, over
// random self-attention caches (seeds 4 and 5) of which the columns up to `position` are
// visible.
//
//   const TestModelOptions o = testing::smallPairOptions();
//   auto out = decoder->predict(testing::stepInputs(o, embeds, 5, 50300));

#include <cstdint>

#include "ml/feature_provider.h"
#include "ml/multi_array.h"
#include "ml/test_model.h"
#include "ml/test_support.h"

namespace ml::testing {

inline TestModelOptions smallPairOptions() {
  TestModelOptions o;
  o.mels = 80;
  o.width = 128;
  o.heads = 4;
  o.layers = 2;
  o.audioFrames = 300;
  o.cacheLength = 16;
  o.textContext = 32;
  return o;
}

inline DictionaryFeatureProvider stepInputs(const TestModelOptions& o, const MultiArray& embeds,
                                            std::int64_t position, std::int64_t token) {
  const std::int64_t rows = o.layers * o.width;
  MultiArray ids({1}, MultiArrayDataType::int32), length({1}, MultiArrayDataType::int32),
      mask({1, o.cacheLength}, MultiArrayDataType::int32),
      padding({1, o.cacheLength}, MultiArrayDataType::float16);
  ids.setValue(0, static_cast<double>(token));
  length.setValue(0, static_cast<double>(position));
  for (std::int64_t p = 0; p < o.cacheLength; ++p) {
    mask.setValue(p, p == position);
    padding.setValue(p, p <= position ? 0.0 : -10000.0);
  }
  return DictionaryFeatureProvider(
      {{"input_ids", ids},
       {"cache_length", length},
       {"key_cache", randomHalfArray({1, rows, 1, o.cacheLength}, 4, 1.0)},
       {"value_cache", randomHalfArray({1, rows, 1, o.cacheLength}, 5, 1.0)},
       {"kv_cache_update_mask", mask},
       {"encoder_output_embeds", embeds},
       {"decoder_key_padding_mask", padding}});
}

}  // namespace ml::testing
