#include "engine/audio/audio_processor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/checked.h"
#include "engine/core/logging.h"
#include "engine/core/vevader_error.h"
#include "platform/streaming_resampler.h"

namespace engine {

// A running (or paused) capture: the device stream and the converter that brings its buffers
// to 16 kHz mono. The converter is touched only by the stream's delivery thread.
struct AudioProcessor::Capture {
  std::unique_ptr<platform::AudioCaptureStream> stream;
  std::unique_ptr<platform::StreamingResampler> converter;  // null when the device runs at 16 kHz
  platform::CaptureFormat format;
  bool running = false;
  // Guarded by the processor's state lock, which the capture thread may take.
  std::optional<std::string> endReason;  // ended on its own, and why
  bool retired = false;                  // being replaced: its end concerns no one
  bool givenUp = false;                  // its start was given up: its buffers count for nothing
};

namespace internal {
namespace {

constexpr int kTargetRate = static_cast<int>(AudioProcessing::kSampleRate);

// Channel 0 of interleaved frames.
std::vector<float> firstChannel(const platform::CaptureBuffer& buffer) {
  const auto channels = static_cast<std::size_t>(std::max(buffer.format.channels, 1));
  std::vector<float> out(buffer.frames);
  for (std::size_t i = 0; i < buffer.frames; ++i) out[i] = buffer.samples[i * channels];
  return out;
}

// `rms` placed linearly in decibels between `reference` and full scale, clamped to [0, 1]; a
// reference below 1e-8 (or not a number) counts as 1e-8.
float relativeLevel(float rms, float reference) {
  constexpr float kSmallestReference = 1e-8f;
  // std::max would keep a NaN reference; this comparison replaces it.
  if (!(reference > kSmallestReference)) reference = kSmallestReference;
  const float referenceDb = 20 * std::log10(reference);
  float rel = (20 * std::log10(rms) - referenceDb) / (0 - referenceDb);
  if (rel > 1) rel = 1;
  if (!(rel >= 0)) rel = 0;
  return rel;
}

std::string describeEnergy(const AudioEnergy& e) {
  std::ostringstream text;
  text << "(" << base::formatFloat(e.rel) << ", " << base::formatFloat(e.avg) << ", "
       << base::formatFloat(e.max) << ", " << base::formatFloat(e.min) << ")";
  return text.str();
}

}  // namespace
}  // namespace internal

AudioProcessor::AudioProcessor() : AudioProcessor(platform::soundServerBackend()) {}

AudioProcessor::AudioProcessor(std::shared_ptr<platform::AudioCaptureBackend> backend)
    : backend_(std::move(backend)) {}

AudioProcessor::~AudioProcessor() {
  stopRecording();
  // A start given up by the stop is still on its way out on its own thread.
  std::unique_lock captureLock(captureMutex_);
  startsDone_.wait(captureLock, [this] { return startsUnderWay_ == 0; });
}

double AudioProcessor::maxAudioDuration() const {
  return maxAudioDuration_.load();
}

void AudioProcessor::setMaxAudioDuration(double seconds) {
  maxAudioDuration_.store(seconds);
}

void AudioProcessor::applyInputConfig(AudioProcessing& processor, const AudioInputConfig& config) {
  if (auto* own = dynamic_cast<AudioProcessor*>(&processor)) {
    own->setMaxAudioDuration(config.maxAudioDuration);
  }
}

// --- Windows and captured state

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrim(std::span<const float> fromArray,
                                                                  std::int64_t startAt,
                                                                  std::int64_t toLength) {
  return padOrTrimAudio(fromArray, startAt, toLength, false);
}

std::vector<float> AudioProcessor::audioSamples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
  if (keepingLast < 0) throw std::invalid_argument("Cannot keep a negative number of samples");
  std::lock_guard lock(mutex_);
  if (static_cast<std::uint64_t>(keepingLast) >= samples_.size()) return;
  samples_.erase(samples_.begin(), samples_.end() - keepingLast);
}

std::vector<float> AudioProcessor::relativeEnergy() const {
  std::lock_guard lock(mutex_);
  std::vector<float> rel;
  rel.reserve(energy_.size());
  for (const AudioEnergy& entry : energy_) rel.push_back(entry.rel);
  return rel;
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const {
  std::lock_guard lock(mutex_);
  return energy_;
}

std::int64_t AudioProcessor::relativeEnergyWindow() const {
  std::lock_guard lock(mutex_);
  return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(std::int64_t window) {
  if (window < 1) throw std::invalid_argument("relativeEnergyWindow must be positive");
  std::lock_guard lock(mutex_);
  relativeEnergyWindow_ = window;
}

std::int64_t AudioProcessor::minBufferLength() const {
  std::lock_guard lock(mutex_);
  return minBufferLength_;
}

void AudioProcessor::setMinBufferLength(std::int64_t frames) {
  if (frames < 1 || frames > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("minBufferLength must be positive and fit 32 bits");
  }
  std::lock_guard lock(mutex_);
  minBufferLength_ = frames;
}

void AudioProcessor::setAudioBufferCallback(BufferCallback callback) {
  std::lock_guard lock(mutex_);
  callback_ = callback ? std::make_shared<const BufferCallback>(std::move(callback)) : nullptr;
}

void AudioProcessor::processBuffer(std::vector<float> buffer) {
  processBufferOf(nullptr, std::move(buffer));
}

void AudioProcessor::processBufferOf(const Capture* capture, std::vector<float> buffer) {
  const SignalEnergy measured = calculateEnergy(buffer);
  std::shared_ptr<const BufferCallback> callback;
  std::optional<std::string> progress;
  AudioEnergy entry;
  {
    std::lock_guard lock(mutex_);
    // A capture whose start was given up adds nothing.
    if (capture != nullptr && capture->givenUp) return;
    samples_.insert(samples_.end(), buffer.begin(), buffer.end());
    float floor = std::numeric_limits<float>::infinity();
    const std::size_t recent = std::min(kEnergyFloorBuffers, energy_.size());
    for (auto it = energy_.end() - static_cast<std::ptrdiff_t>(recent); it != energy_.end(); ++it) {
      floor = std::min(floor, it->avg);
    }
    entry = {internal::relativeLevel(measured.avg, floor), measured.avg, measured.max,
             measured.min};
    energy_.push_back(entry);
    callback = callback_;
    // Both factors are positive (the setters refuse less); a product too large to form is
    // never reached by the sample count, so it logs nothing.
    const std::optional<std::int64_t> period =
        base::checkedMul(minBufferLength_, relativeEnergyWindow_);
    if (period && samples_.size() % static_cast<std::uint64_t>(*period) == 0 &&
        Logging::shared().passes(Logging::MessageType::debug)) {
      progress = "Current audio size: " + std::to_string(samples_.size()) +
                 " samples, most recent buffer: " + std::to_string(buffer.size()) +
                 " samples, most recent energy: " + internal::describeEnergy(entry);
    }
  }
  if (callback) (*callback)(buffer);
  if (progress) Logging::debug(*progress);
}

// --- Capture

bool AudioProcessor::requestRecordPermission() const {
  return backend_ && backend_->defaultDevice().has_value();
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices() const {
  std::vector<AudioDevice> devices;
  if (!backend_) return devices;
  for (const platform::AudioDevice& device : backend_->devices()) {
    if (device.inputChannels >= 1) devices.push_back({device.id, device.name});
  }
  return devices;
}

bool AudioProcessor::isRecording() const {
  std::lock_guard captureLock(captureMutex_);
  if (!capture_ || !capture_->running) return false;
  std::lock_guard lock(mutex_);
  return !capture_->endReason;
}

std::optional<std::string> AudioProcessor::captureEndReason() const {
  std::lock_guard captureLock(captureMutex_);
  if (!capture_ || !capture_->running) return std::nullopt;
  std::lock_guard lock(mutex_);
  return capture_->endReason;
}

std::unique_ptr<AudioProcessor::Capture> AudioProcessor::setupEngine(
    std::optional<std::uint32_t> inputDeviceID, std::stop_token cancel) {
  if (!backend_) throw VevaderError::audioProcessingFailed("No audio capture backend");
  auto capture = std::make_unique<Capture>();
  capture->stream = backend_->openCancellable(
      inputDeviceID, static_cast<std::size_t>(minBufferLength()), std::move(cancel));
  capture->format = capture->stream->format();
  if (capture->format.channels < 1 || !(capture->format.sampleRate > 0)) {
    throw VevaderError::audioProcessingFailed("Failed to create node format");
  }
  if (capture->format.sampleRate != static_cast<double>(kSampleRate)) {
    capture->converter =
        platform::StreamingResampler::create(capture->format, internal::kTargetRate);
    if (!capture->converter) {
      throw VevaderError::audioProcessingFailed("Failed to create audio converter");
    }
  }
  Capture& target = *capture;
  capture->stream->onEnd([this, &target](const std::string& why) { handleEnded(target, why); });
  capture->stream->onMoved([](const std::string& device) {
    // The new device may be a monitor of the speakers: what it records is not what is said.
    Logging::error("The sound server moved the microphone capture to another input device: " +
                   device);
  });
  startCapture(*capture, std::move(cancel));
  return capture;
}

bool AudioProcessor::startUnlocked(std::unique_lock<std::mutex>& captureLock,
                                   const std::function<void(std::stop_token)>& start) {
  // A later start gives up an earlier one still waiting; a stop gives up either.
  if (pendingStart_) pendingStart_->request_stop();
  std::stop_source cancel;
  pendingStart_ = cancel;
  ++startsUnderWay_;
  captureLock.unlock();
  std::exception_ptr error;
  try {
    start(cancel.get_token());
  } catch (...) {
    error = std::current_exception();
  }
  captureLock.lock();
  --startsUnderWay_;
  startsDone_.notify_all();
  if (pendingStart_ == cancel) pendingStart_.reset();
  if (cancel.stop_requested()) return false;  // whatever became of it
  if (error) std::rethrow_exception(error);
  return true;
}

void AudioProcessor::giveUp(Capture* capture) {
  if (capture != nullptr) {
    {
      std::lock_guard lock(mutex_);
      capture->retired = true;
      capture->givenUp = true;
    }
    capture->stream->stop();
  }
  throw platform::AudioCaptureError("The start was given up");
}

std::unique_ptr<AudioProcessor::Capture> AudioProcessor::openCaptureUnlocked(
    std::unique_lock<std::mutex>& captureLock, std::optional<std::uint32_t> inputDeviceID) {
  std::unique_ptr<Capture> capture;
  if (!startUnlocked(captureLock, [&](std::stop_token cancel) {
        capture = setupEngine(inputDeviceID, std::move(cancel));
      })) {
    giveUp(capture.get());
  }
  return capture;
}

void AudioProcessor::startCapture(Capture& capture, std::stop_token cancel) {
  {
    std::lock_guard lock(mutex_);
    capture.endReason.reset();
  }
  capture.stream->startCancellable(
      [this, &capture](const platform::CaptureBuffer& buffer) { handleCaptured(capture, buffer); },
      std::move(cancel));
  capture.running = true;
}

void AudioProcessor::handleCaptured(Capture& capture, const platform::CaptureBuffer& buffer) {
  std::vector<float> samples;
  if (capture.converter) {
    if (!capture.converter->process(buffer.samples, buffer.frames, samples)) {
      Logging::error("Failed to resample buffer: the converter reported an error");
      return;
    }
  } else {
    samples = internal::firstChannel(buffer);
  }
  processBufferOf(&capture, std::move(samples));
}

void AudioProcessor::handleEnded(Capture& capture, const std::string& why) {
  // Only the state lock: a stop holds the capture lock while it waits for this thread.
  std::shared_ptr<const EndCallback> onEnd;
  {
    std::lock_guard lock(mutex_);
    if (capture.retired) return;
    capture.endReason = why;
    onEnd = endCallback_;
  }
  Logging::error("Microphone capture ended: " + why);
  if (onEnd) (*onEnd)(why);
}

void AudioProcessor::replaceCapture(std::unique_ptr<Capture> next) {
  // Stopping waits for a running callback; it happens outside the state lock.
  std::unique_ptr<Capture> old = std::exchange(capture_, std::move(next));
  if (!old) return;
  {
    std::lock_guard lock(mutex_);
    old->retired = true;
  }
  old->stream->stop();
}

void AudioProcessor::startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                        BufferCallback callback) {
  startLive(inputDeviceID, std::move(callback), nullptr);
}

void AudioProcessor::startLive(std::optional<std::uint32_t> inputDeviceID, BufferCallback callback,
                               EndCallback onEnd) {
  std::unique_lock captureLock(captureMutex_);
  const std::uint64_t start = ++startCount_;
  pauseWhenStarted_ = false;
  {
    std::lock_guard lock(mutex_);
    samples_.clear();
    energy_.clear();
  }
  // The replaced capture must not feed the fresh arrays beside the new one.
  replaceCapture(nullptr);
  // The callbacks are in place before the first buffer arrives, so a stream misses none.
  std::shared_ptr<const BufferCallback> previous;
  std::shared_ptr<const EndCallback> previousEnd;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(
        callback_,
        callback ? std::make_shared<const BufferCallback>(std::move(callback)) : nullptr);
    previousEnd = std::exchange(
        endCallback_, onEnd ? std::make_shared<const EndCallback>(std::move(onEnd)) : nullptr);
  }
  std::unique_ptr<Capture> capture;
  try {
    capture = openCaptureUnlocked(captureLock, inputDeviceID);
  } catch (...) {
    if (start == startCount_) {  // no later start set callbacks of its own meanwhile
      std::lock_guard lock(mutex_);
      callback_ = std::move(previous);
      endCallback_ = std::move(previousEnd);
    }
    throw;
  }
  install(std::move(capture));
  lastInputDevice_ = inputDeviceID;
}

void AudioProcessor::install(std::unique_ptr<Capture> capture) {
  if (std::exchange(pauseWhenStarted_, false)) {
    capture->stream->stop();
    capture->running = false;
  }
  replaceCapture(std::move(capture));
}

std::pair<AudioSampleStream, AudioSampleContinuation> AudioProcessor::startStreamingRecordingLive(
    std::optional<std::uint32_t> inputDeviceID) {
  auto [stream, continuation] = AudioSampleStream::make();
  std::weak_ptr<AudioProcessor> weakSelf = weak_from_this();
  continuation.setOnTermination([weakSelf] {
    if (auto self = weakSelf.lock()) {
      self->setAudioBufferCallback(nullptr);
      self->stopRecording();
    }
  });
  // A capture that ends on its own ends the stream after its last buffer. This runs on the
  // capture thread, which must not stop the capture (the next stop or start lets it go): the
  // end hands the stream its error without the handler above.
  auto onEnd = [end = continuation](const std::string& why) {
    end.setOnTermination(nullptr);
    end.finish(std::make_exception_ptr(platform::AudioCaptureError(why)));
  };
  try {
    startLive(
        inputDeviceID,
        [sink = continuation](const std::vector<float>& samples) { sink.yield(samples); },
        std::move(onEnd));
  } catch (...) {
    continuation.finish(std::current_exception());
  }
  return {std::move(stream), std::move(continuation)};
}

void AudioProcessor::pauseRecording() {
  std::lock_guard captureLock(captureMutex_);
  // A start under way is paused as it ends.
  if (pendingStart_) pauseWhenStarted_ = true;
  if (!capture_ || !capture_->running) return;
  capture_->stream->stop();
  capture_->running = false;
}

void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                         BufferCallback callback) {
  {
    std::unique_lock captureLock(captureMutex_);
    pauseWhenStarted_ = false;
    bool ended = false;
    if (capture_) {
      std::lock_guard lock(mutex_);
      ended = capture_->endReason.has_value();
    }
    if (inputDeviceID == lastInputDevice_ && !ended) {
      if (capture_ && !capture_->running) resumeUnlocked(captureLock);
    } else {
      // Another device, or the same one anew after its capture ended on its own (its server
      // may be back).
      install(openCaptureUnlocked(captureLock, inputDeviceID));
    }
  }
  if (callback) setAudioBufferCallback(std::move(callback));
}

void AudioProcessor::resumeUnlocked(std::unique_lock<std::mutex>& captureLock) {
  // Meanwhile no capture feeds the processor; a stop or a start gives this one up.
  std::unique_ptr<Capture> paused = std::move(capture_);
  bool resumed = false;
  try {
    resumed = startUnlocked(
        captureLock, [&](std::stop_token cancel) { startCapture(*paused, std::move(cancel)); });
  } catch (...) {
    if (!capture_) capture_ = std::move(paused);  // stays paused, as before the resume
    throw;
  }
  if (!resumed) giveUp(paused.get());
  install(std::move(paused));
}

void AudioProcessor::stopRecording() {
  std::lock_guard captureLock(captureMutex_);
  if (pendingStart_) {
    pendingStart_->request_stop();
    pendingStart_.reset();
  }
  pauseWhenStarted_ = false;
  replaceCapture(nullptr);
}

// --- Loudness

float AudioProcessor::calculateAverageEnergy(std::span<const float> signal) {
  return calculateEnergy(signal).avg;
}

SignalEnergy AudioProcessor::calculateEnergy(std::span<const float> signal) {
  if (signal.empty()) return {};
  double squares = 0;
  float largest = 0;
  float smallest = std::numeric_limits<float>::infinity();
  for (float sample : signal) {
    const float magnitude = std::fabs(sample);
    squares += static_cast<double>(sample) * sample;
    largest = std::max(largest, magnitude);
    smallest = std::min(smallest, magnitude);
  }
  const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(signal.size())));
  return {rms, largest, smallest};
}

float AudioProcessor::calculateRelativeEnergy(std::span<const float> signal,
                                              std::optional<float> reference) {
  constexpr float kDefaultReference = 0.001f;  // -60 dB
  return internal::relativeLevel(calculateAverageEnergy(signal),
                                 reference.value_or(kDefaultReference));
}

bool AudioProcessor::isVoiceDetected(std::span<const float> energies, float nextBufferInSeconds,
                                     float silenceThreshold) {
  constexpr float kBufferSeconds = 0.1f;
  constexpr std::size_t kNewestLeftOut = 10;
  const float wanted = nextBufferInSeconds / kBufferSeconds;
  std::size_t asked = 0;
  if (wanted >= static_cast<float>(energies.size())) {
    asked = energies.size();
  } else if (wanted >= 1) {
    asked = static_cast<std::size_t>(wanted);
  }
  const std::span<const float> recent = energies.last(asked);
  const std::size_t m = recent.size();
  const std::size_t looked = m <= kNewestLeftOut ? m : std::max(m - kNewestLeftOut, kNewestLeftOut);
  return std::any_of(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(looked),
                     [&](float energy) { return energy > silenceThreshold; });
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> signal,
                                                                 std::int64_t chunkCount,
                                                                 std::int64_t frameLengthSamples,
                                                                 std::int64_t frameOverlapSamples,
                                                                 float energyThreshold) {
  if (frameLengthSamples < 1) throw std::invalid_argument("Frame length must be positive");
  if (frameOverlapSamples < 0) throw std::invalid_argument("Frame overlap must not be negative");
  if (chunkCount < 0) throw std::invalid_argument("Frame count must not be negative");
  const auto count = static_cast<std::int64_t>(signal.size());
  std::vector<bool> verdicts;
  verdicts.reserve(static_cast<std::size_t>(chunkCount));
  for (std::int64_t i = 0; i < chunkCount; ++i) {
    // A frame starting past the samples measures nothing; i * frameLength is formed only
    // when it cannot pass the sample count, so it never overflows.
    const std::int64_t start = i <= count / frameLengthSamples ? i * frameLengthSamples : count;
    const std::int64_t remaining = count - start;
    const std::int64_t end =
        start + std::min(remaining, std::min(remaining, frameLengthSamples) +
                                        std::min(remaining, frameOverlapSamples));
    const float energy = calculateAverageEnergy(
        signal.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    verdicts.push_back(energy > energyThreshold);
  }
  return verdicts;
}

}  // namespace engine
