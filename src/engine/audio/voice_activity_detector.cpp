/*
 * Turns per-frame verdicts into sample ranges, times and silences, and supplies the energy-based
 * detector that produces such verdicts. The base class works only through the virtual
 * voiceActivity, so a subclass that overrides it gets the derived operations unchanged. Verdict i
 * stands for the samples from i × frameLengthSamples_, and every conversion relies on that; the
 * overlap does not move frame starts. Objects hold only their construction parameters.
 */
#include "engine/audio/voice_activity_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/checked.h"
#include "engine/audio/audio_processor.h"

namespace engine {

namespace internal {
namespace {

// Seconds × rate in 32-bit float, toward zero; refused when it does not fit.
std::int64_t samplesIn(std::int64_t sampleRate, float seconds) {
  // The product is rounded to float before it is truncated: 0.1f lies slightly above 0.1, yet
  // 16000 × 0.1f comes out as exactly 1600.
  const float product = static_cast<float>(sampleRate) * seconds;
  auto samples = base::checkedToInt64(product);
  if (!samples) throw std::invalid_argument("Frame length in seconds does not fit a sample count");
  return *samples;
}

}  // namespace
}  // namespace internal

VoiceActivityDetector::VoiceActivityDetector(std::int64_t sampleRate,
                                             std::int64_t frameLengthSamples,
                                             std::int64_t frameOverlapSamples)
    : sampleRate_(sampleRate),
      frameLengthSamples_(frameLengthSamples),
      frameOverlapSamples_(frameOverlapSamples) {
  // The frame length is the divisor in EnergyVAD::voiceActivity, so zero must be stopped here.
  if (frameLengthSamples < 1) throw std::invalid_argument("Frame length must be positive");
  if (frameOverlapSamples < 0) throw std::invalid_argument("Frame overlap must not be negative");
}

// Runs on the calling thread and returns when the verdicts are complete; a detector with real
// asynchronous work has to override it.
std::vector<bool> VoiceActivityDetector::voiceActivityAsync(std::span<const float> samples) const {
  return voiceActivity(samples);
}

// With frames of 1600 and 7000 samples, the verdicts silent, voiced, voiced, silent, voiced give
// [1600, 4800) and [6400, 7000); the last end is held to the sample count instead of 8000.
std::vector<IndexRange> VoiceActivityDetector::calculateActiveChunks(
    std::span<const float> samples) const {
  const std::vector<bool> verdicts = voiceActivity(samples);
  const auto count = static_cast<std::int64_t>(samples.size());
  std::vector<IndexRange> chunks;
  // Starting as if after silence makes a voiced first frame open a range; otherwise back() would
  // be called on an empty list.
  bool previousSilent = true;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    if (verdicts[i]) {
      const std::int64_t start = static_cast<std::int64_t>(i) * frameLengthSamples_;
      const std::int64_t end = std::min(count, start + frameLengthSamples_);
      if (previousSilent) {
        chunks.push_back({start, end});
      } else {
        chunks.back().endIndex = end;
      }
    }
    previousSilent = !verdicts[i];
  }
  return chunks;
}

std::int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(std::int64_t index) const {
  return base::mulOrThrow(index, frameLengthSamples_);
}

// Frame 45 of 1600 samples at a rate of 16000 starts at sample 72000, which is 4.5 seconds.
float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t index) const {
  return static_cast<float>(voiceActivityIndexToAudioSampleIndex(index)) /
         static_cast<float>(sampleRate_);
}

std::optional<IndexRange> VoiceActivityDetector::findLongestSilence(
    const std::vector<bool>& verdicts) const {
  std::optional<IndexRange> best;
  std::int64_t bestLength = 0;
  const auto count = static_cast<std::int64_t>(verdicts.size());
  for (std::int64_t j = 0; j < count;) {
    if (verdicts[static_cast<std::size_t>(j)]) {
      ++j;
      continue;
    }
    std::int64_t k = j;
    while (k < count && !verdicts[static_cast<std::size_t>(k)]) ++k;
    // The strict comparison keeps the earlier of two equal runs: voiced, silent, silent, voiced,
    // silent, silent yields [1, 3).
    if (k - j > bestLength) {
      bestLength = k - j;
      best = IndexRange{j, k};
    }
    // Jumping to the end of the run means each verdict is scanned once per run, so the search
    // stays linear.
    j = k;
  }
  return best;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(
    std::span<const float> /*samples*/) const {
  return {};
}

std::vector<SampleClip> VoiceActivityDetector::calculateNonSilentSeekClips(
    std::span<const float> /*samples*/) const {
  return {};
}

std::vector<TimeClip> VoiceActivityDetector::calculateSeekTimestamps(
    std::span<const float> /*samples*/) const {
  return {};
}

EnergyVAD::EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                     std::int64_t frameOverlapSamples, float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples),
      energyThreshold_(energyThreshold) {}

// A positive length shorter than one sample truncates to 0 and is then refused by the base
// constructor.
EnergyVAD EnergyVAD::fromSeconds(std::int64_t sampleRate, float frameLength, float frameOverlap,
                                 float energyThreshold) {
  return EnergyVAD(sampleRate, internal::samplesIn(sampleRate, frameLength),
                   internal::samplesIn(sampleRate, frameOverlap), energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> samples) const {
  // Rounding up gives a trailing partial frame its own verdict: 4000 samples in frames of 1600
  // make 2.5, hence 3. Integer division would drop it. Empty input asks for 0 chunks.
  const auto chunkCount = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(samples.size()) / static_cast<double>(frameLengthSamples())));
  return AudioProcessor::calculateVoiceActivityInChunks(samples, chunkCount, frameLengthSamples(),
                                                        frameOverlapSamples(), energyThreshold_);
}

// Uses the default detector, so ranges start at multiples of 1600 samples whatever settings a
// caller's own detector has.
std::vector<IndexRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> signal) {
  return EnergyVAD().calculateActiveChunks(signal);
}

}  // namespace engine
