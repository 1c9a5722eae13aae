/*
 * Checks how token and text repetition is measured and how the next token is picked from logits.
 * The expected compression ratios are computed with zlib itself, at the compression level of the
 * code under test. The sampler tests build small logits by hand, replace the random source with a
 * scripted one and compare the chosen token and its log-probability with values worked out from
 * the softmax. Where a fallback or a bad input should be reported, a log capture is opened before
 * the call and its lines are checked afterwards.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "decoding_test_support.h"
#include "engine/decoding/text_utilities.h"
#include "engine/decoding/token_sampling.h"
#include "engine/log_capture.h"

namespace engine {
namespace {

using engine_test::LogCapture;
using engine_test::makeLogits;

// A random source answering a fixed list of fractions of the bound.
class ScriptedRandom : public RandomSource {
 public:
  // The sampler takes ownership of this source, so the bounds go to a vector the test owns and can
  // still read; that vector must outlive the sampler.
  explicit ScriptedRandom(std::deque<float> fractions, std::vector<float>* bounds = nullptr)
      : fractions_(std::move(fractions)), bounds_(bounds) {}
  float uniform(float upperBound) override {
    if (bounds_) bounds_->push_back(upperBound);
    // The script must hold one fraction for each expected draw, since front() has no defined
    // result on an empty deque. With fraction 0.7 and bound 0.9 the answer is 0.63.
    float f = fractions_.front();
    fractions_.pop_front();
    return f * upperBound;
  }

 private:
  std::deque<float> fractions_;
  std::vector<float>* bounds_;
};

std::size_t zlibStreamSize(const std::vector<unsigned char>& bytes) {
  // compressBound gives the worst-case size for the buffer; compress2 then overwrites size with
  // the length really written, which is what is returned.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<unsigned char> out(size);
  EXPECT_EQ(compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()),
                      TextUtilities::kCompressionLevel),
            Z_OK);
  return size;
}

TEST(CompressionRatio, TokensAreMeasuredAsRawDeflateOfLittleEndianInt32) {
  // The zlib container adds a 2-byte header and a 4-byte checksum around the same DEFLATE
  // stream; the ratio is over the bare stream.
  constexpr std::size_t kZlibFraming = 6;
  // The tokens 1, 2, 3 as four bytes each, lowest byte first: 12 bytes in all, the numerator of
  // the ratio.
  std::vector<unsigned char> bytes = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  float expected = 12.0f / static_cast<float>(zlibStreamSize(bytes) - kZlibFraming);
  EXPECT_EQ(TextUtilities::compressionRatio(std::vector<std::int64_t>{1, 2, 3}), expected);
  EXPECT_EQ(compressionRatio(std::vector<std::int64_t>{1, 2, 3}), expected);
}

TEST(CompressionRatio, RepetitionRaisesTheRatioAndEmptyInputsAreDefined) {
  std::vector<std::int64_t> repeated(200, 50364);
  // 200 tokens make 800 bytes, so a ratio above 10 means they shrink to fewer than 80.
  EXPECT_GT(TextUtilities::compressionRatio(repeated), 10.0f);
  // The two overloads differ on empty input: no tokens give 0, an empty text gives infinity.
  EXPECT_EQ(TextUtilities::compressionRatio(std::vector<std::int64_t>{}), 0.0f);
  LogCapture logs(Logging::LogLevel::debug);
  EXPECT_EQ(TextUtilities::compressionRatio(""), std::numeric_limits<float>::infinity());
  // Checked before the next call, so that the one message expected further down is known to come
  // from the invalid UTF-8 and not from the empty text.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(TextUtilities::compressionRatio("\xff\xfe"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"String encoding error"});
}

TEST(CompressionRatio, TextCountsEveryUtf8Byte) {
  // é takes two bytes in UTF-8, so this text counts as 20 bytes, not 17 characters.
  std::string text = "héllo héllo héllo";
  std::vector<unsigned char> bytes(text.begin(), text.end());
  float expected = static_cast<float>(text.size()) / static_cast<float>(zlibStreamSize(bytes) - 6);
  EXPECT_EQ(compressionRatio(text), expected);
  // 2^40 doesn't fit the 32-bit form the tokens are packed in; it is refused rather than cut down
  // to its low bits.
  EXPECT_THROW(TextUtilities::compressionRatio(std::vector<std::int64_t>{1LL << 40}),
               std::out_of_range);
}

TEST(GreedyTokenSampler, TemperatureZeroTakesTheArgMaxWithItsLogProbability) {
  ml::MultiArray logits = makeLogits(4);
  logits.setValue(0, 1.0);
  logits.setValue(2, 3.0);
  std::vector<float> bounds;
  DecodingOptions options;
  GreedyTokenSampler sampler(ml::Half(0.0f), 3, options,
                             std::make_unique<ScriptedRandom>(std::deque<float>{}, &bounds));
  SamplingResult r = sampler.update({7}, logits, {0.5f});
  EXPECT_EQ(r.tokens, (std::vector<std::int64_t>{7, 2}));
  ASSERT_EQ(r.logProbs.size(), 2u);
  EXPECT_EQ(r.logProbs[0], 0.5f);
  // The two untouched logits are 0 and add e^0 = 1 each, hence the 2. The sum is about 24.80 and
  // the expected value ln(20.09 / 24.80) = -0.211.
  double sum = std::exp(1.0) + std::exp(3.0) + 2;
  EXPECT_NEAR(r.logProbs[1], std::log(std::exp(3.0) / sum), 1e-5);
  EXPECT_FALSE(r.completed);
  EXPECT_TRUE(bounds.empty());  // nothing drawn at temperature 0
}

TEST(GreedyTokenSampler, TopKDrawRecordsTheUnrenormalisedProbability) {
  // Temperature 1 keeps the logits; probabilities 0.5, 0.3, 0.1, 0.1 (logits = ln p).
  ml::MultiArray logits = makeLogits(4);
  const float p[] = {0.5f, 0.3f, 0.1f, 0.1f};
  for (int i = 0; i < 4; ++i) logits.setValue(i, std::log(p[i]));
  DecodingOptions options;
  options.topK = 3;
  std::vector<float> bounds;
  // 0.7 of the top-3 mass 0.9 = 0.63: past 0.5, within 0.8, so the second candidate.
  GreedyTokenSampler sampler(ml::Half(1.0f), 99, options,
                             std::make_unique<ScriptedRandom>(std::deque<float>{0.7f}, &bounds));
  SamplingResult r = sampler.update({}, logits, {});
  EXPECT_EQ(r.tokens, std::vector<std::int64_t>{1});
  // The recorded value is ln 0.3 = -1.204, from the softmax over the whole vocabulary. Dividing by
  // the top-3 mass would give ln(0.3 / 0.9) = -1.099 and fail here.
  EXPECT_NEAR(r.logProbs[0], std::log(0.3f), 2e-3);  // half-precision logits
  ASSERT_EQ(bounds.size(), 1u);
  EXPECT_NEAR(bounds[0], 0.9f, 2e-3);
}

TEST(GreedyTokenSampler, TopKIsClampedAndAThresholdPastEverySumTakesTheFirst) {
  ml::MultiArray logits = makeLogits(3);
  // The logits 0, 2, 0 give probabilities of about 0.107, 0.787 and 0.107. With three candidates
  // the running sums are 0.787, 0.893 and 1, so fraction 0.99 reaches the last candidate, token 2,
  // while fraction 1.0 is passed by no sum and falls back to token 1.
  logits.setValue(1, 2.0);
  struct Case {
    std::int64_t topK;
    float fraction;
    std::int64_t token;
  };
  // topK 0 and -4 act as 1; 1e12 as the vocabulary; a draw at the bound picks the first.
  for (Case c : {Case{0, 0.99f, 1}, Case{-4, 0.5f, 1}, Case{1000000000000, 1.0f, 1},
                 Case{1000000000000, 0.99f, 2}}) {
    DecodingOptions options;
    options.topK = c.topK;
    GreedyTokenSampler sampler(ml::Half(1.0f), 99, options,
                               std::make_unique<ScriptedRandom>(std::deque<float>{c.fraction}));
    EXPECT_EQ(sampler.update({}, logits, {}).tokens.back(), c.token) << c.topK << " " << c.fraction;
  }
}

TEST(GreedyTokenSampler, NoUsableDistributionFallsBackToTheArgMax) {
  LogCapture logs(Logging::LogLevel::error);
  // With each logit at minus infinity the softmax has no finite sum to divide by, on the arg max
  // path as well as on the drawing one.
  ml::MultiArray masked = makeLogits(5, -INFINITY);
  for (float temperature : {0.0f, 0.5f}) {
    GreedyTokenSampler sampler(ml::Half(temperature), 1, DecodingOptions());
    SamplingResult r = sampler.update({}, masked, {});
    EXPECT_EQ(r.tokens, std::vector<std::int64_t>{0});
    EXPECT_EQ(r.logProbs[0], -std::numeric_limits<float>::infinity());
  }
  // One error for each of the two temperatures.
  EXPECT_EQ(logs.lines().size(), 2u);
}

// At T = 0.001 the scaled logits pass the half-precision range long before they pass the
// single-precision one; a near-certain token keeps a log-probability near 0.
TEST(GreedyTokenSampler, SmallTemperaturesScaleLargeLogitsWithoutOverflow) {
  LogCapture logs(Logging::LogLevel::error);
  struct Case {
    float best;    // logit of token 2
    float second;  // logit of token 0
  };
  // Dividing by 0.001 turns 70 into about 70000, past the largest half of 65504. The pairs 100 /
  // 99.875 and 60000 / 59968 lie close together, yet even a gap of 0.125 becomes about 125 after
  // scaling, which leaves the second token practically no probability.
  for (Case c : {Case{70.0f, 60.0f}, Case{100.0f, 99.875f}, Case{1000.0f, -1000.0f},
                 Case{60000.0f, 59968.0f}, Case{-30.0f, -40.0f}}) {
    ml::MultiArray logits = makeLogits(4, -65504.0f);
    logits.setValue(0, c.second);
    logits.setValue(2, c.best);
    DecodingOptions options;
    options.topK = 4;
    GreedyTokenSampler sampler(ml::Half(0.001f), 99, options,
                               std::make_unique<ScriptedRandom>(std::deque<float>{0.5f}));
    SamplingResult r = sampler.update({}, logits, {});
    EXPECT_EQ(r.tokens, std::vector<std::int64_t>{2}) << c.best;
    ASSERT_EQ(r.logProbs.size(), 1u);
    EXPECT_TRUE(std::isfinite(r.logProbs[0])) << c.best;
    EXPECT_NEAR(r.logProbs[0], 0.0f, 1e-6) << c.best;
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(GreedyTokenSampler, EndTokenCompletesAndFinalizeClosesTheSequence) {
  ml::MultiArray logits = makeLogits(4);
  logits.setValue(3, 5.0);
  GreedyTokenSampler sampler(ml::Half(0.0f), 3, DecodingOptions());
  EXPECT_TRUE(sampler.update({1}, logits, {0}).completed);
  // An unfinished sequence gets the end token with log-probability 0, that is probability 1, so
  // closing it doesn't lower the sum of log-probabilities. One that already ends in token 3 comes
  // back unchanged below.
  SamplingResult closed = sampler.finalize({}, {});
  EXPECT_EQ(closed.tokens, std::vector<std::int64_t>{3});
  EXPECT_EQ(closed.logProbs, std::vector<float>{0.0f});
  EXPECT_TRUE(closed.completed);
  SamplingResult kept = sampler.finalize({5, 3}, {-1, -2});
  EXPECT_EQ(kept.tokens, (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(kept.logProbs, (std::vector<float>{-1, -2}));
}

TEST(BeamSearchTokenSampler, ConstructionAndItsMissingAlgorithm) {
  // Beam size 5 times patience 1.0 gives the 5 candidates. With patience 0.1 the product is 0.5,
  // less than one candidate, and the constructor throws.
  BeamSearchTokenSampler beam(5, 50257, 1.0f);
  EXPECT_EQ(beam.maxCandidates, 5);
  EXPECT_TRUE(beam.finishedSequences.empty());
  EXPECT_THROW(beam.finalize({}, {}), std::logic_error);
  try {
    BeamSearchTokenSampler(5, 50257, 0.1f);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid beam size 5 or patience 0.1");
  }
}

}  // namespace
}  // namespace engine
