/*
 * Checks the resampler's output against a signal that can be computed exactly. tone builds a 440
 * Hz sine at the input rate, convert pushes it through process in chosen pieces and ends with
 * flush, and the tests compare the collected 16 kHz samples with the same sine or with a second
 * run. Other tests call process directly, to see what it yields without the flush, or check that
 * create returns null.
 */
#include "platform/streaming_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace platform {
namespace {

constexpr int kTargetRate = 16000;
constexpr double kToneHz = 440;
constexpr float kToneAmplitude = 0.5f;

// `seconds` of a tone, interleaved, the same on every channel.
std::vector<float> tone(double rate, int channels, double seconds) {
  const auto frames = static_cast<std::size_t>(std::llround(rate * seconds));
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = kToneAmplitude *
                    static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz * double(f) / rate));
    for (int c = 0; c < channels; ++c) samples[f * channels + c] = v;
  }
  return samples;
}

// Feeds `input` in pieces of the given sizes (cycling), then flushes.
std::vector<float> convert(StreamingResampler& r, const std::vector<float>& input, int channels,
                           std::vector<std::size_t> pieces) {
  // One vector serves the whole run: process and flush add to what earlier calls left in it.
  std::vector<float> out;
  const std::size_t frames = input.size() / channels;
  std::size_t at = 0;
  for (std::size_t i = 0; at < frames; ++i) {
    // The last piece is cut to the frames left. pieces must not be empty, as the index is taken
    // modulo its size, and needs a nonzero size for the loop to end.
    const std::size_t n = std::min(pieces[i % pieces.size()], frames - at);
    EXPECT_TRUE(r.process(input.data() + at * channels, n, out));
    at += n;
  }
  EXPECT_TRUE(r.flush(out));
  return out;
}

struct RateCase {
  double rate;
  int channels;
  std::vector<std::size_t> pieces;
};

TEST(StreamingResamplerTest, OutputHasTheRightLengthAndIsTheSameSignal) {
  const RateCase cases[] = {
      {44100, 2, {4096}}, {48000, 1, {4096}}, {48000, 2, {1000, 333, 4096, 1}}, {22050, 1, {512}},
      {8000, 1, {4096}},  {16000, 1, {4096}}, {96000, 2, {4096, 17}},
  };
  constexpr double kSeconds = 1.5;
  // Ignore the filter's ramp at both ends.
  constexpr std::size_t kEdge = 64;
  // One sample at 16 kHz is about 0.173 radians of the tone, so output shifted by one sample would
  // be off by up to 0.086, well over this limit.
  constexpr float kTolerance = 0.01f;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    auto r = StreamingResampler::create({c.rate, c.channels}, kTargetRate);
    ASSERT_NE(r, nullptr);
    const auto input = tone(c.rate, c.channels, kSeconds);
    const auto out = convert(*r, input, c.channels, c.pieces);

    const double inputFrames = double(input.size() / c.channels);
    // Each case comes to 24000 samples: 1.5 s at 22050 Hz is 33075 frames, times 16000 / 22050.
    const double expected = std::round(inputFrames * kTargetRate / c.rate);
    EXPECT_NEAR(double(out.size()), expected, 1.0);

    // Nothing duplicated or dropped: every output sample sits where the tone says it should.
    float worst = 0;
    // The edge is added to k, not taken from the size, which is unsigned and would wrap for an
    // output shorter than kEdge.
    for (std::size_t k = kEdge; k + kEdge < out.size(); ++k) {
      const float want =
          kToneAmplitude *
          static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz * double(k) / kTargetRate));
      worst = std::max(worst, std::fabs(out[k] - want));
    }
    EXPECT_LT(worst, kTolerance);
  }
}

TEST(StreamingResamplerTest, BufferSizesDoNotChangeTheResult) {
  const auto input = tone(44100, 1, 1.0);
  auto whole = StreamingResampler::create({44100, 1}, kTargetRate);
  auto pieces = StreamingResampler::create({44100, 1}, kTargetRate);
  const auto a = convert(*whole, input, 1, {input.size()});
  const auto b = convert(*pieces, input, 1, {4096, 7, 1000});
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
}

TEST(StreamingResamplerTest, ChannelsAreAveraged) {
  auto r = StreamingResampler::create({16000, 3}, kTargetRate);
  ASSERT_NE(r, nullptr);
  // Two frames of three channels: (0.3 + 0.6 + 0) / 3 = 0.3 and (-1 + 1 + 0.5) / 3. The rates are
  // equal, so both samples come out before any flush.
  const std::vector<float> input{0.3f, 0.6f, 0.0f, -1.0f, 1.0f, 0.5f};
  std::vector<float> out;
  ASSERT_TRUE(r->process(input.data(), 2, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.5f / 3);
}

TEST(StreamingResamplerTest, A48kBufferOf4096FramesYieldsAtMost1366Samples) {
  auto r = StreamingResampler::create({48000, 1}, kTargetRate);
  const auto input = tone(48000, 1, 2.0);
  constexpr std::size_t kBuffer = 4096;
  // 4096 / 3 is 1365.33, so a call may give one sample more than the whole 1365 when fractions
  // carried between calls add up.
  constexpr std::size_t kMaxPerBuffer = kBuffer / 3 + 1;
  for (std::size_t at = 0; at + kBuffer <= input.size(); at += kBuffer) {
    std::vector<float> out;
    ASSERT_TRUE(r->process(input.data() + at, kBuffer, out));
    EXPECT_LE(out.size(), kMaxPerBuffer);
  }
}

TEST(StreamingResamplerTest, UnusableFormatsAreRefused) {
  // NaN is a case of its own because it compares false with everything, so a plain "rate <= 0"
  // test would let it through.
  const CaptureFormat bad[] = {
      {44100, 0},
      {0, 1},
      {-16000, 1},
      {std::numeric_limits<double>::quiet_NaN(), 1},
      {44100.5, 1},
      {1e12, 1},
      {std::numeric_limits<double>::infinity(), 2},
  };
  for (const auto& f : bad) {
    EXPECT_EQ(StreamingResampler::create(f, kTargetRate), nullptr)
        << f.sampleRate << " Hz, " << f.channels << " channels";
  }
  EXPECT_EQ(StreamingResampler::create({44100, 1}, 0), nullptr);
}

}  // namespace
}  // namespace platform
