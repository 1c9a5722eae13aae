// The gate every bound on audio files must pass: files of every kind a user keeps (made here by
// espeak-ng, sox and ffmpeg, nothing downloaded), including partly damaged ones a media player
// plays, each load to FFmpeg's own length. Made once for the whole test program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/audio_processor.h"
#include "engine/audio/audio_test_files.h"
#include "engine/core/vevader_error.h"
#include "engine/log_capture.h"
#include "platform/audio_file_reader.h"

namespace engine {
namespace {

using engine_test::feedPipe;
using engine_test::readFile;
using engine_test::TestFolder;

// Makes the undamaged files from one spoken sentence (about 5.5 s); each line one file.
constexpr const char* kMakeCorpus = R"sh(set -e
cd "$1"
q="ffmpeg -nostdin -v error -y"
espeak-ng -w speech.wav "Quillo reads every kind of audio file that a person keeps on a computer, and none is refused." 2>/dev/null
$q -f lavfi -i testsrc=size=64x64:duration=1 -frames:v 1 cover.png
sox speech.wav -r 8000 -b 8 -e unsigned wav-u8.wav
sox speech.wav -b 16 wav-s16.wav
sox speech.wav -r 44100 -b 24 wav-s24.wav
sox speech.wav -r 48000 -c 2 -b 32 wav-s32.wav
sox speech.wav -e floating-point -b 32 wav-f32.wav
$q -i speech.wav -c:a pcm_f64le wav-f64.wav
sox speech.wav -r 8000 -e a-law wav-alaw.wav
sox speech.wav -r 8000 -e mu-law wav-mulaw.wav
$q -i speech.wav -c:a adpcm_ima_wav wav-ima-adpcm.wav
$q -i speech.wav -c:a adpcm_ms wav-ms-adpcm.wav
sox speech.wav -r 48000 -c 6 -b 24 wav-extensible-6ch.wav
sox speech.wav -r 48000 -c 8 -b 16 wav-8ch.wav
sox speech.wav -r 192000 -c 2 -b 24 wav-192k.wav
sox speech.wav w64.w64
sox speech.wav -c 2 aiff.aiff
sox speech.wav -r 44100 flac.flac
sox speech.wav -r 96000 -c 6 -b 24 flac-96k-6ch.flac
$q -i speech.wav -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 mp3-cbr-plain.mp3
$q -i speech.wav -c:a libmp3lame -q:a 4 mp3-vbr.mp3
$q -i speech.wav -i cover.png -map 0 -map 1 -c:a libmp3lame -q:a 4 -c:v copy -id3v2_version 3 -metadata title=Talk -disposition:v attached_pic mp3-vbr-cover.mp3
$q -i speech.wav -i cover.png -map 0 -map 1 -c:a libmp3lame -b:a 64k -c:v copy -id3v2_version 3 -disposition:v attached_pic mp3-cbr-cover.mp3
$q -i speech.wav -c:a libvorbis vorbis.ogg
$q -i speech.wav -c:a libopus opus.opus
$q -i speech.wav -c:a libopus opus.webm
$q -i speech.wav -c:a aac aac.m4a
$q -i speech.wav -c:a aac -movflags +faststart aac-faststart.m4a
$q -i speech.wav -ac 6 -c:a aac aac-6ch.m4a
$q -i speech.wav -c:a alac alac.m4a
$q -i speech.wav -c:a alac -movflags +faststart alac-faststart.m4a
$q -i speech.wav -c:a aac -f adts aac.aac
# A broadcast archive file, the speech twice: past eight seconds or so of it, FFmpeg's reader
# answers the end of the file with an error rather than the end.
$q -stream_loop 1 -i speech.wav -ar 48000 -c:a pcm_s16le gxf.gxf
$q -f lavfi -i testsrc=size=160x120:rate=25 -i speech.wav -shortest -c:v mpeg4 -c:a flac video.mkv
$q -f lavfi -i testsrc=size=160x120:rate=25 -i speech.wav -shortest -c:v mpeg4 -c:a aac video.mp4
$q -f lavfi -i testsrc=size=160x120:rate=25 -i speech.wav -shortest -c:v mpeg4 -c:a pcm_s16le video.avi
$q -f lavfi -i testsrc=size=160x120:rate=25 -i speech.wav -shortest -c:v mpeg2video -c:a mp2 video.ts
$q -f lavfi -i testsrc=size=160x120:rate=25 -i speech.wav -shortest -c:v mpeg4 -c:a aac -movflags +faststart video-faststart.mp4
$q -stream_loop -1 -i speech.wav -t 605 -c:a libmp3lame -b:a 32k ten-minutes.mp3
$q -f lavfi -i sine=frequency=300:sample_rate=48000:duration=2.5 -f lavfi -i sine=frequency=500:sample_rate=48000:duration=2.5 -filter_complex "[0][1]concat=n=2:v=0:a=1" -c:a libopus long-opus.opus
$q -i speech.wav -c:a libmp3lame -b:a 128k mp3-zeros.mp3
# 40 MB of zeros after the sound, as a hole: no disk is spent on it.
truncate -s +40M mp3-zeros.mp3
# A broadcast recording, 9.5 s of H.264 and 5.1 AC-3, whose middle is damaged below.
$q -f lavfi -i testsrc=size=160x120:rate=25 -i speech.wav -filter_complex "[1]apad=pad_dur=4,aformat=channel_layouts=5.1[a]" -map 0:v -map "[a]" -t 9.5 -c:v libx264 -preset ultrafast -c:a ac3 h264-ac3.ts
# Two audio tracks, a tone first and the speech second; the first becomes one no decoder reads.
$q -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -i speech.wav -map 0:a -map 1:a -c:a aac two-tracks.m4a
# Raw 720p video beside PCM, 69 MB a second; the black frames' zeros become holes.
$q -f lavfi -i color=black:size=1280x720:rate=25 -i speech.wav -t 2.5 -c:v rawvideo -pix_fmt bgr24 -allow_raw_vfw 1 -c:a pcm_s16le raw-video.mkv
fallocate --dig-holes raw-video.mkv
# Longer speech, 22 s, whose second half is overwritten with zeros below.
$q -stream_loop 3 -i speech.wav -c:a libopus long-speech.opus
# A broadcast recording followed by 80 MB of zeros, as a hole.
cp video.ts ts-zeros-after.ts
truncate -s +80M ts-zeros-after.ts
# A two-minute broadcast recording, to be followed by 20 MiB of noise below: FFmpeg's opening of a
# transport stream reads its end again and again to find its duration, and its reading reads each
# byte of the noise about four times over as it looks for the next packet.
$q -f lavfi -i sine=frequency=440:duration=120 -c:a aac -f mpegts ts-noise-after.ts
# FFmpeg's muxer ends every WavPack file with an APEv2 tag; one without metadata has none.
$q -i speech.wav -c:a wavpack wavpack.wv
$q -i speech.wav -c:a wavpack -fflags +bitexact -map_metadata -1 wavpack-untagged.wv
# The speech as raw 16 kHz floats, for the float files made from it below.
sox speech.wav -r 16000 -e floating-point -b 32 -t raw speech.f32
)sh";

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The Ogg page checksum: CRC-32 of polynomial 0x04C11DB7, not reflected, starting at 0.
std::uint32_t oggCrc(const std::string& page) {
  std::uint32_t crc = 0;
  for (const char c : page) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Every Opus packet of the pages that end before `seconds` made undecodable (a frame count of
// zero), with the pages' checksums made right again, so the container stays whole and only the
// decoder refuses them: damage at the head of a file that players skip.
std::string damageOpusHead(std::string ogg, double seconds) {
  std::size_t at = 0;
  int page = 0;
  while (at + 27 <= ogg.size() && ogg.compare(at, 4, "OggS") == 0) {
    const auto segments = static_cast<unsigned char>(ogg[at + 26]);
    std::int64_t granule = 0;
    std::memcpy(&granule, ogg.data() + at + 6, 8);
    std::size_t body = at + 27 + segments;
    std::size_t size = 0;
    for (unsigned i = 0; i < segments; ++i) size += static_cast<unsigned char>(ogg[at + 27 + i]);
    // Pages 0 and 1 hold the headers.
    if (page >= 2 && granule >= 0 && granule <= static_cast<std::int64_t>(seconds * 48000)) {
      std::size_t packet = body;
      bool starts = !(static_cast<unsigned char>(ogg[at + 5]) & 1);  // not a continuation
      for (unsigned i = 0; i < segments; ++i) {
        const auto lace = static_cast<unsigned char>(ogg[at + 27 + i]);
        if (starts && lace >= 2) {
          ogg[packet] = static_cast<char>(static_cast<unsigned char>(ogg[packet]) | 0x03);
          ogg[packet + 1] = 0;
        }
        packet += lace;
        starts = lace < 255;
      }
      std::memset(ogg.data() + at + 22, 0, 4);
      const std::uint32_t crc = oggCrc(ogg.substr(at, body + size - at));
      std::memcpy(ogg.data() + at + 22, &crc, 4);
    }
    at = body + size;
    ++page;
  }
  return ogg;
}

// ADTS frames [first, last) given a sampling-rate index no stream has, which the AAC decoder
// reports as a feature it lacks, or in errors of its own; the parser resyncs after them.
std::string damageAdtsFrames(std::string adts, int first, int last) {
  std::size_t at = 0;
  for (int frame = 0; at + 7 <= adts.size() && frame < last; ++frame) {
    const auto byte = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(adts[at + i]));
    };
    const std::size_t length = ((byte(3) & 3u) << 11) | (byte(4) << 3) | (byte(5) >> 5);
    if (length < 7) break;
    if (frame >= first) adts[at + 2] = static_cast<char>((byte(2) & 0xC3u) | (15u << 2));
    at += length;
  }
  return adts;
}

// 64 KiB of zeros put into a transport stream before the first packet past 60% of it that
// starts a PES packet of `pid`: no packet of the audio is half read there, so the demuxer, having
// lost its way, has nothing to hand over and asks to be called again.
std::string zerosBeforeTsPacket(const std::string& ts, unsigned pid) {
  constexpr std::size_t kPacket = 188;
  for (std::size_t at = ts.size() * 6 / 10 / kPacket * kPacket; at + kPacket <= ts.size();
       at += kPacket) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(ts[at + i]); };
    const bool startsPes = (byte(1) & 0x40) != 0;
    if (startsPes && ((byte(1) & 0x1Fu) << 8 | byte(2)) == pid) {
      return ts.substr(0, at) + std::string(std::size_t{64} << 10, '\0') + ts.substr(at);
    }
  }
  return ts;
}

// One bit flipped in every 100 KB, as a failing disk or a bad copy leaves a file.
std::string flipBits(std::string bytes) {
  constexpr std::size_t kEvery = 100000;
  for (std::size_t at = kEvery / 2; at < bytes.size(); at += kEvery) {
    bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ 0x10u);
  }
  return bytes;
}

// The first track of an MP4 named MPEG-H 3D Audio, for which FFmpeg has no decoder: its sample
// entry renamed "mhm1" and its AAC configuration box hidden under MPEG-H's box name.
std::string firstTrackAsMpegH(std::string mp4) {
  const std::size_t entry = mp4.find("mp4a");
  const std::size_t config = mp4.find("esds", entry);
  if (entry == std::string::npos || config == std::string::npos) return mp4;
  mp4.replace(entry, 4, "mhm1");
  mp4.replace(config, 4, "mhaC");
  return mp4;
}

// The MP4 with chunk `chunk` of its second track's chunk table pointing back at its first chunk:
// read through a pipe, the demuxer cannot go back there and fails part way.
std::string secondTrackChunkPointingBack(std::string mp4, std::size_t chunk) {
  const std::size_t table = mp4.find("stco", mp4.find("stco") + 4);
  const auto entry = [&](std::size_t i) { return table + 12 + 4 * i; };
  if (table == std::string::npos || entry(chunk) + 4 > mp4.size()) return mp4;
  mp4.replace(entry(chunk), 4, mp4.substr(entry(0), 4));
  return mp4;
}

// The WavPack file with its APEv2 tag (header, items, footer; FFmpeg's muxer writes one) made a
// tag of items and a footer alone, as APEv1 (`version` 1000) or APEv2 (2000) taggers write it.
std::string apeTagWithoutHeader(const std::string& wavpack, std::uint32_t version) {
  constexpr std::size_t kEdge = 32;
  constexpr std::size_t kVersionAt = 8;
  constexpr std::size_t kFlagsAt = 20;
  constexpr std::uint32_t kHasHeader = 1u << 31;
  const std::size_t header = wavpack.find("APETAGEX");
  const std::size_t footer = wavpack.rfind("APETAGEX");
  if (header == std::string::npos || footer == header) return wavpack;
  std::string edge = wavpack.substr(footer, kEdge);
  std::uint32_t flags = 0;
  std::memcpy(&flags, edge.data() + kFlagsAt, sizeof flags);
  flags = version == 1000 ? 0 : flags & ~kHasHeader;  // an APEv1 tag has no flags
  std::memcpy(edge.data() + kVersionAt, &version, sizeof version);
  std::memcpy(edge.data() + kFlagsAt, &flags, sizeof flags);
  return wavpack.substr(0, header) + wavpack.substr(header + kEdge, footer - header - kEdge) + edge;
}

// Bytes [from, to) overwritten with noise of a fixed seed.
std::string damageRegion(std::string bytes, std::size_t from, std::size_t to) {
  std::mt19937 noise(47);
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(noise() & 0xFF);
  }
  return bytes;
}

class AudioCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TestFolder();
    const std::string script = folder_->path("make.sh");
    writeFile(script, kMakeCorpus);
    const std::string command = "bash " + script + " " + folder_->root().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << "the corpus could not be made";
    // Partly damaged files that players play through.
    writeFile(path("opus-damaged-head.opus"),
              damageOpusHead(readFile(path("long-opus.opus")), 2.0));
    writeFile(path("aac-damaged.aac"), damageAdtsFrames(readFile(path("aac.aac")), 0, 20));
    writeFile(path("aac-damaged-middle.aac"),
              damageAdtsFrames(readFile(path("aac.aac")), 100, 120));
    const std::string m4a = readFile(path("aac.m4a"));
    const std::size_t mdat = m4a.find("mdat");
    writeFile(path("aac-damaged.m4a"),
              damageRegion(m4a, mdat + m4a.size() / 4, mdat + m4a.size() / 2));
    const std::string mp3 = readFile(path("mp3-vbr.mp3"));
    writeFile(path("mp3-damaged.mp3"), damageRegion(mp3, mp3.size() / 3, mp3.size() / 2));
    // Cut short: the index at the front states more than the file holds.
    const std::string fast = readFile(path("aac-faststart.m4a"));
    writeFile(path("aac-faststart-cut.m4a"), fast.substr(0, fast.size() * 7 / 10));
    const std::string flac = readFile(path("flac.flac"));
    writeFile(path("flac-cut.flac"), flac.substr(0, flac.size() * 6 / 10));
    // FFmpeg numbers the streams' PIDs from 0x100: the AC-3 is 0x101.
    writeFile(path("ts-zeros.ts"), zerosBeforeTsPacket(readFile(path("h264-ac3.ts")), 0x101));
    writeFile(path("mpegh-then-aac.m4a"), firstTrackAsMpegH(readFile(path("two-tracks.m4a"))));
    // Recordings with more after their audio, which the Ogg reader finds no page in: 100 KiB of
    // zeros or 1 MiB of noise padded on, and a recording preallocated and cut short, whose
    // second half is still zeros.
    const std::string noise = damageRegion(std::string(std::size_t{1} << 20, '\0'), 0, 1 << 20);
    for (const std::string name : {"vorbis.ogg", "opus.opus"}) {
      const std::string ogg = readFile(path(name));
      const std::string stem = name.substr(0, name.find('.'));
      const std::string extension = name.substr(name.find('.'));
      writeFile(path(stem + "-zeros-after" + extension), ogg + std::string(100 << 10, '\0'));
      writeFile(path(stem + "-noise-after" + extension), ogg + noise);
    }
    const std::string longNoise =
        damageRegion(std::string(std::size_t{20} << 20, '\0'), 0, std::size_t{20} << 20);
    writeFile(path("ts-noise-after.ts"), readFile(path("ts-noise-after.ts")) + longNoise);
    // An ID3v1 tag after a WavPack file's last block, as taggers add it: after the APEv2 tag or
    // alone; and bytes that are no tag after the tags.
    const std::string id3v1 = std::string("TAGTalk").append(128 - 7, '\0');
    const std::string junk = noise.substr(0, 1000);
    const std::string wavpack = readFile(path("wavpack.wv"));
    writeFile(path("wavpack-id3v1.wv"), wavpack + id3v1);
    writeFile(path("wavpack-untagged-id3v1.wv"), readFile(path("wavpack-untagged.wv")) + id3v1);
    writeFile(path("wavpack-junk.wv"), wavpack + junk);
    writeFile(path("wavpack-id3v1-junk.wv"), wavpack + id3v1 + junk);
    // Tags without a header, which the WavPack reader steps over only on disk and at the end.
    for (const auto& [name, version] :
         {std::pair{"apev1", 1000u}, std::pair{"apev2-footer", 2000u}}) {
      const std::string headerless = apeTagWithoutHeader(wavpack, version);
      writeFile(path(std::string("wavpack-") + name + ".wv"), headerless);
      writeFile(path(std::string("wavpack-") + name + "-id3v1.wv"), headerless + id3v1);
    }
    const std::string opus = readFile(path("long-speech.opus"));
    writeFile(path("opus-half-zeros.opus"),
              opus.substr(0, opus.size() / 2) + std::string(opus.size() - opus.size() / 2, '\0'));
    writeFile(path("mp4-bits.mp4"), flipBits(readFile(path("video.mp4"))));
    // One sample that is no number among 80,000, as a damaged float file holds.
    std::vector<float> speech = speechFloats();
    speech[40000] = std::numeric_limits<float>::quiet_NaN();
    folder_->writeWav("float-nan.wav", 16000, 1, speech);
    // FFmpeg's own length of each file's audio: the samples its command line decodes, at 16 kHz.
    const std::string lengths = folder_->path("lengths.txt");
    const std::string measure =
        "cd " + folder_->root().string() +
        " && for f in *.*; do case $f in *.png|*.sh|*.txt|*.f32) continue;; esac; m=; "
        // FFmpeg's own choice of track does not ask for a decoder.
        "case $f in mpegh-*) m='-map 0:a:1';; esac; "
        "printf '%s %s\\n' \"$f\" $(ffmpeg -nostdin -v quiet -i \"$f\" $m -vn -sn -dn -ac 1 "
        "-ar 16000 -f f32le - | wc -c); done > " +
        lengths;
    ASSERT_EQ(std::system(measure.c_str()), 0);
    std::istringstream lines(readFile(lengths));
    std::string name;
    std::size_t bytes = 0;
    while (lines >> name >> bytes) lengths_[name] = bytes / sizeof(float);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string path(const std::string& name) { return folder_->path(name); }
  // The first 80,000 samples (5 s) of the speech at 16 kHz.
  static std::vector<float> speechFloats() {
    const std::string bytes = readFile(path("speech.f32"));
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    samples.resize(80000, 0.0f);
    return samples;
  }

  static TestFolder* folder_;
  static std::map<std::string, std::size_t> lengths_;
};

TestFolder* AudioCorpus::folder_ = nullptr;
std::map<std::string, std::size_t> AudioCorpus::lengths_;

// Samples at 16 kHz a load may differ from FFmpeg's own decode by: 4 ms, the resampler's
// edges and the rounding of two different converters.
constexpr double kToleranceSamples = 64;

// Whether `line` is `expected`, whose "%" (if any) stands for a time at most 0.01 s from
// `seconds`.
bool saysAtTime(const std::string& line, const std::string& expected, double seconds) {
  const auto numbers = engine_test::numbersIn(line, expected);
  return numbers && std::all_of(numbers->begin(), numbers->end(),
                                [&](double time) { return std::fabs(time - seconds) <= 0.01; });
}

TEST_F(AudioCorpus, EveryFileLoadsToFfmpegsOwnLength) {
  const char* const names[] = {
      "speech.wav",
      "wav-u8.wav",
      "wav-s16.wav",
      "wav-s24.wav",
      "wav-s32.wav",
      "wav-f32.wav",
      "wav-f64.wav",
      "wav-alaw.wav",
      "wav-mulaw.wav",
      "wav-ima-adpcm.wav",
      "wav-ms-adpcm.wav",
      "wav-extensible-6ch.wav",
      "wav-8ch.wav",
      "wav-192k.wav",
      "w64.w64",
      "aiff.aiff",
      "flac.flac",
      "flac-96k-6ch.flac",
      "mp3-cbr-plain.mp3",
      "mp3-vbr.mp3",
      "mp3-vbr-cover.mp3",
      "mp3-cbr-cover.mp3",
      "vorbis.ogg",
      "opus.opus",
      "opus.webm",
      "aac.m4a",
      "aac-faststart.m4a",
      "aac-6ch.m4a",
      "alac.m4a",
      "alac-faststart.m4a",
      "aac.aac",
      "gxf.gxf",
      "video.mkv",
      "video.mp4",
      "video.avi",
      "video.ts",
      "video-faststart.mp4",
      "ten-minutes.mp3",
      "mp3-zeros.mp3",
      "opus-damaged-head.opus",
      "aac-damaged.aac",
      "aac-damaged-middle.aac",
      "aac-damaged.m4a",
      "mp3-damaged.mp3",
      "aac-faststart-cut.m4a",
      "flac-cut.flac",
      "ts-zeros.ts",
      "mpegh-then-aac.m4a",
      "raw-video.mkv",
      "float-nan.wav",
      "vorbis-zeros-after.ogg",
      "vorbis-noise-after.ogg",
      "opus-zeros-after.opus",
      "opus-noise-after.opus",
      "opus-half-zeros.opus",
      "ts-zeros-after.ts",
      "ts-noise-after.ts",
      "wavpack.wv",
      "wavpack-id3v1.wv",
      "wavpack-untagged-id3v1.wv",
      "wavpack-junk.wv",
      "wavpack-id3v1-junk.wv",
      "wavpack-apev1.wv",
      "wavpack-apev1-id3v1.wv",
      "wavpack-apev2-footer.wv",
      "wavpack-apev2-footer-id3v1.wv",
      "mp4-bits.mp4",
  };
  // The one warning a load gives, a time of the audio kept standing for "%"; none for the rest.
  // Where reading stops before the end of the file, the audio before it is kept and the warning
  // says where and why.
  const std::string damaged = " is damaged after % s; the audio before it is kept";
  const std::map<std::string, std::string> warnings = {
      {"float-nan.wav", " holds 1 sample that is not a finite number; it is read as silence"},
      {"vorbis-zeros-after.ogg", damaged},
      {"vorbis-noise-after.ogg", damaged},
      {"opus-zeros-after.opus", damaged},
      {"opus-noise-after.opus", damaged},
      {"opus-half-zeros.opus", damaged},
      {"wavpack-junk.wv", damaged},
      {"wavpack-id3v1-junk.wv", damaged},
      {"ts-zeros-after.ts",
       " holds no audio in the 67.1 MB after % s; the audio before it is kept"},
  };
  for (const char* name : names) {
    ASSERT_TRUE(lengths_.contains(name)) << name << " was not made";
    const double expected = static_cast<double>(lengths_.at(name));
    ASSERT_GT(expected, 16000) << name << ": FFmpeg decodes less than a second";
    try {
      engine_test::LogCapture log(Logging::LogLevel::info);
      const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(path(name), {});
      EXPECT_NEAR(static_cast<double>(samples.size()), expected, kToleranceSamples) << name;
      const std::vector<std::string> told = engine_test::fileLines(log.lines());
      if (const auto warning = warnings.find(name); warning != warnings.end()) {
        ASSERT_EQ(told.size(), 1u) << name;
        EXPECT_TRUE(saysAtTime(told.front(), "The audio file " + path(name) + warning->second,
                               static_cast<double>(samples.size()) / 16000))
            << name << ": " << told.front();
      } else {
        EXPECT_EQ(told, std::vector<std::string>()) << name;
      }
      float peak = 0;
      bool finite = true;
      for (const float sample : samples) {
        finite = finite && std::isfinite(sample);
        peak = std::max(peak, std::fabs(sample));
      }
      EXPECT_TRUE(finite) << name;
      EXPECT_GT(peak, 0.01f) << name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << name << " was refused: " << error.what();
    }
  }
}

// A read that stops before the end of the file for a reason other than its end keeps the audio
// before it, as a player does, and tells where and why in one warning naming the file, rather
// than passing what came before off as the whole recording.
TEST_F(AudioCorpus, AReadThatStopsPartWayKeepsTheAudioBeforeIt) {
  const std::string damaged =
      secondTrackChunkPointingBack(readFile(path("video-faststart.mp4")), 40);
  const std::string file = path("chunk-back.mp4");
  writeFile(file, damaged);
  const auto whole = static_cast<double>(lengths_.at("video-faststart.mp4"));
  // A file can go back: it loads whole.
  EXPECT_NEAR(static_cast<double>(AudioProcessor::loadAudioAsFloatArray(file, {}).size()), whole,
              kToleranceSamples);
  const std::string fifo = path("chunk-back-pipe.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer = feedPipe(fifo, damaged);
  engine_test::LogCapture log(Logging::LogLevel::info);
  std::vector<float> samples;
  try {
    samples = AudioProcessor::loadAudioAsFloatArray(fifo, {});
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  writer.join();
  std::signal(SIGPIPE, previous);
  EXPECT_GT(samples.size(), 16000u);
  EXPECT_LT(static_cast<double>(samples.size()), whole - 16000);
  const std::vector<std::string> told = engine_test::fileLines(log.lines());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(saysAtTime(
      told.front(), "The audio file " + fifo + " is damaged after % s; the audio before it is kept",
      static_cast<double>(samples.size()) / 16000))
      << told.front();
}

// Through a pipe, where the demuxer cannot seek to what lies past the audio, a file loads as it
// does from disk: the tags that end a WavPack file (the APEv2 tag FFmpeg writes, an APEv1 or
// APEv2 tag without a header, an ID3v1 tag after either or alone) are the end of the input, not
// damage, while bytes after the tags, and zeros after an Ogg stream, still stop the reading with
// a warning.
TEST_F(AudioCorpus, FilesReadThroughAPipeEndAsOnDisk) {
  struct Case {
    const char* name;
    std::string warning;  // as in EveryFileLoadsToFfmpegsOwnLength; empty: none
  };
  const Case cases[] = {
      {"wavpack.wv", ""},
      {"wavpack-id3v1.wv", ""},
      {"wavpack-untagged-id3v1.wv", ""},
      {"wavpack-id3v1-junk.wv", " is damaged after % s; the audio before it is kept"},
      {"wavpack-apev1.wv", ""},
      {"wavpack-apev1-id3v1.wv", ""},
      {"wavpack-apev2-footer.wv", ""},
      {"wavpack-apev2-footer-id3v1.wv", ""},
      {"ts-noise-after.ts", ""},
      {"flac.flac", ""},
      {"opus-zeros-after.opus", " is damaged after % s; the audio before it is kept"},
  };
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const Case& test : cases) {
    const std::string fifo = path(std::string("pipe-") + test.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << test.name;
    std::thread writer = feedPipe(fifo, readFile(path(test.name)));
    engine_test::LogCapture log(Logging::LogLevel::info);
    std::vector<float> samples;
    try {
      samples = AudioProcessor::loadAudioAsFloatArray(fifo, {});
    } catch (const std::exception& error) {
      ADD_FAILURE() << test.name << " was refused: " << error.what();
    }
    writer.join();
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(lengths_.at(test.name)),
                kToleranceSamples)
        << test.name;
    const std::vector<std::string> told = engine_test::fileLines(log.lines());
    if (test.warning.empty()) {
      EXPECT_EQ(told, std::vector<std::string>()) << test.name;
    } else {
      ASSERT_EQ(told.size(), 1u) << test.name;
      EXPECT_TRUE(saysAtTime(told.front(), "The audio file " + fifo + test.warning,
                             static_cast<double>(samples.size()) / 16000))
          << test.name << ": " << told.front();
    }
  }
  std::signal(SIGPIPE, previous);
}

// Zeros after an Ogg stream that end within 65,311 bytes of the start of its last page, or 65,315
// where they cut that page short, are its end, as a file and through a pipe: its reader searches
// 65,307 bytes for a next page past the four it reads first, and meets the end of the input
// first. Zeros past the search stop the reading with a warning, a file and a pipe alike.
TEST_F(AudioCorpus, ZerosWithinAnOggReadersSearchAreTheEnd) {
  constexpr std::size_t kSearched = 65311;       // from the start of the last page
  constexpr std::size_t kSearchedInCut = 65315;  // ... when the zeros cut it short
  const auto zerosFromMiddle = [](std::size_t to) {
    return [to](const std::string& ogg, std::size_t last) {
      const std::size_t cut = last + (ogg.size() - last) / 2;
      return ogg.substr(0, cut) + std::string(last + to - cut, '\0');
    };
  };
  struct Case {
    const char* rest;
    std::function<std::string(const std::string& ogg, std::size_t lastPage)> make;
    bool warns;
  };
  const Case cases[] = {
      {"zeros after the last page",
       [&](const std::string& ogg, std::size_t last) {
         return ogg + std::string(last + kSearched - ogg.size(), '\0');
       },
       false},
      {"zeros from the middle of the last page", zerosFromMiddle(kSearchedInCut), false},
      {"zeros from the middle of the last page, a byte past the search",
       zerosFromMiddle(kSearchedInCut + 1), true},
      {"64 KiB of zeros after the last page",
       [](const std::string& ogg, std::size_t) { return ogg + std::string(65536, '\0'); }, true},
  };
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const std::string name : {"vorbis.ogg", "opus.opus", "long-speech.opus"}) {
    const std::string ogg = readFile(path(name));
    const std::size_t last = ogg.rfind("OggS");
    const auto whole = static_cast<double>(lengths_.at(name));
    for (const Case& test : cases) {
      const std::string bytes = test.make(ogg, last);
      const std::string file = path("rest-" + name);
      const std::string fifo = path("rest-pipe-" + name);
      writeFile(file, bytes);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << name;
      for (const bool piped : {false, true}) {
        const std::string where = name + ", " + test.rest + (piped ? ", through a pipe" : "");
        const std::string input = piped ? fifo : file;
        std::thread writer = piped ? feedPipe(fifo, bytes) : std::thread();
        engine_test::LogCapture log(Logging::LogLevel::info);
        std::vector<float> samples;
        try {
          samples = AudioProcessor::loadAudioAsFloatArray(input, {});
        } catch (const std::exception& error) {
          ADD_FAILURE() << where << " was refused: " << error.what();
        }
        if (writer.joinable()) writer.join();
        // What the last page held is lost where it is cut: a second at most.
        EXPECT_LT(static_cast<double>(samples.size()), whole + kToleranceSamples) << where;
        EXPECT_GT(static_cast<double>(samples.size()), whole - 16000) << where;
        const std::vector<std::string> told = engine_test::fileLines(log.lines());
        if (!test.warns) {
          EXPECT_EQ(told, std::vector<std::string>()) << where;
          continue;
        }
        ASSERT_EQ(told.size(), 1u) << where;
        EXPECT_TRUE(saysAtTime(
            told.front(),
            "The audio file " + input + " is damaged after % s; the audio before it is kept",
            static_cast<double>(samples.size()) / 16000))
            << where << ": " << told.front();
      }
      std::filesystem::remove(file);
      std::filesystem::remove(fifo);
    }
  }
  std::signal(SIGPIPE, previous);
}

// Every road that loads a file tells the host's handler of the audio left out where the file
// breaks off, in one warning naming that file: one file read whole, in pieces, or from its
// reader and resampled; several files loaded side by side, each warning on its own file.
TEST_F(AudioCorpus, EveryLoadOfAFileThatBreaksOffWarnsOnce) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  AudioProcessor::setLoadWarningHandler([&](const std::string& line) {
    std::lock_guard lock(mutex);
    warnings.push_back(line);
  });
  const std::unique_ptr<void, void (*)(void*)> removeHandler(
      &warnings, [](void*) { AudioProcessor::setLoadWarningHandler({}); });
  const std::string damaged = " is damaged after % s; the audio before it is kept";
  const std::string halfZeros = path("opus-half-zeros.opus");
  const std::pair<const char*, std::function<std::size_t()>> roads[] = {
      {"loadAudioAsFloatArray",
       [&] { return AudioProcessor::loadAudioAsFloatArray(halfZeros, {}).size(); }},
      {"loadAudioFromPath",
       [&] { return std::size_t{AudioProcessor::loadAudioFromPath(halfZeros, {}).frameLength()}; }},
      {"resampleAudio",
       [&] {
         const auto file = AudioProcessor::openAudioFile(halfZeros);
         const auto buffer = AudioProcessor::resampleAudio(*file, 16000, 1, {}, std::nullopt, 4096);
         return buffer ? std::size_t{buffer->frameLength()} : std::size_t{0};
       }},
  };
  for (const auto& [road, load] : roads) {
    warnings.clear();
    const std::size_t loaded = load();
    EXPECT_NEAR(static_cast<double>(loaded),
                static_cast<double>(lengths_.at("opus-half-zeros.opus")), kToleranceSamples)
        << road;
    ASSERT_EQ(warnings.size(), 1u) << road;
    EXPECT_TRUE(saysAtTime(warnings.front(), "The audio file " + halfZeros + damaged,
                           static_cast<double>(loaded) / 16000))
        << road << ": " << warnings.front();
  }

  const std::vector<std::string> names = {"vorbis-zeros-after.ogg", "speech.wav",
                                          "opus-noise-after.opus",  "float-nan.wav",
                                          "opus-half-zeros.opus",   "vorbis-noise-after.ogg"};
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(path(name));
  warnings.clear();
  const std::vector<AudioLoadResult> loads = AudioProcessor::loadAudioFromPaths(paths, {});
  ASSERT_EQ(loads.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(loads[i].ok()) << names[i];
    const std::string file = "The audio file " + paths[i];
    const auto told = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return line.starts_with(file + " ");
    });
    if (names[i] == "speech.wav") {
      EXPECT_EQ(told, 0) << names[i];
    } else if (names[i] == "float-nan.wav") {
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                           file + " holds 1 sample that is not a finite number; it is read as "
                                  "silence"),
                1);
    } else {
      ASSERT_EQ(told, 1) << names[i];
      const auto line = std::find_if(warnings.begin(), warnings.end(), [&](const std::string& at) {
        return at.starts_with(file + " ");
      });
      EXPECT_TRUE(
          saysAtTime(*line, file + damaged, static_cast<double>(loads[i].value().size()) / 16000))
          << *line;
    }
  }
  EXPECT_EQ(warnings.size(), names.size() - 1);
}

// Float samples outside the audio range. One that is no number is read as silence, as a player
// plays it, and told in one log line; finite samples keep their values, peaks above 1.0 too. A
// file without a finite sample, or with samples too large to make speech features of, is refused
// naming the file.
TEST_F(AudioCorpus, SamplesOutsideTheAudioRangeAreSilencedOrRefused) {
  const std::string nan = path("float-nan.wav");
  {
    engine_test::LogCapture log(Logging::LogLevel::info);
    const std::vector<float> loaded = AudioProcessor::loadAudioAsFloatArray(nan, {});
    ASSERT_EQ(loaded.size(), 80000u);
    EXPECT_EQ(loaded[40000], 0.0f);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The audio file " + nan +
                             " holds 1 sample that is not a finite number; it is read as silence"),
              1);
  }
  const std::vector<float> speech = speechFloats();
  auto scaled = [&](float factor) {
    std::vector<float> samples = speech;
    for (float& sample : samples) sample *= factor;
    return samples;
  };
  std::vector<float> noNumbers(16000, std::numeric_limits<float>::quiet_NaN());
  noNumbers[1] = std::numeric_limits<float>::infinity();
  noNumbers[2] = -std::numeric_limits<float>::infinity();
  const std::vector<float> loud = scaled(8.0f);
  ASSERT_GT(*std::max_element(loud.begin(), loud.end()), 2.0f);
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string failure;  // empty: loads as written
  };
  const Case cases[] = {
      {"float-loud.wav", loud, ""},
      {"float-1e30.wav", scaled(1e30f),
       "The audio file " + path("float-1e30.wav") +
           " holds samples too large to make speech features of (above 9e16)"},
      {"float-no-numbers.wav", noNumbers,
       "The audio file " + path("float-no-numbers.wav") +
           " holds no samples that are finite numbers"},
  };
  for (const Case& test : cases) {
    const std::string file = folder_->writeWav(test.name, 16000, 1, test.samples);
    try {
      const std::vector<float> loaded = AudioProcessor::loadAudioAsFloatArray(file, {});
      EXPECT_EQ(test.failure, "") << test.name << " loaded";
      EXPECT_EQ(loaded, test.samples) << test.name;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), test.failure) << test.name;
    }
  }
}

// FFmpeg's complaints about a damaged file go to the engine's log at their level, and nowhere
// when it logs nothing.
TEST_F(AudioCorpus, FfmpegsLinesGoToTheEnginesLog) {
  auto ffmpegLines = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("[aac @ "); });
  };
  {
    engine_test::LogCapture log(Logging::LogLevel::error);
    AudioProcessor::loadAudioAsFloatArray(path("aac-damaged-middle.aac"), {});
    EXPECT_GT(ffmpegLines(log.lines()), 0);
  }
  engine_test::LogCapture log(Logging::LogLevel::none);
  AudioProcessor::loadAudioAsFloatArray(path("aac-damaged-middle.aac"), {});
  EXPECT_EQ(ffmpegLines(log.lines()), 0);
}

}  // namespace
}  // namespace engine
