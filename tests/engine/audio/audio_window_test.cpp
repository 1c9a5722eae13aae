/*
 * Checks the step that turns samples into fixed-length windows, the sample store an AudioProcessor
 * keeps between calls, and the value types around them: channel modes with their JSON form,
 * devices and waveform images. Processors are built on a fake capture backend with no devices, so
 * the store is filled through processBuffer and no sound hardware is needed. Bad input is answered
 * by an empty result in the window and image functions, but by an exception in the setters and in
 * purging.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/log_capture.h"
#include "platform/fake_audio_capture.h"

namespace engine {
namespace {

using engine_test::LogCapture;

// Counts from 1 so that no sample is 0 and padding can be told from data. Floats hold whole
// numbers exactly up to 16777216, so the 500000 values used here stay distinct.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), 1.0f);
  return samples;
}

std::vector<float> windowValues(const ml::MultiArray& window) {
  auto values = window.elements<float>();
  return {values.begin(), values.end()};
}

std::shared_ptr<AudioProcessor> silentProcessor() {
  return std::make_shared<AudioProcessor>(std::make_shared<platform::FakeAudioCaptureBackend>(
      std::vector<platform::FakeAudioDevice>{}));
}

TEST(AudioWindow, PadsWithZerosAndTrimsToTheLength) {
  struct Case {
    std::size_t count;
    std::int64_t start;
    std::int64_t length;
    std::size_t copied;  // input values from `start` at the front, zeros after them
  };
  // The third case starts at index 10 of 12 samples, so 11 and 12 are copied and three zeros fill
  // the window of 5. The second trims 500000 samples to 480000.
  const Case cases[] = {
      {100, 0, 480000, 100}, {500000, 0, 480000, 480000},
      {12, 10, 5, 2},        {480000, 0, 480000, 480000},
      {3, 2, 1, 1},
  };
  auto processor = silentProcessor();
  for (const Case& c : cases) {
    const std::vector<float> input = ramp(c.count);
    auto window = processor->padOrTrim(input, c.start, c.length);
    ASSERT_TRUE(window) << c.count;
    EXPECT_EQ(window->shape(), std::vector<std::int64_t>{c.length});
    EXPECT_EQ(window->dataType(), ml::MultiArrayDataType::float32);
    std::vector<float> expected(static_cast<std::size_t>(c.length), 0.0f);
    std::copy_n(input.begin() + c.start, c.copied, expected.begin());
    EXPECT_EQ(windowValues(*window), expected) << c.count << " from " << c.start;
  }
}

// Valid starts run from 0 to size - 1. A start equal to the size is refused, so empty input has no
// valid start, not even 0. Each refusal logs one line.
TEST(AudioWindow, StartOutsideTheInputGivesNothingWithAnErrorLine) {
  LogCapture logs(Logging::LogLevel::error);
  const std::vector<float> input = ramp(10);
  const std::vector<float> empty;
  EXPECT_FALSE(AudioProcessing::makeWindow(input, 10, 480000));
  EXPECT_FALSE(AudioProcessing::makeWindow(input, -1, 480000));
  EXPECT_FALSE(AudioProcessing::makeWindow(empty, 0, 480000));
  EXPECT_EQ(logs.lines(), std::vector<std::string>(3, "startIndex is outside the buffer size"));
}

TEST(AudioWindow, LengthMustBePositive) {
  const std::vector<float> input = ramp(10);
  EXPECT_FALSE(AudioProcessing::makeWindow(input, 0, 0));
  EXPECT_FALSE(AudioProcessing::makeWindow(input, 0, -5));
}

TEST(AudioWindow, CopyIsBoundedByTheInputAndImpossibleLengthsThrow) {
  const std::vector<float> input = ramp(4);
  // start + length would overflow a 64-bit integer; the copy is bounded by the input instead.
  auto window = AudioProcessing::makeWindow(input, 3, 2);
  ASSERT_TRUE(window);
  EXPECT_EQ(windowValues(*window), (std::vector<float>{4, 0}));
  // The length is positive, so it passes that check, but no array of that size can be made; the
  // exact exception type is left open.
  EXPECT_THROW(AudioProcessing::makeWindow(input, 3, std::numeric_limits<std::int64_t>::max()),
               std::exception);
}

// The steps share one processor, so their order matters. A limit at or above the stored count
// changes nothing, and 2 leaves the last two of 1..5. The single processBuffer call recorded one
// energy, which outlives the purge.
TEST(AudioSamples, PurgeKeepsTheNewestSamples) {
  auto processor = silentProcessor();
  processor->processBuffer(ramp(5));
  processor->purgeAudioSamples(5);
  EXPECT_EQ(processor->audioSamples(), ramp(5));
  processor->purgeAudioSamples(99);
  EXPECT_EQ(processor->audioSamples(), ramp(5));
  processor->purgeAudioSamples(2);
  EXPECT_EQ(processor->audioSamples(), (std::vector<float>{4, 5}));
  EXPECT_EQ(processor->audioEnergy().size(), 1u);  // energies are not trimmed
  processor->purgeAudioSamples(0);
  EXPECT_TRUE(processor->audioSamples().empty());
  EXPECT_THROW(processor->purgeAudioSamples(-1), std::invalid_argument);
}

TEST(AudioSamples, StartsEmpty) {
  auto processor = silentProcessor();
  EXPECT_TRUE(processor->audioSamples().empty());
  EXPECT_TRUE(processor->relativeEnergy().empty());
  EXPECT_EQ(processor->relativeEnergyWindow(), 20);
  EXPECT_EQ(processor->minBufferLength(), 1600);
}

TEST(AudioSamples, ZeroLoggingPeriodIsRefused) {
  auto processor = silentProcessor();
  EXPECT_THROW(processor->setRelativeEnergyWindow(0), std::invalid_argument);
  EXPECT_THROW(processor->setMinBufferLength(0), std::invalid_argument);
  EXPECT_THROW(processor->setMinBufferLength(-3), std::invalid_argument);
  processor->setRelativeEnergyWindow(3);
  EXPECT_EQ(processor->relativeEnergyWindow(), 3);
}

// The payload sits under "_0". A missing channel list leaves that key out, while an empty list is
// written as [], and reading must keep the two apart. Dumps are compared as text, so the spelling
// of the keys is fixed.
TEST(ChannelModeJson, RoundTripsEveryCase) {
  struct Case {
    ChannelMode mode;
    const char* json;
  };
  const Case cases[] = {
      {ChannelMode::specificChannel(3), R"({"specificChannel":{"_0":3}})"},
      {ChannelMode::sumChannels(), R"({"sumChannels":{}})"},
      {ChannelMode::sumChannels(std::vector<std::int64_t>{0, 2}),
       R"({"sumChannels":{"_0":[0,2]}})"},
      {ChannelMode::sumChannels(std::vector<std::int64_t>{}), R"({"sumChannels":{"_0":[]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mode.toJson().dump(), c.json);
    EXPECT_EQ(ChannelMode::fromJson(Json::parse(c.json)), c.mode) << c.json;
  }
}

TEST(ChannelModeJson, ReadingNeedsExactlyOneKey) {
  for (const char* text : {R"({})", R"({"specificChannel":{"_0":1},"sumChannels":{}})", "[]"}) {
    try {
      ChannelMode::fromJson(Json::parse(text));
      ADD_FAILURE() << text;
    } catch (const JsonDecodingError& error) {
      EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
  }
  // One key is not enough: specificChannel needs its payload, unlike sumChannels, and the name
  // must be a known case.
  EXPECT_THROW(ChannelMode::fromJson(Json::parse(R"({"specificChannel":{}})")), JsonDecodingError);
  EXPECT_THROW(ChannelMode::fromJson(Json::parse(R"({"mix":{}})")), JsonDecodingError);
}

TEST(ChannelModeJson, EqualityAndHashFollowCaseAndPayload) {
  const ChannelMode absent = ChannelMode::sumChannels();
  const ChannelMode empty = ChannelMode::sumChannels(std::vector<std::int64_t>{});
  EXPECT_NE(absent, empty);
  EXPECT_NE(ChannelMode::specificChannel(0), absent);
  EXPECT_EQ(ChannelMode(), absent);
  // Four values go in and three stay, because the repeated `absent` must hash and compare equal to
  // the first.
  std::unordered_set<ChannelMode> set{absent, empty, ChannelMode::specificChannel(0), absent};
  EXPECT_EQ(set.size(), 3u);
}

TEST(AudioDeviceValue, SameIdWithAnotherNameIsNotEqual) {
  EXPECT_NE((AudioDevice{7, "USB"}), (AudioDevice{7, "Built-in"}));
  EXPECT_EQ((AudioDevice{7, "USB"}), (AudioDevice{7, "USB"}));
  // Equal devices must hash alike; nothing is asked of the hashes of different ones.
  EXPECT_EQ(std::hash<AudioDevice>{}({7, "USB"}), std::hash<AudioDevice>{}({7, "USB"}));
}

// Fractional sizes are cut down, 2.9 to 2, so the image uses 2 * 3 = 6 samples with 2 * 4 = 8
// bytes per row. Comparing bytes shows that -1 and 2 are neither scaled nor clamped.
TEST(WaveformImage, PixelsAreTheSampleBytes) {
  const std::vector<float> samples = {0.5f, -1.0f, 0.25f, 1.0f, 0.0f, 2.0f};
  auto image = AudioProcessing::createWaveformImage(samples, 2.9, 3.0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 3);
  EXPECT_EQ(image->bytesPerRow, 8);
  ASSERT_EQ(image->pixels.size(), 6u);
  EXPECT_EQ(std::memcmp(image->pixels.data(), samples.data(), 6 * sizeof(float)), 0);
}

// With six samples, 7 * 1 and 3 * 3 ask for too many pixels. Sizes that are not finite or are
// negative fail as well, even infinity times 0, and so does 1e300 squared, which overflows a
// double. An image of 0 by 0 is allowed.
TEST(WaveformImage, SizesBeyondTheSamplesAreRefused) {
  const std::vector<float> samples(6, 0.0f);
  EXPECT_FALSE(AudioProcessing::createWaveformImage(samples, 7, 1));
  EXPECT_FALSE(AudioProcessing::createWaveformImage(samples, 3, 3));
  EXPECT_FALSE(AudioProcessing::createWaveformImage(samples, NAN, 1));
  EXPECT_FALSE(AudioProcessing::createWaveformImage(samples, INFINITY, 0));
  EXPECT_FALSE(AudioProcessing::createWaveformImage(samples, -1, 1));
  EXPECT_FALSE(AudioProcessing::createWaveformImage(samples, 1e300, 1e300));
  EXPECT_TRUE(AudioProcessing::createWaveformImage(samples, 0, 0));
}

}  // namespace
}  // namespace engine
