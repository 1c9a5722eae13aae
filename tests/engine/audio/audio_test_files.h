#pragma once
// Test audio made on the spot: WAV files written from samples, and files of other formats
// made by sox or ffmpeg from a generated tone, all inside a folder removed afterwards.
//
//   TestFolder folder;
//   auto path = folder.writeWav("tone.wav", 16000, 1, samples);   // 32-bit float WAV
//   auto mp3 = folder.run("ffmpeg ... " + folder.path("x.mp3"));

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace engine_test {

class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-audio-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  std::string path(const std::string& name) const { return (root_ / name).string(); }
  const std::filesystem::path& root() const { return root_; }

  // Runs a shell command quietly; fails the test when it does not succeed.
  void run(const std::string& command) const {
    const std::string quiet = command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
  }

  // A WAV file of interleaved float samples (format 3, IEEE float).
  std::string writeWav(const std::string& name, std::uint32_t rate, std::uint16_t channels,
                       const std::vector<float>& interleaved) const {
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * sizeof(float));
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    constexpr std::uint16_t kFloatFormat = 3;
    constexpr std::uint16_t kBits = 32;
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(kFloatFormat);
    u16(channels);
    u32(rate);
    u32(rate * channels * sizeof(float));
    u16(static_cast<std::uint16_t>(channels * sizeof(float)));
    u16(kBits);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
    return file;
  }

 private:
  std::filesystem::path root_;
};

// `frames` frames of a sine at `hz` and `amplitude`, at `rate`.
inline std::vector<float> sine(std::size_t frames, double rate, double hz, float amplitude) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return samples;
}

// Channels side by side, frame by frame.
inline std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < channels.front().size(); ++i) {
    for (const auto& channel : channels) out.push_back(channel[i]);
  }
  return out;
}

}  // namespace engine_test
