#pragma once
// A toolbox for callers that handle transcription results: shifting a segment in time,
// formatting segments as lines, comparing two word lists for their common beginning and the
// differing rest, and merging several results into one.
//
//   auto lines = TranscriptionUtilities::formatSegments(segments, true);  // "[0.00 --> 2.50] hi"
//   auto merged = mergeTranscriptionResults({first, second}, std::nullopt);
//
// Words are compared after normalising: lower case, "-" as a blank, punctuation removed,
// runs of blanks made one, white space trimmed; so "Hello," equals "hello" and "well-known"
// equals "well known". Nothing here changes its inputs; results are read under their locks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/segments.h"
#include "engine/core/transcription_result.h"

namespace engine {

struct TranscriptionUtilities {
  TranscriptionUtilities() = delete;

  // A copy of `segment` moved later by `seekTime` seconds (seek by seekTime × 16000 samples).
  // Throws std::overflow_error when the time is not finite or the seek overflows.
  static TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment,
                                                   float seekTime);
  // One line per segment: "[start --> end] text" with two decimals, or the text alone.
  static std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                 bool withTimestamps);
  // The leading entries of `second` whose normalised words equal those of `first`.
  static std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                         const std::vector<WordTiming>& second);
  // `second` without its common prefix with `first`.
  static std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                            const std::vector<WordTiming>& second);
  // One result from several (absent ones count only in the text): text from the confirmed
  // words when given, else the results' texts joined by blanks; segments renumbered per
  // result; the first present language ("en" without one); timings combined field by field.
  static std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
      const std::vector<std::shared_ptr<const TranscriptionResult>>& results,
      const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);
};

TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps);
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second);
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second);
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<const TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

}  // namespace engine
