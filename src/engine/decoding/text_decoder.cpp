/*
 * Turns a window of encoder output into tokens by running the decoder model one position at a
 * time. decodeText builds a DecodingPass, which reads its start position and prompt from the
 * decoding inputs, and then loops over its steps: feed a token, predict, filter the logits,
 * sample, decide whether to stop, and write the caches and masks that the next prediction reads.
 * Progress leaves on a second thread, whose only way back is the early-stop flag the loop polls.
 * detectLanguage makes a single prediction from the same kind of inputs. Tokenizer, filters and
 * model settings are shared between passes behind a mutex.
 */
#include "engine/decoding/text_decoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "base/executor.h"
#include "engine/core/constants.h"
#include "engine/core/logging.h"
#include "engine/core/model_utilities.h"
#include "engine/core/multi_array_helpers.h"
#include "engine/core/text_helpers.h"
#include "engine/core/uuid.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/text_utilities.h"
#include "engine/decoding/timing_clock.h"
#include "engine/models/feature_providers.h"
#include "engine/models/task_cancellation.h"

namespace engine {

namespace {

constexpr float kTimestampSeconds = 0.02f;  // one timestamp token step
constexpr std::int64_t kTemperaturePlaces = 3;
// The axis constants index the shapes the model declares, read by the size getters further down. A
// model with another layout needs new values here.
constexpr std::int64_t kLogitsSizeAxis = 2;
constexpr std::int64_t kEmbedDimAxis = 1;
// Shared by the key cache and the encoder output: both carry their sequence length on axis 3.
constexpr std::int64_t kSequenceAxis = 3;
// Only the presence of this dimension is used, as the sign that the model has an alignment output;
// its size is ignored.
constexpr std::int64_t kAlignmentAxis = 0;

// Asked before building costly messages, so that token decoding and string joins are skipped when
// debug output is off.
bool debugEnabled() {
  return Logging::shared().passes(Logging::MessageType::debug);
}

// Hands each step's progress to the caller's callback on one serial executor per pass, and
// turns a false answer past the prompt into the window's early-stop flag. Destroying it drops
// what is still queued and waits for a callback that is running, so none outlives the pass.
class ProgressReporter {
 public:
  ProgressReporter(TranscriptionCallback callback, EarlyStopActor& flags, const Uuid& windowId)
      : callback_(std::move(callback)), flags_(flags), windowId_(windowId) {
    // Without a callback no executor exists and active() stays false, which step checks before it
    // builds any progress.
    if (callback_) executor_ = std::make_unique<base::SerialExecutor>("TextDecoder.progress");
  }
  ~ProgressReporter() {
    // The order matters: with the flag raised first, queued tasks return at once when they run,
    // and the reset has at most one running callback to wait for.
    ended_.store(true, std::memory_order_release);
    executor_.reset();
  }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  bool active() const { return executor_ != nullptr; }

  // Needs active() to be true, since the executor is used unchecked. The progress is moved into
  // the task, so the pass can go on changing its own tokens while the callback reads this
  // snapshot.
  void report(TranscriptionProgress progress, bool inPrompt) {
    executor_->post([this, progress = std::move(progress), inPrompt] {
      if (ended_.load(std::memory_order_acquire)) return;
      std::optional<bool> answer = callback_(progress);
      // An empty optional does not compare equal to false, so both no answer and true let the pass
      // go on.
      if (answer == false && !inPrompt) {
        Logging::debug("Early stopping");
        flags_.set(true, windowId_);
      }
    });
  }

 private:
  TranscriptionCallback callback_;
  EarlyStopActor& flags_;
  Uuid windowId_;
  std::atomic<bool> ended_{false};
  std::unique_ptr<base::SerialExecutor> executor_;  // last: joined before the rest goes
};

// Registers the window's flag for the life of a pass and removes it on every way out.
class WindowFlag {
 public:
  WindowFlag(EarlyStopActor& flags, const Uuid& windowId) : flags_(flags), windowId_(windowId) {
    flags_.set(false, windowId_);
  }
  ~WindowFlag() {
    // A destructor must not throw, least of all while an error from the pass is unwinding, so a
    // missing flag is only logged.
    if (!flags_.remove(windowId_)) {
      Logging::error("Early stop flag not found for window: " + windowId_.string());
    }
  }
  WindowFlag(const WindowFlag&) = delete;
  WindowFlag& operator=(const WindowFlag&) = delete;

 private:
  EarlyStopActor& flags_;
  Uuid windowId_;
};

std::string tokenText(const VevaderTokenizer& tokenizer, std::int64_t token) {
  return tokenizer.decode({token});
}

float mean(const std::vector<float>& values) {
  // Avoids dividing zero by zero, which would put NaN into the averages.
  if (values.empty()) return 0;
  float sum = 0;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

// Keeps the ids below begin in their order, duplicates included. With begin 100, {5, 100, 7, 5}
// becomes {5, 7, 5}.
std::vector<std::int64_t> textTokens(const std::vector<std::int64_t>& tokens, std::int64_t begin) {
  std::vector<std::int64_t> kept;
  for (std::int64_t t : tokens) {
    if (t < begin) kept.push_back(t);
  }
  return kept;
}

// Timing accumulators of one pass.
struct PassTimings {
  // The spans overlap and must not be added up: loop covers a whole step, and nonPrediction covers
  // everything after the prediction, so it already holds the filtering, sampling and cache times.
  double loop = 0, predictions = 0, filtering = 0, sampling = 0, kvCaching = 0, nonPrediction = 0;
  double loopCount = 0, kvUpdates = 0;
  // Stays at this marker when no step runs or when the first step already ends the pass.
  double firstTokenTime = TranscriptionTimings::kNotYet;

  TranscriptionTimings record() const {
    TranscriptionTimings t;
    t.firstTokenTime = firstTokenTime;
    t.decodingLoop = loop;
    t.decodingPredictions = predictions;
    t.decodingFiltering = filtering;
    t.decodingSampling = sampling;
    t.decodingKvCaching = kvCaching;
    t.decodingNonPrediction = nonPrediction;
    t.totalDecodingLoops = loopCount;
    t.totalKVUpdateRuns = kvUpdates;
    return t;
  }
};

DecodingInputs& decodingInputs(DecodingInputsType& decoderInputs) {
  // The pointer form of the cast gives null on a mismatch, which becomes the engine's own error
  // rather than std::bad_cast.
  auto* inputs = dynamic_cast<DecodingInputs*>(&decoderInputs);
  if (!inputs) {
    throw VevaderError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
  }
  return *inputs;
}

// The model's inputs for one step, as the decoding inputs hold them now.
TextDecoderMLMultiArrayInputType stepInput(DecodingInputs& inputs,
                                           const AudioEncoderOutputType& encoderOutput) {
  // The values are matched by position, so their order must follow the input type.
  return {inputs.inputIds(),
          inputs.cacheLength(),
          inputs.keyCache(),
          inputs.valueCache(),
          inputs.kvCacheUpdateMask(),
          encoderOutput,
          inputs.decoderKeyPaddingMask()};
}

// One decoding pass over a window: the prompt is fed from the prefilled position on, then the
// model's own predictions, one token per step; result() makes the window's DecodingResult.
class DecodingPass {
 public:
  // The start position comes from cacheLength[0], so the caller must have set it before the pass
  // is built. Everything taken by reference here, the tokenizer's special tokens included, has to
  // outlive the pass.
  DecodingPass(TextDecoder& decoder, const VevaderTokenizer& tokenizer, DecodingInputs& inputs,
               const AudioEncoderOutputType& encoderOutput, TokenSampling& sampler,
               const DecodingOptions& options)
      : decoder_(decoder),
        tokenizer_(tokenizer),
        special_(tokenizer.specialTokens()),
        inputs_(inputs),
        encoderOutput_(encoderOutput),
        sampler_(sampler),
        options_(options),
        prefilled_(static_cast<std::int64_t>(inputs.cacheLength().value(0))) {
    // The position later indexes the prompt after a cast to an unsigned type, where a negative
    // number would turn into a huge index.
    if (prefilled_ < 0) {
      throw VevaderError::prepareDecoderInputsFailed("The cache length must not be negative");
    }
    currentTokens_ = inputs.initialPrompt();
    if (currentTokens_.empty()) {
      throw VevaderError::prepareDecoderInputsFailed("The decoder prompt is empty");
    }
    promptLength_ = static_cast<std::int64_t>(currentTokens_.size());
    // Prompt tokens get log probability 0, which keeps this list parallel to currentTokens_, index
    // for index.
    logProbs_.assign(currentTokens_.size(), 0.0f);
    // Matters when the prefill already covers the whole prompt: no step then forces a prompt
    // token, and the first prediction is fed this last one.
    nextToken_ = currentTokens_.back();
    filters_ = decoder.createLogitsFilters(options, prefilled_, promptLength_, tokenizer);
  }

  std::int64_t prefilled() const { return prefilled_; }

  // The position the steps end before: every step writes mask position t + 1 and cache
  // position t, both inside the cache.
  std::int64_t stepBound() const {
    // The smaller mask sets the limit because updateCaches writes to t + 1 in both. With 224
    // positions the bound is at most 223, so the last step is t = 222 and it writes index 223, the
    // final one. sampleLength is likewise an end position, not a number of new tokens: 10 with a
    // prefill of 3 allows seven steps, 3 to 9.
    std::int64_t positions =
        std::min(inputs_.kvCacheUpdateMask().count(), inputs_.decoderKeyPaddingMask().count());
    std::int64_t bound =
        std::min({options_.sampleLength, TextDecoder::kMaxTokenCount, positions - 1});
    Logging::debug("Running main loop for a maximum of " + std::to_string(bound) +
                   " iterations, starting at index " + std::to_string(prefilled_));
    return bound;
  }

  // The step at position t; false when the pass ends with it.
  bool step(std::int64_t t, ProgressReporter& reporter) {
    Stopwatch stepWatch;
    if (t < promptLength_) forcePromptToken(t);
    TextDecoderMLMultiArrayOutputType output = predict(t);
    Stopwatch afterPrediction;
    // Only the logits are moved out of the output; its cache part is still needed by updateCaches
    // below.
    const bool completed = sampleNext(filtered(std::move(*output.logits)), t);
    const bool stop = stops(completed, t);
    if (!stop) {
      // Earlier predictions are dropped because the prompt already holds the token for the next
      // position. With a prompt of 4, step 2 appends nothing, while step 3 feeds the last prompt
      // token and its prediction becomes token 4.
      if (t >= promptLength_ - 1) {
        currentTokens_.push_back(nextToken_);
        logProbs_.push_back(nextLogProb_);
      }
      // Runs for prompt steps too, since later predictions attend to the prompt's keys and values.
      // A stopping step skips it, along with the append and the progress report.
      updateCaches(output, t);
      if (reporter.active()) reportProgress(reporter, t);
    }
    // Recorded before the early return, so the step that ends the pass is counted as well.
    timing_.nonPrediction += afterPrediction.seconds();
    timing_.loop += stepWatch.seconds();
    timing_.loopCount += 1;
    if (stop) return false;
    if (t == prefilled_) {
      if (debugEnabled()) {
        Logging::debug("Found first token at: " + base::formatFixed(currentAbsoluteTime(), 6));
      }
      timing_.firstTokenTime = currentAbsoluteTime();
    }
    return true;
  }

  // The order is fixed by the data: keepTranscript fills the tokens and log probabilities, the
  // averages, language and text are derived from those, and the fallback judgement comes after the
  // values it weighs.
  DecodingResult result() {
    DecodingResult result;
    // The alignment buffer exists whether or not the model wrote to it, so it is handed out only
    // if a step recorded weights.
    result.cache = DecodingCache{
        inputs_.keyCache(), inputs_.valueCache(),
        alignmentRecorded_ ? std::optional(inputs_.alignmentWeights()) : std::nullopt};
    keepTranscript(sampler_.finalize(currentTokens_, logProbs_), result);
    std::vector<float> keptLogProbs;
    // keepTranscript stores one token per entry, so the first pair is the whole entry. The
    // resulting list lines up with result.tokens, which findLanguage relies on.
    for (const auto& entry : result.tokenLogProbs) keptLogProbs.push_back(entry.begin()->second);
    result.avgLogProb = mean(keptLogProbs);
    result.compressionRatio =
        TextUtilities::compressionRatio(textTokens(result.tokens, special_.specialTokenBegin));
    // A greedy sampler carries its own temperature in half precision, where 0.2 is held as about
    // 0.19995; rounding to three places brings 0.2 back. Other samplers report the requested
    // temperature.
    if (auto* greedy = dynamic_cast<GreedyTokenSampler*>(&sampler_)) {
      result.temperature = rounded(greedy->temperature.toFloat(), kTemperaturePlaces);
    } else {
      result.temperature = options_.temperature;
    }
    findLanguage(result, keptLogProbs);
    result.text = tokenizer_.decode(result.tokens);
    Logging::debug("Completed window: " + result.text);
    result.noSpeechProb = 0;
    result.fallback =
        DecodingFallback::fromRules(options_, firstTokenTooUnlikely_, result.noSpeechProb,
                                    result.compressionRatio, result.avgLogProb);
    result.timings = timing_.record();
    return result;
  }

 private:
  // Within the prompt the prompt's token is fed, except that a timestamp the model predicted
  // replaces a timestamp at the prompt's end.
  void forcePromptToken(std::int64_t t) {
    auto& slot = currentTokens_[static_cast<std::size_t>(t)];
    // Both the prompt's last token and the prediction from the step before must be timestamps,
    // that is, ids from timeTokenBegin up. If timestamps began at 100, a prompt ending in 100
    // after a prediction of 105 would have its last slot rewritten to 105, and 105 would be fed; a
    // predicted 42 would be discarded and 100 fed.
    bool skip = t == promptLength_ - 1 && slot >= special_.timeTokenBegin &&
                nextToken_ >= special_.timeTokenBegin;
    if (skip) {
      slot = nextToken_;
    } else {
      nextToken_ = slot;
    }
    if (debugEnabled()) {
      Logging::debug(std::string(skip ? "Skipping" : "Forcing") + " prompt tokenIndex: " +
                     std::to_string(t) + ", token: " + std::to_string(nextToken_) +
                     ", text: " + tokenText(tokenizer_, nextToken_));
    }
  }

  // The model's prediction for the next token at position t.
  TextDecoderMLMultiArrayOutputType predict(std::int64_t t) {
    // The model reads the token and its position from element 0 of these two arrays. Overwriting
    // cacheLength on each step is why the starting position was saved in prefilled_ beforehand.
    inputs_.inputIds().setValue(0, static_cast<double>(nextToken_));
    inputs_.cacheLength().setValue(0, static_cast<double>(t));
    // Limits the table to the first four steps: with a prefill of 3, positions 3 to 6.
    if (t <= prefilled_ + TextDecoder::kDebugSteps - 1 && debugEnabled()) {
      TextDecoder::debugCaches(inputs_, t, prefilled_);
    }
    Stopwatch predictionWatch;
    std::optional<TextDecoderMLMultiArrayOutputType> output =
        decoder_.predictLogits(stepInput(inputs_, encoderOutput_));
    // Both checks are needed, because predictLogits answers with an output that has no logits when
    // no model is loaded.
    if (!output || !output->logits) {
      throw VevaderError::decodingLogitsFailed("Unable to decode logits");
    }
    timing_.predictions += predictionWatch.seconds();
    return std::move(*output);
  }

  ml::MultiArray filtered(ml::MultiArray logits) {
    Stopwatch filteringWatch;
    // The filters form a chain in which each one works on the logits the one before returned, so
    // their order in the list can change the outcome.
    for (const auto& filter : filters_) {
      logits = filter->filterLogits(std::move(logits), currentTokens_);
    }
    timing_.filtering += filteringWatch.seconds();
    return logits;
  }

  // Samples the next token and its log probability; true when the sampler is done.
  bool sampleNext(const ml::MultiArray& logits, std::int64_t t) {
    Stopwatch samplingWatch;
    // The sampler returns whole sequences, but only the last token and its log probability are
    // taken. The pass extends its own lists in step, after the stop decision.
    SamplingResult sampled = sampler_.update(currentTokens_, logits, logProbs_);
    if (sampled.tokens.empty() || sampled.logProbs.empty()) {
      throw VevaderError::decodingFailed("The sampler returned no token");
    }
    nextToken_ = sampled.tokens.back();
    nextLogProb_ = sampled.logProbs.back();
    if (debugEnabled()) {
      Logging::debug("Predicted next tokenIndex: " + std::to_string(t + 1) + ", token: " +
                     std::to_string(nextToken_) + ", text: " + tokenText(tokenizer_, nextToken_));
    }
    timing_.sampling += samplingWatch.seconds();
    return sampled.completed;
  }

  // The pass ends when the sampler is done, when the first token is too unlikely, or when
  // the tokens fill the pass.
  bool stops(bool completed, std::int64_t t) {
    bool stop = completed;
    // Tested on the first step alone. With a threshold of -1.5, a log probability of -2.0 ends the
    // pass, and the remembered flag then feeds the fallback judgement; without a threshold this
    // test never stops it.
    if (t == prefilled_) {
      firstTokenTooUnlikely_ = options_.firstTokenLogProbThreshold &&
                               nextLogProb_ < *options_.firstTokenLogProbThreshold;
      stop = stop || firstTokenTooUnlikely_;
    }
    // The size is taken before the new token is appended. With 222 tokens the step may still add
    // one, making 223; the next step then stops and its token is dropped.
    return stop || static_cast<std::int64_t>(currentTokens_.size()) >= TextDecoder::kMaxTokenCount;
  }

  // The step's key/value into cache position t, the masks moved on to position t + 1, and
  // its alignment weights kept.
  void updateCaches(const TextDecoderMLMultiArrayOutputType& output, std::int64_t t) {
    Stopwatch cacheWatch;
    // Keys and values are written only as a pair, since a position holding one without the other
    // would not be usable.
    if (output.cache && output.cache->keyCache && output.cache->valueCache) {
      TextDecoding::updateKVCache(inputs_.keyCache(), *output.cache->keyCache, inputs_.valueCache(),
                                  *output.cache->valueCache, t);
    }
    // Prepares the next prediction, so it must come after the current one. After t = 5 the padding
    // mask opens position 6 and the update mask's single 1 moves from 5 to 6.
    inputs_.decoderKeyPaddingMask().setValue(t + 1, DecodingInputs::kAttend);
    inputs_.kvCacheUpdateMask().setValue(t, 0);
    inputs_.kvCacheUpdateMask().setValue(t + 1, 1);
    if (output.cache && output.cache->alignmentWeights) {
      TextDecoding::updateAlignmentWeights(inputs_.alignmentWeights(),
                                           *output.cache->alignmentWeights, t);
      alignmentRecorded_ = true;
    }
    timing_.kvCaching += cacheWatch.seconds();
    timing_.kvUpdates += 1;
  }

  void reportProgress(ProgressReporter& reporter, std::int64_t t) const {
    TranscriptionProgress progress;
    progress.text = tokenizer_.decode(options_.skipSpecialTokens
                                          ? textTokens(currentTokens_, special_.specialTokenBegin)
                                          : currentTokens_);
    progress.tokens = currentTokens_;
    // The prompt's zeros count here: three prompt tokens and one at -0.8 give -0.2.
    progress.avgLogprob = mean(logProbs_);
    progress.compressionRatio = TextUtilities::compressionRatio(currentTokens_);
    progress.timings = timing_.record();
    // True up to the step before the one that feeds the last prompt token, so a false answer
    // cannot stop a pass that has produced nothing yet.
    reporter.report(std::move(progress), t < promptLength_ - 1);
  }

  // The finalized tokens from the start of transcript to the first end token after it (or
  // the last token), each with its log probability.
  void keepTranscript(const SamplingResult& finalized, DecodingResult& result) const {
    // With S as start and E as end token, {9, S, 5, E, E} keeps {S, 5, E}. Without S it begins at
    // index 0, and without E it runs to the last token.
    const auto& tokens = finalized.tokens;
    auto startIt = std::find(tokens.begin(), tokens.end(), special_.startOfTranscriptToken);
    std::size_t start =
        startIt == tokens.end() ? 0 : static_cast<std::size_t>(startIt - tokens.begin());
    auto endIt = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end(),
                           special_.endToken);
    std::size_t end = endIt == tokens.end() ? tokens.size() - 1
                                            : static_cast<std::size_t>(endIt - tokens.begin());
    std::size_t logCount = std::min(tokens.size(), finalized.logProbs.size());
    // The second condition also covers an empty sequence, where size() - 1 wraps to the largest
    // value and i <= end alone would run on. Tokens beyond the log probabilities get 0.
    for (std::size_t i = start; i <= end && i < tokens.size(); ++i) {
      result.tokens.push_back(tokens[i]);
      float logProb = i < logCount ? finalized.logProbs[i] : 0.0f;
      result.tokenLogProbs.push_back({{tokens[i], logProb}});
    }
  }

  // The language the window was decoded in, not the one asked for: a code without a token
  // decodes as English, and so does every window of an English-only model. The prompt's
  // language token comes first; without one, the token the model chose.
  void findLanguage(DecodingResult& result, const std::vector<float>& keptLogProbs) const {
    result.language = std::string(Constants::defaultLanguageCode);
    result.languageProbs = {{result.language, 0.0f}};
    if (!decoder_.isModelMultilingual()) return;
    const std::set<std::int64_t>& languages = tokenizer_.allLanguageTokens();
    // The first language token wins and ends the search; if there is none, the default set above
    // stays.
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
      if (!languages.contains(result.tokens[i])) continue;
      result.language = trimmingSpecialTokenCharacters(tokenText(tokenizer_, result.tokens[i]));
      result.languageProbs = {{result.language, keptLogProbs[i]}};
      break;
    }
  }

  TextDecoder& decoder_;
  const VevaderTokenizer& tokenizer_;
  const SpecialTokens& special_;
  DecodingInputs& inputs_;
  const AudioEncoderOutputType& encoderOutput_;
  TokenSampling& sampler_;
  const DecodingOptions& options_;
  // The first position this pass runs, fixed for its lifetime.
  const std::int64_t prefilled_;
  std::int64_t promptLength_ = 0;
  std::vector<std::shared_ptr<const LogitsFiltering>> filters_;
  // The prompt followed by the accepted predictions. Filters and sampler see it without the token
  // being chosen.
  std::vector<std::int64_t> currentTokens_;
  std::vector<float> logProbs_;
  // The token the next prediction is fed; during the prompt, forcePromptToken normally overwrites
  // it.
  std::int64_t nextToken_ = 0;
  float nextLogProb_ = 0;
  PassTimings timing_;
  bool firstTokenTooUnlikely_ = false;
  bool alignmentRecorded_ = false;
};

}  // namespace

// Hands out a shared pointer copied under the lock, so a caller's tokenizer stays alive even if
// setTokenizer replaces it meanwhile.
std::shared_ptr<const VevaderTokenizer> TextDecoder::tokenizer() const {
  std::lock_guard lock(mutex_);
  return tokenizer_;
}

void TextDecoder::setTokenizer(std::shared_ptr<const VevaderTokenizer> tokenizer) {
  std::lock_guard lock(mutex_);
  tokenizer_ = std::move(tokenizer);
}

std::shared_ptr<VevaderMLModel> TextDecoder::prefillData() const {
  std::lock_guard lock(mutex_);
  return prefillData_;
}

void TextDecoder::setPrefillData(std::shared_ptr<VevaderMLModel> prefillData) {
  std::lock_guard lock(mutex_);
  prefillData_ = std::move(prefillData);
}

bool TextDecoder::isModelMultilingual() const {
  std::lock_guard lock(mutex_);
  return isModelMultilingual_;
}

// A pass reads this flag when it builds the timestamp rules and again when it names the language,
// so it should not change while a pass runs.
void TextDecoder::setIsModelMultilingual(bool multilingual) {
  std::lock_guard lock(mutex_);
  isModelMultilingual_ = multilingual;
}

// Returns a copy of the list, which a pass can walk without holding the lock.
std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> TextDecoder::logitsFilters()
    const {
  std::lock_guard lock(mutex_);
  return logitsFilters_;
}

// Takes effect from the next pass on, since a running one collected its filters when it was built.
void TextDecoder::setLogitsFilters(
    std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> filters) {
  std::lock_guard lock(mutex_);
  logitsFilters_ = std::move(filters);
}

bool TextDecoder::supportsWordTimestamps() const {
  return ModelUtilities::getModelOutputDimention(model(), "alignment_heads_weights", kAlignmentAxis)
      .has_value();
}

std::optional<std::int64_t> TextDecoder::logitsSize() const {
  return ModelUtilities::getModelOutputDimention(model(), "logits", kLogitsSizeAxis);
}

std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const {
  return ModelUtilities::getModelInputDimention(model(), "key_cache", kEmbedDimAxis);
}

std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
  return ModelUtilities::getModelInputDimention(model(), "key_cache", kSequenceAxis);
}

std::optional<std::int64_t> TextDecoder::windowSize() const {
  return ModelUtilities::getModelInputDimention(model(), "encoder_output_embeds", kSequenceAxis);
}

std::optional<std::int64_t> TextDecoder::embedSize() const {
  return ModelUtilities::getModelInputDimention(model(), "encoder_output_embeds", kEmbedDimAxis);
}

void TextDecoder::unloadModel() {
  setModel(nullptr);
  std::lock_guard lock(mutex_);
  prefillData_.reset();
  // The filter was sized by this model's logits, and the next model may have another size.
  languageLogitsFilter_.reset();
}

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(
    const TextDecoderMLMultiArrayInputType& input) {
  // The local pointer keeps the model alive through the prediction, even if unloadModel runs on
  // another thread.
  std::shared_ptr<ml::Model> model = this->model();
  if (!model) return TextDecoderMLMultiArrayOutputType{};
  TextDecoderInput features(input.inputIds, input.cacheLength, input.keyCache, input.valueCache,
                            input.kvCacheUpdateMask, input.encoderOutputEmbeds,
                            input.decoderKeyPaddingMask);
  // Reached once per prediction, so a pass meets this check on every step.
  checkCancellation();
  TextDecoderOutput output(asyncPrediction(*model, features));
  DecodingCache cache{output.key_cache_updates(), output.value_cache_updates(),
                      output.alignment_heads_weights()};
  return TextDecoderMLMultiArrayOutputType{output.logits(), std::move(cache)};
}

std::vector<std::shared_ptr<const LogitsFiltering>> TextDecoder::createLogitsFilters(
    const DecodingOptions& options, std::int64_t /*prefilledIndex*/,
    std::int64_t initialPromptIndex, const VevaderTokenizer& tokenizer) const {
  // An unset list counts as empty. The additions below go to this local list and leave the
  // caller's stored filters unchanged.
  std::vector<std::shared_ptr<const LogitsFiltering>> filters =
      logitsFilters().value_or(std::vector<std::shared_ptr<const LogitsFiltering>>{});
  const SpecialTokens& special = tokenizer.specialTokens();
  if (options.suppressBlank) {
    // The blank rule belongs to the first sampled position, where the sequence holds exactly
    // the prompt; the prefilled index would name a position the loop has already passed.
    filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
  }
  if (!options.supressTokens.empty()) {
    filters.push_back(std::make_shared<SuppressTokensFilter>(
        textTokens(options.supressTokens, special.specialTokenBegin)));
  }
  if (!options.withoutTimestamps) {
    std::optional<std::int64_t> maxInitial;
    if (options.maxInitialTimestamp) {
      // Converts seconds to timestamp steps: 1.0 s gives 50. The cast below drops any fraction.
      float steps = *options.maxInitialTimestamp / kTimestampSeconds;
      constexpr float kLimit = 9.2e18f;
      // Converting a float that is NaN, infinite or beyond the 64-bit range to an integer is
      // undefined. The limit lies just under 2^63, and values outside it leave maxInitial unset.
      if (std::isfinite(steps) && std::fabs(steps) < kLimit) {
        maxInitial = static_cast<std::int64_t>(steps);
      }
    }
    filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex,
                                                             maxInitial, isModelMultilingual()));
  }
  return filters;
}

DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType& encoderOutput,
                                       DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                       const DecodingOptions& options,
                                       const TranscriptionCallback& callback) {
  // Held for the whole call, because the pass keeps only references into the tokenizer.
  std::shared_ptr<const VevaderTokenizer> tokenizer = this->tokenizer();
  if (!tokenizer) throw VevaderError::tokenizerUnavailable("Tokenizer is unavailable");
  DecodingPass pass(*this, *tokenizer, decodingInputs(decoderInputs), encoderOutput, sampler,
                    options);
  const std::int64_t bound = pass.stepBound();
  // The flags of concurrent passes live in one shared actor, so each pass needs a key of its own.
  const Uuid windowId = Uuid::random();
  WindowFlag flag(earlyStopActor_, windowId);
  // Must be declared after the flag: locals are destroyed in reverse order, so the reporter waits
  // for its callback before the flag is removed, and no late answer sets a flag that is gone.
  ProgressReporter reporter(callback, earlyStopActor_, windowId);
  for (std::int64_t t = pass.prefilled(); t < bound; ++t) {
    // The flag is polled after the step, and callbacks run on their own thread, so a false answer
    // may take effect some steps later. If the prefill already reaches the bound, no step runs and
    // the result is made from the prompt alone.
    if (!pass.step(t, reporter) || earlyStopActor_.get(windowId)) break;
  }
  return pass.result();
}

// Builds the filter on first use and then shares it until unloadModel. The lock is released while
// the logits size is read from the model, hence the second look before storing.
std::shared_ptr<const LanguageLogitsFilter> TextDecoder::languageFilter(
    const VevaderTokenizer& tokenizer) {
  {
    std::lock_guard lock(mutex_);
    if (languageLogitsFilter_) return languageLogitsFilter_;
  }
  std::optional<std::int64_t> logitsDim = logitsSize();
  if (!logitsDim) throw VevaderError::modelsUnavailable("Failed to read logits size from model");
  std::lock_guard lock(mutex_);
  // Another detection may have built it meanwhile; the first one stays.
  if (!languageLogitsFilter_) {
    languageLogitsFilter_ =
        std::make_shared<LanguageLogitsFilter>(tokenizer.allLanguageTokens(), *logitsDim, 0);
  }
  return languageLogitsFilter_;
}

DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                           DecodingInputsType& decoderInputs,
                                           TokenSampling& sampler, const DecodingOptions&,
                                           ml::Half) {
  std::shared_ptr<const VevaderTokenizer> tokenizer = this->tokenizer();
  if (!tokenizer) throw VevaderError::tokenizerUnavailable("Tokenizer is unavailable");
  std::shared_ptr<const LanguageLogitsFilter> filter = languageFilter(*tokenizer);
  // The sequence is just the start token at position 0, and the token predicted after it names the
  // language.
  std::vector<std::int64_t> tokens{tokenizer->specialTokens().startOfTranscriptToken};
  std::vector<float> logProbs{0.0f};
  DecodingInputs& inputs = decodingInputs(decoderInputs);
  inputs.inputIds().setValue(0, static_cast<double>(tokens.back()));
  // decodeText takes its starting position from this same element, so inputs reused after a
  // detection start at 0 unless the caller sets it again.
  inputs.cacheLength().setValue(0, 0);
  Stopwatch predictionWatch;
  Logging::debug("Detecting language...");
  std::optional<TextDecoderMLMultiArrayOutputType> output =
      predictLogits(stepInput(inputs, encoderOutput));
  if (!output || !output->logits) {
    Logging::error("Unable to decode logits");
    throw VevaderError::decodingLogitsFailed("Unable to decode logits from the model output");
  }
  double predictionTime = predictionWatch.seconds();
  ml::MultiArray logits = filter->filterLogits(*output->logits, tokens);
  Stopwatch samplingWatch;
  SamplingResult sampled = sampler.update(tokens, logits, logProbs);
  double samplingTime = samplingWatch.seconds();
  if (sampled.tokens.empty()) throw VevaderError::decodingFailed("The sampler returned no token");

  DecodingResult result;
  const std::set<std::int64_t>& languages = tokenizer->allLanguageTokens();
  // Tokens that are no language, such as a start token the sampler hands back, are skipped. The
  // stored values are log probabilities, with 0 where the sampler gave none.
  for (std::size_t i = 0; i < sampled.tokens.size(); ++i) {
    if (!languages.contains(sampled.tokens[i])) continue;
    float logProb = i < sampled.logProbs.size() ? sampled.logProbs[i] : 0.0f;
    result.languageProbs[trimmingSpecialTokenCharacters(tokenText(*tokenizer, sampled.tokens[i]))] =
        logProb;
  }
  // The answer is the last token sampled. Its code must also be in the engine's own language list,
  // otherwise the default language is reported.
  std::string code = trimmingSpecialTokenCharacters(tokenText(*tokenizer, sampled.tokens.back()));
  if (Constants::languageCodes().contains(code)) {
    Logging::debug("Detected language: " + code);
    result.language = code;
  } else {
    std::string fallback(Constants::defaultLanguageCode);
    Logging::error("Detected language " + code + " is not supported, defaulting to " + fallback);
    result.language = fallback;
  }
  TranscriptionTimings timings;
  timings.decodingPredictions = predictionTime;
  timings.decodingSampling = samplingTime;
  result.timings = timings;
  return result;
}

void TextDecoder::debugCaches(DecodingInputs& inputs, std::int64_t, std::int64_t prefillSize) {
  // Checked here as well, because this public function can be called directly and not just from
  // predict.
  if (!debugEnabled()) return;
  Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
  using base::formatFixed;
  Logging::debug("Cache Length: " + formatFixed(inputs.cacheLength().value(0), 0, 2) +
                 " Input Token: " + formatFixed(inputs.inputIds().value(0), 0, 4));
  Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
  ml::MultiArray& alignment = inputs.alignmentWeights();
  // A buffer that is not two-dimensional gives 0, so each row of the table then shows the buffer's
  // first value.
  std::int64_t frames = alignment.shape().size() == 2 ? alignment.shape()[1] : 0;
  // With a prefill of 3 the table has at most 7 rows; short masks or the context limit cut it
  // further.
  std::int64_t rows =
      std::min({prefillSize + kDebugSteps, Constants::maxTokenContext,
                inputs.kvCacheUpdateMask().count(), inputs.decoderKeyPaddingMask().count()});
  // Each value is read inside its own array: row i of the alignment buffer is i × frames.
  auto at = [](const ml::MultiArray& array, std::int64_t i) {
    return i >= 0 && i < array.count() ? array.value(i) : 0.0;
  };
  for (std::int64_t i = 0; i < rows; ++i) {
    Logging::debug(formatFixed(at(inputs.keyCache(), i), 6, 9) + " | " +
                   formatFixed(at(inputs.valueCache(), i), 6, 9) + " | " +
                   formatFixed(at(alignment, i * frames), 6, 9) + " | " +
                   formatFixed(at(inputs.kvCacheUpdateMask(), i), 0, 11) + " | " +
                   formatFixed(at(inputs.decoderKeyPaddingMask(), i), 0, 12) + " | " +
                   std::to_string(i));
  }
}

}  // namespace engine
