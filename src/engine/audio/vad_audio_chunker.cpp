/*
 * Cuts long recordings into chunks that own their samples, then moves each chunk's results back to
 * where the chunk began. chunkAll walks every seek clip from start to end and asks
 * splitOnMiddleOfLongestSilence for a cut whenever more than one chunk's worth remains. The link
 * between the two phases is AudioChunk::seekOffsetIndex, and outcomes are matched to chunks by
 * position, so callers must keep both lists in the same order. The chunker keeps no state between
 * calls beyond its padding and detector.
 */
#include "engine/audio/vad_audio_chunker.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/audio/transcription_utilities.h"
#include "engine/core/logging.h"
#include "engine/core/vevader_error.h"

namespace engine {

namespace internal {
namespace {

constexpr float kSamplesPerSecond = 16000;

constexpr int kLogDecimals = 2;

std::string seconds(std::int64_t sample) {
  return fixed(static_cast<float>(sample) / kSamplesPerSecond, kLogDecimals);
}

// Rethrowing is the only way to look inside an exception_ptr; the catch-all keeps a thrown type
// not derived from std::exception from escaping into the logging path.
std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace
}  // namespace internal

// The results are changed, not copied, so a second call on the same outcomes would shift them
// again.
std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<ChunkTranscription>& chunkedResults,
    const std::vector<AudioChunk>& audioChunks) const {
  // Extra audio chunks are tolerated, but a shortage is refused before any result is touched, as
  // audioChunks[i] is read unchecked below.
  if (audioChunks.size() < chunkedResults.size()) {
    throw std::invalid_argument("Every transcribed chunk needs its audio chunk");
  }
  std::vector<std::shared_ptr<TranscriptionResult>> output;
  for (std::size_t i = 0; i < chunkedResults.size(); ++i) {
    const ChunkTranscription& outcome = chunkedResults[i];
    if (!outcome.ok()) {
      Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " +
                     internal::errorText(outcome.error()));
      continue;
    }
    // A chunk starting at sample 480000 gives 480000 / 16000 = 30 seconds.
    const float seekTime =
        static_cast<float>(audioChunks[i].seekOffsetIndex) / internal::kSamplesPerSecond;
    for (const std::shared_ptr<TranscriptionResult>& result : outcome.value()) {
      std::vector<TranscriptionSegment> segments = result->segments();
      for (TranscriptionSegment& segment : segments) {
        segment = TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
      }
      // Both setters wait until every segment has been shifted, so a throw from
      // updateSegmentTimings leaves this result as it was, though earlier results are already
      // moved.
      result->setSeekTime(seekTime);
      result->setSegments(std::move(segments));
      output.push_back(result);
    }
  }
  return output;
}

VADAudioChunker::VADAudioChunker(std::int64_t windowPadding,
                                 std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding),
      vad_(vad ? std::move(vad) : std::make_shared<const EnergyVAD>()) {
  if (windowPadding < 0) throw std::invalid_argument("windowPadding must not be negative");
}

std::int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(const std::vector<float>& audioArray,
                                                            std::int64_t startIndex,
                                                            std::int64_t endIndex) const {
  // With the range [0, 480000) mid is 240000. If frames of 1600 samples show their longest silence
  // at [40, 50), the middle frame is 45 and the cut falls at 240000 + 45 × 1600 = 312000.
  // Searching only the second half keeps chunks from becoming needlessly short.
  const std::int64_t mid = startIndex + (endIndex - startIndex) / 2;
  const std::span<const float> secondHalf(audioArray.data() + mid,
                                          static_cast<std::size_t>(endIndex - mid));
  const auto silence = vad_->findLongestSilence(vad_->voiceActivity(secondHalf));
  if (!silence) return endIndex;
  const std::int64_t middleFrame =
      silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
  return mid + middleFrame * vad_->frameLengthSamples();
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(
    std::vector<float> audioArray, std::int64_t maxChunkLength,
    const std::optional<DecodingOptions>& decodeOptions) {
  if (maxChunkLength < 1) {
    throw VevaderError::audioProcessingFailed("maxChunkLength must be positive");
  }
  const auto count = static_cast<std::int64_t>(audioArray.size());
  std::vector<AudioChunk> chunks;
  // Audio that fits, empty audio included, becomes one chunk at offset 0 without the clips in
  // decodeOptions being consulted.
  if (count <= maxChunkLength) {
    chunks.emplace_back(0, std::move(audioArray));
    return chunks;
  }
  const DecodingOptions options = decodeOptions.value_or(DecodingOptions());
  for (const SeekClip& clip : options.prepareSeekClips(count)) {
    std::int64_t start = clip.start;
    // With a padding of 16000, the clip [0, 16000) is skipped while [0, 16001) goes on.
    if (start >= clip.end - windowPadding_) continue;
    // Clip ends past the audio are held to it, so no chunk reaches past the last sample.
    const std::int64_t clipEnd = std::min(clip.end, count);
    while (true) {
      // Only a clip's own start can fail here: a later start is a cut that lies before clipEnd,
      // which is at most count.
      if (start < 0 || start >= count) {
        throw VevaderError::audioProcessingFailed("startIndex is outside the buffer size");
      }
      std::int64_t end = clipEnd;
      if (maxChunkLength < clipEnd - start) {
        end = splitOnMiddleOfLongestSilence(audioArray, start, start + maxChunkLength);
      }
      // A cut that does not advance must end the clip, or the loop would repeat the same window
      // forever.
      if (end <= start) break;
      Logging::debug("Found chunk from " + internal::seconds(start) + " to " +
                     internal::seconds(end));
      chunks.emplace_back(start,
                          std::vector<float>(audioArray.begin() + start, audioArray.begin() + end));
      // Reaching clipEnd stops the loop, and so does a remainder no longer than the padding: with
      // clipEnd 490000 and a cut at 475200, the 14800 samples left are within 16000.
      if (end >= clipEnd - windowPadding_) break;
      start = end;
    }
  }
  return chunks;
}

}  // namespace engine
