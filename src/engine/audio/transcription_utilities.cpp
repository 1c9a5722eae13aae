/*
 * Shifts, prints, compares and merges pieces of transcriptions, handing back new values and
 * leaving its inputs unchanged. Two word lists are compared by one shared prefix count on
 * normalised spellings, so the common prefix and the differing suffix split the second list at the
 * same place. Merging first builds the text, then gathers segments, language and timings from the
 * results that are present, and finally folds the timings field by field. The total pipeline time
 * comes last, since it needs the merged start. The free functions at the end forward to the static
 * methods.
 */
#include "engine/audio/transcription_utilities.h"

#include <algorithm>
#include <stdexcept>

#include "base/checked.h"
#include "base/text.h"
#include "base/utf.h"

namespace engine {

namespace internal {
namespace {

// Converts seconds to samples: a segment's `seek` counts samples, while its `start` and `end` are
// in seconds.
constexpr float kSamplesPerSecond = 16000;

// The form in which words are compared: lower case, hyphens as blanks, punctuation dropped, blanks
// collapsed and trimmed. " Well-Known," becomes "well known". A word of punctuation alone becomes
// empty and so equals any other such word.
std::string normalizedWord(const std::string& word) {
  const std::string lower = base::toLower(word);
  std::string cleaned;
  cleaned.reserve(lower.size());
  bool previousBlank = false;
  // The loop has no step of its own: decoding a character moves `offset` past it.
  for (std::size_t offset = 0; offset < lower.size();) {
    char32_t c = base::decodeUtf8(lower, offset);
    // Done before the punctuation test, so that a hyphen separates its two halves instead of being
    // dropped and joining them.
    if (c == U'-') c = U' ';
    // Leaves `previousBlank` as it was, so blanks on both sides of a dropped mark still collapse
    // into one.
    if (base::isPunctuation(c)) continue;
    // Runs of plain blanks become one blank.
    if (c == U' ') {
      if (previousBlank) continue;
      previousBlank = true;
    } else {
      previousBlank = false;
    }
    base::appendUtf8(cleaned, c);
  }
  return std::string(base::trimWhitespaceAndNewlines(cleaned));
}

// Counts the leading positions at which both lists hold the same normalised word, stopping at the
// first difference; later matches don't count. The result never exceeds either list's length,
// which keeps the callers' iterator arithmetic in range.
std::size_t commonPrefixLength(const std::vector<WordTiming>& first,
                               const std::vector<WordTiming>& second) {
  const std::size_t limit = std::min(first.size(), second.size());
  std::size_t n = 0;
  while (n < limit && normalizedWord(first[n].word) == normalizedWord(second[n].word)) ++n;
  return n;
}

constexpr int kTimeDecimals = 2;

// How one timing field of the merged result combines the present results' values.
enum class Combine { smallest, largest, sum, zero };

}  // namespace
}  // namespace internal

// Moves a copy of the segment later by `seekTime` seconds. With 1.5, `seek` grows by 24000
// samples, and the times of the segment and of its words, if it has any, grow by 1.5.
TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(
    const TranscriptionSegment& segment, float seekTime) {
  TranscriptionSegment moved = segment;
  // The conversion is checked because casting a float outside the integer's range is undefined
  // behaviour; such a time throws instead.
  const auto samples = base::checkedToInt64(seekTime * internal::kSamplesPerSecond);
  if (!samples) throw std::overflow_error("Seek time does not fit a sample count");
  moved.seek = base::addOrThrow(segment.seek, *samples);
  moved.start += seekTime;
  moved.end += seekTime;
  if (moved.words) {
    for (WordTiming& word : *moved.words) {
      word.start += seekTime;
      word.end += seekTime;
    }
  }
  return moved;
}

std::vector<std::string> TranscriptionUtilities::formatSegments(
    const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const TranscriptionSegment& segment : segments) {
    if (withTimestamps) {
      std::string line = "[";
      line += internal::fixed(segment.start, internal::kTimeDecimals);
      line += " --> ";
      line += internal::fixed(segment.end, internal::kTimeDecimals);
      line += "] ";
      line += segment.text;
      lines.push_back(std::move(line));
    } else {
      lines.push_back(segment.text);
    }
  }
  return lines;
}

// Returns the words of `second`, with its spelling and timings. For "Hello world" against "hello,
// there" that is "hello,", and findLongestDifferentSuffix gives "there".
std::vector<WordTiming> TranscriptionUtilities::findLongestCommonPrefix(
    const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
  const std::size_t n = internal::commonPrefixLength(first, second);
  return {second.begin(), second.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<WordTiming> TranscriptionUtilities::findLongestDifferentSuffix(
    const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
  const std::size_t n = internal::commonPrefixLength(first, second);
  return {second.begin() + static_cast<std::ptrdiff_t>(n), second.end()};
}

std::shared_ptr<TranscriptionResult> TranscriptionUtilities::mergeTranscriptionResults(
    const std::vector<std::shared_ptr<const TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
  std::string text;
  // Confirmed words replace the results' own text even when the list is empty, which gives an
  // empty text. They are joined without a separator, so any blank between them must be part of the
  // words. Segments still come from the results.
  if (confirmedWords) {
    for (const WordTiming& word : *confirmedWords) text += word.word;
  } else {
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Added for every position after the first, so a null result contributes no text but keeps
      // its separator.
      if (i > 0) text += ' ';
      if (results[i]) text += results[i]->text();
    }
  }

  std::vector<TranscriptionSegment> segments;
  std::vector<TranscriptionTimings> timings;
  std::optional<std::string> language;
  std::int64_t k = 0;
  for (const auto& result : results) {
    if (!result) continue;
    std::int64_t j = 0;
    // Taken by value, because the id is rewritten and the source results are shared and const.
    for (TranscriptionSegment segment : result->segments()) {
      segment.id = k + j++;
      segments.push_back(std::move(segment));
    }
    // The first result present decides the language; "en" is used when there is none.
    if (!language) language = result->language();
    timings.push_back(result->timings());
    ++k;
  }

  using internal::Combine;
  struct Rule {
    double TranscriptionTimings::*field;
    Combine combine;
  };
  using T = TranscriptionTimings;
  // Load times take the largest value and work and run counts add up. `inputAudioSeconds` is
  // summed too; the subtitle writers use it as the end of the audio.
  static constexpr Rule kRules[] = {
      {&T::pipelineStart, Combine::smallest},
      {&T::firstTokenTime, Combine::smallest},
      {&T::inputAudioSeconds, Combine::sum},
      {&T::modelLoading, Combine::largest},
      {&T::prewarmLoadTime, Combine::largest},
      {&T::encoderLoadTime, Combine::largest},
      {&T::decoderLoadTime, Combine::largest},
      {&T::encoderSpecializationTime, Combine::zero},
      {&T::decoderSpecializationTime, Combine::zero},
      {&T::tokenizerLoadTime, Combine::largest},
      {&T::audioLoading, Combine::sum},
      {&T::audioProcessing, Combine::sum},
      {&T::logmels, Combine::sum},
      {&T::encoding, Combine::sum},
      {&T::prefill, Combine::sum},
      {&T::decodingInit, Combine::sum},
      {&T::decodingLoop, Combine::sum},
      {&T::decodingPredictions, Combine::sum},
      {&T::decodingFiltering, Combine::sum},
      {&T::decodingSampling, Combine::sum},
      {&T::decodingFallback, Combine::sum},
      {&T::decodingWindowing, Combine::sum},
      {&T::decodingKvCaching, Combine::sum},
      {&T::decodingWordTimestamps, Combine::sum},
      {&T::decodingNonPrediction, Combine::sum},
      {&T::totalAudioProcessingRuns, Combine::sum},
      {&T::totalLogmelRuns, Combine::sum},
      {&T::totalEncodingRuns, Combine::sum},
      {&T::totalDecodingLoops, Combine::sum},
      {&T::totalKVUpdateRuns, Combine::sum},
      {&T::totalTimestampAlignmentRuns, Combine::sum},
      {&T::totalDecodingFallbacks, Combine::sum},
      {&T::totalDecodingWindows, Combine::sum},
  };
  // Compares counts only, so a new timing field stops the build until a rule is added.
  // `fullPipeline` has no rule because it is computed from two fields below.
  static_assert(std::size(kRules) + 1 == TranscriptionTimings::kFieldCount,
                "every timing field but fullPipeline has a rule");
  TranscriptionTimings merged;
  for (const Rule& rule : kRules) {
    double value = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) {
      const double v = timings[i].*rule.field;
      switch (rule.combine) {
        case Combine::smallest:
          // The first value is taken as it is; a minimum against the initial 0 would turn starts
          // of 100 and 130 into 0.
          value = i == 0 ? v : std::min(value, v);
          break;
        case Combine::largest:
          value = i == 0 ? v : std::max(value, v);
          break;
        case Combine::sum:
          value += v;
          break;
        case Combine::zero:
          break;
      }
    }
    merged.*rule.field = value;
  }
  // The span from the earliest start to the latest end, unless the runs add up to less.
  double total = 0;
  double latestEnd = 0;
  for (std::size_t i = 0; i < timings.size(); ++i) {
    total += timings[i].fullPipeline;
    const double end = timings[i].pipelineStart + timings[i].fullPipeline;
    latestEnd = i == 0 ? end : std::max(latestEnd, end);
  }
  // Overlapping runs aren't counted twice and idle gaps aren't counted at all. Two runs of 10
  // starting at 100 and 105 give min(20, 115 - 100) = 15; starting at 100 and 200 they give
  // min(20, 110) = 20. `merged.pipelineStart` must already be set by the rules loop.
  merged.fullPipeline = timings.empty() ? 0 : std::min(total, latestEnd - merged.pipelineStart);

  return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                               language.value_or("en"), merged, std::nullopt);
}

// The class qualification matters in these forwarders: an unqualified call would find the free
// function itself and recurse.
TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
  return TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
}
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps) {
  return TranscriptionUtilities::formatSegments(segments, withTimestamps);
}
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
  return TranscriptionUtilities::findLongestCommonPrefix(first, second);
}
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
  return TranscriptionUtilities::findLongestDifferentSuffix(first, second);
}
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<const TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
  return TranscriptionUtilities::mergeTranscriptionResults(results, confirmedWords);
}

}  // namespace engine
