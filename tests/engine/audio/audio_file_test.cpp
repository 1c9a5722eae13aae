#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/audio/audio_test_files.h"
#include "engine/core/vevader_error.h"
#include "engine/log_capture.h"
#include "platform/audio_file_reader.h"

namespace engine {
namespace {

using engine_test::interleave;
using engine_test::LogCapture;
using engine_test::sine;
using engine_test::TestFolder;

float peak(const std::vector<float>& samples) {
  float p = 0;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

std::vector<float> samplesOf(PcmBuffer buffer) {
  return AudioProcessor::convertBufferToArray(buffer, AudioProcessor::kArrayChunkSize);
}

std::string loadFailure(const std::function<void()>& load) {
  try {
    load();
  } catch (const VevaderError& error) {
    EXPECT_EQ(error.kind(), VevaderError::Kind::loadAudioFailed);
    return error.message();
  }
  return "no error";
}

TEST(AudioFileLoading, EveryFormatComesBackAtSixteenKilohertzWithItsLength) {
  struct Case {
    const char* name;
    const char* make;  // a shell command; {} is the file
    double seconds;
    double tolerance;  // samples at 16 kHz: the resampler's edge, and codec padding
  };
  const Case cases[] = {
      {"u8.wav", "sox -n -r 8000 -c 1 -b 8 {} synth 1.5 sine 440", 1.5, 2},
      {"s16.wav", "sox -n -r 16000 -c 1 -b 16 {} synth 1.5 sine 440", 1.5, 0},
      {"s24.wav", "sox -n -r 22050 -c 3 -b 24 {} synth 1.5 sine 440", 1.5, 2},
      {"s32.wav", "sox -n -r 48000 -c 4 -b 32 {} synth 1.5 sine 440", 1.5, 2},
      {"f32.wav", "sox -n -r 96000 -c 6 -e floating-point -b 32 {} synth 1.5 sine 440", 1.5, 2},
      {"stereo.wav", "sox -n -r 44100 -c 2 -b 16 {} synth 1.5 sine 440", 1.5, 2},
      {"tone.flac", "sox -n -r 44100 -c 2 -b 16 {} synth 1.5 sine 440", 1.5, 2},
      {"tone.mp3", "ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2 {}",
       1.5, 40},
      {"tone.ogg",
       "ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.5 -c:a libvorbis {}",
       1.5, 40},
      {"tone.m4a",
       "ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -c:a aac {}", 1.5,
       400},  // AAC's 1024 priming frames stay in the decoded stream
  };
  TestFolder folder;
  for (const Case& c : cases) {
    std::string command = c.make;
    command.replace(command.find("{}"), 2, folder.path(c.name));
    folder.run(command);
    const std::vector<float> samples =
        AudioProcessor::loadAudioAsFloatArray(folder.path(c.name), ChannelMode());
    EXPECT_NEAR(static_cast<double>(samples.size()), c.seconds * 16000, c.tolerance) << c.name;
    EXPECT_GT(peak(samples), 0.05f) << c.name;  // ffmpeg's sine source peaks near 1/8
    EXPECT_LE(peak(samples), 1.01f) << c.name;
  }
}

TEST(AudioFileLoading, SixteenKilohertzMonoIsReadUnchanged) {
  TestFolder folder;
  const std::vector<float> written = sine(20000, 16000, 330, 0.7f);
  const std::string path = folder.writeWav("mono.wav", 16000, 1, written);
  EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode()), written);
  PcmBuffer buffer = AudioProcessor::loadAudioFromPath(path, ChannelMode(), 0.5, 1.0);
  EXPECT_EQ(samplesOf(std::move(buffer)),
            std::vector<float>(written.begin() + 8000, written.begin() + 16000));
}

TEST(AudioFileLoading, ChannelModesMixBeforeResampling) {
  TestFolder folder;
  const std::vector<float> left = sine(16000, 16000, 200, 0.5f);
  const std::vector<float> right = sine(16000, 16000, 310, 0.25f);
  const std::string path = folder.writeWav("stereo.wav", 16000, 2, interleave({left, right}));
  auto load = [&](const ChannelMode& mode) {
    return AudioProcessor::loadAudioAsFloatArray(path, mode);
  };
  EXPECT_EQ(load(ChannelMode::specificChannel(1)), right);
  EXPECT_EQ(load(ChannelMode::specificChannel(5)), left);
  {
    LogCapture logs(Logging::LogLevel::debug);
    EXPECT_EQ(load(ChannelMode::sumChannels(std::vector<std::int64_t>{7, 9})), left);
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "No valid channel indices provided, defaulting to first channel"),
              lines.end());
  }
  const std::vector<float> twice = load(ChannelMode::sumChannels(std::vector<std::int64_t>{0, 0}));
  ASSERT_EQ(twice.size(), left.size());
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_NEAR(twice[i], left[i], 1e-6f);
  // The rescaled sum keeps the louder channel's peak.
  EXPECT_NEAR(peak(load(ChannelMode())), 0.5f, 1e-5f);
}

TEST(AudioFileLoading, StereoAtFortyFourKilohertzStaysWithinItsDuration) {
  TestFolder folder;
  const std::vector<float> left = sine(441000, 44100, 440, 0.8f);
  const std::vector<float> right = sine(441000, 44100, 660, 0.3f);
  const std::string path = folder.writeWav("ten.wav", 44100, 2, interleave({left, right}));
  const std::vector<float> samples =
      samplesOf(AudioProcessor::loadAudioFromPath(path, ChannelMode()));
  EXPECT_LE(samples.size(), 160000u);
  EXPECT_GE(samples.size(), 159990u);
  EXPECT_NEAR(peak(samples), 0.8f, 0.02f);
  // Read in small pieces through the same converter: the same samples.
  const std::vector<float> pieces = samplesOf(
      AudioProcessor::loadAudioFromPath(path, ChannelMode(), std::nullopt, std::nullopt, 4096));
  ASSERT_EQ(pieces.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); i += 997) EXPECT_NEAR(pieces[i], samples[i], 0.02f);
}

TEST(AudioFileLoading, TimeRangesSelectTheirFrames) {
  TestFolder folder;
  const std::string path = folder.writeWav("tone.wav", 44100, 1, sine(3 * 44100, 44100, 440, 0.5f));
  EXPECT_NEAR(static_cast<double>(
                  AudioProcessor::loadAudioAsFloatArray(path, ChannelMode(), 1.0, 2.0).size()),
              16000, 2);
  EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode(), 2.0, 2.0).empty());
  EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode(), 5.0, 6.0).empty());
  EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode(), 5.0).empty());
  EXPECT_NEAR(static_cast<double>(
                  samplesOf(AudioProcessor::loadAudioFromPath(path, ChannelMode(), 2.5)).size()),
              8000, 2);
}

TEST(AudioFileLoading, ImpossibleRequestsAreRefused) {
  TestFolder folder;
  const std::string path = folder.writeWav("tone.wav", 16000, 1, sine(16000, 16000, 440, 0.5f));
  const ChannelMode mode;
  const std::string missing = folder.path("missing.wav");
  EXPECT_EQ(loadFailure([&] { AudioProcessor::loadAudioFromPath(missing, mode); }),
            "Resource path does not exist " + missing);
  EXPECT_EQ(loadFailure([&] { AudioProcessor::loadAudioAsFloatArray(missing, mode); }),
            "Resource path does not exist " + missing);
  const std::vector<std::function<void()>> refused = {
      [&] { AudioProcessor::loadAudioFromPath(path, mode, std::nullopt, std::nullopt, 0); },
      [&] { AudioProcessor::loadAudioFromPath(path, mode, 0.8, 0.2); },
      [&] { AudioProcessor::loadAudioFromPath(path, mode, NAN); },
      [&] { AudioProcessor::loadAudioFromPath(path, mode, 0.0, INFINITY); },
      [&] { AudioProcessor::loadAudioFromPath(path, mode, -1.0); },
      [&] { AudioProcessor::loadAudioFromPath(path, mode, 0.0, 1e12); },
      [&] { AudioProcessor::loadAudioAsFloatArray(path, mode, NAN); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_NE(loadFailure(refused[i]), "no error") << "request " << i;
  }
}

TEST(AudioFileLoading, DamagedFilesFailOrLoadWhatTheyHold) {
  TestFolder folder;
  {
    std::ofstream noise(folder.path("noise.wav"), std::ios::binary);
    for (int i = 0; i < 4096; ++i) noise.put(static_cast<char>((i * 7919) % 251));
  }
  EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(folder.path("noise.wav"), ChannelMode()),
               platform::AudioFileError);
  std::ofstream(folder.path("empty.wav")).close();
  EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(folder.path("empty.wav"), ChannelMode()),
               platform::AudioFileError);

  // A WAV cut short: its header promises two seconds, the file holds one. Nothing is padded.
  const std::string whole = folder.writeWav("whole.wav", 16000, 1, sine(32000, 16000, 440, 0.5f));
  std::filesystem::resize_file(whole, 44 + 16000 * sizeof(float));
  EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(whole, ChannelMode()).size(), 16000u);
  const std::string stereo =
      folder.writeWav("cut.wav", 44100, 2,
                      interleave({sine(88200, 44100, 440, 0.5f), sine(88200, 44100, 440, 0.5f)}));
  std::filesystem::resize_file(stereo, 44 + 44100 * 2 * sizeof(float));
  EXPECT_NEAR(
      static_cast<double>(AudioProcessor::loadAudioAsFloatArray(stereo, ChannelMode()).size()),
      16000, 2);
}

TEST(AudioFileLoading, CompressedLengthEstimatesCutNothing) {
  TestFolder folder;
  // A variable-bit-rate MP3 without the header that states its length: FFmpeg estimates the
  // length from the first frames' bit rate, silence here, so the estimate is far off.
  folder.run("sox -n -r 44100 -c 1 " + folder.path("quiet.wav") + " trim 0 3");
  folder.run("sox -n -r 44100 -c 1 " + folder.path("loud.wav") + " synth 5 whitenoise");
  folder.run("sox " + folder.path("quiet.wav") + " " + folder.path("loud.wav") + " " +
             folder.path("joined.wav"));
  folder.run("ffmpeg -i " + folder.path("joined.wav") + " -q:a 9 -write_xing 0 " +
             folder.path("vbr.mp3"));
  const std::vector<float> samples =
      AudioProcessor::loadAudioAsFloatArray(folder.path("vbr.mp3"), ChannelMode());
  EXPECT_NEAR(static_cast<double>(samples.size()), 8 * 16000, 0.05 * 16000);
}

TEST(AudioFileLoading, SeveralPathsKeepTheirOrder) {
  TestFolder folder;
  const std::string a = folder.writeWav("a.wav", 16000, 1, std::vector<float>(100, 0.1f));
  const std::string b = folder.path("b.wav");
  const std::string c = folder.writeWav("c.wav", 16000, 1, std::vector<float>(300, 0.3f));
  auto processor =
      std::make_shared<AudioProcessor>(std::shared_ptr<platform::AudioCaptureBackend>());
  const auto results = processor->loadAudioAt({a, b, c}, ChannelMode());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].value().size(), 100u);
  EXPECT_EQ(loadFailure([&] { results[1].value(); }), "Resource path does not exist " + b);
  EXPECT_EQ(results[2].value(), std::vector<float>(300, 0.3f));
}

TEST(AudioBuffers, ArrayConversionCopiesChannelZeroAndClearsIt) {
  PcmBuffer buffer({16000, 2}, 2500);
  buffer.setFrameLength(2500);
  for (std::size_t i = 0; i < 5000; ++i) buffer.floatChannelData()[i] = static_cast<float>(i);
  const std::vector<float> samples = AudioProcessor::convertBufferToArray(buffer, 1024);
  ASSERT_EQ(samples.size(), 2500u);
  for (std::size_t i = 0; i < 2500; ++i) {
    EXPECT_EQ(samples[i], static_cast<float>(2 * i));
    EXPECT_EQ(buffer.floatChannelData()[2 * i], 0.0f);
    EXPECT_EQ(buffer.floatChannelData()[2 * i + 1], static_cast<float>(2 * i + 1));
  }
  EXPECT_EQ(loadFailure([&] { AudioProcessor::convertBufferToArray(buffer, 0); }),
            "The chunk size must be at least one");
  EXPECT_NE(loadFailure([&] { AudioProcessor::convertBufferToArray(buffer, -4); }), "no error");
}

TEST(AudioBuffers, ConvertedCapacityRoundsHalvesToEven) {
  struct Case {
    std::uint32_t frames;
    double inputRate;
    double outputRate;
    std::uint32_t capacity;
  };
  const Case cases[] = {
      {25, 32000, 16000, 12},  // 12.5
      {27, 32000, 16000, 14},  // 13.5
      {441, 44100, 16000, 160}, {0, 44100, 16000, 0},
      {1, 48000, 16000, 1},  // 0.33, at least one frame
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioProcessor::convertedCapacity(c.frames, c.inputRate, c.outputRate), c.capacity)
        << c.frames;
  }
}

TEST(AudioBuffers, OneBufferResampledToSixteenKilohertz) {
  PcmBuffer buffer({48000, 1}, 4800);
  buffer.setFrameLength(4800);
  const std::vector<float> tone = sine(4800, 48000, 440, 0.5f);
  std::copy(tone.begin(), tone.end(), buffer.floatChannelData());
  auto converted = AudioProcessor::resampleAudio(buffer, 16000, 1);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->format().sampleRate, 16000);
  EXPECT_NEAR(converted->frameLength(), 1600, 1);
  EXPECT_FALSE(AudioProcessor::resampleAudio(buffer, 16000, 2));
}

}  // namespace
}  // namespace engine
