#pragma once
// TextDecoding: the interface of the engine's text decoder, the component that turns one
// window's encoder output into tokens, one decoder prediction per token, with a key/value
// cache. Beside its requirements it carries default behaviour every implementation inherits:
//
//   prepareDecoderInputs   the decoder's buffers, sized from the model, once per transcription
//   prefillDecoderInputs   the prompt built from the options; the first cache positions from
//                          the context-prefill model when there is one
//   updateKVCache          one step's key/value columns into the running cache
//   updateAlignmentWeights one step's alignment-head weights into row insertAtIndex + 1
//
// The decoding prompt, in order: [startOfPrevious, last 111 prompt tokens] when promptTokens
// are given; startOfTranscript; for a multilingual model the language and task tokens (the
// English token for a code the tokenizer has no language token for);
// noTimestamps or timeTokenBegin; the last 112 prefix tokens when given. Prompt and prefix
// keep only ids below specialTokenBegin.
//
// Every copy and mask write stays inside the arrays it writes: positions past a cache's last
// dimension (or rows past the alignment buffer) are not written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/decoding_inputs.h"
#include "engine/core/decoding_options.h"
#include "engine/core/timings.h"
#include "engine/core/vevader_ml_model.h"
#include "engine/decoding/logits_filters.h"
#include "engine/decoding/token_sampling.h"
#include "engine/models/pipeline_types.h"
#include "engine/models/vevader_tokenizer.h"
#include "ml/half.h"

namespace engine {

// The seven arrays one decoder prediction takes.
struct TextDecoderMLMultiArrayInputType {
  ml::MultiArray inputIds;
  ml::MultiArray cacheLength;
  ml::MultiArray keyCache;
  ml::MultiArray valueCache;
  ml::MultiArray kvCacheUpdateMask;
  ml::MultiArray encoderOutputEmbeds;
  ml::MultiArray decoderKeyPaddingMask;
};

// What one decoder prediction gives.
struct TextDecoderMLMultiArrayOutputType {
  std::optional<ml::MultiArray> logits{};
  std::optional<DecodingCache> cache{};
};

// A caller's per-step progress callback; an answer of false asks the decoder to stop the
// current window early, no answer (or true) lets it go on.
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

class TextDecoding {
 public:
  virtual ~TextDecoding() = default;

  virtual std::shared_ptr<const VevaderTokenizer> tokenizer() const = 0;
  virtual void setTokenizer(std::shared_ptr<const VevaderTokenizer> tokenizer) = 0;
  virtual std::shared_ptr<VevaderMLModel> prefillData() const = 0;
  virtual void setPrefillData(std::shared_ptr<VevaderMLModel> prefillData) = 0;
  virtual bool isModelMultilingual() const = 0;
  virtual void setIsModelMultilingual(bool multilingual) = 0;
  virtual bool supportsWordTimestamps() const = 0;
  virtual std::optional<std::int64_t> logitsSize() const = 0;
  virtual std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters()
      const = 0;
  virtual void setLogitsFilters(
      std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> filters) = 0;
  virtual std::optional<std::int64_t> kvCacheEmbedDim() const = 0;
  virtual std::optional<std::int64_t> kvCacheMaxSequenceLength() const = 0;
  virtual std::optional<std::int64_t> windowSize() const = 0;
  virtual std::optional<std::int64_t> embedSize() const = 0;

  virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(
      const TextDecoderMLMultiArrayInputType& input) = 0;

  // New buffers holding `prompt`; VevaderError (prepareDecoderInputsFailed) when the model's
  // sizes cannot be read.
  virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(
      const std::vector<std::int64_t>& prompt);
  // Stores the prompt of `options` in the inputs and, when asked and possible, prefills the
  // cache; returns the same inputs. Throws tokenizerUnavailable without a tokenizer.
  virtual std::shared_ptr<DecodingInputsType> prefillDecoderInputs(
      std::shared_ptr<DecodingInputsType> decoderInputs,
      const std::optional<DecodingOptions>& options);
  // Runs the prefill model; nullopt when there is none or it is not loaded.
  virtual std::optional<DecodingCache> prefillKVCache(const ml::MultiArray& task,
                                                      const ml::MultiArray& language);

  virtual DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput,
                                    DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                    const DecodingOptions& options,
                                    const TranscriptionCallback& callback) = 0;
  virtual DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                        DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                        const DecodingOptions& options, ml::Half temperature) = 0;

  // Copies the slices' positions into the caches from `insertAtIndex` on, channel by channel,
  // as raw half-precision values through each array's own strides.
  static void updateKVCache(ml::MultiArray& keyTensor, const ml::MultiArray& keySlice,
                            ml::MultiArray& valueTensor, const ml::MultiArray& valueSlice,
                            std::int64_t insertAtIndex);
  // Copies one row of weights into row insertAtIndex + 1 of the alignment buffer.
  static void updateAlignmentWeights(ml::MultiArray& alignmentTensor,
                                     const ml::MultiArray& alignmentSlice,
                                     std::int64_t insertAtIndex);
};

namespace internal {
// The prompt the options ask for (see the header comment); language/task tokens returned too.
struct DecodingPrompt {
  std::vector<std::int64_t> tokens;
  std::int64_t languageToken = 0;
  std::int64_t taskToken = 0;
};
DecodingPrompt buildPrompt(const VevaderTokenizer& tokenizer, bool multilingual,
                           const std::optional<DecodingOptions>& options);
}  // namespace internal

}  // namespace engine
