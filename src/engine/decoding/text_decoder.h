#pragma once
// TextDecoder: the engine's text decoder over the "TextDecoder" model. One decoding pass feeds
// the prompt and then the model's own predictions back into the model, one token per step,
// keeping the cache, masks and alignment weights of the DecodingInputs up to date; each step
// the logits pass the caller's filters and the window's built-in ones, and the sampler picks the
// next token. The pass ends when the sampler completes, the first token is too unlikely, 223
// tokens are reached, the caller's callback answers false, or the step bound (sampleLength,
// and the cache's own size) is reached; it returns a DecodingResult with its fallback judgement.
//
//   TextDecoder decoder;  decoder.loadModel(folder / "TextDecoder.mlmodelc", units, false);
//   decoder.setTokenizer(tokenizer);
//   auto inputs =
//   decoder.prepareDecoderInputs({tokenizer->specialTokens().startOfTranscriptToken});
//   decoder.prefillDecoderInputs(inputs, options);
//   GreedyTokenSampler sampler(ml::Half(0.0f), tokenizer->specialTokens().endToken, options);
//   DecodingResult r = decoder.decodeText(encoderOutput, *inputs, sampler, options, nullptr);
//
// Progress callbacks: when a callback is given, each step's progress is handed to it on one
// serial executor per pass; the pass never waits for an answer, and a false answer (past the
// prompt) sets the window's early-stop flag, read once per step. When the pass ends, queued
// callbacks are dropped and a running one is awaited, so no callback runs after decodeText
// returns and the window's flag is removed on every way out, errors included.
//
// Passes over different DecodingInputs may run at once; one DecodingInputs serves one pass at
// a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/core/early_stop.h"
#include "engine/decoding/text_decoding.h"
#include "engine/models/feature_extractor.h"

namespace engine {

class TextDecoder : public TextDecoding, public ModelSlot {
 public:
  // The most tokens a pass holds, prompt included: one below the 224-position cache.
  static constexpr std::int64_t kMaxTokenCount = 223;
  // The number of steps after the prefilled position whose cache table is logged.
  static constexpr std::int64_t kDebugSteps = 4;

  TextDecoder() = default;

  std::shared_ptr<const VevaderTokenizer> tokenizer() const override;
  void setTokenizer(std::shared_ptr<const VevaderTokenizer> tokenizer) override;
  std::shared_ptr<VevaderMLModel> prefillData() const override;
  void setPrefillData(std::shared_ptr<VevaderMLModel> prefillData) override;
  bool isModelMultilingual() const override;
  void setIsModelMultilingual(bool multilingual) override;
  bool supportsWordTimestamps() const override;
  std::optional<std::int64_t> logitsSize() const override;
  std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters() const override;
  void setLogitsFilters(
      std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> filters) override;
  std::optional<std::int64_t> kvCacheEmbedDim() const override;
  std::optional<std::int64_t> kvCacheMaxSequenceLength() const override;
  std::optional<std::int64_t> windowSize() const override;
  std::optional<std::int64_t> embedSize() const override;

  // Drops the model, the prefill wrapper and the cached language filter; the tokenizer and
  // the caller's filters stay.
  void unloadModel() override;

  // nullopt-free: without a model the output has neither logits nor cache.
  std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
      const TextDecoderMLMultiArrayInputType& input) override;

  DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput,
                            DecodingInputsType& decoderInputs, TokenSampling& sampler,
                            const DecodingOptions& options,
                            const TranscriptionCallback& callback) override;

  // One prediction with only language tokens open. The inputs are used as the caller
  // prepared them (masks, cache), apart from inputIds[0] and cacheLength[0].
  DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                const DecodingOptions& options, ml::Half temperature) override;

  // The filters of one pass: the caller's, then suppress-blank (at the prompt length),
  // suppress-tokens (text ids only) and the timestamp rules.
  std::vector<std::shared_ptr<const LogitsFiltering>> createLogitsFilters(
      const DecodingOptions& options, std::int64_t prefilledIndex, std::int64_t initialPromptIndex,
      const VevaderTokenizer& tokenizer) const;

  // At debug level: a table of the first min(prefillSize + 4, S) cache positions (S = the
  // caches' own position count), each read inside its array.
  static void debugCaches(DecodingInputs& decoderInputs, std::int64_t tokenIndex,
                          std::int64_t prefillSize);

  EarlyStopActor& earlyStopActor() { return earlyStopActor_; }

 private:
  std::shared_ptr<const LanguageLogitsFilter> languageFilter(const VevaderTokenizer& tokenizer);

  mutable std::mutex mutex_;  // guards the fields below; never held across a model call
  std::shared_ptr<const VevaderTokenizer> tokenizer_;
  std::shared_ptr<VevaderMLModel> prefillData_;
  bool isModelMultilingual_ = false;
  std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters_ =
      std::vector<std::shared_ptr<const LogitsFiltering>>{};
  std::shared_ptr<const LanguageLogitsFilter> languageLogitsFilter_;
  EarlyStopActor earlyStopActor_;
};

}  // namespace engine
