#pragma once
// Chunking at silences: long audio is cut into pieces no longer than a maximum so they can be
// transcribed side by side, each cut placed in the middle of the longest silence that a
// voice-activity detector finds in the second half of the window being cut. Afterwards the
// per-chunk results are shifted back onto the whole recording's time line.
//
//   VADAudioChunker chunker(16000, nullptr);           // default EnergyVAD
//   auto chunks = chunker.chunkAll(samples, 480000, options);
//   ... transcribe every chunk's samples ...
//   auto results = chunker.updateSeekOffsetsForResults(outcomes, chunks);
//
//   window:  [start ................ mid ......... start + max)
//                                    ^ searched for silence ^
//   cut:     mid + middle frame of the longest silence × frame length
//
// Invariants: every chunk is at most maxChunkLength samples and lies within the samples;
// chunks come in time order; a clip's tail shorter than windowPadding gets no chunk.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/task_group.h"
#include "engine/audio/voice_activity_detector.h"
#include "engine/core/chunking.h"
#include "engine/core/decoding_options.h"
#include "engine/core/transcription_result.h"

namespace engine {

// One chunk's transcription: its results, or the error it failed with.
using ChunkTranscription = base::TaskResult<std::vector<std::shared_ptr<TranscriptionResult>>>;

class AudioChunking {
 public:
  virtual ~AudioChunking() = default;

  // The chunks of `audioArray` in time order. Throws VevaderError (audioProcessingFailed).
  virtual std::vector<AudioChunk> chunkAll(std::vector<float> audioArray,
                                           std::int64_t maxChunkLength,
                                           const std::optional<DecodingOptions>& decodeOptions) = 0;

  // Shifts each successful chunk's results by its chunk's offset (in place) and returns them
  // in chunk order; failed chunks are logged and skipped. Throws std::invalid_argument when a
  // chunk is missing for an outcome.
  std::vector<std::shared_ptr<TranscriptionResult>> updateSeekOffsetsForResults(
      const std::vector<ChunkTranscription>& chunkedResults,
      const std::vector<AudioChunk>& audioChunks) const;
};

class VADAudioChunker final : public AudioChunking {
 public:
  // A null detector becomes the default EnergyVAD (16000, 1600, 0, 0.02). windowPadding is in
  // samples and must not be negative (std::invalid_argument).
  VADAudioChunker(std::int64_t windowPadding = 16000,
                  std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

  std::int64_t windowPadding() const { return windowPadding_; }
  const VoiceActivityDetector& vad() const { return *vad_; }

  // maxChunkLength must be positive; clip ends past the samples are clamped to them.
  std::vector<AudioChunk> chunkAll(std::vector<float> audioArray, std::int64_t maxChunkLength,
                                   const std::optional<DecodingOptions>& decodeOptions) override;

  // Where to cut [startIndex, endIndex): the first sample of the middle frame of the longest
  // silence in the range's second half, or endIndex when it holds none.
  std::int64_t splitOnMiddleOfLongestSilence(const std::vector<float>& audioArray,
                                             std::int64_t startIndex, std::int64_t endIndex) const;

 private:
  std::int64_t windowPadding_;
  std::shared_ptr<const VoiceActivityDetector> vad_;
};

}  // namespace engine
