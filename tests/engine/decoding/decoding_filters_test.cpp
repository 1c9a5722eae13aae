/*
 * Runs each logits filter directly, without a decoding loop: a test builds a filter, hands it
 * made-up logits and the tokens decoded so far, and checks which ids come back masked. The blank
 * and timestamp filters decide by that token history, so their tests vary the history. The
 * suppress and language filters go by fixed lists of ids. Several tests pass fewer logits than the
 * ids a filter names, because such ids must be skipped and not written past the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoding_test_support.h"
#include "engine/decoding/logits_filters.h"

namespace engine {
namespace {

using namespace engine_test;

// Walks the flat index upwards, so the ids come back in ascending order and can be compared with a
// literal list.
std::vector<std::int64_t> maskedIds(const ml::MultiArray& logits) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < logits.count(); ++i) {
    if (isMasked(logits, i)) ids.push_back(i);
  }
  return ids;
}

TEST(SuppressBlankFilter, FiresAtTheFirstSampledPositionOnly) {
  SpecialTokens special = makeTokenizer()->specialTokens();
  // The 3 is a token count that must match exactly: with 2 or 4 tokens before the sampled position
  // nothing is masked, so a test for "at least 3" would fail here.
  SuppressBlankFilter filter(special, 3);
  for (std::size_t count : {2u, 3u, 4u}) {
    ml::MultiArray logits =
        filter.filterLogits(makeLogits(kVocabulary), std::vector<std::int64_t>(count, 1));
    std::vector<std::int64_t> expected;
    if (count == 3) expected = {220, kEnd};
    EXPECT_EQ(maskedIds(logits), expected) << count;
  }
}

TEST(SuppressTokensFilter, MasksListedIdsAndSkipsThoseOutsideTheLogits) {
  // With eight logits the valid ids are 0 to 7, so -1, 9 and 1000 fall outside and 7 is the last
  // that may be written.
  SuppressTokensFilter filter({-1, 2, 7, 9, 1000});
  ml::MultiArray logits = filter.filterLogits(makeLogits(8), {});
  EXPECT_EQ(maskedIds(logits), (std::vector<std::int64_t>{2, 7}));
}

TEST(LanguageLogitsFilter, LeavesOnlyLanguageTokens) {
  auto tokenizer = makeTokenizer();
  LanguageLogitsFilter filter(tokenizer->allLanguageTokens(), kVocabulary, 0);
  ml::MultiArray logits = filter.filterLogits(makeLogits(kVocabulary, 1.0f), {kStart});
  // The 99 language ids stay open and the rest is masked, end-of-text included. An open id keeps
  // its logit of 1.0.
  EXPECT_EQ(maskedIds(logits).size(), static_cast<std::size_t>(kVocabulary) - 99);
  EXPECT_EQ(logitAt(logits, kEnglish), 1.0f);
  EXPECT_TRUE(isMasked(logits, kEnd));
  // A filter built for a larger vocabulary than the logits writes nothing past them.
  LanguageLogitsFilter wide({}, 100, 0);
  // With no languages listed nothing is kept, so all ten logits are masked.
  EXPECT_EQ(maskedIds(wide.filterLogits(makeLogits(10), {})).size(), 10u);
}

struct TimestampCase {
  const char* name;
  bool multilingual;
  std::vector<std::int64_t> tokens;
  std::int64_t sampleBegin;
  bool noTimestampsMasked;
  bool textMasked;             // ids 0 ..< end-of-text
  bool allTimesMasked;         // every timestamp
  std::int64_t firstOpenTime;  // first timestamp left open, when not all are masked
};

// After text and then a timestamp, text is masked and times may not go back before kTime + 10.
// After two timestamps all times are masked, so text or the end must follow. Once text follows
// kTime + 10, the next time must be later, so kTime + 11 is the first one open. With the task
// token at index 5, past a sampleBegin of 3, even kNoTimestamps stays open.
TEST(TimestampRulesFilter, RulesFollowTheSampledTokens) {
  SpecialTokens special = makeTokenizer()->specialTokens();
  const std::int64_t a = 100, b = 200;
  const TimestampCase cases[] = {
      {"prompt only", true, {kStart, kEnglish, kTranscribe}, 3, true, false, false, kTime},
      {"task token too late",
       true,
       {kPrevious, 5, 6, kStart, kEnglish, kTranscribe},
       3,
       false,
       false,
       false,
       kTime},
      {"english-only ignores task tokens", false, {kStart, 1, 2, 3}, 1, true, false, false, kTime},
      {"text then timestamp",
       true,
       {kStart, kEnglish, kTranscribe, a, kTime + 10},
       3,
       true,
       true,
       false,
       kTime + 10},
      {"timestamp pair",
       true,
       {kStart, kEnglish, kTranscribe, kTime + 2, kTime + 10, a},
       3,
       true,
       false,
       false,
       kTime + 11},
      {"two timestamps in a row",
       true,
       {kStart, kEnglish, kTranscribe, b, kTime + 4, kTime + 4},
       3,
       true,
       false,
       true,
       0},
      {"single sampled timestamp counts as a pair",
       true,
       {kStart, kEnglish, kTranscribe, kTime},
       3,
       true,
       false,
       true,
       0},
  };
  for (const TimestampCase& c : cases) {
    TimestampRulesFilter filter(special, c.sampleBegin, std::nullopt, c.multilingual);
    // Text and end logits high enough that the timestamp mass never wins.
    ml::MultiArray logits = makeLogits(kVocabulary, 0.0f);
    // The mass of n zero logits is ln n, so it would take about e^30 timestamps to outweigh a
    // logit of 30.
    logits.setValue(a, 30.0);
    logits.setValue(kEnd, 30.0);
    logits = filter.filterLogits(logits, c.tokens);
    EXPECT_EQ(isMasked(logits, kNoTimestamps), c.noTimestampsMasked) << c.name;
    // The text range is judged by its two ends, ids 0 and kEnd - 1.
    EXPECT_EQ(isMasked(logits, 0) && isMasked(logits, kEnd - 1), c.textMasked) << c.name;
    EXPECT_FALSE(isMasked(logits, kEnd)) << c.name;
    EXPECT_EQ(isMasked(logits, kVocabulary - 1), c.allTimesMasked) << c.name;
    if (!c.allTimesMasked) {
      EXPECT_FALSE(isMasked(logits, c.firstOpenTime)) << c.name;
      // Below kTime there is no timestamp, so that case has no lower edge to check.
      if (c.firstOpenTime > kTime) {
        EXPECT_TRUE(isMasked(logits, c.firstOpenTime - 1)) << c.name;
      }
    }
  }
}

TEST(TimestampRulesFilter, TimestampMassOverTheBestTextTokenForcesATimestamp) {
  SpecialTokens special = makeTokenizer()->specialTokens();
  TimestampRulesFilter filter(special, 3, std::nullopt, true);
  std::vector<std::int64_t> prompt{kStart, kEnglish, kTranscribe};
  // One open timestamp with the best text token's logit: equal mass, text stays open.
  ml::MultiArray logits = makeLogits(kVocabulary, -INFINITY);
  // Ids at minus infinity add nothing to the mass, so the balance rests on these two entries
  // alone.
  logits.setValue(kTime, 2.0);
  logits.setValue(5, 2.0);
  logits = filter.filterLogits(logits, prompt);
  EXPECT_FALSE(isMasked(logits, 5));
  // A third timestamp tips the balance.
  ml::MultiArray more = makeLogits(kVocabulary, -INFINITY);
  // Each timestamp alone has 2.0, less than the text token's 2.5, but together they reach 2.0 + ln
  // 3, about 3.1. A filter that compared only the best timestamp would leave id 5 open.
  for (int k = 0; k < 3; ++k) more.setValue(kTime + k, 2.0);
  more.setValue(5, 2.5);
  more = filter.filterLogits(more, prompt);
  EXPECT_TRUE(isMasked(more, 5));
  EXPECT_FALSE(isMasked(more, kTime));
}

TEST(TimestampRulesFilter, SmallVocabularyWithoutTimestampTokensIsLeftInBounds) {
  SpecialTokens special = makeTokenizer()->specialTokens();
  TimestampRulesFilter filter(special, 1, std::nullopt, false);
  ml::MultiArray logits = filter.filterLogits(makeLogits(64, 1.0f), {kStart, 3, 4});
  // Every timestamp rule names ids past the logits: nothing is masked, nothing written outside.
  EXPECT_TRUE(maskedIds(logits).empty());
  // After a lone timestamp the text range is clamped to the logits.
  logits = filter.filterLogits(makeLogits(64, 1.0f), {kStart, 3, kTime + 5});
  // The range to mask runs from 0 towards end-of-text, far past the array, so it stops at 64 and
  // covers every logit.
  EXPECT_EQ(maskedIds(logits).size(), 64u);
}

}  // namespace
}  // namespace engine
