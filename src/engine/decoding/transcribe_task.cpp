/*
 * Drives a transcription from raw samples to a single result. run checks the options, prepares the
 * decoder inputs once, clamps the seek clips to the audio and calls runWindow until each clip is
 * used up. A window is encoded, decoded down a ladder of temperatures, split into segments and
 * then used to choose the next seek. RunState carries the seek, decoder inputs, language, segments
 * and tokens from window to window, while timings_ and windowId_ belong to the task. Decoder
 * inputs must be prefilled before their cache length is read, because later resets go back to that
 * length.
 */
#include "engine/decoding/transcribe_task.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <sstream>

#include "base/cancellation.h"
#include "base/text.h"
#include "engine/audio/audio_processor.h"
#include "engine/core/constants.h"
#include "engine/core/logging.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/timing_clock.h"
#include "engine/decoding/token_sampling.h"
#include "engine/models/task_cancellation.h"

namespace engine {

namespace {

constexpr std::size_t kLineSize = 256;

// Divides in 32-bit float and keeps two decimals for the log, so at 16000 samples per second 24000
// samples read "1.50".
std::string seconds(std::int64_t samples) {
  return base::formatFixed(
      static_cast<double>(static_cast<float>(samples) / static_cast<float>(Constants::sampleRate)),
      2);
}

// A 16-bit temperature as its own shortest text: 0x3266 is "0.2", not the "0.19995117" of the
// float it widens to.
std::string halfText(ml::Half value) {
  // Works by trial: print the value with 1, 2, ... significant digits, parse the text back, round
  // it to half precision and stop at the first text that gives the same bits. For 0x3266 one digit
  // prints 2e-01, which rounds back to 0x3266, so the loop ends at once.
  const float wide = value.toFloat();
  if (!std::isfinite(wide) || wide == 0) return base::formatFloat(wide);
  // Half precision has 11 significant bits, and five decimal digits are enough to tell any two
  // such values apart.
  constexpr int kMaxHalfDigits = 5;
  for (int digits = 1; digits <= kMaxHalfDigits; ++digits) {
    char buffer[32];
    // The precision argument of scientific format counts digits after the point, hence digits - 1
    // for a total of digits.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, wide,
                                       std::chars_format::scientific, digits - 1);
    float shortest = 0;
    std::from_chars(buffer, written.ptr, shortest);
    // Compares bit patterns and not floats, since the short decimal and the widened half are
    // different floats even when they name the same half.
    if (ml::Half(shortest).bits() == value.bits()) return base::formatFloat(shortest);
  }
  return base::formatFloat(wide);
}

std::string currentDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
  // The result is UTC, which is why the offset in the format below can be a fixed +0000.
  gmtime_r(&now, &utc);
  char buffer[kLineSize];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

// Both list texts are appended piece by piece: GCC 12 misreads a literal + std::string chain
// here as an overlapping copy (-Wrestrict).
std::string promptText(const VevaderTokenizer& tokenizer, const std::vector<std::int64_t>& prompt) {
  std::string text = "[";
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    // An id the tokenizer has no token for shows as an empty pair of quotes, so positions in the
    // list still match positions in the prompt.
    text += tokenizer.convertIdToToken(prompt[i]).value_or("");
    text += '"';
  }
  return text + "]";
}

// The clip margin in samples; the option must give a finite, non-negative sample count.
std::int64_t clipMargin(const DecodingOptions& options) {
  float margin = options.windowClipTime * static_cast<float>(Constants::sampleRate);
  // Converting a float outside the target's range to an integer is undefined, so the limit is
  // tested before the cast. With 16000 samples per second, a windowClipTime of 0.5 gives a margin
  // of 8000.
  constexpr float kLimit = 9.2e18f;  // below 2^63
  if (!std::isfinite(margin) || margin < 0 || margin >= kLimit) {
    throw VevaderError::transcriptionFailed(
        "windowClipTime must be a finite number of seconds "
        "not below zero");
  }
  return static_cast<std::int64_t>(margin);
}

// Scratch inputs for language detection: the same caches, but masks that let the start of
// transcript at position 0 attend to itself only, and ids of its own.
std::shared_ptr<DecodingInputsType> detectionInputs(
    const std::shared_ptr<DecodingInputsType>& inputs) {
  auto real = std::dynamic_pointer_cast<DecodingInputs>(inputs);
  // Inputs of another implementation have no masks that can be rebuilt here, so they are handed
  // back as they are and detection then works on the caller's own object.
  if (!real) return inputs;
  ml::MultiArray updateMask(real->kvCacheUpdateMask().shape(), ml::MultiArrayDataType::int32);
  ml::MultiArray paddingMask(real->decoderKeyPaddingMask().shape(),
                             ml::MultiArrayDataType::float16);
  // Masks all positions first and then opens position 0 alone; the count checks keep an empty mask
  // from being written at index 0.
  paddingMask.fill(DecodingInputs::kMasked);
  if (updateMask.count() > 0) updateMask.setValue(0, 1);
  if (paddingMask.count() > 0) paddingMask.setValue(0, DecodingInputs::kAttend);
  // The ids and the cache length are cloned so that detection can change them without moving the
  // real decoding position. The key and value caches are passed on without a clone.
  return std::make_shared<DecodingInputs>(
      real->initialPrompt(), real->inputIds().clone(), real->cacheLength().clone(),
      real->keyCache(), real->valueCache(), real->alignmentWeights(), std::move(updateMask),
      std::move(paddingMask), real->prefillKeyCache(), real->prefillValueCache());
}

// Folds one decoding attempt into the running totals. The first token time is a point in time, so
// the earliest one wins, while durations and counters add up. Attempts that end in a fallback are
// added too.
void addPassTimings(TranscriptionTimings& into, const TranscriptionTimings& pass) {
  into.firstTokenTime = std::min(into.firstTokenTime, pass.firstTokenTime);
  into.decodingPredictions += pass.decodingPredictions;
  into.decodingFiltering += pass.decodingFiltering;
  into.decodingSampling += pass.decodingSampling;
  into.decodingKvCaching += pass.decodingKvCaching;
  into.decodingNonPrediction += pass.decodingNonPrediction;
  into.totalDecodingLoops += pass.totalDecodingLoops;
  into.totalKVUpdateRuns += pass.totalKVUpdateRuns;
}

}  // namespace

// The mutable state of one run, created on the stack in run and passed by reference to the window
// steps, so nothing in it survives into the next run.
struct TranscribeTask::RunState {
  std::optional<DecodingOptions> callerOptions;
  DecodingOptions options;
  // Counted in samples, like seek and clipMargin, whatever the word frames suggests: run sets it
  // to the size of the audio span.
  std::int64_t contentFrames = 0;
  std::int64_t clipMargin = 0;
  std::optional<std::string> detectedLanguage;
  std::vector<TranscriptionSegment> allSegments;
  std::vector<std::int64_t> allTokens;
  // Shared by all windows of the run, and replaced when language detection prefills the prompt
  // again.
  std::shared_ptr<DecodingInputsType> decoderInputs;
  // Cache length measured right after the prefill in run; it is handed to reset after a window and
  // after a failed attempt.
  std::int64_t prefilledCacheSize = 0;
  std::int64_t maxTokenContext = Constants::maxTokenContext;
  std::int64_t fallbackCount = 0;
  std::int64_t seek = 0;
};

TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings,
                               std::shared_ptr<base::Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor,
                               std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker,
                               std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<const VevaderTokenizer> tokenizer)
    : timings_(currentTimings),
      progress_(progress ? std::move(progress) : base::Progress::make()),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor)
                                     : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)),
      windowId_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

// The parameters are unnamed because the default hook ignores them; encodeWindow calls it after
// padding and before the mel features, and its time counts as audio processing.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType&, std::int64_t, std::int64_t) {
}

std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(
    std::int64_t, std::int64_t, std::vector<TranscriptionSegment> originalSegments) {
  return originalSegments;
}

// Rounds to half precision at each step: the increment, the product and the sum. With temperature
// 0 and increment 0.2 the step is 0.19995117; at i = 3 the product 0.59985352 lies midway between
// two halves and goes to the even one, 0.59960938, not to the half nearest 0.6. A count of 0 still
// gives one entry, so the ladder is never empty.
std::vector<ml::Half> TranscribeTask::temperatureLadder(float temperature, float increment,
                                                        std::int64_t fallbackCount) {
  if (fallbackCount < 0 || fallbackCount > kMaxTemperatureFallbackCount) {
    throw VevaderError::transcriptionFailed("temperatureFallbackCount must lie between 0 and " +
                                            std::to_string(kMaxTemperatureFallbackCount) +
                                            ", not " + std::to_string(fallbackCount));
  }
  const ml::Half base(temperature);
  const ml::Half step(increment);
  std::vector<ml::Half> ladder;
  for (std::int64_t i = 0; i <= fallbackCount; ++i) {
    ml::Half index(static_cast<float>(i));
    ml::Half product(index.toFloat() * step.toFloat());
    ladder.emplace_back(base.toFloat() + product.toFloat());
  }
  return ladder;
}

// Must be called after either counter changes, since wrapped callbacks read only the stored
// number. Relaxed order is enough because no other data is published through it.
void TranscribeTask::publishWindowId() {
  double id = timings_.totalDecodingWindows - timings_.totalDecodingFallbacks;
  windowId_->store(static_cast<std::int64_t>(id), std::memory_order_relaxed);
}

TranscriptionCallback TranscribeTask::wrapCallback(const TranscriptionCallback& callback) {
  if (!callback) return nullptr;  // the decoder then builds no progress at all
  // The wrapper holds the id weakly and captures no pointer to the task. Once the task is gone the
  // lock fails, and the wrapper answers nullopt without reaching the caller's callback.
  std::weak_ptr<std::atomic<std::int64_t>> windowId = windowId_;
  return [windowId, callback](const TranscriptionProgress& progress) -> std::optional<bool> {
    std::shared_ptr<std::atomic<std::int64_t>> id = windowId.lock();
    if (!id) return std::nullopt;
    // The progress arrives as const, so the id is stamped on a copy. It is loaded when the report
    // is made, not when the wrapper is built.
    TranscriptionProgress copy = progress;
    copy.windowId = id->load(std::memory_order_relaxed);
    return callback(copy);
  };
}

std::shared_ptr<TranscriptionResult> TranscribeTask::run(
    std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
  SignpostInterval interval("TranscribeAudio", Logging::TranscribeTask::signposter());
  // Keeps the earliest start seen, so a start time already present in the timings passed in, or
  // left by a former run, is not overwritten by a later one.
  timings_.pipelineStart = std::min(timings_.pipelineStart, currentAbsoluteTime());
  Logging::debug("Starting pipeline at: " + currentDate());
  if (!tokenizer_) throw VevaderError::tokenizerUnavailable("Tokenizer is unavailable");

  RunState state;
  state.callerOptions = decodeOptions;
  state.options = decodeOptions.value_or(DecodingOptions());
  // Overrides the caller's value: verbose follows the log level alone, and is on for any level but
  // none.
  state.options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  // This check and the ladder built next run before any model work, so bad options fail early. The
  // ladder itself is discarded here and built again for each window.
  state.clipMargin = clipMargin(state.options);
  temperatureLadder(state.options.temperature, state.options.temperatureIncrementOnFallback,
                    state.options.temperatureFallbackCount);  // refuses a ladder it cannot build
  state.maxTokenContext = decodeOptions ? decodeOptions->sampleLength : Constants::maxTokenContext;
  state.contentFrames = static_cast<std::int64_t>(audioArray.size());
  // The first clip point is taken off the audio length, so 30 s of audio whose first clip starts
  // at 10 counts as 20 s of input.
  double firstClip = decodeOptions && !decodeOptions->clipTimestamps.empty()
                         ? static_cast<double>(decodeOptions->clipTimestamps.front())
                         : 0.0;
  timings_.inputAudioSeconds =
      static_cast<double>(state.contentFrames) / static_cast<double>(Constants::sampleRate) -
      firstClip;

  Stopwatch initWatch;
  state.decoderInputs =
      textDecoder_->prepareDecoderInputs({tokenizer_->specialTokens().startOfTranscriptToken});
  timings_.decodingInit = initWatch.seconds();
  Logging::debug("Decoder init time: " + base::formatDouble(timings_.decodingInit));

  Stopwatch prefillWatch;
  if (state.options.usePrefillPrompt) {
    state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, state.options);
  }
  // Read after the optional prefill on purpose: a length taken earlier would leave the prefilled
  // part out of what reset is told to keep.
  state.prefilledCacheSize = static_cast<std::int64_t>(state.decoderInputs->cacheLength().value(0));
  timings_.prefill = prefillWatch.seconds();
  Logging::debug("Prefill time: " + base::formatDouble(timings_.prefill));
  if (Logging::shared().passes(Logging::MessageType::debug)) {
    Logging::debug("Prefill prompt: " +
                   promptText(*tokenizer_, state.decoderInputs->initialPrompt()));
  }

  std::vector<SeekClip> clips = state.options.prepareSeekClips(state.contentFrames);
  std::string clipText = "[";
  std::int64_t total = 0;
  for (SeekClip& clip : clips) {
    // Clip points beyond the audio (or before it) would cut windows outside the samples.
    clip.start = std::clamp<std::int64_t>(clip.start, 0, state.contentFrames);
    clip.end = std::clamp<std::int64_t>(clip.end, 0, state.contentFrames);
    if (clipText.size() > 1) clipText += ", ";
    clipText += '(';
    clipText += std::to_string(clip.start);
    clipText += ", ";
    clipText += std::to_string(clip.end);
    clipText += ')';
    // A clip that ends at or before its start adds nothing to the total, and the window loop below
    // does not enter it either.
    total += std::max<std::int64_t>(0, clip.end - clip.start);
  }
  Logging::debug("Decoding seek clips: " + clipText + "]");
  progress_->setTotalUnitCount(total);

  Stopwatch loopWatch;
  for (const SeekClip& clip : clips) {
    // Units completed by the earlier clips; windows report their progress on top of this base.
    std::int64_t progressOffset = progress_->completedUnitCount();
    std::int64_t windowLength =
        featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    // A window of no samples would give a segment size of 0, and the seek could then never move
    // on.
    if (windowLength <= 0) {
      throw VevaderError::transcriptionFailed("The feature extractor's window holds no samples");
    }
    state.seek = clip.start;
    // Audio at the end of a clip that is no longer than the margin is not decoded. With a clip end
    // of 480000 and a margin of 16000, a window may start at 463999 but not at 464000.
    while (state.seek < clip.end - state.clipMargin) {
      runWindow(audioArray, clip.end, clip.start, progressOffset, windowLength, callback, state);
    }
  }

  // Clips can end short of their last sample, through the margin or a window without segments, so
  // the bar is filled explicitly.
  progress_->setCompletedUnitCount(progress_->totalUnitCount());
  timings_.decodingLoop = loopWatch.seconds();
  timings_.fullPipeline = currentAbsoluteTime() - timings_.pipelineStart;
  return finalizeTranscriptionResult(state.allTokens, std::move(state.allSegments),
                                     state.detectedLanguage, timings_);
}

void TranscribeTask::runWindow(std::span<const float> audio, std::int64_t clipEnd,
                               std::int64_t clipStart, std::int64_t progressOffset,
                               std::int64_t windowLength, const TranscriptionCallback& callback,
                               RunState& state) {
  const std::int64_t seek = state.seek;
  // Positive whenever run calls this: the seek lies below the clip end, the clip end is at most
  // contentFrames, and the window length was checked. The last window of a clip is usually the
  // short one.
  const std::int64_t segmentSize =
      std::min({windowLength, state.contentFrames - seek, clipEnd - seek});
  AudioEncoderOutputType encoded = encodeWindow(audio, seek, segmentSize, windowLength);

  TranscriptionCallback wrapper = wrapCallback(callback);
  checkCancellation();
  DecodingResult result = decodeWithFallback(encoded, state.options, wrapper, state);

  Stopwatch windowingWatch;
  const SpecialTokens& special = tokenizer_->specialTokens();
  // The number of segments kept so far goes in with the window's own offset and size, so the
  // seeker can place its segments within the whole run.
  SeekPointAndSegments found = segmentSeeker_->findSeekPointAndSegments(
      result, state.options, static_cast<std::int64_t>(state.allSegments.size()), seek, segmentSize,
      Constants::sampleRate, special.timeTokenBegin, special.specialTokenBegin, *tokenizer_);
  // The seeker may not send the loop backwards; an earlier answer is raised to the present seek,
  // which boundedNextSeek then turns into a full step.
  std::int64_t nextSeek = std::max(seek, found.seek);
  std::optional<std::vector<TranscriptionSegment>> segments = std::move(found.segments);
  if (state.options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
    segments = withWordTimings(std::move(segments), *result.cache->alignmentWeights, seek,
                               segmentSize, state.options, nextSeek);
  }
  // Comes after the word timings because they may push the seek further; this way maxWindowSeek
  // limits that push as well.
  nextSeek = boundedNextSeek(seek, segmentSize, nextSeek, state.options);
  // Absent segments end the window here with only the seek moved. An empty list is a different
  // case and goes on through the hook and the segment callback.
  if (!segments) {
    state.seek = nextSeek;
    return;
  }
  keepWindowSegments(seek, segmentSize, std::move(*segments), state);
  timings_.decodingWindowing += windowingWatch.seconds();
  timings_.totalDecodingWindows += 1;
  publishWindowId();
  state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
  // Progress is the base of earlier clips plus the distance covered in this one, capped at the
  // clip end. With base 160000, a clip from 320000 to 640000 and a next seek of 700000, it is
  // 160000 + 640000 - 320000 = 480000.
  progress_->setCompletedUnitCount(progressOffset + std::min(nextSeek, clipEnd) - clipStart);
  state.seek = nextSeek;
}

AudioEncoderOutputType TranscribeTask::encodeWindow(std::span<const float> audio, std::int64_t seek,
                                                    std::int64_t segmentSize,
                                                    std::int64_t windowLength) {
  Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + seconds(seek) + "s)");
  if (Logging::shared().passes(Logging::MessageType::debug)) {
    float span =
        static_cast<float>(seek + segmentSize) / static_cast<float>(Constants::sampleRate) -
        static_cast<float>(seek) / static_cast<float>(Constants::sampleRate);
    Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" +
                   base::formatFixed(span, 2) + "s)");
  }

  Stopwatch audioWatch;
  // The subspan needs seek + segmentSize to stay within the audio, which the minimum taken in
  // runWindow ensures. A short last window is brought up to windowLength here.
  std::optional<AudioProcessorOutputType> window = audioProcessor_->padOrTrim(
      audio.subspan(static_cast<std::size_t>(seek), static_cast<std::size_t>(segmentSize)), 0,
      windowLength);
  if (!window) throw VevaderError::transcriptionFailed("Audio samples are nil");
  windowPreprocess(*window, seek, segmentSize);
  timings_.audioProcessing += audioWatch.seconds();
  timings_.totalAudioProcessingRuns += 1;
  // Cancellation is checked between stages, so a stage that has begun runs to its end before the
  // task stops.
  checkCancellation();

  Stopwatch melWatch;
  std::optional<FeatureExtractorOutputType> mel = featureExtractor_->logMelSpectrogram(*window);
  if (!mel) throw VevaderError::transcriptionFailed("Mel output is nil");
  timings_.logmels += melWatch.seconds();
  timings_.totalLogmelRuns += 1;
  checkCancellation();

  Stopwatch encoderWatch;
  std::optional<AudioEncoderOutputType> encoded = audioEncoder_->encodeFeatures(*mel);
  if (!encoded) throw VevaderError::transcriptionFailed("Encoder output is nil");
  timings_.encoding += encoderWatch.seconds();
  timings_.totalEncodingRuns += 1;
  Logging::info("Decoding " + seconds(seek) + "s - " + seconds(seek + segmentSize) + "s");
  // A dereferenced optional is not moved from implicitly on return, so without std::move the
  // encoder output would be copied.
  return std::move(*encoded);
}

std::optional<std::vector<TranscriptionSegment>> TranscribeTask::withWordTimings(
    std::optional<std::vector<TranscriptionSegment>> segments,
    const ml::MultiArray& alignmentWeights, std::int64_t seek, std::int64_t segmentSize,
    const DecodingOptions& options, std::int64_t& nextSeek) {
  Stopwatch wordWatch;
  const std::vector<TranscriptionSegment> none;
  // Absent segments are passed as an empty list, so the alignment runs either way. The seek is
  // also given in seconds, as the time offset of the window.
  std::optional<std::vector<TranscriptionSegment>> updated = segmentSeeker_->addWordTimestamps(
      segments ? *segments : none, alignmentWeights, *tokenizer_, seek, segmentSize,
      Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations,
      static_cast<float>(static_cast<double>(seek) / static_cast<double>(Constants::sampleRate)),
      options, timings_);
  timings_.decodingWordTimestamps += wordWatch.seconds();
  timings_.totalTimestampAlignmentRuns += 1;
  // The untimed segments are dropped before the answer is looked at. If the seeker returns
  // nothing, the result is absent and runWindow treats the window as one without segments.
  segments.reset();
  if (!updated) return segments;
  segments.emplace();
  for (TranscriptionSegment& segment : *updated) {
    // A comparison with NaN is false, so segments with an undefined time are dropped along with
    // those of zero or negative length.
    if (segment.start < segment.end) segments->push_back(std::move(segment));
  }
  if (!segments->empty()) {
    // Turns the end of the last kept segment into samples: 12.5 s becomes 200000. The range test
    // keeps the cast defined, and the maximum lets the word timings move the seek only forward.
    float end = segments->back().end * static_cast<float>(Constants::sampleRate);
    if (std::isfinite(end) && end >= 0 && end < 9.2e18f) {
      nextSeek = std::max(nextSeek, static_cast<std::int64_t>(end));
    }
  }
  if (options.verbose && Logging::shared().passes(Logging::MessageType::debug)) {
    Logging::debug("Word timestamps:");
    for (const TranscriptionSegment& segment : *segments) {
      for (const WordTiming& word : segment.words.value_or(std::vector<WordTiming>{})) {
        // Appended piece by piece: GCC 12 misreads a literal + std::string chain here as an
        // overlapping copy (-Wrestrict).
        std::string line = "[";
        line += base::formatGeneral(word.start, 3);
        line += " -> ";
        line += base::formatGeneral(word.end, 3);
        line += "] prob: ";
        line += base::formatFloat(word.probability);
        line += ", word: ";
        line += word.word;
        Logging::debug(line);
      }
    }
  }
  return segments;
}

std::int64_t TranscribeTask::boundedNextSeek(std::int64_t seek, std::int64_t segmentSize,
                                             std::int64_t nextSeek,
                                             const DecodingOptions& options) {
  if (options.maxWindowSeek) {
    // Clamped so the sum stays in range; a bound below 1 is caught just below.
    const std::int64_t room =
        std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(seek, 0);
    // For a seek of 0 and a found seek of 400000, a bound of 160000 gives 160000. A bound of 0 or
    // less gives the seek itself, and the check below then moves on by the whole segment size.
    nextSeek = std::min(nextSeek, seek + std::clamp<std::int64_t>(*options.maxWindowSeek, 0, room));
  }
  // A window must move the seek on, or the loop would never end.
  if (nextSeek <= seek) nextSeek = seek + segmentSize;
  return nextSeek;
}

void TranscribeTask::keepWindowSegments(std::int64_t seek, std::int64_t segmentSize,
                                        std::vector<TranscriptionSegment> segments,
                                        RunState& state) {
  // Runs before logging, reporting and keeping, so all three see what the hook returned and a
  // segment it removes also loses its tokens.
  std::vector<TranscriptionSegment> processed =
      windowPostProcess(seek, segmentSize, std::move(segments));
  if (state.options.verbose && Logging::shared().passes(Logging::MessageType::debug)) {
    Logging::debug("Segments for window:");
    for (const TranscriptionSegment& segment : processed) {
      Logging::debug("[" + base::formatFixed(segment.start, 2) + " --> " +
                     base::formatFixed(segment.end, 2) + "] " + segment.text);
    }
  }
  // Calling an empty std::function throws, hence the test. The callback runs on this thread, and
  // the loop waits for it.
  if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(processed);
  for (const TranscriptionSegment& segment : processed) {
    // Tokens are gathered in segment order, because the final text is decoded from this one list.
    state.allTokens.insert(state.allTokens.end(), segment.tokens.begin(), segment.tokens.end());
  }
  state.allSegments.insert(state.allSegments.end(), processed.begin(), processed.end());
}

// Tries the ladder from its first temperature up and returns the first result that asks for no
// fallback, or the last one when all ask for it. An attempt may first detect the language and
// prefill the prompt with it; after a failed attempt the decoder inputs are reset before the next
// temperature.
DecodingResult TranscribeTask::decodeWithFallback(const AudioEncoderOutputType& encoderSegment,
                                                  const DecodingOptions& options,
                                                  const TranscriptionCallback& callback,
                                                  RunState& state) {
  SignpostInterval interval("Decode", Logging::TranscribeTask::signposter());
  std::vector<ml::Half> ladder =
      temperatureLadder(options.temperature, options.temperatureIncrementOnFallback,
                        options.temperatureFallbackCount);
  if (Logging::shared().passes(Logging::MessageType::debug)) {
    std::string text = "[";
    for (std::size_t i = 0; i < ladder.size(); ++i) {
      text += (i > 0 ? ", " : "") + halfText(ladder[i]);
    }
    Logging::debug("Decoding with temperatures " + text + "]");
  }
  const SpecialTokens& special = tokenizer_->specialTokens();
  std::optional<DecodingResult> decodingResult;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const ml::Half temperature = ladder[i];
    Logging::info("Decoding Temperature: " + halfText(temperature));
    Stopwatch attemptWatch;
    GreedyTokenSampler sampler(temperature, special.endToken, options);
    std::optional<std::string> attemptLanguage = options.language;
    // Detection needs a multilingual model, no language from the caller and detectLanguage set. It
    // sits inside the loop, so a fallback detects again with its own temperature and sampler.
    if (textDecoder_->isModelMultilingual() && !options.language && options.detectLanguage) {
      std::optional<DecodingResult> detection;
      try {
        std::shared_ptr<DecodingInputsType> scratch = detectionInputs(state.decoderInputs);
        detection =
            textDecoder_->detectLanguage(encoderSegment, *scratch, sampler, options, temperature);
      } catch (const base::CancellationError&) {
        // Cancellation has to end the whole run, so it is passed on ahead of the general handler,
        // which treats other errors as a failed detection and lets decoding continue.
        throw;
      } catch (const std::exception& error) {
        Logging::debug(std::string("Language detection failed: ") + error.what());
      }
      // A failed detection clears the language found by an earlier window or attempt. The decoding
      // below then runs with no language set, and its own answer fills the gap.
      state.detectedLanguage = detection ? std::optional(detection->language) : std::nullopt;
      attemptLanguage = state.detectedLanguage;
      if (options.usePrefillPrompt) {
        DecodingOptions withLanguage = options;
        withLanguage.language = attemptLanguage;
        // The prompt was prefilled in run without this language, so it is built again before the
        // text is decoded.
        state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, withLanguage);
      }
      if (Logging::shared().passes(Logging::MessageType::debug)) {
        Logging::debug("Prefill prompt updated to: " +
                       promptText(*tokenizer_, state.decoderInputs->initialPrompt()));
      }
      if (detection && detection->timings) {
        timings_.decodingPredictions += detection->timings->decodingPredictions;
        timings_.decodingSampling += detection->timings->decodingSampling;
      }
    }
    // The language goes into a copy, because options is the run's own state and a language stored
    // there would switch detection off for later windows.
    DecodingOptions attemptOptions = options;
    attemptOptions.language = attemptLanguage;
    DecodingResult result = textDecoder_->decodeText(encoderSegment, *state.decoderInputs, sampler,
                                                     attemptOptions, callback);
    // Only fills an empty slot: without detection, the language of the first decoded result stays
    // for the rest of the run.
    if (!state.detectedLanguage) state.detectedLanguage = result.language;
    if (result.timings) addPassTimings(timings_, *result.timings);
    bool needsFallback = result.fallback && result.fallback->needsFallback;
    std::string reason = result.fallback ? result.fallback->fallbackReason : "";
    // Stored before the fallback test, so the last attempt is still there to return when the
    // ladder runs out. The reason was copied out above because the result is moved from here.
    decodingResult = std::move(result);
    if (!needsFallback) break;
    state.fallbackCount = static_cast<std::int64_t>(i);
    timings_.decodingFallback += attemptWatch.seconds();
    timings_.totalDecodingFallbacks = static_cast<double>(state.fallbackCount);
    publishWindowId();
    state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
    // The message counts from 1 while the ladder index counts from 0. It is also logged after the
    // last temperature, when no further attempt follows.
    Logging::info("Fallback #" + std::to_string(state.fallbackCount + 1) + " (" + reason + ")");
  }
  if (!decodingResult) throw VevaderError::decodingFailed("Decoding failed");
  return std::move(*decodingResult);
}

// Drops ids from specialTokenBegin upwards from the text only; the segments are passed on with
// their tokens unchanged. With no tokens left, the tokenizer is still called, on an empty list.
std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<std::int64_t>& tokens, std::vector<TranscriptionSegment> segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
  std::vector<std::int64_t> kept;
  const std::int64_t special = tokenizer_->specialTokens().specialTokenBegin;
  for (std::int64_t token : tokens) {
    if (token < special) kept.push_back(token);
  }
  std::string text(base::trimBlanks(tokenizer_->decode(kept)));
  return std::make_shared<TranscriptionResult>(
      std::move(text), std::move(segments),
      language.value_or(std::string(Constants::defaultLanguageCode)), timings);
}

}  // namespace engine
