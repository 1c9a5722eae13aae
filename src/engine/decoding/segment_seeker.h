#pragma once
// SegmentSeeker: cuts one decoded window into transcription segments at its timestamp tokens,
// decides where the next window starts, and (when asked) times every word by aligning the
// tokens with the decoder's cross-attention weights.
//
// Time unit: timestamp token T + k stands for k × 0.02 s from the window start; one encoder
// frame is 0.02 s too. Positions ("seek") are sample indexes at `sampleRate`.
//
//   tokens  [T, a, b, T+50, T+50, c, T+100, <|endoftext|>]
//   slices  [T a b T+50] [T+50 c T+100]      -> segments 0.00-1.00 s and 1.00-2.00 s
//   seek    advances to T+100: 100 × 0.02 × 16000 = 32000 samples
//
// Word timing: dynamic time warping finds the monotone path through the alignment matrix
// [tokens, frames] that collects the most weight; the frames where the path moves to the next
// token become token times, then word times; over-long words are cut at sentence marks,
// punctuation merges into its neighbours and the segments' bounds follow their words.
// Arithmetic is 32-bit float as the timings are, except the warping's 64-bit cost matrix.
//
// Every time stays inside its window [seek, seek + segmentSize): the model may name any
// timestamp of its 30 seconds and attend to any frame, also past the content of a short last
// window (padded with silence), so timestamps are clamped to the window and the warping only
// walks the frames that hold content.
//
// No state: one seeker may serve any number of windows and threads.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/decoding_inputs.h"
#include "engine/core/decoding_options.h"
#include "engine/core/segments.h"
#include "engine/core/timings.h"
#include "engine/models/vevader_tokenizer.h"
#include "ml/multi_array.h"

namespace engine {

struct SeekPointAndSegments {
  std::int64_t seek = 0;
  std::optional<std::vector<TranscriptionSegment>> segments{};
};

class SegmentSeeking {
 public:
  virtual ~SegmentSeeking() = default;

  // The window's segments (ids numbered on from allSegmentsCount) and the next seek; a window
  // judged silent gives (currentSeek + segmentSize, nothing).
  virtual SeekPointAndSegments findSeekPointAndSegments(
      const DecodingResult& decodingResult, const DecodingOptions& options,
      std::int64_t allSegmentsCount, std::int64_t currentSeek, std::int64_t segmentSize,
      std::int64_t sampleRate, std::int64_t timeToken, std::int64_t specialToken,
      const VevaderTokenizer& tokenizer) = 0;

  // The segments with word timings and bounds adjusted to them. Throws VevaderError
  // (segmentingFailed) for a matrix that cannot be aligned with the segments' tokens.
  virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const ml::MultiArray& alignmentWeights,
      const VevaderTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
      std::string_view prependPunctuations, std::string_view appendPunctuations,
      float lastSpeechTimestamp, const DecodingOptions& options,
      const TranscriptionTimings& timings) = 0;
};

// A path through the alignment matrix, from (0, 0) to (N - 1, M - 1).
struct AlignmentPath {
  std::vector<std::int64_t> textIndices;
  std::vector<std::int64_t> timeIndices;
};

class SegmentSeeker : public SegmentSeeking {
 public:
  SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                const DecodingOptions& options,
                                                std::int64_t allSegmentsCount,
                                                std::int64_t currentSeek, std::int64_t segmentSize,
                                                std::int64_t sampleRate, std::int64_t timeToken,
                                                std::int64_t specialToken,
                                                const VevaderTokenizer& tokenizer) override;

  std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const ml::MultiArray& alignmentWeights,
      const VevaderTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
      std::string_view prependPunctuations, std::string_view appendPunctuations,
      float lastSpeechTimestamp, const DecodingOptions& options,
      const TranscriptionTimings& timings) override;

  // The steps of word timing, each usable alone.

  // The most-weight monotone path through a two-dimensional matrix; segmentingFailed for
  // another rank or an empty dimension.
  virtual AlignmentPath dynamicTimeWarping(const ml::MultiArray& matrix) const;
  // The cheapest of the three steps, the weight subtracted: 0 diagonal, 1 up, 2 left; ties
  // (and NaN) take the left step.
  virtual std::pair<double, int> minCostAndTrace(double costDiagonal, double costUp,
                                                 double costLeft, double matrixValue) const;
  virtual AlignmentPath backtrace(const std::vector<std::vector<int>>& trace) const;
  // Words with window-relative times; an empty list for fewer than two words.
  virtual std::vector<WordTiming> findAlignment(const std::vector<std::int64_t>& wordTokenIds,
                                                const ml::MultiArray& alignmentWeights,
                                                const std::vector<float>& tokenLogProbs,
                                                const VevaderTokenizer& tokenizer,
                                                const TranscriptionTimings& timings) const;
  // Prepended punctuation joins the following word, appended punctuation the preceding one;
  // runs of punctuation merge in full, so no text is lost to a merge.
  virtual std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                    std::string_view prepended,
                                                    std::string_view appended) const;
  // (median word duration capped at 0.7 s, twice that).
  virtual std::pair<float, float> calculateWordDurationConstraints(
      const std::vector<WordTiming>& alignment) const;
  virtual std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(
      std::vector<WordTiming> words, float maxDuration) const;
  virtual std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
      std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& mergedAlignment,
      std::int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration,
      float maxDuration, const VevaderTokenizer& tokenizer) const;
};

}  // namespace engine
