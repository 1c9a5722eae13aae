#pragma once
// Test audio made on the spot: WAV files written from samples, and files of other formats
// made by sox or ffmpeg from a generated tone, all inside a folder removed afterwards.
//
//   TestFolder folder;
//   auto path = folder.writeWav("tone.wav", 16000, 1, samples);   // 32-bit float WAV
//   auto mp3 = folder.run("ffmpeg ... " + folder.path("x.mp3"));

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace engine_test {

// The bytes of the file at `path` (empty when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` into the FIFO `fifo` (opened by the thread) until they are all written or the
// reader goes; ignore SIGPIPE while it runs.
inline std::thread feedPipe(const std::string& fifo, std::string bytes) {
  return std::thread([fifo, bytes = std::move(bytes)] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
  });
}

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

  // A 16-bit PCM WAV whose header may lie, for damaged and hostile files.
  struct Pcm16 {
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    // Every field has its default written out, so a case names only what it changes.
    std::vector<std::int16_t> interleaved{};
    std::string tail{};                               // raw bytes after the samples
    std::optional<std::uint16_t> blockAlign{};        // else channels × 2
    std::optional<std::uint32_t> statedDataBytes{};   // else the bytes written
    std::optional<std::uint64_t> rf64StatedFrames{};  // an RF64 file stating this many frames
    // A WAVE_FORMAT_EXTENSIBLE header naming this format tag (1 PCM, 0x55 MP3) as its sub-format.
    std::optional<std::uint16_t> extensibleSubFormat{};
  };
  std::string writePcm16(const std::string& name, const Pcm16& wav) const {
    return writeStream(path(name), wav);
  }
  // Writes the file to `file` (a FIFO too); returns `file`.
  static std::string writeStream(const std::string& file, const Pcm16& wav) {
    std::ofstream out(file, std::ios::binary);
    out << header(wav);
    out.write(reinterpret_cast<const char*>(wav.interleaved.data()),
              static_cast<std::streamsize>(wav.interleaved.size() * sizeof(std::int16_t)));
    out << wav.tail;
    return file;
  }
  static std::string header(const Pcm16& wav) {
    std::string bytes;
    auto u16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u64 = [&](std::uint64_t v) { bytes.append(reinterpret_cast<const char*>(&v), 8); };
    const auto written =
        static_cast<std::uint32_t>(wav.interleaved.size() * sizeof(std::int16_t) + wav.tail.size());
    const std::uint32_t data = wav.statedDataBytes.value_or(written);
    const std::uint16_t align =
        wav.blockAlign.value_or(static_cast<std::uint16_t>(wav.channels * 2));
    constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;
    // The format chunk: 16 bytes of PCM fields, 40 with the extensible fields after them.
    const std::uint32_t formatBytes = wav.extensibleSubFormat ? 40 : 16;
    if (wav.rf64StatedFrames) {
      const std::uint64_t frames = *wav.rf64StatedFrames;
      bytes += "RF64";
      u32(kUnknownSize);
      bytes += "WAVEds64";
      u32(28);
      u64(frames * align + 36);  // the RIFF size
      u64(frames * align);       // the data size
      u64(frames);               // the sample count
      u32(0);                    // no table
    } else {
      bytes += "RIFF";
      u32(data == kUnknownSize ? kUnknownSize : 20 + formatBytes + data);
      bytes += "WAVE";
    }
    bytes += "fmt ";
    u32(formatBytes);
    constexpr std::uint16_t kExtensible = 0xFFFE;
    u16(wav.extensibleSubFormat ? kExtensible : 1);  // PCM
    u16(wav.channels);
    u32(wav.rate);
    u32(wav.rate * align);
    u16(align);
    u16(16);
    if (wav.extensibleSubFormat) {
      u16(22);  // the extension's size
      u16(16);  // valid bits
      u32(0);   // no channel mask
      // The sub-format GUID: the format tag, then the fixed tail of every such GUID.
      u16(*wav.extensibleSubFormat);
      bytes.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    bytes += "data";
    u32(wav.rf64StatedFrames ? kUnknownSize : data);
    return bytes;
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

// The lines of an engine log about a file ("The audio file ..."): its warnings and errors, without
// FFmpeg's own lines.
inline std::vector<std::string> fileLines(const std::vector<std::string>& lines) {
  std::vector<std::string> about;
  for (const std::string& line : lines) {
    if (line.starts_with("The audio file ")) about.push_back(line);
  }
  return about;
}

// The numbers `line` holds where `pattern` holds "%" (digits, with a point or not), in order;
// nothing when the rest of `line` differs from `pattern`.
inline std::optional<std::vector<double>> numbersIn(const std::string& line,
                                                    const std::string& pattern) {
  std::vector<double> numbers;
  std::size_t at = 0;
  for (const char c : pattern) {
    if (c != '%') {
      if (at >= line.size() || line[at] != c) return std::nullopt;
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < line.size() &&
           (std::isdigit(static_cast<unsigned char>(line[at])) != 0 || line[at] == '.')) {
      ++at;
    }
    if (at == start) return std::nullopt;
    numbers.push_back(std::stod(line.substr(start, at - start)));
  }
  if (at != line.size()) return std::nullopt;
  return numbers;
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
