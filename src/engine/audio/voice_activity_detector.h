#pragma once
// Voice-activity detection: a detector cuts 16 kHz mono samples into frames and gives one
// verdict per frame, voice or silence. The base class holds the framing and the operations
// derived from verdicts; a subclass supplies the verdict. EnergyVAD calls a frame voiced when
// the root mean square of its samples lies strictly above a threshold.
//
//   frames:   |  0  |  1  |  2  | ... | n-1 |    frame i starts at i × frameLengthSamples
//   measured: |  0 + overlap |                  and measures frameLength + overlap samples
//
//   auto vad = std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f);
//   std::vector<bool> voiced = vad->voiceActivity(samples);
//   auto silence = vad->findLongestSilence(voiced);  // frames [start, end), earliest wins ties
//
// Invariants: detectors never change after construction; frameLengthSamples is positive and
// the overlap is not negative (constructors throw std::invalid_argument otherwise).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace engine {

// A range [startIndex, endIndex): samples for active chunks, frames for silences.
struct IndexRange {
  std::int64_t startIndex = 0;
  std::int64_t endIndex = 0;
  bool operator==(const IndexRange&) const = default;
};

struct SampleClip {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const SampleClip&) const = default;
};

struct TimeClip {
  float startTime = 0;
  float endTime = 0;
  bool operator==(const TimeClip&) const = default;
};

class VoiceActivityDetector {
 public:
  VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                        std::int64_t frameOverlapSamples);
  virtual ~VoiceActivityDetector() = default;

  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t frameLengthSamples() const { return frameLengthSamples_; }
  std::int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

  // One verdict per frame covering the samples.
  virtual std::vector<bool> voiceActivity(std::span<const float> samples) const = 0;
  // The same verdicts, for callers on asynchronous paths; detectors may throw.
  virtual std::vector<bool> voiceActivityAsync(std::span<const float> samples) const;
  // The voiced sample ranges, consecutive voiced frames joined, never past the last sample.
  virtual std::vector<IndexRange> calculateActiveChunks(std::span<const float> samples) const;
  virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const;
  virtual float voiceActivityIndexToSeconds(std::int64_t index) const;
  // The longest run of silent frames; of equal runs the earliest. Absent without silence.
  virtual std::optional<IndexRange> findLongestSilence(const std::vector<bool>& verdicts) const;
  // Interface members nothing in the engine calls; they answer with empty lists.
  virtual std::vector<float> voiceActivityClipTimestamps(std::span<const float> samples) const;
  virtual std::vector<SampleClip> calculateNonSilentSeekClips(std::span<const float> samples) const;
  virtual std::vector<TimeClip> calculateSeekTimestamps(std::span<const float> samples) const;

 private:
  std::int64_t sampleRate_;
  std::int64_t frameLengthSamples_;
  std::int64_t frameOverlapSamples_;
};

class EnergyVAD final : public VoiceActivityDetector {
 public:
  static constexpr std::int64_t kDefaultSampleRate = 16000;
  static constexpr std::int64_t kDefaultFrameLengthSamples = 1600;
  static constexpr float kDefaultEnergyThreshold = 0.02f;

  EnergyVAD(std::int64_t sampleRate = kDefaultSampleRate,
            std::int64_t frameLengthSamples = kDefaultFrameLengthSamples,
            std::int64_t frameOverlapSamples = 0, float energyThreshold = kDefaultEnergyThreshold);
  // Frame length and overlap in seconds, converted to samples toward zero.
  static EnergyVAD fromSeconds(std::int64_t sampleRate, float frameLength, float frameOverlap,
                               float energyThreshold);

  float energyThreshold() const { return energyThreshold_; }
  std::vector<bool> voiceActivity(std::span<const float> samples) const override;

 private:
  float energyThreshold_;
};

}  // namespace engine
