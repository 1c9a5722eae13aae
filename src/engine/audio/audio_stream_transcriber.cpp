#include "engine/audio/audio_stream_transcriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "base/graphemes.h"
#include "engine/audio/audio_processor.h"
#include "engine/audio/transcription_utilities.h"
#include "engine/core/logging.h"
#include "engine/decoding/text_utilities.h"
#include "platform/audio_capture.h"

namespace engine {

namespace internal {
namespace {

constexpr float kSamplesPerSecond = 16000;
// A pass needs more than this much new audio.
constexpr float kMinimumNewSeconds = 1.0f;
constexpr auto kWaitingPause = std::chrono::milliseconds(100);

// Whether `run` stands in `list` as a contiguous sequence of equal segments.
bool containsRun(const std::vector<TranscriptionSegment>& list,
                 const std::vector<TranscriptionSegment>& run) {
  return std::search(list.begin(), list.end(), run.begin(), run.end()) != list.end();
}

}  // namespace
}  // namespace internal

AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const VevaderTokenizer> tokenizer,
    std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions,
    std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
    std::int64_t compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback)
    : AudioStreamTranscriber(
          std::make_shared<TranscribeTask>(TranscriptionTimings(), nullptr, audioProcessor,
                                           std::move(audioEncoder), std::move(featureExtractor),
                                           std::move(segmentSeeker), std::move(textDecoder),
                                           std::move(tokenizer)),
          audioProcessor, std::move(decodingOptions), requiredSegmentsForConfirmation,
          silenceThreshold, compressionCheckWindow, useVAD, std::move(stateChangeCallback)) {}

AudioStreamTranscriber::AudioStreamTranscriber(std::shared_ptr<TranscribeTask> transcribeTask,
                                               std::shared_ptr<AudioProcessing> audioProcessor,
                                               DecodingOptions decodingOptions,
                                               std::int64_t requiredSegmentsForConfirmation,
                                               float silenceThreshold,
                                               std::int64_t compressionCheckWindow, bool useVAD,
                                               StateChangeCallback stateChangeCallback)
    : transcribeTask_(std::move(transcribeTask)),
      audioProcessor_(std::move(audioProcessor)),
      decodingOptions_(std::move(decodingOptions)),
      requiredSegmentsForConfirmation_(std::max<std::int64_t>(requiredSegmentsForConfirmation, 0)),
      silenceThreshold_(silenceThreshold),
      compressionCheckWindow_(compressionCheckWindow),
      useVAD_(useVAD),
      stateChangeCallback_(std::move(stateChangeCallback)) {}

AudioStreamTranscriber::~AudioStreamTranscriber() = default;

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
  State copy;
  actor_.sync([&] { copy = state_; });
  return copy;
}

template <typename Field, typename Value>
void AudioStreamTranscriber::set(Field State::*field, Value value) {
  actor_.sync([&] {
    State before = state_;
    state_.*field = std::move(value);
    if (stateChangeCallback_) stateChangeCallback_(before, state_);
  });
}

bool AudioStreamTranscriber::recording() const {
  bool on = false;
  actor_.sync([&] { on = state_.isRecording; });
  return on;
}

void AudioStreamTranscriber::startStreamTranscription() {
  bool alreadyRecording = false;
  actor_.sync([&] { alreadyRecording = state_.isRecording; });
  if (alreadyRecording) return;
  // The engine's own capture may record when the audio system has an input to record from;
  // the start asks, and waits for a sound server that answers late as any start does.
  const bool standard = dynamic_cast<const AudioProcessor*>(audioProcessor_.get()) != nullptr;
  set(&State::isRecording, true);
  // Capture restarts empty, so the positions of the last recording no longer apply.
  set(&State::lastBufferSize, std::int64_t{0});
  set(&State::lastConfirmedSegmentEndSeconds, 0.0f);
  capturedTotal_ = 0;
  sampleOffset_ = 0;
  purgeThrough_ = 0;
  std::weak_ptr<AudioStreamTranscriber> weakSelf = weak_from_this();
  try {
    audioProcessor_->startRecordingLive(std::nullopt, [weakSelf](const std::vector<float>& buffer) {
      if (auto self = weakSelf.lock()) self->onAudioBuffer(buffer.size());
    });
  } catch (const platform::NoInputDeviceError&) {
    audioProcessor_->stopRecording();
    set(&State::isRecording, false);
    if (!standard) throw;
    Logging::error("Microphone access was not granted.");
    return;
  } catch (...) {
    // A stop while the start waited gave it up: that is no failure.
    const bool stopped = !recording();
    audioProcessor_->stopRecording();
    set(&State::isRecording, false);
    if (stopped) return;
    throw;
  }
  if (!recording()) {  // stopped just before the start began to wait: it ends here
    audioProcessor_->stopRecording();
    return;
  }
  Logging::info("Realtime transcription has started");
  while (recording()) {
    try {
      transcribeCurrentBuffer();
    } catch (const std::exception& error) {
      Logging::error("Error: " + std::string(error.what()));
      if (recording()) {
        audioProcessor_->stopRecording();
        set(&State::isRecording, false);
      }
      break;
    }
  }
}

void AudioStreamTranscriber::stopStreamTranscription() {
  set(&State::isRecording, false);
  audioProcessor_->stopRecording();
  Logging::info("Realtime transcription has ended");
  { std::lock_guard lock(sleepMutex_); }
  wake_.notify_all();
}

void AudioStreamTranscriber::onAudioBuffer(std::size_t samples) {
  // Runs between two appends of the capture thread, so the processor holds exactly
  // capturedTotal - sampleOffset samples here and the purge drops exactly what is confirmed.
  const std::int64_t total = capturedTotal_ += static_cast<std::int64_t>(samples);
  const std::int64_t offset = sampleOffset_.load();
  const std::int64_t through = std::min(purgeThrough_.load(), total);
  if (through > offset) {
    // Odd while the samples and the offset disagree; a pass that saw it reads both again.
    ++purgeGeneration_;
    audioProcessor_->purgeAudioSamples(total - through);
    sampleOffset_ = through;
    ++purgeGeneration_;
  }
  actor_.post([this] { set(&State::bufferEnergy, audioProcessor_->relativeEnergy()); });
}

void AudioStreamTranscriber::sleepUnlessStopped() {
  std::unique_lock lock(sleepMutex_);
  wake_.wait_for(lock, internal::kWaitingPause);
}

void AudioStreamTranscriber::transcribeCurrentBuffer() {
  // Whether the capture had ended on its own before the samples are read: every buffer heard
  // before the end is among them then.
  std::optional<std::string> ended;
  if (const auto* standard = dynamic_cast<const AudioProcessor*>(audioProcessor_.get())) {
    ended = standard->captureEndReason();
  }
  // The samples and the offset they start at, read as one consistent pair: no purge began or
  // ended while they were read.
  std::vector<float> samples;
  std::int64_t offset = 0;
  for (;;) {
    const std::uint64_t generation = purgeGeneration_.load();
    offset = sampleOffset_.load();
    samples = audioProcessor_->audioSamples();
    if (generation % 2 == 0 && generation == purgeGeneration_.load()) break;
    std::this_thread::yield();
  }
  const std::int64_t total = offset + static_cast<std::int64_t>(samples.size());

  State now = state();
  const float newSeconds =
      static_cast<float>(total - now.lastBufferSize) / internal::kSamplesPerSecond;
  auto wait = [&] {
    // A capture that ended on its own brings nothing more to wait for: it ends the loop as a
    // failed pass does, once the audio heard before the end has had its pass.
    if (ended) throw platform::AudioCaptureError(*ended);
    if (state().currentText.empty()) set(&State::currentText, std::string(kWaitingText));
    sleepUnlessStopped();
  };
  if (!(newSeconds > internal::kMinimumNewSeconds)) {
    wait();
    return;
  }
  if (useVAD_ && !AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), newSeconds,
                                                  silenceThreshold_)) {
    Logging::debug("No voice detected, skipping transcribe");
    wait();
    return;
  }
  set(&State::lastBufferSize, total);
  const std::shared_ptr<TranscriptionResult> result = transcribeAudioSamples(samples, offset);
  set(&State::currentText, std::string());
  set(&State::unconfirmedText, std::vector<std::string>());
  confirm(result->segments());
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::transcribeAudioSamples(
    const std::vector<float>& samples, std::int64_t offset) {
  const float offsetSeconds = static_cast<float>(offset) / internal::kSamplesPerSecond;
  DecodingOptions options = decodingOptions_;
  options.clipTimestamps = {std::max(0.0f, state().lastConfirmedSegmentEndSeconds - offsetSeconds)};
  std::weak_ptr<AudioStreamTranscriber> weakSelf = weak_from_this();
  const std::int64_t window = compressionCheckWindow_;
  auto result = transcribeTask_->run(
      samples, options, [weakSelf, options, window](const TranscriptionProgress& progress) {
        if (auto self = weakSelf.lock()) {
          AudioStreamTranscriber* transcriber = self.get();
          transcriber->actor_.post([transcriber, progress] { transcriber->onProgress(progress); });
        }
        return shouldStopEarly(progress, options, window);
      });
  // Times count from the start of the recording, not of the samples still held.
  if (offset > 0) {
    std::vector<TranscriptionSegment> segments = result->segments();
    for (TranscriptionSegment& segment : segments) {
      segment = TranscriptionUtilities::updateSegmentTimings(segment, offsetSeconds);
    }
    result->setSegments(std::move(segments));
  }
  return result;
}

void AudioStreamTranscriber::onProgress(const TranscriptionProgress& progress) {
  const auto fallbacks = static_cast<std::int64_t>(progress.timings.totalDecodingFallbacks);
  if (base::graphemeCount(progress.text) < base::graphemeCount(state_.currentText)) {
    if (fallbacks == state_.currentFallbacks) {
      std::vector<std::string> texts = state_.unconfirmedText;
      texts.push_back(state_.currentText);
      set(&State::unconfirmedText, std::move(texts));
    } else {
      Logging::info("Fallback occured: " + std::to_string(fallbacks));
    }
  }
  set(&State::currentText, progress.text);
  set(&State::currentFallbacks, fallbacks);
}

void AudioStreamTranscriber::confirm(const std::vector<TranscriptionSegment>& segments) {
  const auto required = static_cast<std::size_t>(requiredSegmentsForConfirmation_);
  actor_.sync([&] {
    if (segments.size() <= required) {
      set(&State::unconfirmedSegments, segments);
      return;
    }
    const auto split = segments.end() - static_cast<std::ptrdiff_t>(required);
    const std::vector<TranscriptionSegment> confirmed(segments.begin(), split);
    const float end = confirmed.back().end;
    if (end > state_.lastConfirmedSegmentEndSeconds) {
      set(&State::lastConfirmedSegmentEndSeconds, end);
      if (!internal::containsRun(state_.confirmedSegments, confirmed)) {
        std::vector<TranscriptionSegment> all = state_.confirmedSegments;
        all.insert(all.end(), confirmed.begin(), confirmed.end());
        set(&State::confirmedSegments, std::move(all));
      }
      // The confirmed audio is no longer needed: the capture thread drops it.
      if (std::isfinite(end) && end > 0) {
        purgeThrough_ = static_cast<std::int64_t>(end * internal::kSamplesPerSecond);
      }
    }
    set(&State::unconfirmedSegments, std::vector<TranscriptionSegment>(split, segments.end()));
  });
}

std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            std::int64_t compressionCheckWindow) {
  if (options.compressionRatioThreshold && compressionCheckWindow >= 0 &&
      static_cast<std::int64_t>(progress.tokens.size()) > compressionCheckWindow) {
    const std::span<const std::int64_t> recent =
        std::span<const std::int64_t>(progress.tokens)
            .last(static_cast<std::size_t>(compressionCheckWindow));
    if (TextUtilities::compressionRatio(recent) > *options.compressionRatioThreshold) return false;
  }
  if (progress.avgLogprob && options.logProbThreshold &&
      *progress.avgLogprob < *options.logProbThreshold) {
    return false;
  }
  return std::nullopt;
}

}  // namespace engine
