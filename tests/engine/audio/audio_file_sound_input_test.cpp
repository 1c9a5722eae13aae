// Sound files the reader's bounds and checks must let through, each beside the hostile or broken
// input the same bound or check refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/audio/audio_test_files.h"
#include "engine/core/vevader_error.h"
#include "engine/log_capture.h"
#include "platform/audio_file_reader.h"

namespace engine {
namespace {

using engine_test::readFile;
using engine_test::TestFolder;

// The error a load fails with, whatever its type; "loaded" when it does not fail.
std::string failureOf(const std::function<void()>& load) {
  try {
    load();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "loaded";
}

// A WAVE_FORMAT_EXTENSIBLE file of 32-bit containers, mono at 16 kHz, whose header says only
// `validBits` of each carry sound; `subFormat` 1 is integer PCM, 3 float.
std::string writeExtensible32(const std::string& file, std::uint16_t subFormat,
                              std::uint16_t validBits, const std::string& samples) {
  std::string bytes;
  auto u16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  const auto data = static_cast<std::uint32_t>(samples.size());
  bytes += "RIFF";
  u32(4 + 8 + 40 + 8 + data);
  bytes += "WAVEfmt ";
  u32(40);
  u16(0xFFFE);
  u16(1);
  u32(16000);
  u32(16000 * 4);
  u16(4);
  u16(32);
  u16(22);
  u16(validBits);
  u32(4);  // front centre
  u16(subFormat);
  bytes.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  bytes += "data";
  u32(data);
  bytes += samples;
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

// 24-bit integer samples in 32-bit containers are read as the integers they are, floats in them
// as floats; a float sample that is no number, or infinite, is read as silence, never handed on
// (through the rate converter too).
TEST(AudioSoundInput, TwentyFourBitsInThirtyTwoAreReadAsTheirContainer) {
  TestFolder folder;
  constexpr std::size_t kFrames = 16000;
  std::string integers;
  std::string floats;
  std::vector<float> expected;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto value = static_cast<std::int32_t>(
        std::lround(0.6 * 8388607 * std::sin(2 * 3.141592653589793 * 440 * i / 16000.0)));
    const std::int32_t shifted = value * 256;  // the sound bits at the top
    integers.append(reinterpret_cast<const char*>(&shifted), 4);
    const float sample = static_cast<float>(value) / 8388608.0f;
    floats.append(reinterpret_cast<const char*>(&sample), 4);
    expected.push_back(sample);
  }
  for (const auto& [name, subFormat, samples] :
       {std::tuple{"integer.wav", std::uint16_t{1}, integers},
        std::tuple{"float.wav", std::uint16_t{3}, floats}}) {
    const std::string path = writeExtensible32(folder.path(name), subFormat, 24, samples);
    try {
      const std::vector<float> loaded = AudioProcessor::loadAudioAsFloatArray(path, {});
      ASSERT_EQ(loaded.size(), kFrames) << name;
      for (std::size_t i = 0; i < kFrames; ++i) {
        ASSERT_NEAR(loaded[i], expected[i], 1e-6) << name << " sample " << i;
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << name << ": " << error.what();
    }
  }
  std::vector<float> poisoned(kFrames, 0.25f);
  poisoned[8191] = std::numeric_limits<float>::quiet_NaN();
  const std::string nan = folder.writeWav("nan.wav", 16000, 1, poisoned);
  poisoned[8191] = std::numeric_limits<float>::infinity();
  const std::string infinite = folder.writeWav("infinite.wav", 44100, 1, poisoned);
  for (const std::string& path : {nan, infinite}) {
    try {
      const std::vector<float> loaded = AudioProcessor::loadAudioAsFloatArray(path, {});
      EXPECT_TRUE(std::all_of(loaded.begin(), loaded.end(), [](float sample) {
        return std::fabs(sample) <= 0.3f;
      })) << path;
      if (path == nan) {
        ASSERT_EQ(loaded.size(), kFrames);
        EXPECT_EQ(loaded[8191], 0.0f);
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << path << ": " << error.what();
    }
  }
}

// A local name is a file whatever it holds: a colon does not make its front a protocol.
TEST(AudioSoundInput, ANameWithAColonIsAFile) {
  TestFolder folder;
  folder.writeWav("notes:2024.wav", 16000, 1, engine_test::sine(8000, 16000, 440, 0.5f));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.root());
  std::string outcome;
  try {
    outcome = std::to_string(AudioProcessor::loadAudioAsFloatArray("notes:2024.wav", {}).size());
  } catch (const std::exception& error) {
    outcome = error.what();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(outcome, "8000");
}

// A device is no audio file, however it is named: refused by name before anything is read. A
// link to a file, and a pipe, are read.
TEST(AudioSoundInput, OnlyFilesAndPipesAreRead) {
  TestFolder folder;
  const std::string wav = folder.writeWav("tone.wav", 16000, 1, std::vector<float>(4000, 0.5f));
  const std::string noise = folder.path("noise.ul");
  const std::string zeros = folder.path("zeros.wav");
  const std::string link = folder.path("link.wav");
  ASSERT_EQ(::symlink("/dev/urandom", noise.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", zeros.c_str()), 0);
  ASSERT_EQ(::symlink(wav.c_str(), link.c_str()), 0);
  std::filesystem::create_directory(folder.path("folder.wav"));
  for (const std::string& path : {noise, zeros, folder.path("folder.wav")}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { AudioProcessor::loadAudioAsFloatArray(path, {}, {}, {}, 60); }),
              "The audio file " + path + " is not a regular file or a pipe");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
  }
  EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(link, {}).size(), 4000u);
  const std::string fifo = folder.path("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << readFile(wav); });
  auto file = platform::AudioFileReader::open(fifo);
  EXPECT_EQ(AudioProcessor::loadAudio(*file, {}, {}, {}, {}).frameLength(), 4000u);
  writer.join();
}

// The bytes a load reads for each second of audio: PCM at its own rate passes whatever that
// rate (32 channels at 192 kHz in 32 bits is 24.6 MB/s), and so does a video stream beside the
// audio, whether the demuxer can skip it or, through a pipe, must read every byte of it. Where the
// video goes on after the audio ends, the bytes read without audio still stop the read, keeping
// the audio before them with one warning that says so.
TEST(AudioSoundInput, BytesPerSecondAllowTheAudiosOwnRate) {
  TestFolder folder;
  const std::string wide = folder.path("wide.wav");
  folder.run("sox -n -r 192000 -c 32 -b 32 " + wide + " synth 0.5 sine 440");
  const std::string video = folder.path("video.avi");
  const std::string longVideo = folder.path("long-video.avi");
  for (const auto& [path, seconds] : {std::pair{video, "1"}, std::pair{longVideo, "2"}}) {
    folder.run(std::string("ffmpeg -nostdin -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi "
                           "-i sine=frequency=440:sample_rate=16000:duration=1 -t ") +
               seconds + " -c:v rawvideo -pix_fmt rgb24 -c:a pcm_s16le " + path);
  }
  // The opening probes a few megabytes; the bound on a gap lies above that.
  const platform::AudioFileReaderOptions options{.maxBytesWithoutAudio = std::int64_t{8} << 20,
                                                 .maxBytesPerAudioSecond = std::int64_t{2} << 20};
  for (const auto& [path, frames] : {std::pair{wide, 8000u}, std::pair{video, 16000u}}) {
    try {
      auto file = platform::AudioFileReader::open(path, options);
      EXPECT_EQ(AudioProcessor::loadAudio(*file, {}, {}, {}, {}).frameLength(), frames) << path;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const auto& [source, warning] :
       {std::pair{video, std::string()},
        std::pair{longVideo, std::string(" holds no audio in the % MB after 1.00 s; the audio "
                                         "before it is kept")}}) {
    const std::string fifo =
        folder.path("pipe-" + std::filesystem::path(source).filename().string());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer = engine_test::feedPipe(fifo, readFile(source));
    engine_test::LogCapture log(Logging::LogLevel::info);
    std::string got;
    try {
      auto file = platform::AudioFileReader::open(fifo, options);
      got = std::to_string(AudioProcessor::loadAudio(*file, {}, {}, {}, {}).frameLength());
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, "16000") << source;
    writer.join();
    const std::vector<std::string> told = engine_test::fileLines(log.lines());
    if (warning.empty()) {
      EXPECT_EQ(told, std::vector<std::string>()) << source;
      continue;
    }
    ASSERT_EQ(told.size(), 1u) << source;
    const auto megabytes = engine_test::numbersIn(told.front(), "The audio file " + fifo + warning);
    ASSERT_TRUE(megabytes) << told.front();
    EXPECT_GT(megabytes->at(0), 8.38) << told.front();
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace engine
