// Loading a long compressed file: the engine's loader (FFmpeg decoding behind the platform
// reader, channel mix, streaming resampler, 600-second pieces) against a bare libav decode
// and resample of the same file to 16 kHz mono in one swr step, the least work that gives the
// same samples. The file is a 10-minute 44.1 kHz stereo MP3 made by ffmpeg on first use.
// And a short utterance as the dictation app and the transcribe driver load it: a 3-second
// 16 kHz mono 16-bit WAV, where the fixed costs of a load (opening, probing, buffers) are
// all there is.
//
//   bench_engine_audio [--benchmark_repetitions=3]
//   ... prints "audio loading: engine / bare libav speed = 0.93 (goal >= 0.8)"
//   ...        "short WAV loading: engine 0.41 ms, bare libav 0.35 ms (goal <= 2 ms)"
// And MP4s made to have FFmpeg build far more than their bytes (a sample table stating 60 million
// samples in 18 KB, two million empty `moof` boxes nested in others in 15 MB), each read in a
// child process of its own: its peak memory and CPU time.
//   ...        "hostile MP4s: at most 95 MB and 1.9 s of CPU each (goal <= 200 MB, <= 15 s)"
//
// The ratio is bare time / engine time over the best iteration of each (the machine may be
// shared; the best run is the least disturbed one).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "platform/audio_file_reader.h"

namespace {

constexpr int kMinutes = 10;
constexpr int kTargetRate = 16000;

const std::string& longMp3() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / "quillo-bench-10min-44k-stereo.mp3";
    if (!std::filesystem::exists(file)) {
      const std::string partial = file.string() + ".partial.mp3";
      const std::string command =
          "ffmpeg -y -v error -f lavfi -i "
          "'aevalsrc=0.4*sin(440*2*PI*t)+0.1*random(0)|0.3*sin(660*2*PI*t)+0.1*random(1):s=44100:"
          "d=" +
          std::to_string(kMinutes * 60) + "' -ac 2 -b:a 192k '" + partial + "'";
      if (std::system(command.c_str()) != 0)
        throw std::runtime_error("ffmpeg could not make the MP3");
      std::filesystem::rename(partial, file);
    }
    return file.string();
  }();
  return path;
}

// A 3-second 16 kHz mono 16-bit WAV of a tone, made by ffmpeg on first use.
const std::string& shortWav() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / "quillo-bench-3s-16k-mono.wav";
    if (!std::filesystem::exists(file)) {
      const std::string partial = file.string() + ".partial.wav";
      const std::string command =
          "ffmpeg -y -v error -f lavfi -i 'sine=frequency=440:sample_rate=16000:duration=3' "
          "-c:a pcm_s16le '" +
          partial + "'";
      if (std::system(command.c_str()) != 0)
        throw std::runtime_error("ffmpeg could not make the WAV");
      std::filesystem::rename(partial, file);
    }
    return file.string();
  }();
  return path;
}

// A big-endian field, and an MP4 box of `type` holding `payload` (a full box's version and flags
// first in it).
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string field;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    field += static_cast<char>(value >> shift);
  return field;
}
std::string box(const char* type, const std::string& payload) {
  return bigEndian(8 + payload.size(), 4) + type + payload;
}
std::string fullBox(const char* type, const std::string& payload) {
  return box(type, bigEndian(0, 4) + payload);
}
// The first box of `type` in `mp4`, whole.
std::string boxIn(const std::string& mp4, const char* type) {
  const std::size_t at = mp4.find(type);
  if (at == std::string::npos || at < 4) throw std::runtime_error("no box");
  std::size_t size = 0;
  for (std::size_t i = at - 4; i < at; ++i) size = size << 8 | static_cast<unsigned char>(mp4[i]);
  return mp4.substr(at - 4, size);
}
std::string made(const std::string& name, const std::string& options) {
  const auto file = std::filesystem::temp_directory_path() / name;
  const std::string command =
      "ffmpeg -y -v error -f lavfi -i "
      "'sine=frequency=440:sample_rate=16000:duration=16' -c:a aac " +
      options + " '" + file.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + name);
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hostile MP4s, written on first use: their paths.
std::vector<std::string> hostileMp4s() {
  const auto folder = std::filesystem::temp_directory_path();
  const std::string real = made("quillo-bench-real.m4a", "-movflags +faststart");
  const std::string fragmented =
      made("quillo-bench-fragmented.m4a",
           "-movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000");
  // One track stating 60 million samples of a constant size in one chunk.
  const std::uint32_t samples = 60000000;
  const std::string stbl = box(
      "stbl", boxIn(real, "stsd") +
                  fullBox("stts", bigEndian(1, 4) + bigEndian(samples, 4) + bigEndian(1024, 4)) +
                  fullBox("stsc", bigEndian(1, 4) + bigEndian(1, 4) + bigEndian(samples, 4) +
                                      bigEndian(1, 4)) +
                  fullBox("stsz", bigEndian(8, 4) + bigEndian(samples, 4)) +
                  fullBox("stco", bigEndian(1, 4) + bigEndian(0, 4)));
  std::string trak = boxIn(real, "trak");
  const std::string oldStbl = boxIn(trak, "stbl");
  std::string minf = boxIn(trak, "minf");
  std::string mdia = boxIn(trak, "mdia");
  const std::string newMinf =
      box("minf", minf.substr(8).replace(minf.find(oldStbl) - 8, oldStbl.size(), stbl));
  const std::string newMdia =
      box("mdia", mdia.substr(8).replace(mdia.find(minf) - 8, minf.size(), newMinf));
  const std::string newTrak =
      box("trak", trak.substr(8).replace(trak.find(mdia) - 8, mdia.size(), newMdia));
  const std::string moov = boxIn(real, "moov");
  const std::string newMoov =
      box("moov", moov.substr(8).replace(moov.find(trak) - 8, trak.size(), newTrak));
  // Two million empty `moof` boxes, 125,000 nested in one after each fragment.
  std::string nested;
  for (int i = 0; i < 125000; ++i) nested += box("moof", "");
  nested = box("moof", nested);
  std::string withRuns;
  std::size_t from = 0;
  for (std::size_t at = 0; at + 8 <= fragmented.size();) {
    std::size_t size = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      size = size << 8 | static_cast<unsigned char>(fragmented[i]);
    if (size < 8) break;
    if (fragmented.compare(at + 4, 4, "mdat") == 0 && at + size < fragmented.size()) {
      withRuns += fragmented.substr(from, at + size - from) + nested;
      from = at + size;
    }
    at += size;
  }
  withRuns += fragmented.substr(from);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"quillo-bench-samples.m4a", boxIn(real, "ftyp") + newMoov + boxIn(real, "mdat")},
      {"quillo-bench-nested.m4a", withRuns}};
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : files) {
    const std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    paths.push_back(path);
  }
  return paths;
}

// Reads `path` through in a child process: its peak memory in bytes and CPU time in seconds.
std::pair<double, double> readInChild(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    try {
      const auto reader = platform::AudioFileReader::open(path);
      std::vector<float> piece(4096 * static_cast<std::size_t>(reader->channels()));
      while (reader->read(piece.data(), 4096) > 0) {
      }
    } catch (const std::exception&) {
    }
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) throw std::runtime_error("fork");
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return {static_cast<double>(usage.ru_maxrss) * 1024,
          seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The baseline: demux, decode and convert straight to 16 kHz mono floats.
std::vector<float> bareLibavDecode(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("open");
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, kTargetRate, &decoder->ch_layout,
                      decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
  swr_init(swr);
  std::vector<float> out;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      const int room = swr_get_out_samples(swr, frame->nb_samples);
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(room));
      auto* target = reinterpret_cast<std::uint8_t*>(out.data() + at);
      const int got =
          swr_convert(swr, &target, room, const_cast<const std::uint8_t**>(frame->extended_data),
                      frame->nb_samples);
      out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) drain();
    av_packet_unref(packet);
  }
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  swr_free(&swr);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return out;
}

void BM_BareLibavDecodeAndResample(benchmark::State& state) {
  const std::string& path = longMp3();
  for (auto _ : state) {
    std::vector<float> samples = bareLibavDecode(path);
    benchmark::DoNotOptimize(samples.data());
    state.counters["samples"] = static_cast<double>(samples.size());
  }
}

void BM_EngineLoadAudioAsFloatArray(benchmark::State& state) {
  const std::string& path = longMp3();
  for (auto _ : state) {
    std::vector<float> samples =
        engine::AudioProcessor::loadAudioAsFloatArray(path, engine::ChannelMode());
    benchmark::DoNotOptimize(samples.data());
    state.counters["samples"] = static_cast<double>(samples.size());
  }
}

void BM_BareLibavShortWav(benchmark::State& state) {
  const std::string& path = shortWav();
  for (auto _ : state) {
    std::vector<float> samples = bareLibavDecode(path);
    benchmark::DoNotOptimize(samples.data());
    state.counters["samples"] = static_cast<double>(samples.size());
  }
}

void BM_EngineLoadShortWav(benchmark::State& state) {
  const std::string& path = shortWav();
  for (auto _ : state) {
    std::vector<float> samples =
        engine::AudioProcessor::loadAudioAsFloatArray(path, engine::ChannelMode());
    benchmark::DoNotOptimize(samples.data());
    state.counters["samples"] = static_cast<double>(samples.size());
  }
}

BENCHMARK(BM_BareLibavShortWav)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_EngineLoadShortWav)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_BareLibavDecodeAndResample)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_EngineLoadAudioAsFloatArray)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Remembers the fastest per-iteration time of each benchmark while printing as usual.
class BestTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double seconds = run.GetAdjustedRealTime();
      auto [it, inserted] = best_.emplace(run.run_name.function_name, seconds);
      if (!inserted) it->second = std::min(it->second, seconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  longMp3();
  shortWav();
  BestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bare = reporter.best("BM_BareLibavDecodeAndResample");
  const double mine = reporter.best("BM_EngineLoadAudioAsFloatArray");
  if (bare == bare && mine == mine) {
    std::printf("audio loading: engine / bare libav speed = %.2f (goal >= 0.8)\n", bare / mine);
  }
  const double shortBare = reporter.best("BM_BareLibavShortWav");
  const double shortMine = reporter.best("BM_EngineLoadShortWav");
  if (shortBare == shortBare && shortMine == shortMine) {
    // Both benchmarks report in milliseconds.
    std::printf("short WAV loading: engine %.2f ms, bare libav %.2f ms (goal <= 2 ms)\n", shortMine,
                shortBare);
  }
  double peak = 0;
  double cpu = 0;
  for (const std::string& path : hostileMp4s()) {
    const auto [bytes, seconds] = readInChild(path);
    std::printf("  %s: %.0f MB, %.2f s of CPU\n", path.c_str(), bytes / 1e6, seconds);
    peak = std::max(peak, bytes);
    cpu = std::max(cpu, seconds);
  }
  std::printf("hostile MP4s: at most %.0f MB and %.1f s of CPU each (goal <= 200 MB, <= 15 s)\n",
              peak / 1e6, cpu);
  benchmark::Shutdown();
  return 0;
}
