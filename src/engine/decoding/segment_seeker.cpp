/*
 * Turns a decoded window's token list into timed segments, then optionally refines those segments
 * with word times. The first stage cuts at pairs of adjacent timestamp tokens and reports the
 * sample position where decoding resumes. The second flattens the segments' tokens into one list,
 * walks the matching rows of the attention matrix for a cheapest path, converts path jumps into
 * token and word times, and hands the words back to the segments in order. Token order is the link
 * between the steps: matrix row, log-probability and token time share one index. Window-relative
 * seconds become absolute when words are assigned to segments.
 */
#include "engine/decoding/segment_seeker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "base/text.h"
#include "base/utf.h"
#include "engine/core/constants.h"
#include "engine/core/logging.h"
#include "engine/core/text_helpers.h"
#include "engine/core/vevader_error.h"

namespace engine {

namespace {

constexpr float kSecondsPerStep = 0.02f;  // one timestamp token, one encoder frame
// Stands in for the last path frame when the path is empty: 1500 × 0.02 s puts the final token's
// end at 30 s.
constexpr std::int64_t kDefaultFrames = 1500;
constexpr std::int64_t kSamplesPerFrame = 320;  // 0.02 s at 16 kHz
static_assert(kSamplesPerFrame == Constants::sampleRate / 50, "one frame is 0.02 s");
constexpr std::int64_t kHundredths = 2;
constexpr float kMaxMedianDuration = 0.7f;
// Seconds by which a segment bound and its outer word may disagree before the segment's bound is
// preferred to the word's.
constexpr float kSegmentBoundSlack = 0.5f;
// A first word must end more than this many medians after the last speech before it is treated as
// stretched over a pause.
constexpr float kPauseMedians = 4.0f;
// Step codes stored in the trace by dynamicTimeWarping and read by backtrace; minCostAndTrace and
// any override of it must return these same values.
constexpr int kDiagonal = 0;
constexpr int kUp = 1;
constexpr int kLeft = 2;
constexpr std::array<std::string_view, 6> kSentenceMarks = {".", "。", "!", "！", "?", "？"};

// A word is "in" a punctuation string when the string holds its text; an empty text never is.
bool isIn(std::string_view text, std::string_view punctuation) {
  // This is a substring search, so a run of several marks matches too, but only when the
  // punctuation string holds them side by side in that order.
  return !text.empty() && punctuation.find(text) != std::string_view::npos;
}

bool startsWithBlank(std::string_view text) {
  if (text.empty()) return false;
  std::size_t offset = 0;
  return base::isBlank(base::decodeUtf8(text, offset));
}

// Compares the whole word: "." matches, while " ." and "end." do not, so it has to run before
// punctuation is merged into words.
bool isSentenceMark(std::string_view word) {
  return std::find(kSentenceMarks.begin(), kSentenceMarks.end(), word) != kSentenceMarks.end();
}

// The window [start, start + samples) in seconds.
struct WindowSpan {
  float start = 0;
  float end = 0;

  // end is computed from start, which relies on start being declared first. With seek 480000,
  // 160000 samples and a rate of 16000 the span is 30 s to 40 s.
  WindowSpan(std::int64_t seek, std::int64_t samples, std::int64_t sampleRate)
      : start(static_cast<float>(seek) / static_cast<float>(sampleRate)),
        end(start + static_cast<float>(samples) / static_cast<float>(sampleRate)) {}

  // std::clamp is undefined when the upper bound lies below the lower one; the inner max collapses
  // a negative-length window to its start instead.
  float clamp(float time) const { return std::clamp(time, start, std::max(start, end)); }
};

float hundredths(float value) {
  return rounded(value, kHundredths);
}

std::vector<std::int64_t> textTokensOf(const std::vector<std::int64_t>& tokens,
                                       std::int64_t begin) {
  std::vector<std::int64_t> kept;
  for (std::int64_t t : tokens) {
    if (t < begin) kept.push_back(t);
  }
  return kept;
}

// With skipSpecialTokens set, ids at or above specialTokenBegin are removed before decoding, so
// they leave no trace in the text; the caller's token list is untouched.
std::string decodeSlice(const VevaderTokenizer& tokenizer, const std::vector<std::int64_t>& tokens,
                        bool skipSpecialTokens) {
  if (!skipSpecialTokens) return tokenizer.decode(tokens);
  return tokenizer.decode(textTokensOf(tokens, tokenizer.specialTokens().specialTokenBegin));
}

// Joins text and tokens in the order target, next, and takes the remaining fields, such as start,
// end and probability, from timedLike. The result is built in full before target is overwritten,
// so timedLike may refer to either of the other two.
void mergeInto(WordTiming& target, const WordTiming& next, const WordTiming& timedLike) {
  WordTiming merged = timedLike;
  merged.word = target.word + next.word;
  merged.tokens = target.tokens;
  merged.tokens.insert(merged.tokens.end(), next.tokens.begin(), next.tokens.end());
  target = std::move(merged);
}

}  // namespace

SeekPointAndSegments SegmentSeeker::findSeekPointAndSegments(
    const DecodingResult& result, const DecodingOptions& options, std::int64_t allSegmentsCount,
    std::int64_t currentSeek, std::int64_t segmentSize, std::int64_t sampleRate,
    std::int64_t timeToken, std::int64_t, const VevaderTokenizer& tokenizer) {
  // High no-speech probability skips the window unless the text itself was decoded confidently.
  // With thresholds 0.6 and -1.0, a window at 0.8 and -1.5 is skipped, while one at 0.8 and -0.4
  // is kept. Without logProbThreshold the no-speech probability decides alone; without
  // noSpeechThreshold no window is skipped.
  if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold &&
      !(options.logProbThreshold && result.avgLogProb > *options.logProbThreshold)) {
    return {currentSeek + segmentSize, std::nullopt};
  }
  const std::vector<std::int64_t>& tokens = result.tokens;
  const auto count = static_cast<std::int64_t>(tokens.size());
  const float timeOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
  const WindowSpan window(currentSeek, segmentSize, sampleRate);
  auto isTimestamp = [&](std::int64_t i) {
    return tokens[static_cast<std::size_t>(i)] >= timeToken;
  };
  // The ending is text, one timestamp, then a closing non-timestamp token such as end-of-text: the
  // last segment is complete although no second timestamp follows it.
  bool singleTimestampEnding =
      count >= 3 && !isTimestamp(count - 3) && isTimestamp(count - 2) && !isTimestamp(count - 1);
  bool noTimestampEnding =
      count >= 3 && !isTimestamp(count - 3) && !isTimestamp(count - 2) && !isTimestamp(count - 1);
  // Holds the index of the second timestamp of each adjacent pair. Used as an exclusive end, it
  // leaves the first timestamp closing one slice and the second opening the next.
  std::vector<std::int64_t> consecutive;
  for (std::int64_t i = 1; i < count; ++i) {
    if (isTimestamp(i) && isTimestamp(i - 1)) consecutive.push_back(i);
  }

  auto makeSegment = [&](std::int64_t id, std::int64_t from, std::int64_t to, float start,
                         float end) {
    TranscriptionSegment segment;
    segment.id = id;
    segment.seek = currentSeek;
    segment.start = start;
    segment.end = end;
    segment.tokens.assign(tokens.begin() + from, tokens.begin() + to);
    // The log-probability list may be shorter than the token list. The copy stops at its end, and
    // a slice that starts beyond it gets none, which avoids an inverted iterator range.
    auto logTo = std::min<std::int64_t>(to, static_cast<std::int64_t>(result.tokenLogProbs.size()));
    if (from < logTo) {
      segment.tokenLogProbs.assign(result.tokenLogProbs.begin() + from,
                                   result.tokenLogProbs.begin() + logTo);
    }
    segment.text = decodeSlice(tokenizer, segment.tokens, options.skipSpecialTokens);
    segment.temperature = result.temperature;
    // These scores belong to the whole decoding result, so all segments cut from one window carry
    // the same values.
    segment.avgLogprob = result.avgLogProb;
    segment.compressionRatio = result.compressionRatio;
    segment.noSpeechProb = result.noSpeechProb;
    return segment;
  };

  std::vector<TranscriptionSegment> segments;
  // Without a pair there is nothing to cut at, so the whole token list becomes one segment and the
  // window is consumed in full, wherever its last timestamp lies.
  if (consecutive.empty()) {
    std::optional<std::int64_t> last;
    for (std::int64_t token : tokens) {
      // The strict comparison ignores timeToken itself, which means 0.00 s: a window holding just
      // that opening timestamp gets the full window length rather than zero. For [T, a, b, T+120,
      // end] the duration is 120 × 0.02 = 2.4 s.
      if (token > timeToken) last = token;
    }
    float duration = last ? static_cast<float>(*last - timeToken) * kSecondsPerStep
                          : static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    segments.push_back(
        makeSegment(allSegmentsCount, 0, count, timeOffset, window.clamp(timeOffset + duration)));
    return {currentSeek + segmentSize, std::move(segments)};
  }

  // For [T, a, b, T+50, T+50, c, T+100, end] the pair gives 4 and the single ending adds 7, so the
  // slices are [0, 4) and [4, 7). In neither ending case, tokens after the last pair form no
  // segment here; the next window starts at that pair's second timestamp and covers their audio
  // again.
  std::vector<std::int64_t> ends = consecutive;
  if (singleTimestampEnding) {
    std::int64_t lastTimestamp = count - 2;
    ends.push_back(lastTimestamp + 1);
  } else if (noTimestampEnding) {
    // Trailing text without a closing timestamp is kept as a last slice, and the whole window then
    // counts as consumed, so that audio is not decoded twice.
    ends.push_back(count);
  }
  std::int64_t sliceStart = 0;
  for (std::int64_t end : ends) {
    std::optional<std::int64_t> first, last;
    for (std::int64_t i = sliceStart; i < end; ++i) {
      if (!isTimestamp(i)) continue;
      if (!first) first = tokens[static_cast<std::size_t>(i)];
      last = tokens[static_cast<std::size_t>(i)];
    }
    float start =
        timeOffset + (first ? static_cast<float>(*first - timeToken) * kSecondsPerStep : 0.0f);
    float stop =
        timeOffset + (last ? static_cast<float>(*last - timeToken) * kSecondsPerStep : 0.0f);
    // The id counts the segments already stored, so numbering continues from allSegmentsCount
    // without gaps.
    segments.push_back(makeSegment(allSegmentsCount + static_cast<std::int64_t>(segments.size()),
                                   sliceStart, end, window.clamp(start), window.clamp(stop)));
    sliceStart = end;
  }
  if (noTimestampEnding) return {currentSeek + segmentSize, std::move(segments)};
  // Picks the timestamp to resume from. A single ending pushed an exclusive end one past its
  // timestamp, hence the minus one; otherwise the last end is itself the index of a pair's second
  // timestamp. Both cases land on a timestamp, so the position is not negative.
  std::int64_t k = ends.back() - (singleTimestampEnding ? 1 : 0);
  float position = static_cast<float>(tokens[static_cast<std::size_t>(k)] - timeToken);
  float advance = (position * kSecondsPerStep) * static_cast<float>(sampleRate);
  constexpr float kLimit = 9.2e18f;  // below 2^63, so the conversion is defined
  if (!std::isfinite(advance) || std::fabs(advance) >= kLimit) {
    return {currentSeek + segmentSize, std::move(segments)};
  }
  // A timestamp past the window's content ends the window, as its segments do.
  return {currentSeek + std::min(static_cast<std::int64_t>(advance), segmentSize),
          std::move(segments)};
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const ml::MultiArray& alignmentWeights,
    const VevaderTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
    std::string_view prependPunctuations, std::string_view appendPunctuations,
    float lastSpeechTimestamp, const DecodingOptions&, const TranscriptionTimings& timings) {
  // One flat list across all segments, special tokens included, because the matrix rows are
  // matched to tokens by position. Text tokens are separated out later, when words are assigned.
  std::vector<std::int64_t> wordTokenIds;
  std::vector<float> logProbs;
  for (const TranscriptionSegment& segment : segments) {
    for (std::size_t i = 0; i < segment.tokens.size(); ++i) {
      std::int64_t token = segment.tokens[i];
      wordTokenIds.push_back(token);
      if (i < segment.tokenLogProbs.size()) {
        // A token without an entry adds nothing, which leaves the two lists unequal in length; the
        // size check further down then throws before any word is scored with another token's
        // value.
        auto entry = segment.tokenLogProbs[i].find(token);
        if (entry != segment.tokenLogProbs[i].end()) logProbs.push_back(entry->second);
      }
    }
  }
  const std::vector<std::int64_t>& shape = alignmentWeights.shape();
  if (shape.empty()) throw VevaderError::segmentingFailed("Invalid shape in alignmentWeights");
  if (shape.size() != 2 || alignmentWeights.dataType() != ml::MultiArrayDataType::float16) {
    throw VevaderError::segmentingFailed("Invalid alignment matrix shape");
  }
  const std::int64_t rows = shape[0];
  auto tokenCount = static_cast<std::int64_t>(wordTokenIds.size());
  // Spare rows are allowed: just the first tokenCount rows are read. Fewer rows than tokens would
  // make the copy below read outside the matrix.
  if (shape[1] <= 0 || tokenCount > rows) {
    throw VevaderError::segmentingFailed("Alignment weights have " + std::to_string(rows) +
                                         " rows and " + std::to_string(shape[1]) + " frames for " +
                                         std::to_string(tokenCount) + " tokens");
  }
  if (logProbs.size() != wordTokenIds.size()) {
    throw VevaderError::segmentingFailed("Every token needs its own log-probability");
  }
  // Only the frames of the window's content: the path through the silence padded after a short
  // window would time the last words past the end of the audio.
  const std::int64_t contentFrames =
      (std::max<std::int64_t>(segmentSize, 1) + kSamplesPerFrame - 1) / kSamplesPerFrame;
  const std::int64_t frames = std::min(shape[1], contentFrames);
  // The rows of the segments' tokens, one after another: row p of `selected` is token p.
  std::optional<ml::MultiArray> selected;
  // With no tokens the matrix stays unset and alignment is skipped, because dynamicTimeWarping
  // throws on an empty dimension.
  if (tokenCount > 0) {
    selected.emplace(std::vector<std::int64_t>{tokenCount, frames},
                     ml::MultiArrayDataType::float16);
    const auto* source = alignmentWeights.dataAs<ml::Half>();
    auto* target = selected->dataAs<ml::Half>();
    const std::vector<std::int64_t>& strides = alignmentWeights.strides();
    for (std::int64_t p = 0; p < tokenCount; ++p) {
      for (std::int64_t f = 0; f < frames; ++f) {
        // The source is addressed through its strides, as its rows may be padded or its axes laid
        // out differently; the target is written as packed rows of `frames` values.
        target[p * frames + f] = source[p * strides[0] + f * strides[1]];
      }
    }
  }
  if (Logging::shared().passes(Logging::MessageType::debug)) {
    Logging::debug("Alignment weights shape: [" + std::to_string(tokenCount) + ", " +
                   std::to_string(frames) + "]");
  }
  std::vector<WordTiming> alignment;
  if (selected) {
    alignment = findAlignment(wordTokenIds, *selected, logProbs, tokenizer, timings);
  }
  // The order matters. Durations are measured on the raw words, truncation needs sentence marks
  // that still stand as words of their own, and merging then absorbs those marks.
  auto [median, maxDuration] = calculateWordDurationConstraints(alignment);
  alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), maxDuration);
  if (!alignment.empty()) {
    alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
  }
  // Also runs for an empty alignment: the segments then keep their bounds and receive an empty
  // word list.
  std::vector<TranscriptionSegment> updated = updateSegmentsWithWordTimings(
      segments, alignment, seek, lastSpeechTimestamp, median, maxDuration, tokenizer);
  // The bounds a word's neighbours and the median lend it may still reach past the content.
  const WindowSpan window(seek, segmentSize, Constants::sampleRate);
  for (TranscriptionSegment& segment : updated) {
    segment.start = window.clamp(segment.start);
    segment.end = window.clamp(segment.end);
    if (!segment.words) continue;
    for (WordTiming& word : *segment.words) {
      word.start = window.clamp(word.start);
      word.end = window.clamp(word.end);
    }
  }
  return updated;
}

AlignmentPath SegmentSeeker::dynamicTimeWarping(const ml::MultiArray& matrix) const {
  if (matrix.shape().size() != 2 || matrix.shape()[0] <= 0 || matrix.shape()[1] <= 0) {
    throw VevaderError::segmentingFailed("Invalid alignment matrix shape");
  }
  const auto n = static_cast<std::size_t>(matrix.shape()[0]);
  const auto m = static_cast<std::size_t>(matrix.shape()[1]);
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The table has an extra row and column of infinite cost, with zero at the corner only. With
  // finite weights a path can therefore enter the matrix just through its first cell, which ties
  // the first token to the first frame.
  std::vector<double> cost((n + 1) * (m + 1), kInfinity);
  std::vector<std::vector<int>> trace(n + 1, std::vector<int>(m + 1, -1));
  cost[0] = 0;
  // Border cells point along the border towards the corner, so a walk that reaches one still ends
  // at (0, 0).
  for (std::size_t j = 1; j <= m; ++j) trace[0][j] = kLeft;
  for (std::size_t i = 1; i <= n; ++i) trace[i][0] = kUp;
  auto at = [&](std::size_t i, std::size_t j) -> double& { return cost[i * (m + 1) + j]; };
  const bool half = matrix.dataType() == ml::MultiArrayDataType::float16;
  const ml::Half* data = half ? matrix.dataAs<ml::Half>() : nullptr;
  const std::vector<std::int64_t>& strides = matrix.strides();
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      double x =
          half ? static_cast<double>(data[static_cast<std::int64_t>(i - 1) * strides[0] +
                                          static_cast<std::int64_t>(j - 1) * strides[1]]
                                         .toFloat())
               : matrix.value({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1)});
      // Cell (i, j) of the table belongs to matrix entry (i - 1, j - 1). The three neighbours are
      // already final because rows and columns are filled in ascending order.
      auto [c, t] = minCostAndTrace(at(i - 1, j - 1), at(i - 1, j), at(i, j - 1), x);
      at(i, j) = c;
      trace[i][j] = t;
    }
  }
  return backtrace(trace);
}

// Subtracting the weight turns "collect the most weight" into "find the lowest cost". With costs
// -3, -2 and -1 and a weight of 0.5, the diagonal wins at -3.5.
std::pair<double, int> SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp,
                                                      double costLeft, double matrixValue) const {
  double d = costDiagonal - matrixValue;
  double u = costUp - matrixValue;
  double l = costLeft - matrixValue;
  if (d < u && d < l) return {d, kDiagonal};
  if (u < d && u < l) return {u, kUp};
  return {l, kLeft};
}

// Walks from the last cell back to the corner and reverses the result. The table is one larger
// than the matrix in both directions, hence the minus one on the stored indexes; a cell on the
// border would store -1.
AlignmentPath SegmentSeeker::backtrace(const std::vector<std::vector<int>>& trace) const {
  AlignmentPath path;
  if (trace.empty() || trace[0].empty()) return path;
  auto i = static_cast<std::int64_t>(trace.size()) - 1;
  auto j = static_cast<std::int64_t>(trace[0].size()) - 1;
  while (i > 0 || j > 0) {
    path.textIndices.push_back(i - 1);
    path.timeIndices.push_back(j - 1);
    int step = trace[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    if (step == kDiagonal) {
      --i;
      --j;
    } else if (step == kUp) {
      --i;
    } else if (step == kLeft) {
      --j;
    } else {
      break;  // only row 0 / column 0 lead here, and they never hold -1 inside the walk
    }
  }
  std::reverse(path.textIndices.begin(), path.textIndices.end());
  std::reverse(path.timeIndices.begin(), path.timeIndices.end());
  return path;
}

std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<std::int64_t>& wordTokenIds,
                                                     const ml::MultiArray& alignmentWeights,
                                                     const std::vector<float>& tokenLogProbs,
                                                     const VevaderTokenizer& tokenizer,
                                                     const TranscriptionTimings&) const {
  AlignmentPath path = dynamicTimeWarping(alignmentWeights);
  WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
  if (split.wordTokens.size() < 2) return {};
  // startTimes[p] and endTimes[p] belong to token p. The first token starts at 0, and each move to
  // a new token ends one and starts the next at the same time. For text indexes 0 0 1 1 2 and
  // frames 0 1 2 3 3, the starts are 0, 0.04, 0.06 and the ends 0.04, 0.06, 0.06.
  std::vector<float> startTimes{0.0f};
  std::vector<float> endTimes;
  for (std::size_t i = 1; i < path.textIndices.size(); ++i) {
    if (path.textIndices[i] != path.textIndices[i - 1]) {
      float time = static_cast<float>(path.timeIndices[i]) * kSecondsPerStep;
      startTimes.push_back(time);
      endTimes.push_back(time);
    }
  }
  std::int64_t lastFrame = path.timeIndices.empty() ? kDefaultFrames : path.timeIndices.back();
  endTimes.push_back(static_cast<float>(lastFrame) * kSecondsPerStep);

  std::vector<WordTiming> words;
  std::size_t offset = 0;
  for (std::size_t w = 0; w < split.words.size(); ++w) {
    const std::vector<std::int64_t>& tokens = split.wordTokens[w];
    std::size_t used = tokens.size();
    // Words take their tokens consecutively from offset, so once a word has no tokens or runs past
    // one of the lists the loop stops; the words timed so far are returned.
    if (used == 0 || offset + used > startTimes.size() || offset + used > endTimes.size() ||
        offset + used > tokenLogProbs.size()) {
      break;
    }
    float sum = 0;
    for (std::size_t k = offset; k < offset + used; ++k) sum += tokenLogProbs[k];
    WordTiming word;
    word.word = split.words[w];
    word.tokens = tokens;
    word.start = startTimes[offset];
    word.end = endTimes[offset + used - 1];
    // The exponential of the mean log-probability is the geometric mean of the token
    // probabilities: -0.1 and -0.3 give exp(-0.2), about 0.82.
    word.probability = std::exp(sum / static_cast<float>(used));
    words.push_back(std::move(word));
    offset += used;
  }
  return words;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         std::string_view prepended,
                                                         std::string_view appended) const {
  if (alignment.empty()) return {};
  // Prepend pass: a word of prepended punctuation (or a run of them) joins the word after it,
  // which gives the merged word its timing.
  std::vector<WordTiming> prependedPass;
  bool lastIsPrependRun = false;
  for (std::size_t i = 0; i < alignment.size(); ++i) {
    const WordTiming& current = alignment[i];
    std::string_view trimmed = base::trimBlanks(current.word);
    // The leading blank tells an opening mark from a closing one when a character, such as a
    // straight quote, is in both punctuation strings. The first word needs no blank, having
    // nothing before it to close.
    bool candidate = isIn(trimmed, prepended) && (i == 0 || startsWithBlank(current.word));
    if (lastIsPrependRun) {
      mergeInto(prependedPass.back(), current, current);
      // Taking the candidate flag of the word just merged lets a run continue: " (", " \"" and
      // "Hi" end up as one word with the timing of "Hi".
      lastIsPrependRun = candidate;
    } else {
      prependedPass.push_back(current);
      lastIsPrependRun = candidate;
    }
  }
  // Append pass: appended punctuation joins the word before it, which keeps its timing; the
  // comparison is with the output's last word, so a run such as ",." stays in one piece.
  std::vector<WordTiming> appendedPass{prependedPass.front()};
  for (std::size_t i = 1; i < prependedPass.size(); ++i) {
    const WordTiming& following = prependedPass[i];
    WordTiming& previous = appendedPass.back();
    bool previousEndsWithSpace = !previous.word.empty() && previous.word.back() == ' ';
    if (previousEndsWithSpace || !isIn(base::trimBlanks(following.word), appended)) {
      appendedPass.push_back(following);
    } else {
      WordTiming timing = previous;
      mergeInto(previous, following, timing);
    }
  }
  std::vector<WordTiming> cleaned;
  for (WordTiming& word : appendedPass) {
    // Drops punctuation that found no neighbour to join. The text is compared untrimmed here, so a
    // lone "." goes, while the same mark with a blank before it does not match on the mark alone.
    if (word.word.empty() || isIn(word.word, appended) || isIn(word.word, prepended)) continue;
    cleaned.push_back(std::move(word));
  }
  return cleaned;
}

std::pair<float, float> SegmentSeeker::calculateWordDurationConstraints(
    const std::vector<WordTiming>& alignment) const {
  std::vector<float> durations;
  for (const WordTiming& word : alignment) {
    float duration = word.end - word.start;
    // Zero-length words, which arise when the path passes several tokens in one frame, would pull
    // the median down and are left out.
    if (duration > 0) durations.push_back(duration);
  }
  std::sort(durations.begin(), durations.end());
  // An even count takes the upper middle value: 0.1, 0.2, 0.3, 0.4 give 0.3 and a maximum of 0.6.
  // A median of 1.2 is capped to 0.7 and 1.4; no usable durations give zero for both.
  float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
  float constrained = std::min(median, kMaxMedianDuration);
  return {constrained, 2 * constrained};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
    std::vector<WordTiming> words, float maxDuration) const {
  if (words.size() < 2) return words;
  for (std::size_t i = 1; i < words.size(); ++i) {
    WordTiming& word = words[i];
    if (!(word.end - word.start > maxDuration)) continue;
    // A long mark keeps its start and a long word after a mark keeps its end, so the excess time
    // falls into the pause between sentences. With a maximum of 0.6, a mark at 2.0-4.0 becomes
    // 2.0-2.6, and a word at 2.0-4.0 following a mark becomes 3.4-4.0. The first word is never
    // shortened.
    if (isSentenceMark(word.word)) {
      word.end = word.start + maxDuration;
    } else if (isSentenceMark(words[i - 1].word)) {
      word.start = word.end - maxDuration;
    }
  }
  return words;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    std::vector<TranscriptionSegment> segments, const std::vector<WordTiming>& mergedAlignment,
    std::int64_t seek, float lastSpeechTimestamp, float median, float maxDuration,
    const VevaderTokenizer& tokenizer) const {
  const float timeOffset = static_cast<float>(seek) / static_cast<float>(Constants::sampleRate);
  const std::int64_t special = tokenizer.specialTokens().specialTokenBegin;
  // Not reset per segment: words are dealt out once, in order, until a segment's text tokens are
  // covered. A word that straddles a boundary goes whole to the earlier segment.
  std::size_t wordIndex = 0;
  float lastSpeech = lastSpeechTimestamp;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    TranscriptionSegment& segment = segments[s];
    std::size_t textTokenCount = textTokensOf(segment.tokens, special).size();
    std::vector<WordTiming> words;
    std::size_t saved = 0;
    while (saved < textTokenCount && wordIndex < mergedAlignment.size()) {
      const WordTiming& timing = mergedAlignment[wordIndex++];
      std::vector<std::int64_t> kept = textTokensOf(timing.tokens, special);
      // A word made up solely of special tokens, such as timestamps, is consumed but not stored
      // and does not count towards the segment's text tokens.
      if (kept.empty()) continue;
      WordTiming word;
      // When special tokens were removed from a word, its text is decoded again so that text and
      // tokens agree.
      word.word = kept.size() != timing.tokens.size() ? tokenizer.decode(kept) : timing.word;
      word.start = hundredths(timeOffset + timing.start);
      word.end = hundredths(timeOffset + timing.end);
      // Very short words are widened backwards by up to half a median, but not over the previous
      // word. With a median of 0.4, a word at 1.00-1.04 moves its start to 0.90 if the previous
      // end is 0.90, and to 0.80 if it is 0.50.
      if (word.end - word.start < median / 4) {
        std::optional<float> previousEnd;
        if (!words.empty()) {
          previousEnd = words.back().end;
        } else if (s >= 1) {
          // The earlier segment has already been through this loop, so its end reflects its own
          // words.
          previousEnd = segments[s - 1].end;
        }
        if (previousEnd && *previousEnd < word.start) {
          word.start = hundredths(word.start - std::min(median / 2, word.start - *previousEnd));
        }
      }
      word.probability = hundredths(timing.probability);
      saved += kept.size();
      word.tokens = std::move(kept);
      words.push_back(std::move(word));
    }
    if (!words.empty()) {
      WordTiming& first = words.front();
      bool longFirst = first.end - first.start > maxDuration;
      bool longPair = words.size() >= 2 && words[1].end - first.start > 2 * maxDuration;
      // After a long pause the alignment can stretch the first words over the silence; this pulls
      // them towards the speech. With median 0.4, maximum 0.8, last speech at 8.0 and words at
      // 9.0-12.0 and 12.0-14.0, the boundary becomes 13.2 and the words 12.4-13.2 and 13.2-14.0.
      if (first.end - lastSpeech > kPauseMedians * median && (longFirst || longPair)) {
        if (words.size() >= 2 && words[1].end - words[1].start > maxDuration) {
          float boundary = std::max(words[1].end / 2, words[1].end - maxDuration);
          first.end = boundary;
          words[1].start = boundary;
        }
        first.start = std::max(lastSpeech, first.end - maxDuration);
      }
      // If the first word begins over 0.5 s before the segment but reaches into it, the word is
      // shortened; otherwise the segment adopts the word's start. For a segment start of 5.0, a
      // word at 4.0-5.2 and a median of 0.4, the word's start becomes min(5.0, 4.8) = 4.8.
      if (segment.start < first.end && segment.start - kSegmentBoundSlack > first.start) {
        first.start = std::max(0.0f, std::min(segment.start, first.end - median));
      } else {
        segment.start = first.start;
      }
      // In a one-word segment this is the same object as first, so the end is judged with the
      // start already adjusted.
      WordTiming& last = words.back();
      if (last.start < segment.end && segment.end + kSegmentBoundSlack < last.end) {
        // Keeps at least a median's length for the word: with a segment end of 8.0, a word at
        // 7.8-9.0 and a median of 0.4, the word ends at 8.2.
        last.end = std::max(segment.end, last.start + median);
      } else {
        segment.end = last.end;
      }
      // The next segment measures its pause from here; a segment without words leaves the value
      // unchanged.
      lastSpeech = segment.end;
    }
    segment.words = std::move(words);
  }
  return segments;
}

}  // namespace engine
