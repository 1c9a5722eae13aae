// The engine's transcription entry points: one array (direct or chunked at silences), one
// file, several arrays in batches, several files.

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "base/cancellation.h"
#include "base/number_format.h"
#include "base/processors.h"
#include "base/task_group.h"
#include "engine/audio/audio_processor.h"
#include "engine/audio/vad_audio_chunker.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/timing_clock.h"
#include "engine/models/task_cancellation.h"
#include "engine/zedavev_ove.h"

namespace engine {

namespace internal {
namespace {

// Margin the chunker keeps around its cuts: one second.
constexpr std::int64_t kChunkWindowPadding = ZedavevOve::sampleRate;
// A run counts as one unit of the engine's progress.
constexpr std::int64_t kUnitsPerRun = 1;
// The pool of a batch without a worker count: as many workers as the machine has cores
// (base::runTaskGroup's 0), so a long chunked file never starts a decoder per chunk at once.
constexpr std::size_t kMachineSizedPool = 0;

ZedavevOve::TranscriptionOutcome failure(std::exception_ptr error) {
  return ZedavevOve::TranscriptionOutcome(std::move(error));
}

ZedavevOve::TranscriptionOutcome failure(const VevaderError& error) {
  return failure(std::make_exception_ptr(error));
}

// The largest worker count among the entries (an absent entry counts as 0); 0 for none.
std::int64_t batchSize(const std::vector<std::optional<DecodingOptions>>& options) {
  std::optional<std::int64_t> size;
  for (const auto& entry : options) {
    const std::int64_t count = entry ? entry->concurrentWorkerCount : 0;
    size = std::max(size.value_or(count), count);
  }
  return size.value_or(0);
}

// The callback the input at `position` reports progress through: the caller's, with the
// input's position as the window id.
TranscriptionCallback positionedCallback(const TranscriptionCallback& callback,
                                         std::int64_t position) {
  if (!callback) return nullptr;
  return [callback, position](const TranscriptionProgress& progress) {
    auto copy = progress;
    copy.windowId = position;
    return callback(copy);
  };
}

// How many files a file-list transcription decodes before it transcribes them: the batch the
// array form runs at once (the worker count), or as many as the machine runs at once when the
// count leaves the batch open (or is refused: every file then only needs its outcome).
std::size_t filesPerGroup(const std::optional<DecodingOptions>& options) {
  const std::int64_t count = options ? options->concurrentWorkerCount : 0;
  if (count > 0) return static_cast<std::size_t>(count);
  return base::availableProcessors();
}

// The caller's callback for a group of files whose window ids start at `first`, so ids stay
// positions among all the files transcribed in one call.
TranscriptionCallback shiftedCallback(const TranscriptionCallback& callback, std::size_t first) {
  if (!callback || first == 0) return callback;
  return [callback, first](const TranscriptionProgress& progress) {
    auto copy = progress;
    copy.windowId += static_cast<std::int64_t>(first);
    return callback(copy);
  };
}

}  // namespace
}  // namespace internal

// --- progress and state ---

std::int64_t ZedavevOve::windowSamples() const {
  const auto extractor = featureExtractor();
  const auto samples = extractor ? extractor->windowSamples() : std::nullopt;
  return samples.value_or(AudioProcessing::kWindowSamples);
}

void ZedavevOve::attachToProgress(std::int64_t units,
                                  const std::shared_ptr<base::Progress>& child) {
  // The engine lock keeps concurrent runs from lowering each other's raised total; Progress
  // runs no callbacks, so nothing calls out under it.
  std::lock_guard lock(mutex_);
  progress_->setTotalUnitCount(std::max(progress_->totalUnitCount(), units));
  if (child) progress_->addChild(child, internal::kUnitsPerRun);
}

void ZedavevOve::renewProgress(bool onlyIfFinished) {
  std::lock_guard lock(mutex_);
  if (!onlyIfFinished || progress_->isFinished()) progress_ = base::Progress::make();
}

void ZedavevOve::reportTranscriptionState(TranscriptionState state) const {
  if (const auto callback = transcriptionStateCallback()) callback(state);
}

// --- one input ---

std::shared_ptr<TranscribeTask> ZedavevOve::setupTranscribeTask(
    const TranscriptionTimings& currentTimings, std::shared_ptr<base::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const VevaderTokenizer> tokenizer) {
  return std::make_shared<TranscribeTask>(currentTimings, std::move(progress),
                                          std::move(audioProcessor), std::move(audioEncoder),
                                          std::move(featureExtractor), std::move(segmentSeeker),
                                          std::move(textDecoder), std::move(tokenizer));
}

TranscriptionResults ZedavevOve::runTranscribeTask(
    std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback) {
  loadModelsIfNeeded();
  const auto loadedTokenizer = tokenizer();
  if (!loadedTokenizer) throw VevaderError::tokenizerUnavailable("Tokenizer is unavailable");

  try {
    checkCancellation();
    auto child = base::Progress::make();
    attachToProgress(internal::kUnitsPerRun, child);
    auto task =
        setupTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(),
                            featureExtractor(), segmentSeeker(), textDecoder(), loadedTokenizer);
    task->setSegmentDiscoveryCallback(segmentCallback);
    auto result = task->run(audioArray, decodeOptions, callback);
    if (decodeOptions && decodeOptions->verbose) result->logTimings();
    // The next transcription starts its accounting anew.
    renewProgress(true);
    return {std::move(result)};
  } catch (const base::CancellationError&) {
    renewProgress(false);
    throw;
  }
}

TranscriptionResults ZedavevOve::transcribe(std::span<const float> audioArray,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback) {
  const auto window = windowSamples();
  const bool chunked = decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad &&
                       static_cast<std::int64_t>(audioArray.size()) > window;

  TranscriptionResults results;
  if (!chunked) {
    const auto segments = segmentCallback ? segmentCallback : segmentDiscoveryCallback();
    results = runTranscribeTask(audioArray, decodeOptions, callback, segments);
  } else {
    std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector();
    if (!detector) detector = std::make_shared<EnergyVAD>();
    VADAudioChunker chunker(internal::kChunkWindowPadding, detector);
    auto chunks = chunker.chunkAll(std::vector<float>(audioArray.begin(), audioArray.end()),
                                   windowSamples(), decodeOptions);
    Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
    attachToProgress(static_cast<std::int64_t>(chunks.size()), nullptr);

    // Each chunk is transcribed whole: the clips already chose what was chunked.
    auto chunkOptions = *decodeOptions;
    chunkOptions.clipTimestamps.clear();
    std::vector<std::vector<float>> arrays;
    std::vector<std::int64_t> offsets;
    arrays.reserve(chunks.size());
    offsets.reserve(chunks.size());
    for (auto& chunk : chunks) {
      arrays.push_back(std::move(chunk.audioSamples));
      offsets.push_back(chunk.seekOffsetIndex);
    }
    const auto outcomes = transcribeWithOptions(
        arrays, std::vector<std::optional<DecodingOptions>>(arrays.size(), chunkOptions), offsets,
        callback);
    results = chunker.updateSeekOffsetsForResults(outcomes, chunks);
  }

  if (decodeOptions && decodeOptions->verbose) {
    Logging::info("Total Transcription Results: " + std::to_string(results.size()));
    for (std::size_t i = 0; i < results.size(); ++i) {
      Logging::debug("[Result " + std::to_string(i) + "]");
      results[i]->logSegments();
    }
  }
  return results;
}

std::shared_ptr<TranscriptionResult> ZedavevOve::transcribeFirst(
    std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
  auto results = transcribe(audioArray, decodeOptions, callback, nullptr);
  return results.empty() ? nullptr : results.front();
}

TranscriptionResults ZedavevOve::transcribe(const std::string& audioPath,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback) {
  reportTranscriptionState(TranscriptionState::convertingAudio);
  const Stopwatch watch;
  std::vector<float> samples;
  std::exception_ptr loadError;
  try {
    const AudioInputConfig input = audioInputConfig();
    samples = AudioProcessor::loadAudioAsFloatArray(audioPath, input.channelMode, 0.0, std::nullopt,
                                                    input.maxAudioDuration);
  } catch (...) {
    loadError = std::current_exception();
  }
  // Recorded whether or not the file loaded.
  const double elapsed = watch.seconds();
  updateCurrentTimings([&](TranscriptionTimings& timings) { timings.audioLoading = elapsed; });
  Logging::debug("Audio loading and convert time: " + base::formatDouble(elapsed));
  Logging::logCurrentMemoryUsage("Audio Loading and Convert");
  if (loadError) std::rethrow_exception(loadError);

  reportTranscriptionState(TranscriptionState::transcribing);
  try {
    auto results = transcribe(std::span<const float>(samples), decodeOptions, callback, nullptr);
    reportTranscriptionState(TranscriptionState::finished);
    return results;
  } catch (...) {
    reportTranscriptionState(TranscriptionState::finished);
    throw;
  }
}

std::shared_ptr<TranscriptionResult> ZedavevOve::transcribeFirst(
    const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
  auto results = transcribe(audioPath, decodeOptions, callback);
  return results.empty() ? nullptr : results.front();
}

// --- several inputs ---

std::vector<ZedavevOve::TranscriptionOutcome> ZedavevOve::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets,
    const TranscriptionCallback& callback) {
  if (decodeOptionsArray.size() != audioArrays.size()) {
    return {internal::failure(VevaderError::transcriptionFailed(
        "The number of audio arrays and decoding options must be balanced."))};
  }
  if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
    return {internal::failure(VevaderError::transcriptionFailed(
        "The number of audio arrays and seek offset indexes must be balanced."))};
  }
  const std::int64_t size = internal::batchSize(decodeOptionsArray);
  if (size < 0) {
    // Every input still gets its outcome, so callers can pair outcomes with inputs.
    const auto error = VevaderError::transcriptionFailed(
        "The concurrent worker count must not be negative, got " + std::to_string(size) + ".");
    return std::vector<TranscriptionOutcome>(audioArrays.size(), internal::failure(error));
  }

  const std::size_t count = audioArrays.size();
  const std::size_t batch = size == 0 ? count : static_cast<std::size_t>(size);
  const std::size_t pool = size == 0 ? internal::kMachineSizedPool : batch;
  // Workers run on other threads; they carry this call's cancellation with them.
  const auto cancellation = currentCancellationToken();

  std::vector<TranscriptionOutcome> outcomes;
  outcomes.reserve(count);
  for (std::size_t first = 0; first < count; first += batch) {
    const std::size_t end = std::min(count, first + batch);
    std::vector<std::function<TranscriptionResults()>> jobs;
    jobs.reserve(end - first);
    for (std::size_t n = first; n < end; ++n) {
      SegmentDiscoveryCallback segments;
      if (seekOffsets) {
        // Read the engine's callback when segments arrive: it may be set in the meantime.
        segments = [this, offset = (*seekOffsets)[n]](std::vector<TranscriptionSegment> list) {
          for (auto& segment : list) segment.seek += offset;
          if (const auto discovered = segmentDiscoveryCallback()) discovered(list);
        };
      } else {
        segments = segmentDiscoveryCallback();
      }
      jobs.push_back(
          [this, &audioArrays, &decodeOptionsArray, n, cancellation,
           progressCallback = internal::positionedCallback(callback, static_cast<std::int64_t>(n)),
           segments = std::move(segments)] {
            const TaskCancellationScope scope(cancellation);
            return transcribe(std::span<const float>(audioArrays[n]), decodeOptionsArray[n],
                              progressCallback, segments);
          });
    }
    for (auto& outcome : base::runTaskGroup<TranscriptionResults>(jobs, pool)) {
      outcomes.push_back(std::move(outcome));
    }
  }
  return outcomes;
}

std::vector<ZedavevOve::TranscriptionOutcome> ZedavevOve::transcribeWithResults(
    const std::vector<std::vector<float>>& audioArrays,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
  return transcribeWithOptions(
      audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
      std::nullopt, callback);
}

std::vector<std::optional<TranscriptionResults>> ZedavevOve::transcribe(
    const std::vector<std::vector<float>>& audioArrays,
    const std::optional<DecodingOptions>& decodeOptions, const TranscriptionCallback& callback) {
  return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback));
}

std::vector<ZedavevOve::TranscriptionOutcome> ZedavevOve::transcribeWithResults(
    const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
  reportTranscriptionState(TranscriptionState::convertingAudio);
  const AudioInputConfig input = audioInputConfig();
  // Files are decoded when their turn comes, a group at a time: the call holds the decoded
  // audio of one group, not of every path it was given.
  const std::size_t group = internal::filesPerGroup(decodeOptions);
  double loadingSeconds = 0;
  bool transcribing = false;
  std::size_t transcribed = 0;  // files handed to transcription so far: the next window id
  std::vector<TranscriptionOutcome> merged;
  merged.reserve(audioPaths.size());
  for (std::size_t next = 0; next < audioPaths.size();) {
    // Load until the group is full or the paths run out; a file that fails keeps its place.
    const Stopwatch watch;
    std::vector<AudioLoadResult> loads;
    std::vector<std::vector<float>> loaded;
    while (loaded.size() < group && next < audioPaths.size()) {
      const std::size_t take = std::min(group - loaded.size(), audioPaths.size() - next);
      const auto first = audioPaths.begin() + static_cast<std::ptrdiff_t>(next);
      for (auto& load : AudioProcessor::loadAudioFromPaths(
               std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(take)),
               input.channelMode, input.maxAudioDuration)) {
        if (load.ok()) loaded.push_back(std::move(load.value()));
        loads.push_back(std::move(load));
      }
      next += take;
    }
    loadingSeconds += watch.seconds();
    updateCurrentTimings(
        [&](TranscriptionTimings& timings) { timings.audioLoading = loadingSeconds; });
    if (loaded.empty()) {
      for (const auto& load : loads) merged.push_back(internal::failure(load.error()));
      continue;
    }

    if (!transcribing) reportTranscriptionState(TranscriptionState::transcribing);
    transcribing = true;
    auto outcomes = transcribeWithResults(loaded, decodeOptions,
                                          internal::shiftedCallback(callback, transcribed));
    transcribed += loaded.size();
    // Loaded paths take the transcription outcomes in order; the others keep their load error.
    std::size_t taken = 0;
    for (const auto& load : loads) {
      if (!load.ok()) {
        merged.push_back(internal::failure(load.error()));
      } else if (taken < outcomes.size()) {
        merged.push_back(std::move(outcomes[taken++]));
      } else {
        // Only an override of the array forms can answer short; still one outcome per path.
        merged.push_back(internal::failure(
            VevaderError::transcriptionFailed("No transcription outcome for this audio file.")));
      }
    }
  }
  Logging::debug("Total Audio Loading and Converting Time: " + base::formatDouble(loadingSeconds));
  if (!transcribing) reportTranscriptionState(TranscriptionState::transcribing);
  reportTranscriptionState(TranscriptionState::finished);
  return merged;
}

std::vector<std::optional<TranscriptionResults>> ZedavevOve::transcribe(
    const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback) {
  return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback));
}

}  // namespace engine
