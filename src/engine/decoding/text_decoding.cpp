/*
 * Builds the text decoder's prompt, its input buffers and its starting key/value cache, and holds
 * the copy routines that write later columns and rows into those buffers. prepareDecoderInputs
 * allocates everything from the model's sizes; prefillDecoderInputs then stores the prompt from
 * buildPrompt and, when allowed, runs prefillKVCache and passes the result to updateKVCache. The
 * update mask, padding mask and cache length must agree: the update mask marks the position
 * written next, and the padding mask opens that position and the ones before it.
 */
#include "engine/decoding/text_decoding.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/core/constants.h"
#include "engine/core/logging.h"
#include "engine/core/multi_array_helpers.h"
#include "engine/core/vevader_error.h"
#include "engine/models/feature_extractor.h"
#include "engine/models/feature_providers.h"
#include "engine/models/task_cancellation.h"

namespace engine {

namespace {

// With startOfPreviousToken in front, earlier text takes at most 112 positions, the same as the
// longest prefix.
constexpr std::size_t kMaxPromptTokens = 111;
constexpr std::size_t kMaxPrefixTokens = 112;
constexpr std::int64_t kCacheRank = 4;
// Axes of the {1, embed, 1, length} layout that prepareDecoderInputs gives the caches.
constexpr std::size_t kChannelAxis = 1;
constexpr std::size_t kPositionAxis = 3;
// Task numbers fed to the prefill model; they are separate from the task token ids in the prompt.
constexpr std::int32_t kTranslateTask = 1;
constexpr std::int32_t kTranscribeTask = 0;

// The last `limit` ids, keeping only text tokens.
std::vector<std::int64_t> lastTextTokens(const std::vector<std::int64_t>& ids, std::size_t limit,
                                         std::int64_t specialTokenBegin) {
  // The tail is cut before special tokens are dropped, so fewer than `limit` ids can come back:
  // for 120 ids and a limit of 111 the scan starts at index 9, and 5 special ids in that tail
  // leave 106.
  std::size_t from = ids.size() > limit ? ids.size() - limit : 0;
  std::vector<std::int64_t> kept;
  for (std::size_t i = from; i < ids.size(); ++i) {
    if (ids[i] < specialTokenBegin) kept.push_back(ids[i]);
  }
  return kept;
}

// Must run before copyColumns, which indexes the shape up to axis 3 and reads the storage as raw
// halves without checking either.
void requireHalfCache(const ml::MultiArray& array, const char* what) {
  if (static_cast<std::int64_t>(array.shape().size()) != kCacheRank ||
      array.dataType() != ml::MultiArrayDataType::float16) {
    throw std::invalid_argument(std::string(what) + " must be a four-dimensional float16 array");
  }
}

// Copies position j of every channel of `slice` to position at + j of `tensor`, inside both.
void copyColumns(ml::MultiArray& tensor, const ml::MultiArray& slice, std::int64_t at) {
  auto* target = tensor.dataAs<ml::Half>();
  const auto* source = slice.dataAs<ml::Half>();
  std::int64_t channels = std::min(tensor.shape()[kChannelAxis], slice.shape()[kChannelAxis]);
  // Clips the range on both sides. With 5 slice columns and 8 tensor columns, at = 6 gives j =
  // 0..1, written to 6 and 7, while at = -2 gives j = 2..4, written to 0..2. When nothing
  // overlaps, last is not above first and the loop does not run.
  std::int64_t first = std::max<std::int64_t>(0, -at);
  std::int64_t last = std::min(slice.shape()[kPositionAxis], tensor.shape()[kPositionAxis] - at);
  const std::vector<std::int64_t>& ts = tensor.strides();
  const std::vector<std::int64_t>& ss = slice.strides();
  for (std::int64_t c = 0; c < channels; ++c) {
    for (std::int64_t j = first; j < last; ++j) {
      // Axes 0 and 2 stay at index 0. Each side uses its own strides because the slice and the
      // cache differ in width and so can differ in memory layout.
      target[c * ts[kChannelAxis] + (at + j) * ts[kPositionAxis]] =
          source[c * ss[kChannelAxis] + j * ss[kPositionAxis]];
    }
  }
}

}  // namespace

namespace internal {

// Builds the middle of the prompt first, then puts earlier text in front and the prefix behind. A
// multilingual model with timestamps off and two text ids in promptTokens gets 7 tokens:
// startOfPrevious, the two ids, startOfTranscript, language, task, noTimestamps.
DecodingPrompt buildPrompt(const VevaderTokenizer& tokenizer, bool multilingual,
                           const std::optional<DecodingOptions>& options) {
  const SpecialTokens& special = tokenizer.specialTokens();
  DecodingPrompt prompt{
      {special.startOfTranscriptToken}, special.englishToken, special.transcribeToken};
  // Without options the prompt is startOfTranscript alone, and the language and task fields keep
  // their English and transcribe defaults.
  if (!options) return prompt;
  if (multilingual) {
    std::string code = options->language.value_or(std::string(Constants::defaultLanguageCode));
    // Only a language token may stand here: "<|transcribe|>" is in the vocabulary too.
    std::optional<std::int64_t> language = tokenizer.convertTokenToId("<|" + code + "|>");
    prompt.languageToken = language && tokenizer.allLanguageTokens().contains(*language)
                               ? *language
                               : special.englishToken;
    // The same id goes into the prompt and the returned field, so the prefill model is given the
    // language the prompt names.
    prompt.tokens.push_back(prompt.languageToken);
    bool translate = options->task == DecodingTask::translate;
    prompt.taskToken = tokenizer.convertTokenToId(translate ? "<|translate|>" : "<|transcribe|>")
                           .value_or(special.transcribeToken);
    prompt.tokens.push_back(prompt.taskToken);
  }
  prompt.tokens.push_back(options->withoutTimestamps ? special.noTimestampsToken
                                                     : special.timeTokenBegin);
  if (options->promptTokens) {
    std::vector<std::int64_t> previous =
        lastTextTokens(*options->promptTokens, kMaxPromptTokens, special.specialTokenBegin);
    // startOfPreviousToken is added even if filtering left no ids, so an empty promptTokens list
    // still lengthens the prompt by one.
    previous.insert(previous.begin(), special.startOfPreviousToken);
    prompt.tokens.insert(prompt.tokens.begin(), previous.begin(), previous.end());
  }
  if (options->prefixTokens) {
    std::vector<std::int64_t> prefix =
        lastTextTokens(*options->prefixTokens, kMaxPrefixTokens, special.specialTokenBegin);
    prompt.tokens.insert(prompt.tokens.end(), prefix.begin(), prefix.end());
  }
  return prompt;
}

}  // namespace internal

// Throws before allocating anything if one of the three sizes is unknown, since each of them fixes
// a buffer dimension.
std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(
    const std::vector<std::int64_t>& prompt) {
  std::optional<std::int64_t> embed = kvCacheEmbedDim();
  if (!embed) throw VevaderError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
  std::optional<std::int64_t> length = kvCacheMaxSequenceLength();
  if (!length) {
    throw VevaderError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
  }
  std::optional<std::int64_t> window = windowSize();
  if (!window) {
    throw VevaderError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
  }
  using ml::MultiArrayDataType;
  const std::vector<std::int64_t> cacheShape{1, *embed, 1, *length};
  const std::vector<std::int64_t> maskShape{1, *length};
  const ml::Half zero(0.0f);
  // Both masks start closed: no position is marked for update and every padding entry is kMasked.
  // The {length, window} array has the two-dimensional float16 form that updateAlignmentWeights
  // requires, with one row per cache position.
  auto inputs = std::make_shared<DecodingInputs>(
      prompt, makeMultiArray({1}, MultiArrayDataType::int32, std::int32_t{0}),
      makeMultiArray({1}, MultiArrayDataType::int32, std::int32_t{0}),
      makeMultiArray(cacheShape, MultiArrayDataType::float16, zero),
      makeMultiArray(cacheShape, MultiArrayDataType::float16, zero),
      makeMultiArray({*length, *window}, MultiArrayDataType::float16, zero),
      makeMultiArray(maskShape, MultiArrayDataType::int32, std::int32_t{0}),
      makeMultiArray(maskShape, MultiArrayDataType::float16, ml::Half(DecodingInputs::kMasked)),
      internal::createMultiArray(cacheShape, MultiArrayDataType::float16),
      internal::createMultiArray(cacheShape, MultiArrayDataType::float16));
  // Opens position 0, where the first prediction writes when no prefill happens. The length test
  // keeps a zero-length cache from being written out of bounds.
  if (*length > 0) {
    inputs->kvCacheUpdateMask().setValue(0, 1);
    inputs->decoderKeyPaddingMask().setValue(0, DecodingInputs::kAttend);
  }
  return inputs;
}

std::shared_ptr<DecodingInputsType> TextDecoding::prefillDecoderInputs(
    std::shared_ptr<DecodingInputsType> decoderInputs,
    const std::optional<DecodingOptions>& options) {
  std::shared_ptr<const VevaderTokenizer> tokenizer = this->tokenizer();
  if (!tokenizer) throw VevaderError::tokenizerUnavailable("Tokenizer is unavailable");
  // The masks and prefill caches are reached through the concrete type, so another implementation
  // of DecodingInputsType is refused here before anything is changed.
  auto inputs = std::dynamic_pointer_cast<DecodingInputs>(decoderInputs);
  if (!inputs) {
    throw VevaderError::prepareDecoderInputsFailed(
        "Unable to cast decoderInputs to DecodingInputs");
  }
  const SpecialTokens& special = tokenizer->specialTokens();
  internal::DecodingPrompt prompt =
      internal::buildPrompt(*tokenizer, isModelMultilingual(), options);
  // Stored before prefill is attempted, so the prompt is in place even when the cache cannot be
  // filled.
  inputs->initialPrompt() = prompt.tokens;

  std::int64_t positions = inputs->kvCacheUpdateMask().count();
  // Earlier text rules prefill out: the prefill model sees only task and language, and the mask
  // and length updates below assume its columns begin at position 0.
  bool prefill = options && options->usePrefillCache && prefillData() && !options->promptTokens;
  if (prefill) {
    // For a model that is not multilingual, buildPrompt leaves the transcribe token here, so the
    // task is 0.
    std::int32_t task =
        prompt.taskToken != special.transcribeToken ? kTranslateTask : kTranscribeTask;
    ml::MultiArray taskArray = multiArrayFrom({task}, 1);
    ml::MultiArray languageArray = multiArrayFrom({prompt.languageToken}, 1);
    std::optional<DecodingCache> cache = prefillKVCache(taskArray, languageArray);
    // A missing cache is logged rather than thrown. The masks and cache length stay as they came
    // in, so inputs fresh from prepareDecoderInputs still start decoding at position 0.
    if (!cache || !cache->keyCache || !cache->valueCache) {
      Logging::error("Unable to prefill cache");
      return inputs;
    }
    // These must be set before updateKVCache, which takes them as its source slices.
    inputs->prefillKeyCache() = *cache->keyCache;
    inputs->prefillValueCache() = *cache->valueCache;
    auto first =
        std::find(prompt.tokens.begin(), prompt.tokens.end(), special.startOfTranscriptToken);
    // This is 0 whenever prefill runs, because only promptTokens can put anything ahead of
    // startOfTranscript and they are excluded above.
    std::int64_t at = first == prompt.tokens.end() ? 0 : first - prompt.tokens.begin();
    updateKVCache(inputs->keyCache(), inputs->prefillKeyCache(), inputs->valueCache(),
                  inputs->prefillValueCache(), at);
    // The number of columns prefilled is also the index of the next free position.
    inputs->cacheLength().setValue(
        0, static_cast<double>(inputs->prefillKeyCache().shape()[kPositionAxis]));
    auto n = static_cast<std::int64_t>(inputs->cacheLength().value(0));
    // Runs through n itself, since the next step must attend to the column it is about to write.
    // With 3 prefilled columns, positions 0..3 become visible and the update mark moves from 0 to
    // 3.
    for (std::int64_t j = 0; j <= n && j < positions; ++j) {
      inputs->kvCacheUpdateMask().setValue(j, 0);
      inputs->decoderKeyPaddingMask().setValue(j, DecodingInputs::kAttend);
    }
    // If the prefill fills the whole cache there is no next position, and no update mark is set.
    if (n < positions) inputs->kvCacheUpdateMask().setValue(n, 1);
  } else if (positions > 0) {
    inputs->kvCacheUpdateMask().setValue(0, 1);
    inputs->decoderKeyPaddingMask().setValue(0, DecodingInputs::kAttend);
  }
  return inputs;
}

std::optional<DecodingCache> TextDecoding::prefillKVCache(const ml::MultiArray& task,
                                                          const ml::MultiArray& language) {
  TextDecoderCachePrefillInput input(task, language);
  std::shared_ptr<VevaderMLModel> prefill = prefillData();
  std::shared_ptr<ml::Model> model = prefill ? prefill->model() : nullptr;
  // No prefill model, or one that is not loaded, is an ordinary outcome: the caller receives
  // nullopt and goes on without prefill.
  if (!model) return std::nullopt;
  // Checked before the prediction starts, so a cancelled task does not begin the model run.
  checkCancellation();
  TextDecoderCachePrefillOutput output(asyncPrediction(*model, input));
  ml::MultiArray keys = output.key_cache_prefill();
  ml::MultiArray values = output.value_cache_prefill();
  // One width is later used for both caches, so keys and values must have identical shapes. The
  // element type is checked later, in updateKVCache.
  if (keys.shape().size() != kCacheRank || keys.shape() != values.shape()) {
    throw VevaderError::prefillFailed("Prefill caches do not have the decoder cache's layout");
  }
  return DecodingCache{keys, values, std::nullopt};
}

void TextDecoding::updateKVCache(ml::MultiArray& keyTensor, const ml::MultiArray& keySlice,
                                 ml::MultiArray& valueTensor, const ml::MultiArray& valueSlice,
                                 std::int64_t insertAtIndex) {
  // All four arrays are checked before the first copy, so a rejected argument leaves both caches
  // unchanged rather than only the keys updated.
  requireHalfCache(keyTensor, "key cache");
  requireHalfCache(keySlice, "key slice");
  requireHalfCache(valueTensor, "value cache");
  requireHalfCache(valueSlice, "value slice");
  // One new column per step is a few thousand two-byte moves: a plain loop beats spreading
  // the channels over threads.
  copyColumns(keyTensor, keySlice, insertAtIndex);
  copyColumns(valueTensor, valueSlice, insertAtIndex);
}

void TextDecoding::updateAlignmentWeights(ml::MultiArray& alignmentTensor,
                                          const ml::MultiArray& alignmentSlice,
                                          std::int64_t insertAtIndex) {
  if (alignmentTensor.shape().size() != 2 ||
      alignmentTensor.dataType() != ml::MultiArrayDataType::float16 ||
      alignmentSlice.dataType() != ml::MultiArrayDataType::float16) {
    throw std::invalid_argument("alignment weights must be a two-dimensional float16 array");
  }
  // Weights land one row after the given index: -1 addresses row 0, and in a 224-row buffer 222
  // addresses the last row, while 223 gives row 224 and is ignored.
  std::int64_t row = insertAtIndex + 1;
  if (row < 0 || row >= alignmentTensor.shape()[0]) return;
  auto* target = alignmentTensor.dataAs<ml::Half>();
  const auto* source = alignmentSlice.dataAs<ml::Half>();
  // Only the slice's last axis is walked, with the others at index 0, so leading dimensions of
  // size 1 do no harm. A shorter slice leaves the rest of the row as it was.
  std::int64_t frames = std::min(alignmentTensor.shape()[1], alignmentSlice.shape().back());
  std::int64_t sourceStride = alignmentSlice.strides().back();
  const std::vector<std::int64_t>& ts = alignmentTensor.strides();
  for (std::int64_t f = 0; f < frames; ++f)
    target[row * ts[0] + f * ts[1]] = source[f * sourceStride];
}

}  // namespace engine
