/*
 * Checks how decoded tokens become timed segments and how attention weights become timed words.
 * The first half passes hand-made token lists through findSeekPointAndSegments and compares the
 * segment bounds with the sample position where the next window starts. The second half tests the
 * steps of word timing one by one, from warping and duration limits to truncation and punctuation,
 * and then runs addWordTimestamps over weights whose answer can be worked out by hand. Positions
 * are in samples at 16 kHz, times in seconds, and a timestamp token counts steps of 0.02 s from
 * kTime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoding_test_support.h"
#include "engine/core/constants.h"
#include "engine/core/vevader_error.h"
#include "engine/decoding/segment_seeker.h"

namespace engine {
namespace {

using namespace engine_test;

constexpr std::int64_t kWindow = 480000;
constexpr std::int64_t kRate = 16000;

DecodingResult resultWith(std::vector<std::int64_t> tokens) {
  DecodingResult result;
  // Each token gets a log-probability entry at the same index, since segments slice both lists
  // with the same bounds. The loop has to run before tokens is moved from.
  for (std::int64_t t : tokens) result.tokenLogProbs.push_back({{t, -0.5f}});
  result.tokens = std::move(tokens);
  result.avgLogProb = -0.5f;
  result.temperature = 0.2f;
  return result;
}

SeekPointAndSegments seek(const std::vector<std::int64_t>& tokens, std::int64_t currentSeek = 0,
                          DecodingOptions options = DecodingOptions()) {
  SegmentSeeker seeker;
  auto tokenizer = makeTokenizer();
  // The 10 is the id given to the first segment; the window counts as full of audio, kWindow
  // samples.
  return seeker.findSeekPointAndSegments(resultWith(tokens), options, 10, currentSeek, kWindow,
                                         kRate, kTime, kEnd, *tokenizer);
}

// advance is in samples and bounds are in seconds, both relative to the start of the window, so
// the test adds the window's own position to them. tokenCounts holds the length of each expected
// slice.
struct SliceCase {
  const char* name;
  std::vector<std::int64_t> tokens;
  std::int64_t advance;
  std::vector<std::pair<float, float>> bounds;
  std::vector<std::size_t> tokenCounts;
};

TEST(SegmentSeeker, SlicesAtTimestampPairsAndSeeksToTheLastTimestamp) {
  const std::int64_t a = 1, b = 2, c = 3;
  // The cut falls between the two equal timestamps of a pair, so one closes a segment and the
  // other opens the next. In the first case that gives 4 tokens up to kTime + 50 and 3 from the
  // second kTime + 50 to kTime + 100; the end token belongs to neither. Without a closing
  // timestamp, as in the second case, the last slice keeps the end token and ends where it starts,
  // at 1.0 s.
  const SliceCase cases[] = {
      {"single timestamp ending",
       {kTime, a, b, kTime + 50, kTime + 50, c, kTime + 100, kEnd},
       32000,
       {{0.0f, 1.0f}, {1.0f, 2.0f}},
       {4, 3}},
      {"no timestamp ending",
       {kTime, a, kTime + 50, kTime + 50, b, c, kEnd},
       kWindow,
       {{0.0f, 1.0f}, {1.0f, 1.0f}},
       {3, 4}},
      {"neither ending",
       {kTime, a, kTime + 50, kTime + 50, b, kTime + 80, kTime + 80, kEnd},
       25599,
       {{0.0f, 1.0f}, {1.0f, 1.6f}},
       {3, 3}},
      {"pair at 0.80 s",
       {kTime, a, kTime + 40, kTime + 40, b, kTime + 40, kTime + 40, kEnd},
       12799,
       {{0.0f, 0.8f}, {0.8f, 0.8f}},
       {3, 3}},
  };
  for (const SliceCase& sc : cases) {
    // Window position 160000 is 10 s, so the expected times below are 10 plus the bounds of the
    // case.
    SeekPointAndSegments found = seek(sc.tokens, 160000);
    // A lone closing timestamp of 2 s moves the seek by 32000 samples. For 1.6 s and 0.8 s the
    // product with 0.02 in single precision falls just short and is truncated, hence 25599 and
    // 12799 rather than 25600 and 12800. Without a closing timestamp the whole window is passed.
    EXPECT_EQ(found.seek, 160000 + sc.advance) << sc.name;
    ASSERT_TRUE(found.segments) << sc.name;
    ASSERT_EQ(found.segments->size(), sc.bounds.size()) << sc.name;
    for (std::size_t i = 0; i < sc.bounds.size(); ++i) {
      const TranscriptionSegment& s = (*found.segments)[i];
      EXPECT_EQ(s.id, 10 + static_cast<std::int64_t>(i)) << sc.name;
      EXPECT_EQ(s.seek, 160000) << sc.name;
      EXPECT_FLOAT_EQ(s.start, 10.0f + sc.bounds[i].first) << sc.name;
      EXPECT_FLOAT_EQ(s.end, 10.0f + sc.bounds[i].second) << sc.name;
      EXPECT_EQ(s.tokens.size(), sc.tokenCounts[i]) << sc.name;
      EXPECT_EQ(s.tokenLogProbs.size(), sc.tokenCounts[i]) << sc.name;
      EXPECT_EQ(s.temperature, 0.2f) << sc.name;
    }
  }
}

TEST(SegmentSeeker, WithoutAPairTheWindowIsOneSegment) {
  SeekPointAndSegments plain = seek({kTime, 1, 2, kEnd});
  EXPECT_EQ(plain.seek, kWindow);
  ASSERT_EQ(plain.segments->size(), 1u);
  EXPECT_EQ(plain.segments->front().end, 30.0f);

  // The last timestamp sets the end of the segment, 40 * 0.02 = 0.8 s, but not the seek: without a
  // pair the whole window still counts as consumed.
  SeekPointAndSegments timed = seek({kTime, 1, 2, kTime + 40, kEnd});
  EXPECT_EQ(timed.seek, kWindow);
  // Compared exactly, down to the single-precision result of 40 * 0.02.
  EXPECT_EQ(timed.segments->front().end, 0.79999995f);
  EXPECT_EQ(timed.segments->front().text, "<|0.00|> t1 t2<|0.80|><|endoftext|>");

  DecodingOptions skip;
  // Timestamps and the end token leave the text, while the words and their leading spaces stay.
  skip.skipSpecialTokens = true;
  EXPECT_EQ(seek({kTime, 1, 2, kTime + 40, kEnd}, 0, skip).segments->front().text, " t1 t2");
  EXPECT_EQ(seek({1, 2}).segments->size(), 1u);  // fewer than three tokens: no ending applies
}

// The last window of a file is padded with silence to 30 s, and a model may name any of its
// timestamps there: segments end at the window's content, and so does the seek.
TEST(SegmentSeeker, TimestampsPastAShortWindowStopAtItsContent) {
  // In this test kStart is a position in samples and hides the start token of the same name from
  // engine_test.
  constexpr std::int64_t kStart = 160000;   // 10 s
  constexpr std::int64_t kContent = 16000;  // 1 s of audio in this window
  SegmentSeeker seeker;
  auto tokenizer = makeTokenizer();
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::vector<std::pair<float, float>> bounds;
  };
  // The content ends at 10 + 1 = 11 s. Timestamp 300 names 6 s into the window and is pulled back
  // to 11.0, while the pair at 25, 0.5 s, stays at 10.5. In the second case both slices begin past
  // the content, yet a single segment without length is expected at 11.0.
  const Case cases[] = {
      {"pair inside, last timestamp past the content",
       {kTime, 1, kTime + 25, kTime + 25, 2, kTime + 300, kEnd},
       {{10.0f, 10.5f}, {10.5f, 11.0f}}},
      {"pair past the content",
       {kTime + 100, 1, kTime + 200, kTime + 200, 2, kEnd},
       {{11.0f, 11.0f}}},
      {"no pair", {kTime, 1, 2, kTime + 300, kEnd}, {{10.0f, 11.0f}}},
  };
  for (const Case& c : cases) {
    SeekPointAndSegments found =
        seeker.findSeekPointAndSegments(resultWith(c.tokens), DecodingOptions(), 0, kStart,
                                        kContent, kRate, kTime, kEnd, *tokenizer);
    // The next window must not start beyond sample 176000, the end of the audio in this one.
    EXPECT_LE(found.seek, kStart + kContent) << c.name;
    ASSERT_TRUE(found.segments) << c.name;
    ASSERT_EQ(found.segments->size(), c.bounds.size()) << c.name;
    for (std::size_t i = 0; i < c.bounds.size(); ++i) {
      EXPECT_FLOAT_EQ((*found.segments)[i].start, c.bounds[i].first) << c.name << " " << i;
      EXPECT_FLOAT_EQ((*found.segments)[i].end, c.bounds[i].second) << c.name << " " << i;
    }
  }
}

TEST(SegmentSeeker, SilentWindowsAreSkippedUnlessTheTextIsConfident) {
  DecodingOptions options;  // noSpeechThreshold 0.6, logProbThreshold -1.0
  DecodingResult result = resultWith({kTime, 1, kEnd});
  result.noSpeechProb = 0.9f;
  auto tokenizer = makeTokenizer();
  SegmentSeeker seeker;
  struct Case {
    float avgLogProb;
    std::optional<float> noSpeechThreshold;
    bool skipped;
  };
  // At no-speech probability 0.9 against 0.6 the window counts as silent. An average of -1.5 lies
  // below -1.0 and lets it be skipped, -0.5 lies above and keeps the text. Without a threshold
  // nothing is treated as silence, however poor the average.
  for (Case c :
       {Case{-1.5f, 0.6f, true}, Case{-0.5f, 0.6f, false}, Case{-1.5f, std::nullopt, false}}) {
    result.avgLogProb = c.avgLogProb;
    options.noSpeechThreshold = c.noSpeechThreshold;
    SeekPointAndSegments found = seeker.findSeekPointAndSegments(result, options, 0, 100, kWindow,
                                                                 kRate, kTime, kEnd, *tokenizer);
    // A skipped window is told by absent segments, not by an empty list, and the seek moves on by
    // its full length.
    EXPECT_EQ(!found.segments.has_value(), c.skipped);
    if (c.skipped) {
      EXPECT_EQ(found.seek, 100 + kWindow);
    }
  }
}

// ---- word timestamps ----

ml::MultiArray matrix(std::int64_t rows, std::int64_t cols, float value = 1.0f) {
  // Rows stand for tokens and columns for audio frames, the layout of the decoder's alignment
  // weights.
  ml::MultiArray m({rows, cols}, ml::MultiArrayDataType::float16);
  m.fill(value);
  return m;
}

WordTiming word(std::string text, float start, float end, std::vector<std::int64_t> tokens = {1}) {
  return WordTiming{std::move(text), std::move(tokens), start, end, 0.5f};
}

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
  std::vector<std::string> out;
  for (const WordTiming& w : words) out.push_back(w.word);
  return out;
}

TEST(WordTimestamps, WarpingTakesTheLeftStepOnTies) {
  SegmentSeeker seeker;
  AlignmentPath path = seeker.dynamicTimeWarping(matrix(2, 2));
  // As text and time pairs the path is (0, 0), (1, 0), (1, 1). Equal weights make the ways into
  // the last cell from above and from the left cost the same, and the left one, a step in time
  // within the same token, is taken.
  EXPECT_EQ(path.textIndices, (std::vector<std::int64_t>{0, 1, 1}));
  EXPECT_EQ(path.timeIndices, (std::vector<std::int64_t>{0, 0, 1}));
  // The second and third costs tie at -3, and trace 2 names the third, the left step.
  EXPECT_EQ(seeker.minCostAndTrace(-2, -3, -3, 0).second, 2);
  // Comparisons with NaN are false, so neither of the first two costs can win, and the left step
  // is the answer although 1 is less than 2.
  EXPECT_EQ(seeker.minCostAndTrace(NAN, 1, 2, 0).second, 2);
  // Warping needs a matrix of two dimensions, tokens by frames.
  EXPECT_THROW(
      seeker.dynamicTimeWarping(ml::MultiArray({2, 2, 2}, ml::MultiArrayDataType::float16)),
      VevaderError);
}

TEST(WordTimestamps, DurationConstraintsFromTheMedian) {
  SegmentSeeker seeker;
  struct Case {
    std::vector<float> durations;
    float median;
  };
  // Of four durations the upper middle one counts, 0.6, not the mean 0.5 of the two middle ones. A
  // median of 2.0 is capped at 0.7. Durations of zero or less are left out, and when none remain
  // the result is 0.
  for (const Case& c : {Case{{0.2f, 0.4f, 0.6f, 0.8f}, 0.6f}, Case{{1.0f, 2.0f, 3.0f}, 0.7f},
                        Case{{0.0f, -1.0f}, 0.0f}}) {
    std::vector<WordTiming> words;
    for (float d : c.durations) words.push_back(word("w", 1.0f, 1.0f + d));
    auto [median, maxDuration] = seeker.calculateWordDurationConstraints(words);
    EXPECT_FLOAT_EQ(median, c.median);
    // The longest duration allowed is twice the median, so the cap of 0.7 makes it at most 1.4 s.
    EXPECT_FLOAT_EQ(maxDuration, 2 * c.median);
  }
}

TEST(WordTimestamps, LongWordsAreCutAtSentenceMarks) {
  SegmentSeeker seeker;
  std::vector<WordTiming> words = {word(" long", 0.0f, 3.0f), word(" a", 3.0f, 3.2f),
                                   word(".", 4.0f, 7.0f), word(" next", 7.0f, 10.0f),
                                   word(" other", 10.0f, 13.0f)};
  // 1.4 is the largest limit calculateWordDurationConstraints gives, 2 * 0.7. The mark runs from
  // 4.0 to 7.0 and is cut to 4.0 + 1.4 = 5.4; the word after it keeps its end and starts at 10.0 -
  // 1.4 = 8.6.
  std::vector<WordTiming> cut = seeker.truncateLongWordsAtSentenceBoundaries(words, 1.4f);
  EXPECT_FLOAT_EQ(cut[0].end, 3.0f);    // the first word is never changed
  EXPECT_FLOAT_EQ(cut[2].end, 5.4f);    // a sentence mark ends 1.4 s after its start
  EXPECT_FLOAT_EQ(cut[3].start, 8.6f);  // the word after it starts 1.4 s before its end
  // Three seconds long as well, but it neither is a sentence mark nor follows one, so it keeps its
  // times.
  EXPECT_FLOAT_EQ(cut[4].start, 10.0f);
}

TEST(WordTimestamps, PunctuationMergesAndRunsKeepAllText) {
  SegmentSeeker seeker;
  const std::string_view pre = Constants::defaultPrependPunctuations;
  const std::string_view app = Constants::defaultAppendPunctuations;
  struct Case {
    std::vector<WordTiming> words;
    std::vector<std::string> merged;
    float firstStart;
  };
  // An opening mark joins the word after it and a closing mark the word before it, and the merged
  // entry keeps the start of the word. So " (" at 0 and "word" at 2 give " (word" starting at 2,
  // while " Hello" followed by "," still starts at 0.
  const Case cases[] = {
      {{word(" (", 0, 1), word("word", 2, 3)}, {" (word"}, 2},
      {{word(" Hello", 0, 1), word(",", 2, 3)}, {" Hello,"}, 0},
      {{word(" Hello ", 0, 1), word(",", 2, 3)}, {" Hello "}, 0},
      // Runs: every piece of punctuation stays in the text.
      {{word(" Hello", 0, 1), word(",", 2, 3), word(".", 4, 5)}, {" Hello,."}, 0},
      {{word(" (", 0, 1), word(" [", 1, 2), word("word", 2, 3)}, {" ( [word"}, 2},
      {{word("(", 0, 1), word("word", 2, 3)}, {"(word"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<WordTiming> merged = seeker.mergePunctuations(c.words, pre, app);
    EXPECT_EQ(texts(merged), c.merged);
    ASSERT_FALSE(merged.empty());
    EXPECT_FLOAT_EQ(merged[0].start, c.firstStart);
  }
  EXPECT_TRUE(seeker.mergePunctuations({}, pre, app).empty());
}

// " one two three" between the timestamps of 30 s and 31 s, every token at probability 0.9.
TranscriptionSegment threeWordsFrom30To31Seconds() {
  TranscriptionSegment segment;
  // Five tokens take rows 0 ... 4 of the weights: the two timestamps have the outer rows and the
  // words rows 1, 2 and 3.
  segment.tokens = {kTime, 1, 2, 3, kTime + 50};
  segment.start = 30.0f;
  segment.end = 31.0f;
  for (std::int64_t t : segment.tokens) segment.tokenLogProbs.push_back({{t, -0.1f}});
  return segment;
}

TEST(WordTimestamps, WordsGetAbsoluteTimesAndSegmentsFollowThem) {
  auto tokenizer = makeTokenizer({{1, " one"}, {2, " two"}, {3, " three"}});
  SegmentSeeker seeker;
  const TranscriptionSegment segment = threeWordsFrom30To31Seconds();
  // Each token looks at its own stretch of frames.
  ml::MultiArray weights = matrix(224, 1500, 0.0f);
  // A frame lasts 0.02 s, so ten frames are 0.2 s. Row 1 covers frames 10 ... 19, which puts the
  // first word at 0.2 to 0.4 s in the window, or 30.2 to 30.4 s in the file.
  for (std::int64_t row = 0; row < 5; ++row) {
    for (std::int64_t f = row * 10; f < row * 10 + 10; ++f) weights.setValue({row, f}, 1.0);
  }
  // The seek of 480000 samples is the 30 s that get added to the times found inside the window.
  auto updated = seeker.addWordTimestamps(
      {segment}, weights, *tokenizer, 480000, kWindow, Constants::defaultPrependPunctuations,
      Constants::defaultAppendPunctuations, 30.0f, DecodingOptions(), TranscriptionTimings());
  ASSERT_TRUE(updated);
  ASSERT_EQ(updated->size(), 1u);
  const auto& words = *updated->front().words;
  ASSERT_EQ(texts(words), (std::vector<std::string>{" one", " two", " three"}));
  // Token r holds frames 10r ... 10r + 9: times within a frame of 0.2 s per token.
  constexpr float kFrame = 0.021f;
  // The margin is one frame of 0.02 s plus a little for rounding, as the warping may place a
  // border one frame to either side.
  EXPECT_NEAR(words[0].start, 30.2f, kFrame);
  EXPECT_NEAR(words[1].start, 30.4f, kFrame);
  EXPECT_NEAR(words[2].end, 30.8f, kFrame);
  // exp(-0.1) is 0.905; the probability is expected rounded to two decimals.
  EXPECT_FLOAT_EQ(words[0].probability, 0.9f);
  // The segment started at 30.0, on its timestamp, and is moved to the start of its first word.
  EXPECT_EQ(updated->front().start, words[0].start);
}

// A short last window: the weights past its content belong to the silence it is padded with.
TEST(WordTimestamps, WordsOfAShortWindowStayInsideItsContent) {
  constexpr std::int64_t kContent = 16000;  // 1 s of audio from 30 s on
  auto tokenizer = makeTokenizer({{1, " one"}, {2, " two"}, {3, " three"}});
  SegmentSeeker seeker;
  const TranscriptionSegment segment = threeWordsFrom30To31Seconds();
  // The first words look at the content; the last one at the padding, 2 to 4 s in.
  ml::MultiArray weights = matrix(224, 1500, 0.0f);
  // One second of content is 50 frames. The first two words look at frames 0 ... 39 inside it, the
  // third at 100 ... 199 and the closing timestamp at later ones, so the last two rows have no
  // weight in the content at all.
  for (std::int64_t f = 0; f < 20; ++f) weights.setValue({1, f}, 1.0);
  for (std::int64_t f = 20; f < 40; ++f) weights.setValue({2, f}, 1.0);
  for (std::int64_t f = 100; f < 200; ++f) weights.setValue({3, f}, 1.0);
  for (std::int64_t f = 200; f < 1500; ++f) weights.setValue({4, f}, 1.0);
  auto updated = seeker.addWordTimestamps(
      {segment}, weights, *tokenizer, 480000, kContent, Constants::defaultPrependPunctuations,
      Constants::defaultAppendPunctuations, 30.0f, DecodingOptions(), TranscriptionTimings());
  ASSERT_TRUE(updated);
  ASSERT_EQ(updated->size(), 1u);
  const TranscriptionSegment& timed = updated->front();
  ASSERT_EQ(texts(*timed.words), (std::vector<std::string>{" one", " two", " three"}));
  EXPECT_GE(timed.start, 30.0f);
  EXPECT_LE(timed.end, 31.0f);
  for (const WordTiming& word : *timed.words) {
    EXPECT_GE(word.start, 30.0f) << word.word;
    // Bringing times back into the content must not turn a word around: its start may equal its
    // end but not pass it.
    EXPECT_LE(word.start, word.end) << word.word;
    EXPECT_LE(word.end, 31.0f) << word.word;
  }
  // Timed against the padding, the last word would run to 32-34 s and only the clamp would
  // bring it back, to the content's very end; timed on the content, it ends inside it.
  EXPECT_LT(timed.words->back().end, 30.9f);
}

TEST(WordTimestamps, MatricesThatCannotHoldTheTokensAreRefused) {
  auto tokenizer = makeTokenizer();
  SegmentSeeker seeker;
  TranscriptionSegment segment;
  segment.tokens = {kTime, 1, 2, kEnd};
  for (std::int64_t t : segment.tokens) segment.tokenLogProbs.push_back({{t, -0.1f}});
  auto run = [&](const ml::MultiArray& weights) {
    return seeker.addWordTimestamps({segment}, weights, *tokenizer, 0, kWindow, "", "", 0.0f,
                                    DecodingOptions(), TranscriptionTimings());
  };
  // The segment has four tokens. Three rows can't give each of them one, and a matrix without
  // columns has no frame to place them on. Both must end in a segmentingFailed error before any
  // row or column is read out of range.
  for (const ml::MultiArray& bad : {matrix(3, 1500), matrix(8, 0)}) {
    try {
      run(bad);
      FAIL();
    } catch (const VevaderError& e) {
      EXPECT_EQ(e.kind(), VevaderError::Kind::segmentingFailed);
    }
  }
  // Only special tokens: one word token list, so no words and unchanged bounds.
  TranscriptionSegment special;
  special.tokens = {kEnd};
  special.tokenLogProbs = {{{kEnd, 0.0f}}};
  special.start = 1;
  special.end = 2;
  auto result = seeker.addWordTimestamps({special}, matrix(4, 10), *tokenizer, 0, kWindow, "", "",
                                         0.0f, DecodingOptions(), TranscriptionTimings());
  ASSERT_TRUE(result);
  // The word list is present but empty, which tells a timed segment without words from one that
  // was not timed. Having no word to follow, the segment keeps its start of 1.
  EXPECT_TRUE(result->front().words->empty());
  EXPECT_EQ(result->front().start, 1.0f);
}

TEST(WordTimestamps, FirstWordAfterAPauseIsShortened) {
  auto tokenizer = makeTokenizer({{1, " word"}});
  SegmentSeeker seeker;
  TranscriptionSegment segment;
  segment.tokens = {1};
  segment.start = 0.0f;
  segment.end = 5.0f;
  std::vector<WordTiming> words = {word(" word", 1.0f, 3.0f)};
  // The words are passed in directly, so no weights or warping are involved. 0.5 is the median
  // duration and 1.0 the longest allowed, in the ratio calculateWordDurationConstraints returns.
  auto updated =
      seeker.updateSegmentsWithWordTimings({segment}, words, 0, 0.0f, 0.5f, 1.0f, *tokenizer);
  // The word lasts 2 s, from 1.0 to 3.0, twice the limit. Its end is kept and its start moves to
  // 3.0 - 1.0 = 2.0, and the segment's start follows it there.
  EXPECT_FLOAT_EQ(updated[0].words->front().start, 2.0f);
  EXPECT_FLOAT_EQ(updated[0].start, 2.0f);
}

}  // namespace
}  // namespace engine
