#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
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

std::vector<std::int16_t> pcmTone(std::size_t frames) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
  }
  return samples;
}

std::string tooLong(const std::string& path, const std::string& seconds) {
  return "Audio file " + path + " is longer than the maximum audio duration of " + seconds +
         " seconds";
}

// A file that states more audio than the limit is refused before anything is reserved or
// read: an RF64 header claiming 2^40 frames, a WAV header claiming five hours over one second
// of data, and a caller's own shorter limit. Audio at the limit itself loads.
TEST(AudioFileLoading, StatedLengthsPastTheLimitAreRefusedFirst) {
  TestFolder folder;
  const ChannelMode mode;
  constexpr std::uint64_t kStatedFrames = std::uint64_t{1} << 40;
  const std::string rf64 = folder.writePcm16(
      "rf64.wav", {.interleaved = pcmTone(16000), .rf64StatedFrames = kStatedFrames});
  const std::string stereo =
      folder.writePcm16("rf64-stereo.wav", {.rate = 44100,
                                            .channels = 2,
                                            .interleaved = pcmTone(88200),
                                            .rf64StatedFrames = kStatedFrames});
  for (const std::string& path : {rf64, stereo}) {
    EXPECT_EQ(loadFailure([&] { AudioProcessor::loadAudioAsFloatArray(path, mode); }),
              tooLong(path, "14400"));
    EXPECT_EQ(loadFailure([&] { AudioProcessor::loadAudioFromPath(path, mode); }),
              tooLong(path, "14400"));
    auto file = platform::AudioFileReader::open(path);
    EXPECT_FALSE(AudioProcessor::resampleAudio(*file, 16000, 1, mode, std::nullopt, 4096));
  }

  const std::string tenSeconds = folder.writePcm16("ten.wav", {.interleaved = pcmTone(10 * 16000)});
  EXPECT_EQ(loadFailure([&] {
              AudioProcessor::loadAudioAsFloatArray(tenSeconds, mode, 0.0, std::nullopt, 9.5);
            }),
            tooLong(tenSeconds, "9.5"));
  EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(tenSeconds, mode, 0.0, std::nullopt, 10).size(),
            10u * 16000);
  EXPECT_EQ(AudioProcessor::loadAudioFromPath(tenSeconds, mode, std::nullopt, std::nullopt,
                                              std::nullopt, 10)
                .frameLength(),
            10u * 16000);
  for (const double limit : {0.0, -1.0, double{NAN}, double{INFINITY}}) {
    EXPECT_NE(loadFailure([&] {
                AudioProcessor::loadAudioAsFloatArray(tenSeconds, mode, 0.0, std::nullopt, limit);
              }),
              "no error")
        << limit;
  }
}

// A WAV streamed without end through a FIFO (its header states no length) stops at the limit
// with the same error, holding no more than the limit's samples.
TEST(AudioFileLoading, AnEndlessStreamStopsAtTheLimit) {
  TestFolder folder;
  const std::string fifo = folder.path("endless.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string head = TestFolder::header({.statedDataBytes = 0xFFFFFFFF});
    std::string silence(1 << 16, '\0');
    bool open = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    while (open) open = ::write(fd, silence.data(), silence.size()) > 0;
    ::close(fd);
  });
  EXPECT_EQ(loadFailure([&] {
              AudioProcessor::loadAudioAsFloatArray(fifo, ChannelMode(), 0.0, std::nullopt, 2);
            }),
            tooLong(fifo, "2"));
  writer.join();
  std::signal(SIGPIPE, previous);
}

// Rates no real audio has are refused when the file opens (a 1 Hz header would expand each
// byte into thousands of samples); the ends of the real range load.
TEST(AudioFileLoading, SampleRatesNoAudioHasAreRefused) {
  TestFolder folder;
  for (const std::uint32_t rate : {1u, 3999u, 768001u, 2000000000u}) {
    const std::string path =
        folder.writePcm16("rate.wav", {.rate = rate, .interleaved = pcmTone(100)});
    try {
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode());
      ADD_FAILURE() << rate << " Hz loaded";
    } catch (const platform::AudioFileError& error) {
      EXPECT_EQ(std::string(error.what()), "The audio file " + path + " has a sample rate of " +
                                               std::to_string(rate) +
                                               " Hz; audio rates lie between 4000 and 768000 Hz");
    }
  }
  for (const std::uint32_t rate : {4000u, 768000u}) {
    const std::string path =
        folder.writePcm16("rate.wav", {.rate = rate, .interleaved = pcmTone(rate)});
    EXPECT_NEAR(
        static_cast<double>(AudioProcessor::loadAudioAsFloatArray(path, ChannelMode()).size()),
        16000, 2)
        << rate;
  }
}

// A byte too many at the end of the data, or a block alignment that splits samples, costs the
// broken tail only: every whole sample before it comes back.
TEST(AudioFileLoading, ADamagedTailCostsOnlyTheTail) {
  TestFolder folder;
  struct Case {
    std::string name;
    TestFolder::Pcm16 wav;
    std::size_t atLeast;
  };
  const std::vector<Case> cases = {
      {"odd-end.wav", {.interleaved = pcmTone(16000), .tail = "\x01"}, 16000},
      {"align-3.wav", {.interleaved = pcmTone(16000), .blockAlign = 3}, 15990},
      {"stereo-odd-end.wav",
       {.rate = 44100, .channels = 2, .interleaved = pcmTone(88200), .tail = "\x01\x02\x03"},
       15998},
  };
  for (const Case& c : cases) {
    const std::string path = folder.writePcm16(c.name, c.wav);
    std::vector<float> samples;
    EXPECT_NO_THROW(samples = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode())) << c.name;
    EXPECT_GE(samples.size(), c.atLeast) << c.name;
    EXPECT_LE(samples.size(), 16001u) << c.name;
  }
  // The whole samples are the ones written.
  const std::string odd = folder.writePcm16("odd.wav", cases[0].wav);
  const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(odd, ChannelMode());
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_FLOAT_EQ(samples[100], static_cast<float>(cases[0].wav.interleaved[100]) / 32768.0f);
}

// A reader whose stream breaks on the first read, as a vanished disk does.
class BrokenReader final : public platform::AudioFileReader {
 public:
  explicit BrokenReader(double rate) : rate_(rate) {}
  const std::string& path() const override { return path_; }
  double sampleRate() const override { return rate_; }
  int channels() const override { return 1; }
  std::int64_t length() const override { return 16000; }
  std::int64_t framePosition() const override { return 0; }
  void setFramePosition(std::int64_t) override {}
  std::size_t read(float*, std::size_t) override {
    throw platform::AudioFileError("The audio file broken.wav cannot be read: I/O error");
  }

 private:
  std::string path_ = "broken.wav";
  double rate_;
};

// A read that fails says why, after ": ", on the direct 16 kHz road and the resampling one
// alike; the resampling road also files it in the error log.
TEST(AudioFileLoading, AFailedReadGivesItsReason) {
  BrokenReader direct(16000);
  EXPECT_EQ(loadFailure([&] {
              AudioProcessor::loadAudio(direct, ChannelMode(), std::nullopt, std::nullopt,
                                        std::nullopt);
            }),
            "Failed to read audio file: The audio file broken.wav cannot be read: I/O error");
  LogCapture log(Logging::LogLevel::error);
  BrokenReader resampled(44100);
  EXPECT_EQ(loadFailure([&] {
              AudioProcessor::loadAudio(resampled, ChannelMode(), std::nullopt, std::nullopt,
                                        std::nullopt);
            }),
            "Failed to read audio file: The audio file broken.wav cannot be read: I/O error");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error reading audio file: The audio file broken.wav cannot be read: I/O "
                      "error"),
            lines.end());
}

// A reader of `channels` channels of silence that remembers the largest read asked of it.
class CountingReader final : public platform::AudioFileReader {
 public:
  CountingReader(double rate, int channels, std::int64_t length)
      : rate_(rate), channels_(channels), length_(length) {}
  const std::string& path() const override { return path_; }
  double sampleRate() const override { return rate_; }
  int channels() const override { return channels_; }
  std::int64_t length() const override { return length_; }
  std::int64_t framePosition() const override { return position_; }
  void setFramePosition(std::int64_t frame) override { position_ = frame; }
  std::size_t read(float* interleaved, std::size_t frames) override {
    largest = std::max(largest, frames);
    const auto got = std::min<std::size_t>(frames, static_cast<std::size_t>(length_ - position_));
    std::fill_n(interleaved, got * static_cast<std::size_t>(channels_), 0.0f);
    position_ += static_cast<std::int64_t>(got);
    return got;
  }
  std::size_t largest = 0;

 private:
  std::string path_ = "counting.wav";
  double rate_;
  int channels_;
  std::int64_t length_;
  std::int64_t position_ = 0;
};

// The read buffer is sized in bytes: a header's channel count (or a huge read size) cannot make
// a load of a few frames reserve gigabytes.
TEST(AudioFileLoading, ReadPiecesAreSizedInBytes) {
  struct Case {
    double rate;
    int channels;
    std::optional<std::uint32_t> readSize;
  };
  const Case cases[] = {
      {44100, 64, std::nullopt},
      {16000, 1, std::numeric_limits<std::uint32_t>::max()},
      {48000, 2, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) {
    CountingReader file(c.rate, c.channels, 100);
    AudioProcessor::loadAudio(file, ChannelMode(), std::nullopt, std::nullopt, c.readSize);
    EXPECT_LE(file.largest * static_cast<std::size_t>(c.channels) * sizeof(float),
              AudioProcessor::kMaxReadPieceBytes)
        << c.channels << " channels";
  }
}

// More channels than FFmpeg's converter mixes are refused when the file opens, naming it; the
// most it mixes load.
TEST(AudioFileLoading, ChannelCountsTheMixerCannotTakeAreRefused) {
  TestFolder folder;
  for (const std::uint16_t channels : {65, 512}) {
    const std::string path = folder.writePcm16(
        "wide.wav",
        {.channels = channels, .interleaved = std::vector<std::int16_t>(10u * channels)});
    try {
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode());
      ADD_FAILURE() << channels << " channels loaded";
    } catch (const platform::AudioFileError& error) {
      EXPECT_EQ(std::string(error.what()), "The audio file " + path + " has " +
                                               std::to_string(channels) +
                                               " channels; at most 64 can be mixed");
    }
  }
  std::vector<std::int16_t> wide(1600u * 64);
  for (std::size_t i = 0; i < wide.size(); i += 64) wide[i] = 8000;
  const std::string path =
      folder.writePcm16("64.wav", {.channels = 64, .interleaved = std::move(wide)});
  const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode());
  EXPECT_EQ(samples.size(), 1600u);
  EXPECT_NEAR(peak(samples), 8000.0f / 32768.0f, 1e-4);
}

// Streams whose second part has another rate or channel count (two Ogg files joined into one
// chained stream; MP3 files of two rates joined) come back whole, the later part converted.
TEST(AudioFileLoading, AFormatChangeMidStreamIsConverted) {
  TestFolder folder;
  auto make = [&](const std::string& name, int rate, int channels) {
    folder.run("ffmpeg -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
               ":duration=1 -ac " + std::to_string(channels) + " " + folder.path(name));
  };
  make("16k-mono.ogg", 16000, 1);
  make("44k-stereo.ogg", 44100, 2);
  make("44k.mp3", 44100, 2);
  make("22k.mp3", 22050, 2);
  make("16k.mp3", 16000, 1);
  const std::vector<std::vector<std::string>> joins = {
      {"16k-mono.ogg", "44k-stereo.ogg"},
      {"44k-stereo.ogg", "16k-mono.ogg"},
      {"44k.mp3", "22k.mp3", "44k.mp3"},
      {"16k.mp3", "44k.mp3"},
  };
  for (const auto& parts : joins) {
    const std::string joined = folder.path("joined" + parts[0].substr(parts[0].find('.')));
    {
      std::ofstream out(joined, std::ios::binary);
      for (const std::string& part : parts) {
        out << std::ifstream(folder.path(part), std::ios::binary).rdbuf();
      }
    }
    std::vector<float> samples;
    EXPECT_NO_THROW(samples = AudioProcessor::loadAudioAsFloatArray(joined, ChannelMode()))
        << parts[0];
    // Codec padding and priming add or drop a few milliseconds per part: a joined MP3 part
    // keeps its encoder delay, padding and info frame, about 75 ms.
    const auto count = static_cast<double>(parts.size());
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0 * count, 0.1 * 16000 * count)
        << parts[0];
    ASSERT_GT(samples.size(), 4000u);
    EXPECT_GT(peak(std::vector<float>(samples.end() - 4000, samples.end())), 0.05f) << parts[0];
  }
}

// Writes `head` and then `zeros` zero bytes into the FIFO `fifo`, until the reader goes.
std::thread feedZeros(const std::string& fifo, std::string head, std::size_t zeros) {
  return std::thread([fifo, head = std::move(head), zeros] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string block(1 << 16, '\0');
    bool open = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (std::size_t sent = 0; open && sent < zeros; sent += block.size()) {
      open = ::write(fd, block.data(), block.size()) > 0;
    }
    ::close(fd);
  });
}

// A valid head followed by zeros that decode to nothing, through a pipe (so no length or
// seek bounds it): reading stops once it has read the bound's bytes without a sample. The head's
// audio is kept, with one warning that says where and why; a head without audio (a FLAC stream's
// header alone) is refused.
TEST(AudioFileLoading, BytesThatDecodeToNoAudioAreBounded) {
  TestFolder folder;
  folder.run("ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 " +
             folder.path("head.mp3"));
  folder.run("sox -n -r 44100 -c 1 -b 16 " + folder.path("head.flac") + " synth 0.5 sine 440");
  const std::string flac = engine_test::readFile(folder.path("head.flac"));
  // The stream marker and the metadata blocks, up to the one marked last.
  std::size_t frames = 4;
  for (bool last = false; !last && frames + 4 <= flac.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(flac[frames + i]); };
    last = (byte(0) & 0x80u) != 0;
    frames += 4 + (std::size_t{byte(1)} << 16 | std::size_t{byte(2)} << 8 | byte(3));
  }
  std::ofstream(folder.path("header.flac"), std::ios::binary) << flac.substr(0, frames);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  constexpr std::int64_t kBound = std::int64_t{1} << 20;
  constexpr std::size_t kZeros = std::size_t{24} << 20;  // ends the old endless read
  for (const char* head : {"head.mp3", "head.flac", "header.flac"}) {
    const std::string fifo = folder.path(std::string("fifo-") + head);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer = feedZeros(fifo, engine_test::readFile(folder.path(head)), kZeros);
    LogCapture log(Logging::LogLevel::info);
    std::string outcome;
    std::uint32_t loaded = 0;
    try {
      auto file = platform::AudioFileReader::open(fifo, {.maxBytesWithoutAudio = kBound});
      loaded =
          AudioProcessor::loadAudio(*file, ChannelMode(), std::nullopt, std::nullopt, std::nullopt)
              .frameLength();
    } catch (const platform::AudioFileError& error) {
      outcome = error.what();
    }
    writer.join();
    if (std::string(head) == "header.flac") {
      EXPECT_EQ(outcome, "The audio file " + fifo +
                             " holds more than 1048576 bytes in a row that decode to no audio");
      continue;
    }
    EXPECT_EQ(outcome, "") << head;
    EXPECT_NEAR(loaded, 8000.0, 1200.0) << head;
    const std::vector<std::string> told = engine_test::fileLines(log.lines());
    ASSERT_EQ(told.size(), 1u) << head;
    const auto numbers = engine_test::numbersIn(
        told.front(), "The audio file " + fifo +
                          " holds no audio in the % MB after % s; the audio before it is kept");
    ASSERT_TRUE(numbers) << told.front();
    EXPECT_GT(numbers->at(0), 1.04) << told.front();
    EXPECT_LT(numbers->at(0), 1.2) << told.front();
    EXPECT_NEAR(numbers->at(1), loaded / 16000.0, 0.01) << told.front();
  }
  std::signal(SIGPIPE, previous);
}

// Bytes this process has read from files and pipes so far.
std::int64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "/proc/self/io has no rchar";
  return 0;
}

// The header of an MP4 box: its size, the header's own 8 bytes included, and its type.
std::string boxHeader(std::uint32_t size, const char (&type)[5]) {
  std::string header;
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(size >> shift & 0xFFu);
  return header + type;
}

// Appends `mebibytes` MiB of empty 8-byte boxes to `file`: what a hostile file holds where an
// opener looks for more.
void appendSmallBoxes(const std::string& file, int mebibytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  std::string boxes;
  for (int i = 0; i < (1 << 17); ++i) boxes += boxHeader(8, "free");  // 1 MiB
  for (int mebibyte = 0; mebibyte < mebibytes; ++mebibyte) out << boxes;
}

// What reading `file` through under `options` came to, and the bytes it read.
struct Reading {
  std::string outcome;  // "read", or the error
  std::int64_t bytes = 0;
  std::int64_t frames = 0;
  std::string endReason{};
  std::int64_t length = 0;  // as the reader stated it
};
Reading readCounted(const std::string& file, const platform::AudioFileReaderOptions& options) {
  Reading reading{"read"};
  const std::int64_t before = bytesReadByThisProcess();
  try {
    const auto reader = platform::AudioFileReader::open(file, options);
    reading.length = reader->length();
    constexpr std::size_t kPiece = 4096;
    std::vector<float> piece(kPiece * static_cast<std::size_t>(reader->channels()));
    while (const std::size_t got = reader->read(piece.data(), kPiece)) {
      reading.frames += static_cast<std::int64_t>(got);
    }
    reading.endReason = reader->endReason();
  } catch (const platform::AudioFileLimitError& error) {
    reading.outcome = error.what();
  } catch (const std::exception& error) {
    reading.outcome = std::string("not a bound: ") + error.what();
  }
  reading.bytes = bytesReadByThisProcess() - before;
  return reading;
}

// FFmpeg's own count of the frames of `file`'s audio, decoded as it is.
std::int64_t ffmpegFramesOf(const TestFolder& folder, const std::string& file) {
  const std::string pcm = folder.path("ffmpeg.s16");
  folder.run("ffmpeg -y -i " + file + " -vn -f s16le " + pcm);
  return static_cast<std::int64_t>(std::filesystem::file_size(pcm) / sizeof(std::int16_t));
}

// `bytes` read from `file` under `asFile`, then through a pipe of `folder` under `piped`; each
// reading is handed to `check` with the path read and whether it was the pipe.
void readAsFileAndPiped(
    const TestFolder& folder, const std::string& file, const std::string& bytes,
    const platform::AudioFileReaderOptions& asFile, const platform::AudioFileReaderOptions& piped,
    const std::function<void(const Reading&, const std::string& input, bool piped)>& check) {
  const std::string fifo = folder.path("fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const bool throughPipe : {false, true}) {
    std::thread writer = throughPipe ? engine_test::feedPipe(fifo, bytes) : std::thread();
    const std::string input = throughPipe ? fifo : file;
    const Reading reading = readCounted(input, throughPipe ? piped : asFile);
    if (writer.joinable()) writer.join();
    check(reading, input, throughPipe);
  }
  std::signal(SIGPIPE, previous);
}

// Openers that read a file through in search of what they lack are stopped at the bound on bytes
// without audio, not after all of it: an MP4 whose 2 MiB mdat is followed by 80 MiB of empty
// 8-byte boxes and no index (FFmpeg's opener reads box after box looking for the index, then the
// whole file once more), and one whose index comes first, declaring its audio, with small boxes
// after its mdat (an opener that has found the audio but indexes no more of it as it reads on).
// Boxes that small meet the bound on what FFmpeg builds of boxes first, after 12 MiB of them.
TEST(AudioFileLoading, AnOpenerReadingAFileThroughIsBounded) {
  TestFolder folder;
  const std::string noIndex = folder.path("boxes.mp4");
  {
    constexpr std::uint32_t kMdatBytes = std::uint32_t{2} << 20;
    std::ofstream out(noIndex, std::ios::binary);
    out << boxHeader(20, "ftyp") << "isom" << std::string("\0\0\x02\0", 4) << "isom"
        << boxHeader(8 + kMdatBytes, "mdat");
    out.seekp(kMdatBytes - 1, std::ios::cur);  // zeros, as a hole
    out.put('\0');
    ASSERT_TRUE(out.good());
  }
  appendSmallBoxes(noIndex, 80);
  const std::string indexFirst = folder.path("index-first.m4a");
  folder.run("ffmpeg -f lavfi -i sine=duration=1 -c:a aac -movflags +faststart " + indexFirst);
  appendSmallBoxes(indexFirst, 16);
  constexpr std::int64_t kNoBoxBound = std::int64_t{1} << 40;
  const std::string boxBound =
      " holds too many boxes to index: FFmpeg would build more than 100663296 bytes of them, and "
      "65536 more for each second of the audio it decodes to";
  // FFmpeg parses about 64 bytes' worth for each box: the bound comes after about 1.5 million
  // boxes of 8 bytes (less the audio's own).
  constexpr std::int64_t kBoxBytesToBound = (std::int64_t{95} << 20) / 64 * 8;
  struct Case {
    std::string file;
    platform::AudioFileReaderOptions options;
    std::string refusal;     // after the file's name
    std::int64_t fromBytes;  // what the refusal comes after, read
  };
  const Case cases[] = {
      {noIndex,
       {.maxIndexBytes = kNoBoxBound},
       " holds more than 67108864 bytes in a row that decode to no audio",
       std::int64_t{64} << 20},
      {indexFirst,
       {.maxBytesWithoutAudio = std::int64_t{2} << 20, .maxIndexBytes = kNoBoxBound},
       " holds more than 2097152 bytes in a row that decode to no audio",
       std::int64_t{2} << 20},
      {noIndex, {}, boxBound, kBoxBytesToBound},  // the defaults
      {indexFirst, {}, boxBound, kBoxBytesToBound},
  };
  for (const Case& test : cases) {
    const Reading reading = readCounted(test.file, test.options);
    EXPECT_EQ(reading.outcome, "The audio file " + test.file + test.refusal);
    EXPECT_GT(reading.bytes, test.fromBytes) << test.file;
    EXPECT_LT(reading.bytes, test.fromBytes + (std::int64_t{2} << 20)) << test.file;
  }
}

// An MP4 whose index follows its audio, as FFmpeg writes one by default: a pipe cannot go back
// to the audio once the index is read, but the reading's buffer holds all of a short file, so
// it reads through a pipe as it does as a file.
TEST(AudioFileLoading, AShortMp4WithItsIndexAtTheEndReadsThroughAPipe) {
  TestFolder folder;
  const std::string file = folder.path("index-last.m4a");
  folder.run(
      "ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 -c:a aac -b:a 64k " +
      file);
  const std::string bytes = engine_test::readFile(file);
  // Larger than a file's buffer of 32 KiB, within a pipe's of 64 KiB.
  ASSERT_GT(bytes.size(), 40000u);
  ASSERT_LT(bytes.size(), 60000u);
  ASSERT_GT(bytes.find("moov"), bytes.find("mdat")) << "the index comes first";
  const std::int64_t ffmpegFrames = ffmpegFramesOf(folder, file);
  readAsFileAndPiped(folder, file, bytes, {}, {},
                     [&](const Reading& reading, const std::string&, bool piped) {
                       EXPECT_EQ(reading.outcome, "read") << piped;
                       EXPECT_EQ(reading.frames, ffmpegFrames) << piped;
                     });
}

// A long fragmented recording (FFmpeg's fragmented output, as screen and meeting recorders write
// it so that a crash leaves a playable file): on a file, FFmpeg's opener visits each of its
// thousands of fragments before the first packet, reading far more than the bound on bytes
// without audio while each fragment adds to the audio's index. It reads whole, to FFmpeg's own
// length, as a file and through a pipe (whose opener visits none); where the opener stops at the
// bound, the file is read fragment by fragment, its length unknown.
TEST(AudioFileLoading, ALongFragmentedRecordingReadsWhole) {
  TestFolder folder;
  const std::string part = folder.path("part.m4a");
  const std::string file = folder.path("fragmented.m4a");
  folder.run(
      "ffmpeg -f lavfi -i sine=frequency=440:sample_rate=16000:duration=10 -c:a aac "
      "-b:a 24k " +
      part);
  // An AAC frame at 16 kHz lasts 64 ms: a fragment each, about 4,700 in all.
  folder.run("ffmpeg -stream_loop 29 -i " + part +
             " -c copy -movflags +frag_keyframe+empty_moov -frag_duration 50000 " + file);
  const std::int64_t ffmpegFrames = ffmpegFramesOf(folder, file);
  ASSERT_GT(ffmpegFrames, 290 * 16000);
  const std::string bytes = engine_test::readFile(file);
  constexpr std::int64_t kBound = std::int64_t{256} << 10;
  ASSERT_GT(static_cast<std::int64_t>(bytes.size()), 4 * kBound);
  const platform::AudioFileReaderOptions options{.maxBytesWithoutAudio = kBound};
  readAsFileAndPiped(folder, file, bytes, options, options,
                     [&](const Reading& reading, const std::string&, bool piped) {
                       const char* where = piped ? "through a pipe" : "as a file";
                       EXPECT_EQ(reading.outcome, "read") << where;
                       EXPECT_EQ(reading.frames, ffmpegFrames) << where;
                       EXPECT_EQ(reading.endReason, "") << where;
                       // As a file, a length it states is the whole file's, never that of the
                       // fragments read first (through a pipe, FFmpeg states the first fragment's).
                       if (!piped && reading.length != 0) {
                         EXPECT_NEAR(reading.length, ffmpegFrames, 2048) << where;
                       }
                     });
}

// `count` empty `type` boxes of `boxBytes` bytes each.
std::string emptyBoxes(const char (&type)[5], std::uint32_t boxBytes, std::size_t count) {
  const std::string box = boxHeader(boxBytes, type) + std::string(boxBytes - 8, '\0');
  std::string boxes;
  for (std::size_t i = 0; i < count; ++i) boxes += box;
  return boxes;
}

// A `sidx` box naming `fragments` fragments of a second each.
std::string segmentIndex(std::uint16_t fragments) {
  std::string fields;
  const auto put = [&fields](std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      fields += static_cast<char>(value >> shift & 0xFFu);
    }
  };
  put(0, 4);      // version 0, no flags
  put(1, 4);      // the track
  put(16000, 4);  // the timescale
  put(0, 8);      // the first time and offset
  put(0, 2);
  put(fragments, 2);
  for (std::uint16_t i = 0; i < fragments; ++i) {
    put(1000, 4);        // the fragment's bytes
    put(16000, 4);       // its length
    put(0x90000000, 4);  // it starts with a sync point
  }
  return boxHeader(static_cast<std::uint32_t>(8 + fields.size()), "sidx") + fields;
}

// `mp4` with `run` after each of its top-level `mdat` boxes but the last: runs of boxes between
// the fragments of a fragmented file.
std::string betweenFragments(const std::string& mp4, const std::string& run) {
  std::vector<std::size_t> mdatEnds;
  for (std::size_t at = 0; at + 8 <= mp4.size();) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(mp4[at + i]);
    if (size < 8) break;
    if (mp4.compare(at + 4, 4, "mdat") == 0) mdatEnds.push_back(at + size);
    at += size;
  }
  std::string joined;
  std::size_t from = 0;
  for (std::size_t i = 0; i + 1 < mdatEnds.size(); ++i) {
    joined += mp4.substr(from, mdatEnds[i] - from) + run;
    from = mdatEnds[i];
  }
  return joined + mp4.substr(from);
}

// `name` in `folder`: a tone of `seconds` seconds at `rate` Hz in AAC, as FFmpeg's fragmented MP4
// with `movflags` and fragments of `fragmentMicroseconds`, made by repeating a piece of a tenth.
std::string loopedFragments(const TestFolder& folder, const std::string& name, int rate,
                            int seconds, const std::string& movflags, int fragmentMicroseconds) {
  const std::string part = folder.path("part-" + name);
  const std::string file = folder.path(name);
  folder.run("ffmpeg -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
             ":duration=" + std::to_string(seconds / 10.0) + " -c:a aac " + part);
  folder.run("ffmpeg -stream_loop 9 -i " + part + " -c copy -movflags " + movflags +
             " -frag_duration " + std::to_string(fragmentMicroseconds) + " " + file);
  return file;
}

// `name` in `folder`: a 16-second tone at 16 kHz in AAC, as FFmpeg's fragmented MP4 of sixteen
// fragments of a second each.
std::string secondFragments(const TestFolder& folder, const std::string& name) {
  const std::string file = folder.path(name);
  folder.run(
      "ffmpeg -f lavfi -i sine=frequency=440:sample_rate=16000:duration=16 -c:a aac -b:a 24k "
      "-movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 " +
      file);
  return file;
}

// Reads `reader` on to the end of its stream: the frames it read.
std::int64_t readToEnd(platform::AudioFileReader& reader) {
  std::vector<float> piece(4096 * static_cast<std::size_t>(reader.channels()));
  std::int64_t frames = 0;
  while (const std::size_t got = reader.read(piece.data(), 4096)) {
    frames += static_cast<std::int64_t>(got);
  }
  return frames;
}

// Checks that `reading` of `input` met the bound on what FFmpeg builds of an MP4 under `options`,
// over too many of `what`: at open, or after some audio, at most `seconds` of it (at 16 kHz).
void expectIndexBound(const Reading& reading, const std::string& input, const std::string& what,
                      const platform::AudioFileReaderOptions& options, double seconds) {
  if (reading.outcome != "read") {
    EXPECT_EQ(reading.outcome, "The audio file " + input + " holds too many " + what +
                                   " to index: FFmpeg would build more than " +
                                   std::to_string(options.maxIndexBytes) + " bytes of them, and " +
                                   std::to_string(options.maxIndexBytesPerAudioSecond) +
                                   " more for each second of the audio it decodes to");
    return;
  }
  const auto numbers = engine_test::numbersIn(
      reading.endReason, "The audio file " + input + " holds too many " + what +
                             " for each second of its audio after % s");
  ASSERT_TRUE(numbers) << input << ": " << reading.endReason;
  EXPECT_NEAR(numbers->at(0), static_cast<double>(reading.frames) / 16000, 0.01) << input;
  EXPECT_LE(reading.frames, seconds * 16000) << input;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own count of the heap in use (its allocator takes the place of malloc's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The heap this process holds: what a reader keeps of a file while it is open.
std::int64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

// Real fragments with a run of boxes after each, every run below the bounds that count from the
// start (bytes without audio, what FFmpeg builds of boxes, here 4 MiB and 64 KiB a second):
// 8-byte empty `moof` boxes (each an entry of about 100 bytes in FFmpeg's index of fragments) or
// `free` boxes (FFmpeg asks the file's size at each), or fewer, larger `free` boxes. However
// often the audio's index grows, the opener of the file stops at those bounds, and the file is
// read fragment by fragment, as a pipe is: each run is paid for by the audio decoded before it,
// in what FFmpeg builds for small boxes, in bytes for large ones, and the reading stops at the
// bound per second of audio, keeping the audio before it. A run past the bound refuses the file
// at its first fragment. What FFmpeg builds of the boxes stays within what the bounds allow,
// where reading each file through would take all of its boxes.
TEST(AudioFileLoading, RealFragmentsBetweenRunsOfBoxesAreBounded) {
  TestFolder folder;
  const std::string fragmented = secondFragments(folder, "fragmented.m4a");
  const std::string whole = engine_test::readFile(fragmented);
  constexpr std::int64_t kBound = std::int64_t{1} << 20;
  constexpr std::int64_t kPerSecond = std::int64_t{256} << 10;
  const platform::AudioFileReaderOptions boxBound{
      .maxIndexBytes = std::int64_t{4} << 20,
      .maxIndexBytesPerAudioSecond = std::int64_t{64} << 10};
  struct Case {
    std::string name;
    const char* type;
    std::uint32_t boxBytes;
    std::size_t count;  // boxes in each run
    platform::AudioFileReaderOptions asFile, piped;
    std::string told;  // after the file's name, where the reading stopped and why
  };
  const Case cases[] = {
      // Runs of 160 KB: with 4 MiB of what FFmpeg builds and 64 KiB more a second, the reading
      // stops in the second run of `moof` boxes (168 bytes each), the fourth of `free` (64).
      {"moof.m4a", "moof", 8, 20000, boxBound, boxBound,
       " holds too many fragments for each second of its audio after % s"},
      {"free.m4a", "free", 8, 20000, boxBound, boxBound,
       " holds too many boxes for each second of its audio after % s"},
      // Runs of 768 KiB in 4 KiB boxes: the file is read fragment by fragment under the bound
      // per second for such a reading, a pipe under its own.
      {"large.m4a",
       "free",
       4096,
       192,
       {.maxBytesWithoutAudio = kBound, .maxBytesPerFragmentedAudioSecond = kPerSecond},
       {.maxBytesWithoutAudio = kBound, .maxBytesPerAudioSecond = kPerSecond},
       " holds more than 262144 bytes for each second of its audio after % s"},
  };
  for (const Case& test : cases) {
    const std::string file = folder.path(test.name);
    const std::string bytes = betweenFragments(
        whole, test.type == std::string("moof") ? emptyBoxes("moof", test.boxBytes, test.count)
                                                : emptyBoxes("free", test.boxBytes, test.count));
    ASSERT_GT(bytes.size(), 15 * test.count * test.boxBytes) << test.name;
    std::ofstream(file, std::ios::binary) << bytes;
    readAsFileAndPiped(
        folder, file, bytes, test.asFile, test.piped,
        [&](const Reading& reading, const std::string& input, bool piped) {
          const std::string where = test.name + (piped ? " through a pipe" : " as a file");
          EXPECT_EQ(reading.outcome, "read") << where;
          EXPECT_GT(reading.frames, 16000) << where;
          EXPECT_LT(reading.frames, 6 * 16000) << where;
          const auto numbers =
              engine_test::numbersIn(reading.endReason, "The audio file " + input + test.told);
          ASSERT_TRUE(numbers) << where << ": " << reading.endReason;
          EXPECT_NEAR(numbers->at(0), static_cast<double>(reading.frames) / 16000, 0.01) << where;
          EXPECT_LT(reading.bytes, 4 * kBound) << where;
        });
  }
  // What FFmpeg keeps of the runs of empty `moof` boxes, held while the reader is open: about
  // 100 bytes for each box it parsed, about 30,000, where the file's 300,000 would take 30 MB.
  const std::string moofs = folder.path("moof.m4a");
  {
    const std::int64_t before = heapInUse();
    const auto reader = platform::AudioFileReader::open(moofs, boxBound);
    readToEnd(*reader);
    EXPECT_FALSE(reader->endReason().empty());
    EXPECT_LT(heapInUse() - before, std::int64_t{12} << 20);
  }
  // Runs past the bound: the opener meets it in the first, and the file is refused, or read
  // fragment by fragment up to the first run.
  // Each fragment a `sidx` names costs FFmpeg an entry of its index too.
  const std::pair<std::string, std::string> pastTheBound[] = {
      {"past.m4a", emptyBoxes("moof", 8, 70000)},
      {"named.m4a", segmentIndex(65535) + segmentIndex(65535)},
  };
  for (const auto& [name, run] : pastTheBound) {
    const std::string past = folder.path(name);
    std::ofstream(past, std::ios::binary) << betweenFragments(whole, run);
    const Reading reading = readCounted(past, boxBound);
    expectIndexBound(reading, past, "fragments", boxBound, 1.1);
    EXPECT_LT(reading.bytes, std::int64_t{2} << 20) << name;
  }
}

// A big-endian field of `bytes` bytes.
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string field;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    field += static_cast<char>(value >> shift & 0xFFu);
  }
  return field;
}
// An MP4 box of `type` holding `payload`; a full box's version and flags come first in it.
std::string box(const char (&type)[5], const std::string& payload) {
  return boxHeader(static_cast<std::uint32_t>(8 + payload.size()), type) + payload;
}
std::string fullBox(const char (&type)[5], std::uint8_t version, std::uint32_t flags,
                    const std::string& payload) {
  return box(type, bigEndian(std::uint64_t{version} << 24 | flags, 4) + payload);
}
// The first box of `type` in `mp4` (found by its type), whole.
std::string boxIn(const std::string& mp4, const char (&type)[5]) {
  const std::size_t at = mp4.find(type);
  if (at == std::string::npos || at < 4) return {};
  std::uint32_t size = 0;
  for (std::size_t i = at - 4; i < at; ++i) size = size << 8 | static_cast<unsigned char>(mp4[i]);
  return mp4.substr(at - 4, size);
}

// An MP4 of one AAC track whose samples `stbl` (its sample tables but the description) and
// `edits` (its edit list, or nothing) state, with the sample description and the media data of
// `real`, an MP4 of AAC made by FFmpeg with its index first.
std::string audioMp4(const std::string& real, const std::string& tables, const std::string& edits) {
  const std::string matrix = bigEndian(0x10000, 4) + std::string(12, '\0') + bigEndian(0x10000, 4) +
                             std::string(12, '\0') + bigEndian(0x40000000, 4);
  const std::string mvhd =
      fullBox("mvhd", 0, 0,
              std::string(8, '\0') + bigEndian(1000, 4) + bigEndian(1000, 4) +
                  bigEndian(0x10000, 4) + bigEndian(0x100, 2) + std::string(10, '\0') + matrix +
                  std::string(24, '\0') + bigEndian(2, 4));
  const std::string tkhd =
      fullBox("tkhd", 0, 3,
              std::string(8, '\0') + bigEndian(1, 4) + std::string(4, '\0') + bigEndian(1000, 4) +
                  std::string(8, '\0') + std::string(4, '\0') + bigEndian(0x100, 2) +
                  std::string(2, '\0') + matrix + std::string(8, '\0'));
  const std::string mdia = box(
      "mdia",
      fullBox("mdhd", 0, 0,
              std::string(8, '\0') + bigEndian(48000, 4) + bigEndian(48000, 4) +
                  bigEndian(0x55c4, 2) + std::string(2, '\0')) +
          fullBox("hdlr", 0, 0, std::string(4, '\0') + "soun" + std::string(13, '\0')) +
          box("minf",
              fullBox("smhd", 0, 0, std::string(4, '\0')) +
                  box("dinf", fullBox("dref", 0, 0, bigEndian(1, 4) + fullBox("url ", 0, 1, ""))) +
                  box("stbl", boxIn(real, "stsd") + tables)));
  const std::string edts = edits.empty() ? "" : box("edts", edits);
  const std::string moov = box("moov", mvhd + box("trak", tkhd + edts + mdia));
  const std::string mdat = boxIn(real, "mdat");
  return std::string(boxIn(real, "ftyp")) + moov + mdat;
}
// Sample tables stating `samples` samples of 1024 ticks each, of a constant size, in one chunk
// (at `chunkAt`).
std::string constantSizeTables(std::uint32_t samples, std::uint32_t chunkAt) {
  return fullBox("stts", 0, 0, bigEndian(1, 4) + bigEndian(samples, 4) + bigEndian(1024, 4)) +
         fullBox("stsc", 0, 0,
                 bigEndian(1, 4) + bigEndian(1, 4) + bigEndian(samples, 4) + bigEndian(1, 4)) +
         fullBox("stsz", 0, 0, bigEndian(8, 4) + bigEndian(samples, 4)) +
         fullBox("stco", 0, 0, bigEndian(1, 4) + bigEndian(chunkAt, 4));
}
// An edit list of `count` edits, each selecting the whole of the media.
std::string editList(std::uint32_t count) {
  std::string entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    entries += bigEndian(1000, 4) + bigEndian(0, 4) + bigEndian(0x10000, 4);
  }
  return fullBox("elst", 0, 0, bigEndian(count, 4) + entries);
}
// A fragment's boxes stating `samples` samples of the first track, with no field for each.
std::string runWithoutSampleFields(std::uint32_t samples) {
  return box("moof", fullBox("mfhd", 0, 0, bigEndian(99, 4)) +
                         box("traf", fullBox("tfhd", 0, 0x020000, bigEndian(1, 4)) +
                                         fullBox("trun", 0, 0, bigEndian(samples, 4))));
}
// `count` `sidx` boxes of a fragment each, nested in a box, each fragment before the last.
std::string fallingSegmentIndexes(std::uint32_t count) {
  std::string boxes;
  for (std::uint32_t i = 0; i < count; ++i) {
    boxes += fullBox("sidx", 0, 0,
                     bigEndian(1, 4) + bigEndian(16000, 4) + bigEndian(0, 4) +
                         bigEndian(0x40000000u - 64u * i, 4) + bigEndian(0, 2) + bigEndian(1, 2) +
                         bigEndian(1000, 4) + bigEndian(16000, 4) + bigEndian(0x90000000, 4));
  }
  return box("moof", boxes);
}
// `mp4`, a fragmented file, with `tracks` tracks in all: copies of its first.
std::string withTracks(const std::string& mp4, int tracks) {
  const std::string moov = boxIn(mp4, "moov");
  const std::string trak = boxIn(moov, "trak");
  std::string more;
  for (int i = 1; i < tracks; ++i) more += trak;
  const std::string payload = moov.substr(8) + more;
  std::string changed = mp4;
  changed.replace(mp4.find(moov), moov.size(), box("moov", payload));
  return changed;
}

// What an MP4 declares is counted before FFmpeg builds it, at any depth, and bounded with what
// FFmpeg builds of it: the entries of its index of fragments (a `moof` nested in another, for
// each of many tracks, the fragments of `sidx` boxes that lie each before the last), the samples
// a sample table or a fragment's `trun` states without a field for each, the copies of a track's
// index an edit list has FFmpeg make. Each file is read as a file and through a pipe; at a bound
// of 4 MiB, with 64 KiB a second, each shape of a few hundred kilobytes at most would have
// FFmpeg build tens of megabytes. What comes before the bound, the reader hands to FFmpeg; the
// box that passes it, never.
TEST(AudioFileLoading, WhatAnMp4DeclaresIsBoundedBeforeFfmpegBuildsIt) {
  TestFolder folder;
  const std::string fragmented = engine_test::readFile(secondFragments(folder, "fragmented.m4a"));
  const std::string realFile = folder.path("real.m4a");
  folder.run(
      "ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:a aac "
      "-movflags +faststart " +
      realFile);
  const std::string real = engine_test::readFile(realFile);
  const auto chunkAt = static_cast<std::uint32_t>(real.find("mdat") + 4);
  const std::string sizedAudio = audioMp4(real, constantSizeTables(1000, chunkAt), "");
  const auto mdatAt = static_cast<std::uint32_t>(sizedAudio.find("mdat") + 4);
  const platform::AudioFileReaderOptions bound{
      .maxIndexBytes = std::int64_t{4} << 20,
      .maxIndexBytesPerAudioSecond = std::int64_t{64} << 10};
  struct Case {
    std::string name;
    std::string bytes;
    platform::AudioFileReaderOptions options;
    std::string what;  // the file holds too many of
  };
  const Case cases[] = {
      // 200,000 empty `moof` boxes inside one; a `moof` inside another in each run after it.
      {"nested.m4a", betweenFragments(fragmented, box("moof", emptyBoxes("moof", 8, 20000))), bound,
       "fragments"},
      // 6 tracks, and 2,000 empty `moof` boxes after each fragment: each costs FFmpeg an entry
      // for each track. And 300 tracks, past the default bound: each costs FFmpeg a stream and
      // a decoder to probe it.
      {"tracks.m4a", betweenFragments(withTracks(fragmented, 6), emptyBoxes("moof", 8, 2000)),
       bound, "fragments"},
      {"300-tracks.m4a", withTracks(fragmented, 300), {}, "tracks"},
      // 1,000 `sidx` boxes of a fragment each after each fragment, each fragment before the last:
      // FFmpeg moves its whole index for each.
      {"falling.m4a", betweenFragments(fragmented, fallingSegmentIndexes(1000)), bound,
       "fragments"},
      // A fragment stating 2,000,000 samples in a `trun` of 16 bytes.
      {"trun.m4a", betweenFragments(fragmented, runWithoutSampleFields(2000000)), bound, "samples"},
      // A sample table of constant size stating 2,000,000 samples, and one of 4,000,000 past
      // the default bound.
      {"stsz.m4a", audioMp4(real, constantSizeTables(2000000, mdatAt), ""), bound, "samples"},
      {"stsz-default.m4a", audioMp4(real, constantSizeTables(4000000, mdatAt), ""), {}, "samples"},
      // 2,000 edits each selecting all of 1,000 samples.
      {"edits.m4a", audioMp4(real, constantSizeTables(1000, mdatAt), editList(2000)), bound,
       "edits of its samples"},
  };
  for (const Case& test : cases) {
    const std::string file = folder.path(test.name);
    std::ofstream(file, std::ios::binary) << test.bytes;
    ASSERT_LT(test.bytes.size(), 2500000u) << test.name;
    readAsFileAndPiped(folder, file, test.bytes, test.options, test.options,
                       [&](const Reading& reading, const std::string& input, bool piped) {
                         SCOPED_TRACE(test.name + (piped ? " through a pipe" : " as a file"));
                         expectIndexBound(reading, input, test.what, test.options, 12);
                       });
  }
  // The same hostile run of fragments, held by a reader: what FFmpeg built of it stays within
  // the bound (the runs after the first fragment would take about 30 MB).
  const std::string nested = folder.path("nested.m4a");
  const std::int64_t before = heapInUse();
  const auto reader = platform::AudioFileReader::open(nested, bound);
  readToEnd(*reader);
  EXPECT_FALSE(reader->endReason().empty());
  EXPECT_LT(heapInUse() - before, std::int64_t{10} << 20);
  // A bound met, then a seek back to the start: the reading starts its count again, reads the
  // same audio and stops at the same bound, in its own words.
  const std::string first = reader->endReason();
  const std::int64_t frames = reader->framePosition();
  reader->setFramePosition(0);
  EXPECT_EQ(readToEnd(*reader), frames);
  EXPECT_EQ(reader->endReason(), first);
}

// FFmpeg's own fragmented output with a segment index naming every fragment, a fragment for each
// frame of audio (about 24,000): FFmpeg reads the index, jumps to the end of the file and back,
// and then reads each fragment as the reading reaches it, or the one a seek names. Nothing it
// jumps over counts: under a bound of 4 MiB for what FFmpeg builds of the boxes (the index
// costs 2.5 MB of it, and all of the fragments 12 MB), the file reads whole as a file and
// through a pipe, and from a seek on to its end, to FFmpeg's length.
TEST(AudioFileLoading, FragmentsASegmentIndexNamesReadWhole) {
  TestFolder folder;
  const std::string file =
      loopedFragments(folder, "indexed.m4a", 48000, 30 * 17,
                      "+frag_keyframe+empty_moov+default_base_moof+global_sidx", 1);
  const std::int64_t ffmpegFrames = ffmpegFramesOf(folder, file);
  ASSERT_GT(ffmpegFrames, 500 * 48000);
  const std::string bytes = engine_test::readFile(file);
  const platform::AudioFileReaderOptions bound{.maxIndexBytes = std::int64_t{4} << 20};
  readAsFileAndPiped(folder, file, bytes, bound, bound,
                     [&](const Reading& reading, const std::string&, bool piped) {
                       const char* where = piped ? "through a pipe" : "as a file";
                       EXPECT_EQ(reading.outcome, "read") << where;
                       EXPECT_EQ(reading.frames, ffmpegFrames) << where;
                       EXPECT_EQ(reading.endReason, "") << where;
                     });
  const auto reader = platform::AudioFileReader::open(file, bound);
  constexpr std::int64_t kFrom = 300 * 48000;
  reader->setFramePosition(kFrom);
  const std::int64_t frames = readToEnd(*reader);
  EXPECT_EQ(reader->endReason(), "");
  // A seek lands within a frame of where it was asked to: in a file of a fragment for each
  // frame, FFmpeg starts each fragment at its stated time, not at the samples before it.
  EXPECT_NEAR(frames, ffmpegFrames - kFrom, 1024);
}

// PCM in QuickTime states a sample for each frame, each of one tick: FFmpeg indexes it by pieces
// of 1024 frames, and so the bound counts it, through both of QuickTime's handler boxes (the
// second, of data, leaves the track sound). Ten seconds read whole under a bound of 1 MiB, where
// an index entry for each of its 160,000 samples would pass it.
TEST(AudioFileLoading, QuickTimePcmIsCountedByPieces) {
  TestFolder folder;
  const std::string file = folder.path("pcm.mov");
  folder.run("ffmpeg -f lavfi -i sine=frequency=440:sample_rate=16000:duration=10 -c:a pcm_s16le " +
             file);
  const platform::AudioFileReaderOptions bound{.maxIndexBytes = std::int64_t{1} << 20};
  const Reading reading = readCounted(file, bound);
  EXPECT_EQ(reading.outcome, "read");
  EXPECT_EQ(reading.frames, 10 * 16000);
}

// A long fragmented recording read fragment by fragment (its opener stops at the bound on bytes
// without audio) states the length its header gives, in a `mehd`, as FFmpeg would have found it
// reading every fragment first, so that a loader refuses one longer than the maximum duration
// at open. Without one, its length is unknown.
TEST(AudioFileLoading, AFragmentedRecordingStatesTheLengthItsHeaderGives) {
  TestFolder folder;
  const std::string plain =
      loopedFragments(folder, "plain.m4a", 16000, 100, "+frag_keyframe+empty_moov", 50000);
  const std::string bytes = engine_test::readFile(plain);
  const std::string moov = boxIn(bytes, "moov");
  const std::string mvex = boxIn(moov, "mvex");
  ASSERT_FALSE(mvex.empty());
  // Five hours in the movie's timescale (FFmpeg's is 1000).
  const std::string stated =
      box("mvex", fullBox("mehd", 0, 0, bigEndian(5 * 3600 * 1000, 4)) + mvex.substr(8));
  std::string changedMoov = moov;
  changedMoov.replace(moov.find(mvex), mvex.size(), stated);
  changedMoov = box("moov", changedMoov.substr(8));
  std::string withLength = bytes;
  withLength.replace(bytes.find(moov), moov.size(), changedMoov);
  const std::string file = folder.path("stated.m4a");
  std::ofstream(file, std::ios::binary) << withLength;
  const platform::AudioFileReaderOptions options{.maxBytesWithoutAudio = std::int64_t{64} << 10};
  EXPECT_EQ(readCounted(file, options).length, std::int64_t{5} * 3600 * 16000);
  EXPECT_EQ(readCounted(plain, options).length, 0);
}

// A fragmented recording whose audio ends long before its video (a screen recording whose
// microphone stopped): the opener of the file walks the video's fragments after the last of
// the audio's up to the bound on bytes without audio. The audio there is is read, as a file as
// through a pipe, and the reading stops at that bound past its end, saying so. (FFmpeg's muxer
// writes the audio encoder's last two packets into the file's last fragment, past the bound.)
TEST(AudioFileLoading, AFragmentedRecordingWhoseAudioEndsEarlyReadsItsAudio) {
  TestFolder folder;
  const std::string file = folder.path("short-audio.mp4");
  // 80 fragments of a second of video, of about 85 KB each; the first 4 hold audio too.
  folder.run(
      "ffmpeg -f lavfi -i testsrc2=size=320x240:rate=10 -f lavfi "
      "-i sine=frequency=440:sample_rate=16000:duration=4 -t 80 -c:v libx264 -preset ultrafast "
      "-qp 10 -g 10 -c:a aac -b:a 24k -movflags +frag_keyframe+empty_moov+default_base_moof " +
      file);
  const std::int64_t ffmpegFrames = ffmpegFramesOf(folder, file);
  ASSERT_GT(ffmpegFrames, 4 * 16000);
  const std::string bytes = engine_test::readFile(file);
  constexpr std::int64_t kBound = std::int64_t{1} << 20;
  ASSERT_GT(static_cast<std::int64_t>(bytes.size()), 4 * kBound);
  const platform::AudioFileReaderOptions options{.maxBytesWithoutAudio = kBound};
  readAsFileAndPiped(
      folder, file, bytes, options, options,
      [&](const Reading& reading, const std::string& input, bool piped) {
        const char* where = piped ? "through a pipe" : "as a file";
        EXPECT_EQ(reading.outcome, "read") << where;
        EXPECT_EQ(reading.frames, ffmpegFrames - 2048) << where;
        const auto numbers = engine_test::numbersIn(
            reading.endReason, "The audio file " + input + " holds no audio in the % MB after % s");
        ASSERT_TRUE(numbers) << where << ": " << reading.endReason;
        EXPECT_GT(numbers->at(0), 1.04) << where;
        EXPECT_NEAR(numbers->at(1), static_cast<double>(reading.frames) / 16000, 0.01) << where;
      });
}

// Short stretches of audio between long runs of zeros reset the count of bytes in a row that
// decode to nothing; the load as a whole still reads no more than the audio it yields allows,
// stopping there with the audio before it kept and one warning that says so.
TEST(AudioFileLoading, BytesReadAreBoundedByTheAudioTheyYield) {
  TestFolder folder;
  folder.run("ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 " +
             folder.path("part.mp3"));
  std::ifstream in(folder.path("part.mp3"), std::ios::binary);
  const std::string part((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string fifo = folder.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // Opening probes up to 5 MB of a pipe before the first sample is taken: the bound on a gap
  // lies above that, and each run of zeros below it.
  constexpr std::int64_t kGap = std::int64_t{8} << 20;
  constexpr std::size_t kZeros = std::size_t{6} << 20;
  constexpr std::int64_t kPerSecond = std::int64_t{1} << 20;
  constexpr int kRounds = 20;  // 120 MiB in all, for 10 s of audio
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string zeros(kZeros, '\0');
    bool open = true;
    for (int round = 0; open && round < kRounds; ++round) {
      open = ::write(fd, part.data(), part.size()) == static_cast<ssize_t>(part.size()) &&
             ::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    }
    ::close(fd);
  });
  LogCapture log(Logging::LogLevel::info);
  std::uint32_t loaded = 0;
  try {
    auto file = platform::AudioFileReader::open(
        fifo, {.maxBytesWithoutAudio = kGap, .maxBytesPerAudioSecond = kPerSecond});
    loaded =
        AudioProcessor::loadAudio(*file, ChannelMode(), std::nullopt, std::nullopt, std::nullopt)
            .frameLength();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  writer.join();
  std::signal(SIGPIPE, previous);
  // Stopped part way: at 6 MiB a round the bound allows fewer than 10 rounds' audio.
  EXPECT_GT(loaded, 8000u);
  EXPECT_LT(loaded, 80000u);
  const std::vector<std::string> told = engine_test::fileLines(log.lines());
  ASSERT_EQ(told.size(), 1u);
  const auto numbers = engine_test::numbersIn(
      told.front(), "The audio file " + fifo +
                        " holds more than 1048576 bytes for each second of its audio after % s; "
                        "the audio before it is kept");
  ASSERT_TRUE(numbers) << told.front();
  EXPECT_NEAR(numbers->at(0), loaded / 16000.0, 0.01) << told.front();
}

// A file that yields no audio is refused, never read as an empty recording: PCM samples under a
// header naming MP3 as the sub-format (every packet fails to decode), a header without samples,
// containers whose audio stream has no packets. The same samples named PCM load, and a time
// range past the end of a good file is still empty.
TEST(AudioFileLoading, FilesWithoutAudioAreRefused) {
  TestFolder folder;
  const std::vector<std::int16_t> tone = pcmTone(16000);
  const std::string pcm =
      folder.writePcm16("pcm.wav", {.interleaved = tone, .extensibleSubFormat = 1});
  EXPECT_NEAR(static_cast<double>(AudioProcessor::loadAudioAsFloatArray(pcm, ChannelMode()).size()),
              16000.0, 100.0);
  EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(pcm, ChannelMode(), 5.0).empty());
  constexpr std::uint16_t kMp3 = 0x55;
  folder.writePcm16("mp3.wav", {.interleaved = tone, .extensibleSubFormat = kMp3});
  folder.writePcm16("header.wav", {});
  folder.writePcm16("header-44k.wav", {.rate = 44100, .channels = 2});
  // A FLAC header alone, and a Matroska file of video beside an audio track without packets.
  folder.run("ffmpeg -f lavfi -i sine=duration=1 -t 0 " + folder.path("empty.flac"));
  folder.run(
      "ffmpeg -f lavfi -i testsrc=size=16x16:duration=1:rate=5 -f lavfi -i sine=duration=1 "
      "-map 0:v -map 1:a -c:v mpeg4 -af atrim=end=0 -c:a flac " +
      folder.path("empty.mkv"));
  const std::pair<const char*, const char*> cases[] = {
      {"mp3.wav", " cannot be decoded: "},   {"header.wav", " holds no audio"},
      {"header-44k.wav", " holds no audio"}, {"empty.flac", " holds no audio"},
      {"empty.mkv", " holds no audio"},
  };
  for (const auto& [name, reason] : cases) {
    const std::string path = folder.path(name);
    try {
      const std::size_t loaded = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode()).size();
      ADD_FAILURE() << name << " loaded " << loaded << " samples";
    } catch (const platform::AudioFileError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("The audio file " + path + reason, 0), 0u)
          << error.what();
    }
  }
}

// A list of other files (a concatenation list, an HLS playlist) would be read through inputs
// of their own, past the count of the bytes the load reads: only the file itself is read.
TEST(AudioFileLoading, FilesNamingOtherFilesAreRefused) {
  TestFolder folder;
  folder.writeWav("tone.wav", 16000, 1, sine(16000, 16000, 440, 0.5f));
  folder.run("ffmpeg -f lavfi -i sine=duration=0.5 " + folder.path("tone.mp3"));
  const std::pair<const char*, const char*> lists[] = {
      {"list.ffconcat", "ffconcat version 1.0\nfile tone.wav\nfile tone.wav\n"},
      {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ntone.mp3\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& [name, text] : lists) {
    const std::string path = folder.path(name);
    std::ofstream(path) << text;
    try {
      AudioProcessor::loadAudioAsFloatArray(path, ChannelMode());
      ADD_FAILURE() << name << " loaded";
    } catch (const platform::AudioFileError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("The audio file " + path + " ", 0), 0u)
          << error.what();
    }
  }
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

// A length FFmpeg guesses from the first frames' bit rate is no statement of the file: a 10 s
// variable-bit-rate MP3 that opens with 6 s of silence is guessed at about 40 s, and one that
// opens loud at far less than its length. Neither guess refuses the file against a limit it
// fits, nor cuts a load with an end time short; nor does a pipe's unknown length. A file that
// is longer than the limit is still refused.
TEST(AudioFileLoading, BitRateGuessesNeitherRefuseNorCut) {
  TestFolder folder;
  const std::string quiet = folder.path("quiet.wav");
  const std::string loud = folder.path("loud.wav");
  folder.run("sox -n -r 44100 -c 1 " + quiet + " trim 0 6");
  folder.run("sox -n -r 44100 -c 1 " + loud + " synth 4 whitenoise");
  const std::string quietHead = folder.path("quiet-head.mp3");
  const std::string loudHead = folder.path("loud-head.mp3");
  folder.run("sox " + quiet + " " + loud + " " + folder.path("quiet-head.wav"));
  folder.run("sox " + loud + " " + quiet + " " + folder.path("loud-head.wav"));
  for (const std::string& name : {quietHead, loudHead}) {
    const std::string wav = name.substr(0, name.size() - 4) + ".wav";
    folder.run("ffmpeg -i " + wav + " -q:a 0 -write_xing 0 -id3v2_version 0 " + name);
  }
  const ChannelMode mode;
  constexpr double kSlack = 0.05 * 16000;
  EXPECT_NEAR(
      static_cast<double>(
          AudioProcessor::loadAudioAsFloatArray(quietHead, mode, 0.0, std::nullopt, 20).size()),
      10 * 16000, kSlack);
  EXPECT_EQ(loadFailure([&] {
              AudioProcessor::loadAudioAsFloatArray(quietHead, mode, 0.0, std::nullopt, 8);
            }),
            tooLong(quietHead, "8"));
  EXPECT_NEAR(
      static_cast<double>(AudioProcessor::loadAudioAsFloatArray(loudHead, mode, 0.0, 60.0).size()),
      10 * 16000, kSlack);
  const std::string fifo = folder.path("pipe.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ifstream in(loudHead, std::ios::binary);
    std::ofstream(fifo, std::ios::binary) << in.rdbuf();
  });
  std::size_t piped = 0;
  try {
    piped = AudioProcessor::loadAudioAsFloatArray(fifo, mode, 0.0, 60.0).size();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  writer.join();
  EXPECT_NEAR(static_cast<double>(piped), 10 * 16000, kSlack);
  // An end time past the end of a file that fits the limit asks for no more than it holds.
  const std::string wav =
      folder.writePcm16("ten.wav", {.rate = 44100, .interleaved = pcmTone(441000)});
  EXPECT_EQ(
      AudioProcessor::loadAudioFromPath(wav, mode, 0.0, 1000.0, std::nullopt, 20).frameLength(),
      10u * 16000);
}

// The interface's loaders keep the processor's duration limit, which the engine sets from its
// AudioInputConfig; the class-level whole-file loader takes it as an argument.
TEST(AudioFileLoading, InterfaceLoadersKeepTheDurationLimit) {
  TestFolder folder;
  const std::string path = folder.writePcm16("three.wav", {.interleaved = pcmTone(3 * 16000)});
  auto processor =
      std::make_shared<AudioProcessor>(std::shared_ptr<platform::AudioCaptureBackend>());
  AudioProcessor::applyInputConfig(*processor, {.maxAudioDuration = 2});
  const ChannelMode mode;
  EXPECT_EQ(loadFailure([&] { processor->loadAudio(path, mode); }), tooLong(path, "2"));
  const auto results = processor->loadAudioAt({path}, mode);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(loadFailure([&] { results[0].value(); }), tooLong(path, "2"));
  EXPECT_EQ(loadFailure([&] { AudioProcessing::loadAudioAsync(path, 2); }), tooLong(path, "2"));
  processor->setMaxAudioDuration(3);
  EXPECT_EQ(processor->loadAudio(path, mode).frameLength(), 3u * 16000);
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
