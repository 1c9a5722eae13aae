/*
 * Checks how DecodingInputs::reset() prepares the cache length and the two masks before decoding,
 * and that copied array handles still refer to the holder's storage. Most tests build small
 * inputs, fill the masks with a marker and call reset(), so that a position it skipped can be told
 * from one it wrote. The last test covers the empty DecodingResult.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/decoding_inputs.h"

namespace engine {
namespace {

constexpr std::int64_t kCacheLength = 224;

// The arguments are matched by position, so their order must follow the constructor. A smaller
// cacheLength shrinks both masks, which the clamping tests rely on.
DecodingInputs makeInputs(std::int64_t cacheLength = kCacheLength) {
  auto half = [](std::vector<std::int64_t> shape) {
    return ml::MultiArray(std::move(shape), ml::MultiArrayDataType::float16);
  };
  auto int32 = [](std::vector<std::int64_t> shape) {
    return ml::MultiArray(std::move(shape), ml::MultiArrayDataType::int32);
  };
  return DecodingInputs({50258}, int32({1}), int32({1}), half({1, 4, 1, cacheLength}),
                        half({1, 4, 1, cacheLength}), half({cacheLength, 3}),
                        int32({1, cacheLength}), half({1, cacheLength}), half({1, 4, 1, 1}),
                        half({1, 4, 1, 1}));
}

// Fills both masks with a marker so untouched positions show.
void mark(DecodingInputs& inputs, double marker) {
  // The accessor returns a handle onto the holder's storage, so filling it changes the inputs
  // themselves. The marker 7 used by the tests is none of the values reset() writes: 0, 1 and
  // -10000.
  inputs.kvCacheUpdateMask().fill(marker);
  inputs.decoderKeyPaddingMask().fill(marker);
}

TEST(DecodingInputs, ResetTable) {
  struct Case {
    std::int64_t prefilled;
    std::int64_t maxTokenContext;
    std::int64_t lastAttended;  // padding 0 at 0...lastAttended, -10000 after (within n)
    std::int64_t updateAt;      // -1: no update position
  };
  const Case cases[] = {
      {0, 224, 0, 0},       {3, 224, 3, 3},
      {224, 224, 223, 223},                     // prefilled >= n: update at n - 1
      {500, 224, 223, 223}, {-2, 224, -1, -1},  // negative: everything masked
      {3, 10, 3, 3},                            // positions from n on untouched
  };
  for (const Case& c : cases) {
    DecodingInputs inputs = makeInputs();
    mark(inputs, 7);
    inputs.reset(c.prefilled, c.maxTokenContext);
    // The cache length is stored as given, even for -2 and 500; only the mask positions are
    // clamped.
    EXPECT_EQ(inputs.cacheLength().value(0), static_cast<double>(c.prefilled));
    for (std::int64_t i = 0; i < kCacheLength; ++i) {
      double padding = inputs.decoderKeyPaddingMask().value(i);
      double update = inputs.kvCacheUpdateMask().value(i);
      // Positions from maxTokenContext on must keep the marker: in the last case that is
      // everything from 10 to 223.
      if (i >= c.maxTokenContext) {
        EXPECT_EQ(padding, 7) << i;
        EXPECT_EQ(update, 7) << i;
        continue;
      }
      EXPECT_EQ(padding, i <= c.lastAttended ? 0 : -10000) << c.prefilled << " at " << i;
      EXPECT_EQ(update, i == c.updateAt ? 1 : 0) << c.prefilled << " at " << i;
    }
  }
}

TEST(DecodingInputs, ResetWithNoContextOnlySetsTheCacheLength) {
  DecodingInputs inputs = makeInputs();
  mark(inputs, 7);
  // A context of zero or less leaves no mask position to write, but the cache length is still set.
  inputs.reset(5, 0);
  EXPECT_EQ(inputs.cacheLength().value(0), 5);
  EXPECT_EQ(inputs.kvCacheUpdateMask().value(0), 7);
  inputs.reset(5, -3);
  EXPECT_EQ(inputs.decoderKeyPaddingMask().value(0), 7);
}

TEST(DecodingInputs, ResetBeyondTheCacheIsClampedToTheMasks) {
  DecodingInputs inputs = makeInputs(8);
  // The range is cut to the 8 positions that exist, so the loop cannot write past the masks.
  inputs.reset(2, 448);  // a sample length longer than the cache
  for (std::int64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(inputs.decoderKeyPaddingMask().value(i), i <= 2 ? 0 : -10000);
    EXPECT_EQ(inputs.kvCacheUpdateMask().value(i), i == 2 ? 1 : 0);
  }
  // A prefill of 100 is limited to the last position, 7, and the earlier update positions are
  // cleared again.
  inputs.reset(100, 448);
  EXPECT_EQ(inputs.kvCacheUpdateMask().value(7), 1);
  EXPECT_EQ(inputs.kvCacheUpdateMask().value(6), 0);
}

TEST(DecodingInputs, ResetRefusesACacheLengthBeyondItsElementType) {
  DecodingInputs inputs = makeInputs(8);
  mark(inputs, 7);
  // The cache length is an int32 array and cannot hold 2^40. The check has to come before the
  // first write, or a refused reset would leave the inputs half changed.
  EXPECT_THROW(inputs.reset(std::int64_t{1} << 40, 8), std::invalid_argument);
  EXPECT_EQ(inputs.cacheLength().value(0), 0);  // nothing written
  EXPECT_EQ(inputs.kvCacheUpdateMask().value(0), 7);
  EXPECT_EQ(inputs.decoderKeyPaddingMask().value(0), 7);
}

TEST(DecodingInputs, HandlesShareStorageWithTheHolder) {
  DecodingInputs inputs = makeInputs();
  DecodingInputsType& asInterface = inputs;
  ml::MultiArray ids = asInterface.inputIds();
  // Writing through the copied handle must reach the holder, because decoding steps update the
  // inputs this way.
  ids.setValue(0, 42);
  EXPECT_EQ(inputs.inputIds().value(0), 42);
  // The prompt comes back by reference, so appending through the interface changes the holder's
  // own list.
  asInterface.initialPrompt().push_back(50259);
  EXPECT_EQ(inputs.initialPrompt(), (std::vector<std::int64_t>{50258, 50259}));
}

// Numbers are zero, lists and texts are empty, and the optional parts are absent rather than
// present with empty contents.
TEST(DecodingResult, EmptyResultsHoldNothing) {
  DecodingResult empty = DecodingResult::emptyResults();
  EXPECT_TRUE(empty.language.empty());
  EXPECT_TRUE(empty.text.empty());
  EXPECT_TRUE(empty.languageProbs.empty());
  EXPECT_TRUE(empty.tokens.empty());
  EXPECT_TRUE(empty.tokenLogProbs.empty());
  EXPECT_EQ(empty.avgLogProb, 0);
  EXPECT_EQ(empty.noSpeechProb, 0);
  EXPECT_EQ(empty.temperature, 0);
  EXPECT_EQ(empty.compressionRatio, 0);
  EXPECT_FALSE(empty.cache.has_value());
  EXPECT_FALSE(empty.timings.has_value());
  EXPECT_FALSE(empty.fallback.has_value());
}

}  // namespace
}  // namespace engine
