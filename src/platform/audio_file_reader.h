#pragma once
// Reading audio files of any format FFmpeg knows (WAV, FLAC, MP3, Ogg, M4A, ...) as 32-bit
// float frames at the file's own rate and channel count.
//
//   auto file = platform::AudioFileReader::open("talk.mp3");   // throws AudioFileError
//   file->setFramePosition(file->sampleRate() * 5);             // from five seconds in
//   std::vector<float> frames(4096 * file->channels());
//   std::size_t got = file->read(frames.data(), 4096);          // interleaved; 0 at the end
//
// `length()` is what the container states, 0 where it states nothing (a length FFmpeg would
// only guess from the bit rate counts as nothing). For compressed streams it is an estimate
// taken from headers, so callers that want the whole file read until read() returns 0 rather
// than trusting it. Frame positions count decoded frames from the start
// of the stream.
//
// Files come from strangers. Only a local path is read, as a file whatever characters its name
// holds ("notes:2024.wav" names no protocol), and only when it is a regular file or a pipe (a
// device such as /dev/urandom is refused by name). Sample rates outside [kMinSampleRate,
// kMaxSampleRate] are refused at open, so resampling to speech rates expands a file's frames at
// most fourfold, and so are more than kMaxChannels channels. PCM whose header states fewer
// sound bits than each sample's container holds (24 bits in 32) is read as the integer or float
// PCM its container holds; a float sample that is not a finite number (NaN, infinite) is read as
// 0, as players play it, and counted (nonFiniteSamples()); a file read from its start to its end
// without one finite sample is refused. The stream read is the best audio stream FFmpeg has a
// decoder for: a default track in a coding it cannot decode gives way to the next. A damaged
// stretch costs that stretch: any packet the decoder rejects, whatever its error, is skipped, and
// a demuxer that loses its way in damage (a transport stream's run of zeros) is asked again.
// Reading that stops before the end for any reason but the end of the file (damage the demuxer
// cannot read past, such as junk after an Ogg stream; a read error; a byte bound below) ends the
// stream there, as players end it: the audio decoded so far is kept, and endReason() names the
// time and the reason; a file that stops so before yielding any audio fails, naming the reason.
// A demuxer that stops on tags that end the input right after its last packet (an APE tag, with
// a header or without, an ID3v1 tag, or the one followed by the other) has read to the end: a
// WavPack file through a pipe, where its reader cannot seek to the APE tag to step over it, or
// with an ID3v1 tag after that one. Anything after the tags is damage still.
// A stream that changes its rate or channels part way (a chained Ogg, an MP3 whose frames change
// rate) is converted to the format it opened with; a part that cannot be converted ends the
// stream there, and endReason() says why.
//
// Bytes read are bounded by the audio they yield. Streams other than the audio one are discarded,
// so the bytes the demuxer skips past (a video track) are not read where it can seek. A stream
// that goes on without decoding to audio (zeros after a valid head, through a pipe) stops once it
// has read `maxBytesWithoutAudio` bytes of the input since its last sample, each counted once
// however often the demuxer reads it again, even inside one of FFmpeg's reads; one whose short
// stretches of audio keep resetting that count (audio, a long run of zeros, audio again) stops
// once the read has taken more than `maxBytesWithoutAudio` plus, for every second of audio
// decoded, `maxBytesPerAudioSecond` or twice the stream's own PCM byte rate, whichever is larger.
// That second count is of the audio stream's bytes and the container's, each time they are read:
// where a demuxer reads the discarded streams' blocks all the same (Matroska), once the count is
// passed their packets are handed over and counted apart, and the count starts again, so raw or
// lossless video beside the audio is read at any rate; the first count takes every stream's
// bytes. Both counts start again at each seek. While the file opens, both count each byte of the
// input once, wherever FFmpeg's opener reads it and however often: a transport stream's end,
// read again and again to find its duration, costs its bytes once, and nothing the opener
// indexes starts them again: FFmpeg's index of a file's fragments grows with each box it parses,
// so only decoded audio pays for more. An opener that reads a file through in search of what it
// lacks (an MP4's index, or more of the audio after it) stops at `maxBytesWithoutAudio`. An MP4
// whose opener meets that bound while it walks the file's fragments (the audio's index grew at
// two of its reads or more: a long fragmented recording, or one whose audio ends long before its
// video) is opened again, once, to read each fragment as the reading reaches it, as a pipe reads
// it, with `maxBytesPerFragmentedAudioSecond` for each second of audio; its length is then the
// one the file states of itself (a `mehd`, or a `sidx` naming every fragment), else unknown.
// What FFmpeg builds of an MP4 grows with what its boxes declare, not with their bytes (an empty
// `moof` of 8 bytes costs it about 100 bytes of memory, a constant-size sample table of 20 bytes
// an index entry for each of the millions of samples it states), so what each box FFmpeg parses
// declares is counted before FFmpeg has it, as a file or a pipe, from the start or the last seek:
// past `maxIndexBytes` plus `maxIndexBytesPerAudioSecond` for each second of audio decoded, FFmpeg
// gets the file only up to that box, and the reading stops as at a byte bound. An opener that
// meets that bound while it walks the fragments of a file is opened again as above; any other is
// refused.
// A file is refused as undecodable only when it ends, or a bound stops it, without having
// yielded any audio.
//
// FFmpeg's own log lines never reach standard error: they go to the handler that
// setLibraryLog() installs, at their level, and nowhere without one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log_sink.h"

namespace platform {

// A file that cannot be opened, is not audio, or fails to decode. The message names the file
// and the reason; path() is the file it concerns (empty when an error was made without one).
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  AudioFileError(std::string path, const std::string& message)
      : std::runtime_error(message), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file refused as a whole, by one of the reader's bounds (its rate, its channels, bytes read
// before it yields any audio) or for holding no audio at all (every packet fails to decode, or
// there is none): not a damaged stretch that could be skipped, so loaders pass it on as it is.
class AudioFileLimitError : public AudioFileError {
 public:
  using AudioFileError::AudioFileError;
};

struct AudioFileReaderOptions {
  // Bytes read since the last decoded sample (or the start) after which reading stops.
  // Real files interleave their audio far more densely; a cover image or a video stretch of
  // tens of megabytes between two audio packets still passes.
  std::int64_t maxBytesWithoutAudio = std::int64_t{64} << 20;
  // Bytes a read may take for each second of audio it decodes, beyond the above: 16 MiB
  // (128 Mbit/s) is more than any compressed audio with its cover art, tags or an interleaved
  // compressed video needs. PCM of a higher byte rate is allowed twice its own rate instead.
  std::int64_t maxBytesPerAudioSecond = std::int64_t{16} << 20;
  // The same, where an MP4's opener met `maxBytesWithoutAudio` walking the fragments of a file
  // and the file is read fragment by fragment (see above), if it is the smaller: the opener has
  // spent that bound already, and each fragment costs the reading its own boxes, its audio and a
  // read of 32 KiB, while FFmpeg's index of fragments grows by about 100 bytes for every empty
  // 8-byte box between them.
  std::int64_t maxBytesPerFragmentedAudioSecond = std::int64_t{1} << 20;
  // What FFmpeg's MP4 demuxer may build of the boxes it parses (its index of fragments, each
  // track's index of samples and the copies an edit list makes of it, tables), in bytes as the
  // boxes declare it, before the audio (or a seek), and more for each second of audio decoded.
  // An honest recording of four hours with video at 60 frames a second counts about 86 MB of it
  // before its first sample; one read fragment by fragment a few kilobytes a second.
  std::int64_t maxIndexBytes = std::int64_t{96} << 20;
  std::int64_t maxIndexBytesPerAudioSecond = std::int64_t{64} << 10;
};

// Where FFmpeg's log lines go: `passes` says whether a level is wanted at all (a line of a level
// it refuses is never formatted), `write` takes one line without its newline. Either may be
// called from any thread that reads a file.
struct AudioLibraryLog {
  std::function<bool(LogLevel)> passes;
  std::function<void(LogLevel, std::string_view)> write;
};

class AudioFileReader {
 public:
  // The range of sample rates real audio uses: telephone-era 4 kHz up to the 768 kHz of studio
  // converters. A header outside it is damaged or hostile (1 Hz would make each second of
  // input into hours of 16 kHz output).
  static constexpr int kMinSampleRate = 4000;
  static constexpr int kMaxSampleRate = 768000;
  // The most channels FFmpeg's converter mixes (its SWR_CH_MAX); also what keeps a read piece
  // of a few thousand frames small whatever the header says.
  static constexpr int kMaxChannels = 64;

  // Opens the best audio stream of `path`. Throws AudioFileError.
  static std::unique_ptr<AudioFileReader> open(const std::string& path,
                                               const AudioFileReaderOptions& options = {});
  // Routes FFmpeg's log (process-wide) to `log`; an empty handler drops every line.
  static void setLibraryLog(AudioLibraryLog log);

  virtual ~AudioFileReader() = default;
  // The path the file was opened from, for messages.
  virtual const std::string& path() const = 0;
  virtual double sampleRate() const = 0;
  virtual int channels() const = 0;
  // Frames the container states (an estimate for compressed streams); 0 when unknown.
  virtual std::int64_t length() const = 0;
  virtual std::int64_t framePosition() const = 0;
  // Moves to frame `frame` (clamped at 0); positions past the end make read() return 0. The
  // reading goes on from that very frame; in a compressed stream the decoder starts again at the
  // packet holding it, without the packet before, so the samples up to that packet's end (at most
  // one packet: 1024 in AAC) may differ slightly from those a reading from the start gives, in a
  // file of a fragment per frame as in any other. Throws AudioFileError when the stream cannot
  // seek.
  virtual void setFramePosition(std::int64_t frame) = 0;
  // Decodes up to `frames` frames into `interleaved` (frames × channels floats) and returns
  // how many it wrote; 0 only at the end of the stream. Throws AudioFileError.
  virtual std::size_t read(float* interleaved, std::size_t frames) = 0;
  // Why the stream ended before the end of the file, naming the file: where and why reading
  // stopped ("... is damaged after 5.53 s", "... holds no audio in the 67.1 MB after 10.27 s"),
  // or a part in a format that cannot be converted; empty when it ended at the end or has not
  // ended.
  virtual std::string endReason() const { return {}; }
  // Samples (a frame holds one per channel) read so far that were no finite number and were
  // read as 0.
  virtual std::int64_t nonFiniteSamples() const { return 0; }
};

}  // namespace platform
