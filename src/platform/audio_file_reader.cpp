#include "platform/audio_file_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/number_format.h"
#include "base/posix_file.h"

namespace platform {

namespace internal {
namespace {

// Decoder errors in a row while it hands over what it still holds at the end of the stream,
// after which nothing more comes: each error drops what it came from, no packet is read
// meanwhile, so a decoder that kept failing would otherwise never end.
constexpr int kMaxDrainErrors = 64;

// The widest sample a PCM byte rate is counted with (64-bit), whatever a header states.
constexpr int kMaxSampleBytes = 8;
// A PCM stream may read this many times its own byte rate for each second of audio.
constexpr std::int64_t kPcmRateMargin = 2;
// Calls in a row in which the demuxer asks to be called again without moving on in the file,
// after which it counts as stuck.
constexpr int kMaxIdleRetries = 64;
// Streams of a file looked at, while its header is read, for an audio stream whose index grows:
// real files hold a handful of tracks, and the look happens before each of the opener's reads.
constexpr unsigned kMaxStreamsLooked = 256;

// An APEv2 tag begins with a header and ends with a footer of this many bytes.
constexpr int kApeTagEdgeBytes = 32;
// The most an APE tag's size may state, as FFmpeg's reader allows.
constexpr std::int64_t kMaxApeTagBytes = std::int64_t{16} << 20;
// An ID3v1 tag is this many bytes from "TAG", at the very end of a file.
constexpr int kId3v1Bytes = 128;

// Packets FFmpeg probes for a compressed stream hidden in a stream whose header says PCM (MP3
// or AC-3 in a WAV). By default it probes up to 2500 packets, all of its probes again at each
// doubling of the data: 4 ms of a 5 ms load of a 3-second WAV. The first packet's probe still
// finds what the header hides.
constexpr const char* kProbePackets = "1";

// Where FFmpeg may read from: local files (a FIFO is one too). A file that names a network
// address (an SDP description, a playlist of URLs) is not followed there.
constexpr const char* kProtocols = "file";
// FFmpeg's buffer over the file, as large as over its own file input: twice as large for a
// pipe, where a seek back can only land in the buffer.
constexpr int kInputBufferBytes = 32768;

// Every demuxer that reads its own file, and only it. The concatenating demuxer opens the files
// a list names in contexts of its own, whose bytes the reader's count never sees (a list of a
// hundred names reads a hundred files); demuxers without a file of their own read none.
const char* singleFileFormats() {
  static const std::string names = [] {
    std::string list;
    void* state = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&state)) {
      if ((format->flags & AVFMT_NOFILE) != 0 || std::strcmp(format->name, "concat") == 0) {
        continue;
      }
      if (!list.empty()) list += ',';
      list += format->name;
    }
    return list;
  }();
  return names.c_str();
}

// FFmpeg's log lines, handed to the installed handler.
struct LibraryLog {
  std::mutex mutex;
  std::shared_ptr<const AudioLibraryLog> log;
};
LibraryLog& libraryLog() {
  static LibraryLog shared;
  return shared;
}

std::optional<LogLevel> levelOf(int level) {
  if (level <= AV_LOG_FATAL) return LogLevel::fault;
  if (level <= AV_LOG_ERROR) return LogLevel::error;
  if (level <= AV_LOG_INFO) return LogLevel::info;  // warnings too: the log has no level between
  if (level <= AV_LOG_DEBUG) return LogLevel::debug;
  return std::nullopt;  // trace
}

// FFmpeg's log callback. A line may come in several calls; the pieces are joined per thread
// until its newline. A C callback, so nothing here throws.
void forwardLibraryLog(void* context, int level, const char* format, va_list arguments) noexcept {
  std::shared_ptr<const AudioLibraryLog> log;
  {
    LibraryLog& shared = libraryLog();
    std::lock_guard lock(shared.mutex);
    log = shared.log;
  }
  const std::optional<LogLevel> ours = levelOf(level & 0xff);  // the low byte: flags sit above
  if (!log || !ours || !log->passes || !log->write) return;
  thread_local int printPrefix = 1;
  thread_local std::string pending;
  try {
    if (!log->passes(*ours)) return;
    char line[1024];
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix);
    pending += line;
    if (pending.empty() || pending.back() != '\n') return;
    pending.pop_back();
    log->write(*ours, pending);
    pending.clear();
  } catch (...) {
    pending.clear();
  }
}

std::string averrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// A WAVE_FORMAT_EXTENSIBLE header states the bits of each sample that carry sound beside the
// bits its container holds; FFmpeg picks its codec by the former, and reads the 24-of-32-bit
// integer PCM many recorders write as 24-bit floats (NaN and 1e31 where there was sound), and
// the float kind as nothing at all. The samples are the container's: the sound bits sit at the
// top of a 32-bit integer whose low bits are zero, or they are plain floats.
void readPcmByItsContainer(AVCodecParameters& codec) {
  constexpr unsigned kIntegerTag = 1;
  constexpr unsigned kFloatTag = 3;
  const int channels = codec.ch_layout.nb_channels;
  if (codec.codec_type != AVMEDIA_TYPE_AUDIO || channels <= 0 || codec.block_align <= 0 ||
      codec.block_align % channels != 0) {
    return;
  }
  const int width = codec.block_align / channels;
  const AVCodecID id = codec.codec_id;
  const bool statedBySoundBits =
      id == AV_CODEC_ID_PCM_F24LE || id == AV_CODEC_ID_PCM_S24LE || id == AV_CODEC_ID_NONE;
  if (!statedBySoundBits) return;
  AVCodecID container = AV_CODEC_ID_NONE;
  if (codec.codec_tag == kIntegerTag && width == 4) container = AV_CODEC_ID_PCM_S32LE;
  if (codec.codec_tag == kIntegerTag && width == 3) container = AV_CODEC_ID_PCM_S24LE;
  if (codec.codec_tag == kFloatTag && width == 4) container = AV_CODEC_ID_PCM_F32LE;
  if (codec.codec_tag == kFloatTag && width == 8) container = AV_CODEC_ID_PCM_F64LE;
  if (container == AV_CODEC_ID_NONE || container == id) return;
  codec.codec_id = container;
  codec.bits_per_coded_sample = width * 8;
}

// Counts the samples of `frame` that are no finite number, setting them to 0 when `silence`.
template <typename Sample>
std::int64_t nonFiniteIn(AVFrame& frame, bool silence) {
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
  const int planes = planar ? channels : 1;
  const auto perPlane =
      static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(planar ? 1 : channels);
  std::int64_t count = 0;
  for (int plane = 0; plane < planes; ++plane) {
    auto* samples = reinterpret_cast<Sample*>(frame.extended_data[plane]);
    for (std::size_t i = 0; i < perPlane; ++i) {
      if (std::isfinite(samples[i])) continue;
      ++count;
      if (silence) samples[i] = 0;
    }
  }
  return count;
}

// The parts of an input read so far, as disjoint ranges of byte offsets: how much of a read is
// ground no read before covered, wherever in the input each read fell and in whatever order.
class ReadRanges {
 public:
  // Adds the bytes [from, to) and returns how many of them no range held before; all of them
  // when the ranges cannot be kept, so a count never falls short.
  std::int64_t add(std::int64_t from, std::int64_t to) noexcept {
    // A range apart from the others begins with a read after a seek, which fills FFmpeg's whole
    // buffer of 32 KiB but at the end of the input: the byte bounds stop an opener long before
    // this many.
    constexpr std::size_t kMaxRanges = 4096;
    if (to <= from) return 0;
    if (ranges_.size() >= kMaxRanges) return to - from;
    try {
      return merge(from, to);
    } catch (const std::bad_alloc&) {
      return to - from;
    }
  }
  void clear() noexcept { ranges_.clear(); }

 private:
  std::int64_t merge(std::int64_t from, std::int64_t to) {
    auto at = ranges_.upper_bound(from);
    if (at != ranges_.begin() && std::prev(at)->second >= from) --at;
    std::int64_t known = 0;
    std::int64_t first = from;
    std::int64_t last = to;
    // Every range that overlaps or touches the new one merges into it.
    for (; at != ranges_.end() && at->first <= to; at = ranges_.erase(at)) {
      known += std::max<std::int64_t>(std::min(at->second, to) - std::max(at->first, from), 0);
      first = std::min(first, at->first);
      last = std::max(last, at->second);
    }
    ranges_.emplace(first, last);
    return to - from - known;
  }

  std::map<std::int64_t, std::int64_t> ranges_;  // start -> end
};

// Counts the top-level boxes of an MP4 whose headers the reading has reached. FFmpeg's demuxer
// parses each box it meets at a cost of its own, however small the box: a `moof` adds an entry
// of about 100 bytes to its index of fragments even as an empty box of 8 bytes, any box a look
// at the file's size, and a `sidx` an entry for each fragment it names (12 bytes each). Counted,
// the boxes (and the fragments a `sidx` names) bound what FFmpeg builds of a file made of them
// as the byte bounds bound the bytes. Another container's bytes read as boxes end the walk
// within a box or two: their first four bytes state hundreds of megabytes, or an impossible size.
class BoxWalker {
 public:
  // Takes the `count` bytes just read at `at`, counting the boxes whose headers begin before
  // their end, but stopping at `limit` boxes. `file` is the descriptor a header outside those
  // bytes is read from (one the reading skipped, or one they cut), or -1 for a pipe: a pipe is
  // read byte after byte, and a header a read cuts waits for the next read.
  void take(std::int64_t at, const unsigned char* bytes, std::int64_t count, int file,
            std::int64_t limit) noexcept {
    const std::int64_t end = at + count;
    while (!ended_ && boxes_ < limit && next_ < end) {
      if (held_ == 0 && next_ >= at && end - next_ >= kLookBytes) {
        std::memcpy(header_.data(), bytes + (next_ - at), kLookBytes);
        held_ = kLookBytes;
      } else if (file >= 0) {
        const ssize_t got = base::readAt(file, header_.data(), header_.size(), next_);
        held_ = static_cast<int>(std::max<ssize_t>(got, 0));
      } else {
        const std::int64_t from = next_ + held_;
        if (from < at) {  // bytes went by unseen: the walk cannot go on
          ended_ = true;
          return;
        }
        const std::int64_t to = std::min(next_ + kLookBytes, end);
        if (to > from) std::memcpy(header_.data() + held_, bytes + (from - at), to - from);
        held_ = static_cast<int>(std::max(to - next_, std::int64_t{held_}));
      }
      // What is not here yet: a pipe's next read brings it; a file ends here.
      const auto missing = [&] {
        if (file >= 0) ended_ = true;
      };
      const bool longSize = held_ >= 4 && bigEndian(0, 4) == 1;
      const int headerBytes = longSize ? kLongHeaderBytes : kHeaderBytes;
      if (held_ < headerBytes) return missing();
      const std::uint64_t size = longSize ? bigEndian(8, 8) : bigEndian(0, 4);
      // A size of 0 runs to the end of the file; one below its own header is damage, where the
      // demuxer stops.
      if (size < static_cast<std::uint64_t>(headerBytes) ||
          size > static_cast<std::uint64_t>(INT64_MAX - next_)) {
        ++boxes_;
        ended_ = true;
        return;
      }
      std::int64_t weight = 1;
      if (std::memcmp(header_.data() + 4, "sidx", 4) == 0) {
        // Its version, track, timescale, first time and offset (32 or 64 bits each), 2 bytes
        // reserved, then the count of the fragments it names.
        if (held_ <= headerBytes) return missing();
        const int countAt = headerBytes + 12 + (header_[headerBytes] == 0 ? 8 : 16) + 2;
        if (size >= static_cast<std::uint64_t>(countAt + 2)) {
          if (held_ < countAt + 2) return missing();
          weight += static_cast<std::int64_t>(bigEndian(countAt, 2));
        }
      }
      held_ = 0;
      boxes_ += weight;
      next_ += static_cast<std::int64_t>(size);
    }
  }
  std::int64_t boxes() const noexcept { return boxes_; }

 private:
  static constexpr int kHeaderBytes = 8;
  static constexpr int kLongHeaderBytes = 16;  // with a 64-bit size after the type
  static constexpr int kLookBytes = 48;        // enough for a `sidx`'s count of fragments

  std::uint64_t bigEndian(int from, int bytes) const noexcept {
    std::uint64_t value = 0;
    for (int i = from; i < from + bytes; ++i) value = value << 8 | header_[i];
    return value;
  }

  std::int64_t next_ = 0;  // where the next box's header begins
  std::array<unsigned char, kLookBytes> header_{};
  int held_ = 0;  // bytes of that box gathered so far
  bool ended_ = false;
  std::int64_t boxes_ = 0;
};

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketCloser {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameCloser {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrCloser {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct InputCloser {
  void operator()(AVIOContext* input) const {
    av_freep(&input->buffer);
    avio_context_free(&input);
  }
};

class FfmpegAudioFileReader final : public AudioFileReader {
  // Which bound on what was read stopped the load, if one did: the bytes without audio, the
  // bytes for the audio, or an MP4's boxes for the audio.
  enum class Budget { none, gap, load, boxes };

 public:
  FfmpegAudioFileReader(const std::string& path, const AudioFileReaderOptions& options)
      : path_(path),
        maxBytesWithoutAudio_(options.maxBytesWithoutAudio),
        maxBytesPerAudioSecond_(options.maxBytesPerAudioSecond),
        maxBoxes_(options.maxBoxes),
        maxBoxesPerAudioSecond_(options.maxBoxesPerAudioSecond) {
    int opened = openContainer(nullptr, false);
    if (openAgainReadingFragments_) {
      // The opener walked the fragments of a long fragmented MP4 (or of one whose audio ends
      // long before its video) up to the bound, and stopped there, with or without an error:
      // the file is opened again to read each fragment as the reading reaches it, as through a
      // pipe, where decoded audio pays for the bytes.
      format_.reset();
      restartCounts();
      maxBytesPerAudioSecond_ =
          std::min(maxBytesPerAudioSecond_, options.maxBytesPerFragmentedAudioSecond);
      opened = openContainer(openingFormat_, true);
    }
    if (opened < 0) fail("cannot be opened", opened);
    AVFormatContext* format = format_.get();
    if (int status = avformat_find_stream_info(format, nullptr); status < 0) {
      fail("has no readable streams", status);
    }
    sortLastRead();
    opened_ = true;
    readWhileOpening_.clear();
    // Each stream's PCM is named by its container first, so that the choice below sees the
    // decoder that will read it.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      readPcmByItsContainer(*format->streams[i]->codecpar);
    }
    // The best audio stream this FFmpeg can decode: a default track in a coding without a
    // decoder (MPEG-H beside AAC) gives way to the next best.
    const AVCodec* codec = nullptr;
    streamIndex_ = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex_ == AVERROR_DECODER_NOT_FOUND) fail("cannot be decoded", streamIndex_);
    if (streamIndex_ < 0 || codec == nullptr) fail("holds no audio stream", streamIndex_);
    stream_ = format->streams[streamIndex_];
    // The demuxer skips the packets of every other stream (seeking past them where it can)
    // instead of handing them over.
    setOtherStreams(AVDISCARD_ALL);
    codec_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!codec_ || !packet_ || !frame_) fail("cannot be decoded", AVERROR(ENOMEM));
    if (int status = avcodec_parameters_to_context(codec_.get(), stream_->codecpar); status < 0) {
      fail("cannot be decoded", status);
    }
    if (int status = avcodec_open2(codec_.get(), codec, nullptr); status < 0) {
      fail("cannot be decoded", status);
    }
    rate_ = codec_->sample_rate;
    channels_ = codec_->ch_layout.nb_channels;
    if (rate_ <= 0 || channels_ <= 0) fail("has no sample rate or channels", AVERROR_INVALIDDATA);
    if (auto refusal = shapeRefusal(rate_, channels_)) throw AudioFileLimitError(path_, *refusal);
    // The stream's own PCM byte rate: what its samples take in the decoder's format, or in the
    // file's coding where that is wider.
    const int codedBytes =
        std::clamp((stream_->codecpar->bits_per_coded_sample + 7) / 8, 0, kMaxSampleBytes);
    const int decodedBytes = av_get_bytes_per_sample(codec_->sample_fmt);
    pcmBytesPerFrame_ = std::int64_t{channels_} * std::max(codedBytes, decodedBytes);
    const AVRational perFrame{1, rate_};
    // A length FFmpeg guesses from the first packets' bit rate is no statement of the file: a
    // variable-rate MP3 without its length header that opens with silence is guessed at many
    // times its length. Such a length is unknown, and so is the length of a file whose fragments
    // are read as the reading reaches them: FFmpeg states that of the first few.
    if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE ||
        openAgainReadingFragments_) {
      length_ = 0;
    } else if (stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0) {
      length_ = av_rescale_q(stream_->duration, stream_->time_base, perFrame);
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      length_ = av_rescale_q(format->duration, AV_TIME_BASE_Q, perFrame);
    }
  }

  ~FfmpegAudioFileReader() override {
    // Closing runs after the fields the callback reads are gone.
    if (format_) {
      format_->interrupt_callback = {nullptr, nullptr};
      format_->opaque = nullptr;
    }
    format_.reset();  // before the input it reads
  }

  const std::string& path() const override { return path_; }
  double sampleRate() const override { return rate_; }
  int channels() const override { return channels_; }
  std::int64_t length() const override { return length_; }
  std::int64_t framePosition() const override { return position_; }

  void setFramePosition(std::int64_t frame) override {
    frame = std::max<std::int64_t>(frame, 0);
    if (frame == position_) return;
    // Past the end the stream was read to there is nothing to seek to.
    if (end_ && frame >= *end_) {
      pending_.clear();
      pendingOffset_ = 0;
      finished_ = true;
      position_ = frame;
      return;
    }
    // A short way forward is decoded through; anything else seeks.
    if (frame > position_ && frame - position_ <= pendingFrames()) {
      pendingOffset_ += static_cast<std::size_t>(frame - position_) * channelCount();
      position_ = frame;
      return;
    }
    std::int64_t target = av_rescale_q(frame, AVRational{1, rate_}, stream_->time_base);
    if (stream_->start_time != AV_NOPTS_VALUE) target += stream_->start_time;
    // A bound that stopped reading before is no bound on reading elsewhere.
    sortLastRead();
    if (budgetSpent_ != Budget::none) {
      budgetSpent_ = Budget::none;
      readFrom_ = bytesRead();
      newBytesAtLastAudio_ = newBytes_;
      boxesFrom_ = boxWalker_.boxes();
    }
    if (int status = av_seek_frame(format_.get(), streamIndex_, target, AVSEEK_FLAG_BACKWARD);
        status < 0) {
      fail("cannot seek", status);
    }
    sought_ = true;
    // The byte counts start again from here: what was read before the seek bought what was
    // decoded before it.
    sortLastRead();
    readFrom_ = bytesRead();
    newBytesAtLastAudio_ = newBytes_;
    readToFromNextRead_ = true;
    bytesForAudio_ = 0;
    otherBytes_ = 0;
    boxesFrom_ = boxWalker_.boxes();
    boxesForAudio_ = 0;
    lastPacketEnd_ = -1;
    avcodec_flush_buffers(codec_.get());
    converter_.reset();
    pending_.clear();
    pendingOffset_ = 0;
    draining_ = false;
    finished_ = false;
    stoppedEarly_ = false;
    drainErrors_ = 0;
    seekTarget_ = frame;
    position_ = frame;
  }

  std::string endReason() const override {
    if (!endReason_.empty() || !stoppedEarly_ || !finished_) return endReason_;
    return stopText();
  }
  std::int64_t nonFiniteSamples() const override { return nonFinite_; }

  std::size_t read(float* interleaved, std::size_t frames) override {
    std::size_t written = 0;
    const std::size_t channels = channelCount();
    while (written < frames) {
      if (pendingFrames() == 0 && !decodeNext()) break;
      const std::size_t take =
          std::min(frames - written, static_cast<std::size_t>(pendingFrames()));
      std::memcpy(interleaved + written * channels, pending_.data() + pendingOffset_,
                  take * channels * sizeof(float));
      pendingOffset_ += take * channels;
      written += take;
    }
    position_ += static_cast<std::int64_t>(written);
    if (written < frames && finished_ && !end_) end_ = position_;
    return written;
  }

 private:
  std::size_t channelCount() const { return static_cast<std::size_t>(channels_); }
  std::int64_t pendingFrames() const {
    return static_cast<std::int64_t>((pending_.size() - pendingOffset_) / channelCount());
  }

  // Every failure of FFmpeg's reads after the byte budget ran out comes from the budget.
  [[noreturn]] void fail(const std::string& what, int status) const {
    if (namesOtherFiles_) {
      throw AudioFileError(path_, "The audio file " + path_ +
                                      " names other files to read; only the file itself is read");
    }
    switch (budgetSpent_) {
      case Budget::none:
        break;
      case Budget::gap:
        throw AudioFileLimitError(path_, "The audio file " + path_ + " holds more than " +
                                             std::to_string(maxBytesWithoutAudio_) +
                                             " bytes in a row that decode to no audio");
      case Budget::load:
        throw AudioFileLimitError(path_, "The audio file " + path_ + " holds more than " +
                                             std::to_string(bytesPerAudioSecond()) +
                                             " bytes for each second of the audio it decodes to");
      case Budget::boxes:
        throw AudioFileLimitError(path_, "The audio file " + path_ + " holds more than " +
                                             std::to_string(maxBoxes_) + " boxes, and " +
                                             std::to_string(maxBoxesPerAudioSecond_) +
                                             " more for each second of the audio it decodes to");
    }
    throw AudioFileError(path_,
                         "The audio file " + path_ + " " + what + ": " + averrorText(status));
  }

  // The stream ended without a sample: a file of only undecodable packets, or of none (a header
  // or tags alone). Refused, never read as an empty recording; `status` is the last decoder
  // error, 0 when there was none.
  [[noreturn]] void failWithoutAudio(int status) const {
    if (budgetSpent_ != Budget::none) fail("cannot be read", status);
    if (status != 0) {
      throw AudioFileLimitError(
          path_, "The audio file " + path_ + " cannot be decoded: " + averrorText(status));
    }
    throw AudioFileLimitError(path_, "The audio file " + path_ + " holds no audio");
  }

  // Reading stops before the end of the input, for any reason but its end: damage the demuxer
  // cannot pass (a page it cannot find, a box of an impossible size), a read error, a byte
  // bound. The audio decoded so far is kept, as players keep it, and endReason() says where and
  // why; the file fails only when it has yielded no audio (from its start).
  void stopReading(int status) {
    if (!heardAudio_ && !sought_) {
      fail(decodedAny_ ? "cannot be read to its end" : "cannot be read", status);
    }
    stoppedEarly_ = true;
    draining_ = true;
    avcodec_send_packet(codec_.get(), nullptr);
  }

  // The line that tells where reading stopped and why, in the words of a person who keeps the
  // file, once the stream has ended: a bound on bytes read, else the input's read error, else
  // damage.
  std::string stopText() const {
    constexpr double kBytesPerMegabyte = 1e6;
    constexpr int kTimeDecimals = 2;
    const double seconds = static_cast<double>(end_.value_or(position_)) / rate_;
    const std::string after = "after " + base::formatFixed(seconds, kTimeDecimals) + " s";
    const std::string file = "The audio file " + path_;
    switch (budgetSpent_) {
      case Budget::gap:
        return file + " holds no audio in the " +
               base::formatGeneral(static_cast<double>(bytesWithoutAudio_) / kBytesPerMegabyte, 3) +
               " MB " + after;
      case Budget::load:
        return file + " holds more than " + std::to_string(bytesPerAudioSecond()) +
               " bytes for each second of its audio " + after;
      case Budget::boxes:
        return file + " holds more than " + std::to_string(maxBoxesPerAudioSecond_) +
               " boxes for each second of its audio " + after;
      case Budget::none:
        break;
    }
    if (const AVIOContext* input = format_->pb; input != nullptr && input->error != 0) {
      return file + " cannot be read " + after + ": " + averrorText(input->error);
    }
    return file + " is damaged " + after;
  }

  // The bytes a second of the opening format may read, for messages.
  std::int64_t bytesPerAudioSecond() const {
    return std::max(maxBytesPerAudioSecond_, kPcmRateMargin * pcmBytesPerFrame_ * rate_);
  }

  // Why a stream of `rate` Hz and `channels` channels cannot be read; nothing when it can.
  std::optional<std::string> shapeRefusal(int rate, int channels) const {
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
      return "The audio file " + path_ + " has a sample rate of " + std::to_string(rate) +
             " Hz; audio rates lie between " + std::to_string(kMinSampleRate) + " and " +
             std::to_string(kMaxSampleRate) + " Hz";
    }
    if (channels > kMaxChannels) {
      return "The audio file " + path_ + " has " + std::to_string(channels) +
             " channels; at most " + std::to_string(kMaxChannels) + " can be mixed";
    }
    return std::nullopt;
  }

  // Opens the file's container into format_ and returns FFmpeg's status: probed, or as `known`
  // when a first opening found it; with `fragmentsAsRead`, an MP4's opener stops at its first
  // media data and its reading takes each later fragment as it reaches it.
  int openContainer(const AVInputFormat* known, bool fragmentsAsRead) {
    if (const int opened = openInput(); opened < 0) return opened;
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) fail("cannot be opened", AVERROR(ENOMEM));
    // FFmpeg asks between its reads whether to stop, so a budget holds inside one call too.
    format->interrupt_callback = {&FfmpegAudioFileReader::interrupt, this};
    // The file itself is the one input FFmpeg reads: a playlist's further files are refused.
    format->opaque = this;
    format->io_open = &FfmpegAudioFileReader::refuseOtherFiles;
    format->pb = input_.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (fragmentsAsRead) format->flags |= AVFMT_FLAG_IGNIDX;
    opening_ = format;
    AVDictionary* settings = nullptr;
    av_dict_set(&settings, "max_probe_packets", kProbePackets, 0);
    av_dict_set(&settings, "protocol_whitelist", kProtocols, 0);
    av_dict_set(&settings, "format_whitelist", singleFileFormats(), 0);
    // A local path is a file whatever its name holds: without the prefix FFmpeg would read
    // "notes:2024.wav" as a protocol named "notes".
    const std::string url = "file:" + path_;
    // On failure FFmpeg frees the context itself.
    const int opened = avformat_open_input(&format, url.c_str(), known, &settings);
    av_dict_free(&settings);
    opening_ = nullptr;
    if (opened >= 0) format_.reset(format);
    return opened;
  }

  // Opens the file into input_, FFmpeg's input read through readInput: its status.
  int openInput() {
    input_.reset();
    file_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid()) return AVERROR(errno);
    // As FFmpeg's own file input: a pipe cannot seek, anything else can.
    struct stat facts {};
    seekable_ = ::fstat(file_.get(), &facts) != 0 || !S_ISFIFO(facts.st_mode);
    inputAt_ = 0;
    const int bufferBytes = seekable_ ? kInputBufferBytes : 2 * kInputBufferBytes;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferBytes));
    AVIOContext* input =
        buffer == nullptr
            ? nullptr
            : avio_alloc_context(buffer, bufferBytes, 0, this, &FfmpegAudioFileReader::readInput,
                                 nullptr, &FfmpegAudioFileReader::seekInput);
    if (input == nullptr) {
      av_free(buffer);
      return AVERROR(ENOMEM);
    }
    input->seekable = seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
    input_.reset(input);
    return 0;
  }
  // FFmpeg's reads of the file. FFmpeg asks whether to stop before each (see interrupt), and
  // the boxes of an MP4 are counted as the reading reaches them. A C callback, so nothing here
  // throws.
  static int readInput(void* opaque, std::uint8_t* into, int size) noexcept {
    auto* self = static_cast<FfmpegAudioFileReader*>(opaque);
    if (interrupt(self) != 0) return AVERROR_EXIT;
    const ssize_t got = base::readSome(self->file_.get(), into, static_cast<std::size_t>(size));
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    if (self->walksBoxes()) {
      // The walk stops past the bound, which stops the reading before its next read.
      self->boxWalker_.take(self->inputAt_, into, got, self->seekable_ ? self->file_.get() : -1,
                            self->boxesAllowed() + 1);
      self->checkBoxes();
    }
    self->inputAt_ += got;
    return static_cast<int>(got);
  }
  static std::int64_t seekInput(void* opaque, std::int64_t offset, int whence) noexcept {
    auto* self = static_cast<FfmpegAudioFileReader*>(opaque);
    if (whence == AVSEEK_SIZE) {
      // A pipe's size is unknown: 0, as FFmpeg's own file input says.
      struct stat facts {};
      if (::fstat(self->file_.get(), &facts) != 0) return AVERROR(errno);
      return S_ISFIFO(facts.st_mode) ? 0 : facts.st_size;
    }
    const off_t at = ::lseek(self->file_.get(), offset, whence);
    if (at < 0) return AVERROR(errno);
    self->inputAt_ = at;
    return at;
  }
  // Whether the boxes read are counted: while the container is unknown, and in an MP4.
  bool walksBoxes() const noexcept {
    const AVInputFormat* container = containerRead();
    return container == nullptr || container == mp4Format();
  }
  bool readsMp4() const noexcept {
    const AVInputFormat* container = containerRead();
    return container != nullptr && container == mp4Format();
  }
  // The demuxer reading the file; none while FFmpeg still probes it.
  const AVInputFormat* containerRead() const noexcept {
    const AVFormatContext* format = format_ ? format_.get() : opening_;
    return format != nullptr ? format->iformat : nullptr;
  }
  static const AVInputFormat* mp4Format() noexcept {
    static const AVInputFormat* const mp4 = av_find_input_format("mov");
    return mp4;
  }
  // Spends the budget on boxes, if the reading of an MP4 has reached more than it allows: true
  // when it did. Checked as soon as a read reaches them, so audio decoded later pays for none.
  bool checkBoxes() noexcept {
    if (budgetSpent_ != Budget::none || !readsMp4() || boxWalker_.boxes() <= boxesAllowed()) {
      return false;
    }
    budgetSpent_ = Budget::boxes;
    noteOpenerWalkingFragments();
    return true;
  }
  // The boxes the reading may have reached: since the start or the last seek, a fixed number and
  // more for each second of audio decoded since.
  std::int64_t boxesAllowed() const noexcept { return boxesFrom_ + maxBoxes_ + boxesForAudio_; }

  // Every count of what was read as it stood before the first byte, for a second opening.
  void restartCounts() noexcept {
    budgetSpent_ = Budget::none;
    boxWalker_ = BoxWalker{};
    boxesFrom_ = 0;
    boxesForAudio_ = 0;
    audioIndexEntries_ = 0;
    audioIndexGrowths_ = 0;
    probedBytes_ = 0;
    readWhileOpening_.clear();
    newBytes_ = 0;
    readTo_ = 0;
    readToFromNextRead_ = false;
    lastReadAt_ = 0;
    lastInputBytesRead_ = 0;
    readFrom_ = 0;
    newBytesAtLastAudio_ = 0;
    bytesWithoutAudio_ = 0;
  }

  // FFmpeg's interrupt callback: a C callback, so nothing here throws.
  static int interrupt(void* opaque) noexcept {
    auto* self = static_cast<FfmpegAudioFileReader*>(opaque);
    if (self->budgetSpent_ != Budget::none) return 1;
    self->sortLastRead();
    self->noteAudioIndexGrowth();
    const std::int64_t read = self->bytesRead();
    if (self->newBytes_ - self->newBytesAtLastAudio_ > self->maxBytesWithoutAudio_) {
      self->budgetSpent_ = Budget::gap;
      self->bytesWithoutAudio_ = self->newBytes_ - self->newBytesAtLastAudio_;
      self->noteOpenerWalkingFragments();
    } else if (!self->checkBoxes() &&
               read - self->readFrom_ - self->otherBytes_ - self->maxBytesWithoutAudio_ >
                   self->bytesForAudio_) {
      if (self->othersDiscarded_) {
        self->handOverOtherStreams();
      } else {
        self->budgetSpent_ = Budget::load;
      }
    }
    return self->budgetSpent_ != Budget::none ? 1 : 0;
  }

  // While the header is read, counts the looks (one before each of the opener's reads) at which
  // the index of the file's audio streams had grown: an MP4's opener that visits the fragments
  // of a file it can seek in adds each one's packets as it goes, while an index read whole
  // (an MP4's `moov`) grows once.
  void noteAudioIndexGrowth() noexcept {
    if (opening_ == nullptr) return;
    const unsigned streams = std::min(opening_->nb_streams, kMaxStreamsLooked);
    std::int64_t entries = 0;
    for (unsigned i = 0; i < streams; ++i) {
      const AVStream* stream = opening_->streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      entries += avformat_index_get_entries_count(stream);
    }
    if (entries > audioIndexEntries_) ++audioIndexGrowths_;
    audioIndexEntries_ = entries;
  }
  // The bound on bytes without audio (or on boxes) met while an MP4 opens, after its audio's index
  // grew at more than one look: the opener was walking the file's fragments (each costs it a seek
  // and a read of 32 KiB, and FFmpeg's index of fragments grows with each) rather than searching
  // for what the file lacks. Such a file is opened again, once, to read its fragments as the
  // reading reaches them (see the constructor); any other opener that meets a bound is refused.
  void noteOpenerWalkingFragments() noexcept {
    if (opening_ == nullptr || (opening_->flags & AVFMT_FLAG_IGNIDX) != 0 ||
        opening_->pb == nullptr || (opening_->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0 ||
        !readsMp4() || audioIndexGrowths_ < 2) {
      return;
    }
    openAgainReadingFragments_ = true;
    openingFormat_ = opening_->iformat;
  }

  // Sets how the demuxer treats every stream but the audio one.
  void setOtherStreams(AVDiscard discard) noexcept {
    bool others = false;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (static_cast<int>(i) == streamIndex_) continue;
      format_->streams[i]->discard = discard;
      others = true;
    }
    othersDiscarded_ = others && discard == AVDISCARD_ALL;
  }
  // The per-second bound charges the audio stream's own bytes and the container's, not other
  // streams': where the demuxer reads the skipped streams' blocks all the same (Matroska reads
  // every block of a raw or lossless video), they are handed over from here on and counted
  // apart, and the count starts again. The gap bound still counts every byte, so a file that
  // never yields audio stops there whatever its other streams hold.
  void handOverOtherStreams() noexcept {
    setOtherStreams(AVDISCARD_DEFAULT);
    readFrom_ = bytesRead();
    otherBytes_ = 0;
    bytesForAudio_ = 0;
  }
  // FFmpeg's opener of further inputs (a playlist's entries): each is refused. A C callback, so
  // nothing here throws.
  static int refuseOtherFiles(AVFormatContext* format, AVIOContext** /*io*/, const char* /*url*/,
                              int /*flags*/, AVDictionary** /*options*/) noexcept {
    if (auto* self = static_cast<FfmpegAudioFileReader*>(format->opaque)) {
      self->namesOtherFiles_ = true;
    }
    return AVERROR(EPERM);
  }
  std::int64_t readPosition() const noexcept {
    return format_->pb != nullptr ? avio_tell(format_->pb) : 0;
  }
  // The input was read to its end, with neither a read error nor a bound stopping it. Some
  // demuxers (GXF) answer the end of a whole file with an error instead of the end: there the
  // audio has ended, nothing is missing.
  bool readToItsEnd() const noexcept {
    const AVIOContext* input = format_->pb;
    return budgetSpent_ == Budget::none && input != nullptr && input->eof_reached != 0 &&
           input->error == 0;
  }
  // Whether the input ends, right after the last packet, in tags and nothing more: an APE tag
  // (an APEv2 tag with its header, as FFmpeg's WavPack muxer ends every file, or an APEv1 or
  // APEv2 tag of items and a footer alone), an ID3v1 tag, or the one followed by the other. The
  // demuxer steps over an APE tag only where it can seek to the end to find it, and only where
  // it is the very end: through a pipe, or followed by an ID3v1 tag (as taggers leave it), it
  // takes the tag for a block and gives up. The tags are read through to the end of the input,
  // so nothing after them goes unseen.
  bool endsInTrailingTag() {
    AVIOContext* input = format_->pb;
    if (input == nullptr || lastPacketEnd_ < 0 || budgetSpent_ != Budget::none ||
        avio_seek(input, lastPacketEnd_, SEEK_SET) < 0) {
      return false;
    }
    unsigned char next[kApeTagEdgeBytes];
    const std::optional<bool> ape = skipApeTag(*input, next);
    if (!ape) return false;
    bool tagged = *ape;
    int got = avio_read(input, next, sizeof next);
    if (got == static_cast<int>(sizeof next) && std::memcmp(next, "TAG", 3) == 0) {
      unsigned char rest[kId3v1Bytes - kApeTagEdgeBytes];
      if (avio_read(input, rest, sizeof rest) != static_cast<int>(sizeof rest)) return false;
      got = avio_read(input, next, 1);
      tagged = true;
    }
    return tagged && got <= 0 && avio_feof(input) != 0 && input->error == 0;
  }
  // Steps over the APE tag that begins where `input` stands, if one does: true when it did, false
  // when none begins there (the input is where it stood), nothing when the bytes begin like one
  // but are not. `edge` is room for a header or footer.
  std::optional<bool> skipApeTag(AVIOContext& input, unsigned char (&edge)[kApeTagEdgeBytes]) {
    const std::int64_t start = avio_tell(&input);
    const int got = avio_read(&input, edge, sizeof edge);
    if (const std::optional<ApeEdge> header = apeTagEdge(edge, got, true)) {
      if (avio_skip(&input, header->size - kApeTagEdgeBytes) < 0) return std::nullopt;
      const std::optional<ApeEdge> footer =
          apeTagEdge(edge, avio_read(&input, edge, sizeof edge), false);
      if (!footer || footer->size != header->size) return std::nullopt;
      return true;
    }
    if (avio_seek(&input, start, SEEK_SET) < 0) return std::nullopt;
    if (got == static_cast<int>(sizeof edge) && std::memcmp(edge, "TAG", 3) == 0) return false;
    // Items, then the footer that counts them and itself: a tag without a header.
    std::int64_t items = 0;
    while (avio_tell(&input) - start <= kMaxApeTagBytes) {
      if (!skipApeItem(input)) break;
      ++items;
    }
    const std::optional<ApeEdge> footer =
        apeTagEdge(edge, avio_read(&input, edge, sizeof edge), false);
    if (!footer || footer->hasHeader || footer->items != items ||
        footer->size != avio_tell(&input) - start) {
      return std::nullopt;
    }
    return true;
  }
  // Steps over one item of an APE tag (its value's size and flags, a key of printable ASCII
  // ended by a zero, the value) where `input` stands; false, having moved nowhere, when the
  // bytes there are no item.
  static bool skipApeItem(AVIOContext& input) {
    constexpr int kFieldBytes = 8;
    constexpr int kMaxKeyBytes = 255;
    const std::int64_t start = avio_tell(&input);
    unsigned char fields[kFieldBytes];
    bool item = avio_read(&input, fields, kFieldBytes) == kFieldBytes &&
                std::memcmp(fields, "APETAGEX", kFieldBytes) != 0;
    int keyBytes = 0;
    for (int c = item ? avio_r8(&input) : 0; item && c != 0; c = avio_r8(&input)) {
      item = c >= ' ' && c <= '~' && ++keyBytes <= kMaxKeyBytes;
    }
    const std::int64_t valueBytes = littleEndian32(fields);
    item = item && keyBytes > 0 && valueBytes <= kMaxApeTagBytes &&
           avio_skip(&input, valueBytes) >= 0 && avio_feof(&input) == 0;
    if (!item) avio_seek(&input, start, SEEK_SET);
    return item;
  }
  // The header or footer of an APE tag: the bytes its size counts (the items and the footer),
  // its items, and whether the tag has a header.
  struct ApeEdge {
    std::int64_t size = 0;
    std::int64_t items = 0;
    bool hasHeader = false;
  };
  // The `got` bytes of `edge` read as an APE tag's header (or footer); nothing when they are not
  // one.
  static std::optional<ApeEdge> apeTagEdge(const unsigned char (&edge)[kApeTagEdgeBytes], int got,
                                           bool header) {
    constexpr std::uint32_t kHasHeader = 1u << 31;
    constexpr std::uint32_t kIsHeader = 1u << 29;
    constexpr int kSizeAt = 12;
    constexpr int kItemsAt = 16;
    constexpr int kFlagsAt = 20;
    if (got != kApeTagEdgeBytes || std::memcmp(edge, "APETAGEX", 8) != 0) return std::nullopt;
    const std::uint32_t flags = littleEndian32(edge + kFlagsAt);
    const ApeEdge found{littleEndian32(edge + kSizeAt), littleEndian32(edge + kItemsAt),
                        (flags & kHasHeader) != 0};
    if (((flags & kIsHeader) != 0) != header || found.size < kApeTagEdgeBytes ||
        found.size > kMaxApeTagBytes) {
      return std::nullopt;
    }
    return found;
  }
  static std::uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }

  // The bytes read that count against the bound per second of audio: every one once the file
  // is open (from there on the demuxer reads the audio), but while it opens each byte of the
  // input once (see sortLastRead).
  std::int64_t bytesRead() const noexcept { return inputBytesRead() - probedBytes_; }
  std::int64_t inputBytesRead() const noexcept {
    const AVIOContext* input = openingInput();
    return input != nullptr ? input->bytes_read : 0;
  }
  const AVIOContext* openingInput() const noexcept {
    const AVFormatContext* format = format_ ? format_.get() : opening_;
    return format != nullptr ? format->pb : nullptr;
  }
  // Sorts the last read of the input, if there was one since the last call: FFmpeg asks the
  // interrupt callback before each read, when the input's position is where that read begins.
  // While the file opens, each byte of the input counts once, wherever the opener reads it and
  // however often: a transport stream's end, read again and again to find its duration, costs
  // its bytes once, and an opener that reads through a file (boxes after boxes in search of an
  // MP4's index) costs every byte it reads. Once open, the part of a read past where the
  // reading had got to is new; the rest the demuxer reads again (a transport stream's resync
  // over junk reads each byte about four times), and it counts only against the bound per
  // second. A read ahead of where the reading got to is new ground too: the demuxer reads ahead
  // only when it moves on past what it skips (another stream). The reading goes on from where
  // the opener read in order from the start, not from what it read elsewhere. A pipe, which
  // cannot go elsewhere, reads only new bytes.
  void sortLastRead() noexcept {
    const AVIOContext* input = openingInput();
    if (input == nullptr) return;
    if (const std::int64_t read = input->bytes_read - lastInputBytesRead_; read > 0) {
      if (readToFromNextRead_) readTo_ = lastReadAt_;
      readToFromNextRead_ = false;
      const std::int64_t end = lastReadAt_ + read;
      std::int64_t onward = 0;
      if (lastReadAt_ <= readTo_) {
        onward = std::max<std::int64_t>(end - readTo_, 0);
      } else if (opened_) {
        onward = read;
      }
      if (onward > 0) readTo_ = end;
      if (opened_) {
        newBytes_ += onward;
      } else {
        const std::int64_t fresh = readWhileOpening_.add(lastReadAt_, end);
        probedBytes_ += read - fresh;
        newBytes_ += fresh;
      }
    }
    lastInputBytesRead_ = input->bytes_read;
    lastReadAt_ = input->pos;
  }

  // Decodes the next frame into pending_; false at the end of the stream.
  bool decodeNext() {
    while (!finished_) {
      int status = avcodec_receive_frame(codec_.get(), frame_.get());
      if (status == 0) {
        drainErrors_ = 0;
        decodedAny_ = true;
        takeFrame();
        av_frame_unref(frame_.get());
        if (pendingFrames() > 0) return true;
        continue;
      }
      if (status == AVERROR_EOF) {
        // Nothing at all decoded from the start of the file: it is not audio we can read. (Past
        // a seek to its end there is nothing to decode, and that is no fault of the file.)
        if (!decodedAny_ && lastError_ != 0) failWithoutAudio(lastError_);
        if (!heardAudio_ && !sought_) failWithoutAudio(0);
        if (!heardFinite_ && !sought_) {
          throw AudioFileLimitError(
              path_, "The audio file " + path_ + " holds no samples that are finite numbers");
        }
        finished_ = true;
        // A rate converter still holds the last few samples of a converted part.
        pending_.clear();
        pendingOffset_ = 0;
        flushConverter();
        return pendingFrames() > 0;
      }
      if (status != AVERROR(EAGAIN)) {
        // The decoder dropped what it could not decode (an odd byte at the end of PCM data, a
        // damaged frame): skip it, as players do. However many follow one another, the next
        // packet may decode; the byte bounds end a file that never does.
        lastError_ = status;
        if (draining_) {
          if (++drainErrors_ > kMaxDrainErrors) {
            if (!decodedAny_) failWithoutAudio(status);
            finished_ = true;
            break;
          }
          continue;
        }
      }
      feedPacket();
    }
    return false;
  }

  // Hands the decoder the next packet of the audio stream, or the end of the stream.
  void feedPacket() {
    int idleRetries = 0;
    while (!draining_) {
      const std::int64_t before = readPosition();
      int status = av_read_frame(format_.get(), packet_.get());
      // An error at the end of the input ends the stream too (see readToItsEnd and
      // endsInTrailingTag), but a demuxer that asks to be called again there still holds
      // packets to hand over.
      const bool ended =
          status == AVERROR_EOF || (status < 0 && status != AVERROR(EAGAIN) && decodedAny_ &&
                                    (readToItsEnd() || endsInTrailingTag()));
      if (ended) {
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        return;
      }
      if (status == AVERROR(EAGAIN)) {
        // The demuxer lost its footing in damage (a transport stream's run of zeros) and finds
        // it again on the next call. The byte bounds stop a file that never yields audio; one
        // that asks again without moving on is stopped here.
        idleRetries = readPosition() == before ? idleRetries + 1 : 0;
        if (idleRetries > kMaxIdleRetries) {
          stopReading(status);
          return;
        }
        continue;
      }
      if (status < 0) {
        stopReading(status);
        return;
      }
      lastPacketEnd_ = readPosition();
      if (packet_->stream_index != streamIndex_) {
        // Another stream's packet: one read while the streams were probed, or one handed over
        // because the demuxer reads it anyway (see handOverOtherStreams).
        otherBytes_ += packet_->size;
        av_packet_unref(packet_.get());
        continue;
      }
      status = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      // A packet the decoder refuses is damage, whatever the error says (the AAC decoder
      // reports some as a feature it lacks, or as not permitted): skipped, as players do; the
      // rest of the file still decodes. A file of nothing but such packets is not audio, and
      // says so at its end, or when a byte bound stops it.
      if (status < 0 && status != AVERROR(EAGAIN)) {
        lastError_ = status;
        continue;
      }
      return;
    }
  }

  // Converts the decoded frame to interleaved floats in pending_, dropping what lies before a
  // seek target. A frame in another rate or channel count than the stream opened with goes
  // through a converter to the opening format; one that cannot be converted ends the stream.
  void takeFrame() {
    const AVFrame& frame = *frame_;
    pending_.clear();
    pendingOffset_ = 0;
    if (frame.nb_samples <= 0) return;
    heardAudio_ = true;
    silenceNonFinite();
    sortLastRead();
    newBytesAtLastAudio_ = newBytes_;
    if (frame.sample_rate > 0) {
      // A frame's samples times a byte count of megabytes stays far inside 64 bits.
      bytesForAudio_ +=
          std::max(std::int64_t{frame.nb_samples} * maxBytesPerAudioSecond_ /
                       std::max(frame.sample_rate, kMinSampleRate),
                   std::int64_t{frame.nb_samples} * kPcmRateMargin * pcmBytesPerFrame_);
      boxesForAudio_ += std::int64_t{frame.nb_samples} * maxBoxesPerAudioSecond_ /
                        std::max(frame.sample_rate, kMinSampleRate);
    }
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    const Shape shape{format, frame.sample_rate, channels};
    // A converter for an earlier shape hands over what it still holds first.
    if (converter_ && !(converterShape_ == shape)) flushConverter();
    const bool sameShape = channels == channels_ && frame.sample_rate == rate_;
    if (!sameShape) {
      if (auto refusal = shapeRefusal(frame.sample_rate, channels); refusal || channels <= 0) {
        endReason_ =
            refusal.value_or("The audio file " + path_ + " changes to a stream without channels");
        finished_ = true;
        return;
      }
    }
    const auto count = static_cast<std::size_t>(frame.nb_samples);
    const std::size_t width = channelCount();
    if (sameShape && format == AV_SAMPLE_FMT_FLT) {
      pending_.resize(count * width);
      std::memcpy(pending_.data(), frame.extended_data[0], pending_.size() * sizeof(float));
    } else if (sameShape && format == AV_SAMPLE_FMT_FLTP) {
      pending_.resize(count * width);
      for (std::size_t c = 0; c < width; ++c) {
        const auto* plane = reinterpret_cast<const float*>(frame.extended_data[c]);
        for (std::size_t i = 0; i < count; ++i) pending_[i * width + c] = plane[i];
      }
    } else if (!convertWithSwr(frame, shape)) {
      return;
    }
    if (seekTarget_) dropBeforeSeekTarget(frame);
  }

  // Float samples that are no number, or infinite (a damaged float file), are played as
  // silence, as players play them, before anything else sees them: they would poison every
  // sum made of them. Counted for the caller to report.
  void silenceNonFinite() {
    AVFrame& frame = *frame_;
    const auto packed = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame.format));
    const bool single = packed == AV_SAMPLE_FMT_FLT;
    if (!single && packed != AV_SAMPLE_FMT_DBL) {
      heardFinite_ = true;
      return;
    }
    const std::int64_t found =
        single ? nonFiniteIn<float>(frame, false) : nonFiniteIn<double>(frame, false);
    if (found < std::int64_t{frame.nb_samples} * frame.ch_layout.nb_channels) heardFinite_ = true;
    if (found == 0) return;
    if (int status = av_frame_make_writable(&frame); status < 0) fail("cannot be decoded", status);
    if (single) {
      nonFiniteIn<float>(frame, true);
    } else {
      nonFiniteIn<double>(frame, true);
    }
    nonFinite_ += found;
  }

  // The input a converter was set up for.
  struct Shape {
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int rate = 0;
    int channels = 0;
    bool operator==(const Shape&) const = default;
  };

  // Converts `frame` (of `shape`) to the opening format, appending to pending_. False, with the
  // stream ended and the reason kept, when no converter can be made for it.
  bool convertWithSwr(const AVFrame& frame, const Shape& shape) {
    if (!converter_) {
      SwrContext* context = nullptr;
      // Same channel count: the frame's own layout on both sides, so nothing is remixed. A
      // change of count remixes between the standard layouts of the two counts.
      AVChannelLayout in{};
      AVChannelLayout out{};
      if (shape.channels == channels_) {
        av_channel_layout_copy(&in, &frame.ch_layout);
        av_channel_layout_copy(&out, &frame.ch_layout);
      } else {
        av_channel_layout_default(&in, shape.channels);
        av_channel_layout_default(&out, channels_);
      }
      const int made = swr_alloc_set_opts2(&context, &out, AV_SAMPLE_FMT_FLT, rate_, &in,
                                           shape.format, shape.rate, 0, nullptr);
      av_channel_layout_uninit(&in);
      av_channel_layout_uninit(&out);
      if (made < 0 || context == nullptr || swr_init(context) < 0) {
        swr_free(&context);
        if (shape.channels == channels_ && shape.rate == rate_) {
          fail("has a sample format that cannot be converted", AVERROR(EINVAL));
        }
        endReason_ = "The audio file " + path_ + " changes to a format that cannot be converted";
        finished_ = true;
        return false;
      }
      converter_.reset(context);
      converterShape_ = shape;
    }
    convertInto(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    return true;
  }

  // Runs the converter over `count` input frames (none: what it still holds), appending.
  void convertInto(const std::uint8_t** input, int count) {
    const int room = swr_get_out_samples(converter_.get(), count);
    if (room < 0) fail("cannot be converted", room);
    const std::size_t at = pending_.size();
    pending_.resize(at + static_cast<std::size_t>(room) * channelCount());
    auto* out = reinterpret_cast<std::uint8_t*>(pending_.data() + at);
    const int converted = swr_convert(converter_.get(), &out, room, input, count);
    if (converted < 0) fail("cannot be converted", converted);
    pending_.resize(at + static_cast<std::size_t>(converted) * channelCount());
  }

  // Appends what a rate converter still holds to pending_ and lets the converter go.
  void flushConverter() {
    if (!converter_) return;
    if (converterShape_.rate != rate_) convertInto(nullptr, 0);
    converter_.reset();
  }

  // After a seek, decoding restarts at a packet at or before the target; the frame's time
  // tells how many of its samples precede the target.
  void dropBeforeSeekTarget(const AVFrame& frame) {
    std::int64_t stamp = frame.best_effort_timestamp;
    if (stamp == AV_NOPTS_VALUE) {
      seekTarget_.reset();
      return;
    }
    if (stream_->start_time != AV_NOPTS_VALUE) stamp -= stream_->start_time;
    const std::int64_t first = av_rescale_q(stamp, stream_->time_base, AVRational{1, rate_});
    const std::int64_t skip = *seekTarget_ - first;
    const std::int64_t available = pendingFrames();
    if (skip >= available) {
      pending_.clear();
      return;
    }
    if (skip > 0) pendingOffset_ = static_cast<std::size_t>(skip) * channelCount();
    seekTarget_.reset();
  }

  std::string path_;
  base::FileDescriptor file_;
  bool seekable_ = false;
  std::int64_t inputAt_ = 0;                         // where the next read of the file begins
  std::unique_ptr<AVIOContext, InputCloser> input_;  // FFmpeg's input, over file_
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  std::unique_ptr<AVPacket, PacketCloser> packet_;
  std::unique_ptr<AVFrame, FrameCloser> frame_;
  AVFormatContext* opening_ = nullptr;      // the context while avformat_open_input runs
  std::int64_t audioIndexEntries_ = 0;      // ... and its audio streams' index entries by then
  int audioIndexGrowths_ = 0;               // ... and the looks at which that index had grown
  bool openAgainReadingFragments_ = false;  // see noteOpenerWalkingFragments
  const AVInputFormat* openingFormat_ = nullptr;  // ... and the demuxer found then
  bool opened_ = false;                           // the streams are found: the audio is being read
  std::int64_t probedBytes_ = 0;                  // bytes the opener read again
  ReadRanges readWhileOpening_;                   // the bytes of the input the opener has read
  std::int64_t newBytes_ = 0;                     // bytes read that no read before had read
  std::int64_t readTo_ = 0;              // where the reading (in order from the start) got to
  bool readToFromNextRead_ = false;      // a seek moved the reading: it goes on from the next read
  std::int64_t lastReadAt_ = 0;          // where the input stood at the last sorting of reads
  std::int64_t lastInputBytesRead_ = 0;  // ... and the bytes it had read by then
  bool namesOtherFiles_ = false;         // the file asked for another input, and was refused
  std::unique_ptr<SwrContext, SwrCloser> converter_;
  Shape converterShape_;
  AVStream* stream_ = nullptr;
  int streamIndex_ = -1;
  int rate_ = 0;
  int channels_ = 0;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
  std::vector<float> pending_;  // decoded interleaved frames not yet read
  std::size_t pendingOffset_ = 0;
  std::optional<std::int64_t> seekTarget_;
  bool draining_ = false;
  bool finished_ = false;
  bool decodedAny_ = false;
  bool heardAudio_ = false;     // a frame of at least one sample was decoded
  bool heardFinite_ = false;    // ... and one of them was a finite number
  std::int64_t nonFinite_ = 0;  // samples silenced for being no finite number
  bool sought_ = false;         // the stream was read from elsewhere than its start
  int drainErrors_ = 0;
  int lastError_ = 0;
  std::int64_t lastPacketEnd_ = -1;  // where the input stood after the last packet, if known
  std::optional<std::int64_t> end_;  // the frame the stream was read to its end at
  std::int64_t maxBytesWithoutAudio_;
  std::int64_t maxBytesPerAudioSecond_;
  std::int64_t maxBoxes_;
  std::int64_t maxBoxesPerAudioSecond_;
  BoxWalker boxWalker_;                // the boxes of an MP4 the reading has reached
  std::int64_t boxesFrom_ = 0;         // ... by the last seek
  std::int64_t boxesForAudio_ = 0;     // what the audio decoded since then lets the reading reach
  std::int64_t pcmBytesPerFrame_ = 0;  // one frame of the stream as PCM
  std::int64_t readFrom_ = 0;          // bytes read before the last seek
  std::int64_t newBytesAtLastAudio_ = 0;
  std::int64_t bytesForAudio_ = 0;  // what the audio decoded since then lets the read take
  std::int64_t otherBytes_ = 0;     // other streams' packets handed over since then
  bool othersDiscarded_ = false;    // other streams exist and the demuxer skips them
  Budget budgetSpent_ = Budget::none;
  std::int64_t bytesWithoutAudio_ = 0;  // new bytes since the last audio when the gap bound stopped
  std::string endReason_;
  // Reading stopped before the end of the input (the bound, read error or damage that stopped
  // it stays as it was until the next seek).
  bool stoppedEarly_ = false;
};

}  // namespace
}  // namespace internal

void AudioFileReader::setLibraryLog(AudioLibraryLog log) {
  auto shared = std::make_shared<const AudioLibraryLog>(std::move(log));
  {
    internal::LibraryLog& library = internal::libraryLog();
    std::lock_guard lock(library.mutex);
    library.log = std::move(shared);
  }
  static std::once_flag installed;
  std::call_once(installed, [] { av_log_set_callback(&internal::forwardLibraryLog); });
}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path,
                                                       const AudioFileReaderOptions& options) {
  // FFmpeg's lines go to the installed handler, never to standard error; real failures come
  // back as AudioFileError.
  static std::once_flag routed;
  std::call_once(routed, [] { av_log_set_callback(&internal::forwardLibraryLog); });
  // A device (a terminal, /dev/urandom behind a name ending in .ul) is not a file of audio,
  // however long it would go on being read. What cannot be looked at is left to the opening,
  // which says why.
  struct stat facts {};
  if (::stat(path.c_str(), &facts) == 0 && !S_ISREG(facts.st_mode) && !S_ISFIFO(facts.st_mode)) {
    throw AudioFileError(path, "The audio file " + path + " is not a regular file or a pipe");
  }
  return std::make_unique<internal::FfmpegAudioFileReader>(path, options);
}

}  // namespace platform
