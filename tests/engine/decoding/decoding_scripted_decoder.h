#pragma once
// A TextDecoder whose "model" is a script: prediction s answers logits that peak at the
// scripted token (or are flat), cache slices filled with s + 1 and alignment weights, and
// records what it was fed. Everything else (prompt, masks, filters, sampling, stop rules) is
// the real decoder's.

#include <functional>
#include <optional>
#include <vector>

#include "decoding_test_support.h"
#include "engine/decoding/text_decoder.h"

namespace engine_test {

struct ScriptStep {
  std::int64_t token;
  float height = 20.0f;  // 0: flat logits, every token equally likely
};

class ScriptedDecoder : public engine::TextDecoder {
 public:
  std::vector<ScriptStep> script;
  std::int64_t vocabulary = kVocabulary;
  std::int64_t embed = 4;
  std::int64_t cacheLength = 224;
  std::int64_t frames = 8;
  bool withAlignment = true;
  std::function<void(int step)> beforeStep;  // may throw, may sleep

  std::vector<std::int64_t> fedTokens;
  std::vector<std::int64_t> fedPositions;
  std::vector<std::vector<double>> fedPaddingMasks;
  int calls = 0;

  std::optional<std::int64_t> kvCacheEmbedDim() const override { return embed; }
  std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return cacheLength; }
  std::optional<std::int64_t> windowSize() const override { return frames; }
  std::optional<std::int64_t> embedSize() const override { return embed; }
  std::optional<std::int64_t> logitsSize() const override {
    ++logitsSizeReads;
    return vocabulary;
  }
  mutable int logitsSizeReads = 0;

  std::optional<engine::TextDecoderMLMultiArrayOutputType> predictLogits(
      const engine::TextDecoderMLMultiArrayInputType& input) override {
    int step = calls++;
    if (beforeStep) beforeStep(step);
    fedTokens.push_back(static_cast<std::int64_t>(input.inputIds.value(0)));
    fedPositions.push_back(static_cast<std::int64_t>(input.cacheLength.value(0)));
    std::vector<double> mask;
    for (std::int64_t i = 0; i < input.decoderKeyPaddingMask.count(); ++i) {
      mask.push_back(input.decoderKeyPaddingMask.value(i));
    }
    fedPaddingMasks.push_back(std::move(mask));
    ScriptStep next = static_cast<std::size_t>(step) < script.size()
                          ? script[static_cast<std::size_t>(step)]
                          : ScriptStep{kEnd};
    ml::MultiArray logits = makeLogits(vocabulary, 0.0f);
    if (next.token >= 0 && next.token < vocabulary) logits.setValue(next.token, next.height);
    ml::MultiArray keys({1, embed, 1, 1}, ml::MultiArrayDataType::float16);
    keys.fill(step + 1);
    ml::MultiArray values({1, embed, 1, 1}, ml::MultiArrayDataType::float16);
    values.fill(-(step + 1));
    engine::DecodingCache cache{keys, values, std::nullopt};
    if (withAlignment) {
      ml::MultiArray weights({1, frames}, ml::MultiArrayDataType::float16);
      weights.fill(step + 1);
      cache.alignmentWeights = weights;
    }
    return engine::TextDecoderMLMultiArrayOutputType{logits, cache};
  }
};

inline ml::MultiArray encoderOutput(std::int64_t embed = 4, std::int64_t frames = 8) {
  return ml::MultiArray({1, embed, 1, frames}, ml::MultiArrayDataType::float16);
}

}  // namespace engine_test
