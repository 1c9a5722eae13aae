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
// The bytes at the end of each read of a pipe held back for its next read while its boxes are
// counted: a box header there, and what the box declares, arrive whole with the next.
constexpr int kHeldBackBytes = 64;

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

// What FFmpeg's MP4 demuxer builds of the boxes it parses, in bytes, counted from what each box
// declares as the reading reaches its header, before FFmpeg has it: the walk follows the boxes
// FFmpeg descends into at any depth and passes over media data and every other box's contents.
// Every box costs FFmpeg its parsing; a `moof`, and each fragment a `sidx` names, an entry of its
// index of fragments with a part for each track (a `sidx` whose fragments lie before those known
// also moves every entry after them); a track its stream, and the decoder that probes it; the
// samples a sample table or a `trun` states an entry each of the track's index, built whole when
// the track ends, and each edit of an edit list that selects media a copy of that index; a table's
// entries their own. Audio whose samples all last one tick (PCM in QuickTime) is indexed by pieces
// of 1024 samples instead. Where FFmpeg jumps over a part of the file (to a fragment a `sidx`
// names, or past media data), the walk jumps with it and counts nothing it skips; a read elsewhere
// (media data, the file's last bytes) counts nothing. Another container's bytes read as boxes end
// the walk within a box or two: their first four bytes state hundreds of megabytes, or an
// impossible size.
class BoxWalker {
 public:
  // What a file holds too much of, by the box whose cost passed the bound.
  enum class Kind { boxes, fragments, tracks, samples, edits, entries };

  // The bytes of one read: `count` bytes at `at`, of which the first `usable` go to FFmpeg now
  // (a pipe's last few wait for its next read, which brings what their boxes declare). `file`
  // is the descriptor bytes past them are read from, or -1 for a pipe.
  struct Read {
    std::int64_t at = 0;
    const unsigned char* bytes = nullptr;
    std::int64_t count = 0;
    std::int64_t usable = 0;
    int file = -1;
    std::int64_t fileSize = 0;  // of the file, as it opened
  };

  // Walks the boxes whose headers begin in the usable bytes of `read`, and returns where the first
  // one begins whose cost takes the total past `limit`, if one does.
  std::optional<std::int64_t> take(const Read& read, std::int64_t limit) noexcept {
    read_ = read;
    limit_ = limit;
    cut_.reset();
    const std::int64_t end = read.at + read.usable;
    if (next_ < read.at) {
      // FFmpeg jumped past the box the walk stands at: past the rest of a box that holds it, or
      // to a fragment a `sidx` names, where it parses again; or into media data, where it parses
      // nothing.
      if (read.file < 0) return std::nullopt;
      const auto holder = std::find(levels_.rbegin(), levels_.rend(), read.at);
      if (holder != levels_.rend()) {
        levels_.erase(std::prev(holder.base()), levels_.end());
      } else if (namedFragment(read.at)) {
        levels_.clear();
      } else {
        return std::nullopt;
      }
      next_ = read.at;
    }
    while (!ended_ && next_ < end) {
      while (!levels_.empty() && next_ >= levels_.back()) levels_.pop_back();
      if (!step()) break;
    }
    return cut_;
  }
  std::int64_t cost() const noexcept { return cost_; }
  Kind over() const noexcept { return over_; }
  // The length the file states of itself, in seconds, from a `mehd` or a `sidx`'s durations; 0
  // where it states none.
  double statedSeconds() const noexcept { return statedSeconds_; }

 private:
  // FFmpeg's costs, in bytes: parsing a box; an entry of the index of fragments and its part for
  // each track; a track's stream; an entry of a track's index with what each sample adds beside
  // it, and the entry alone (for each edit's copy); a table's entry.
  static constexpr std::int64_t kBoxCost = 64;
  static constexpr std::int64_t kFragmentCost = 48;
  static constexpr std::int64_t kFragmentTrackCost = 56;
  static constexpr std::int64_t kTrackCost = std::int64_t{512} << 10;
  static constexpr std::int64_t kSampleCost = 32;
  static constexpr std::int64_t kIndexEntryCost = 24;
  static constexpr std::int64_t kTableEntryCost = 8;
  static constexpr std::int64_t kMovedEntryCost = 2;
  // The entries of an edit list read to tell the edits that select media: real lists hold one or
  // two; those past them count as selecting.
  static constexpr std::int64_t kEditsRead = 64;
  // The samples of one entry of FFmpeg's index where audio samples last one tick each.
  static constexpr std::int64_t kSamplesPerPiece = 1024;
  // FFmpeg parses boxes no deeper than this.
  static constexpr std::size_t kMaxDepth = 16;
  static constexpr int kHeaderBytes = 8;
  static constexpr int kLongHeaderBytes = 16;  // with a 64-bit size after the type
  static constexpr int kFieldBytes = 40;       // what the walk reads of a box past its header

  // The track whose boxes are being walked, as far as its index costs.
  struct Track {
    std::int64_t samples = 0;  // that its sample tables state
    std::int64_t edits = 0;    // edits of its edit lists that select media
    bool sound = false;        // its handler says sound
    bool tickSamples = false;  // its time table states one duration of one tick
    std::int64_t charged = 0;  // what its index has cost so far
  };

  static bool is(std::uint32_t type, const char (&name)[5]) noexcept {
    return type == fourcc(name);
  }
  static constexpr std::uint32_t fourcc(const char (&name)[5]) noexcept {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
  }
  // The boxes FFmpeg parses the contents of as boxes.
  static bool isContainer(std::uint32_t type) noexcept {
    static constexpr std::array<std::uint32_t, 18> kContainers = {
        fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl"),
        fourcc("dinf"), fourcc("edts"), fourcc("mvex"), fourcc("moof"), fourcc("traf"),
        fourcc("udta"), fourcc("tref"), fourcc("sinf"), fourcc("schi"), fourcc("rmra"),
        fourcc("ilst"), fourcc("wave"), fourcc("meta")};
    return std::find(kContainers.begin(), kContainers.end(), type) != kContainers.end();
  }

  // What a box of `type` adds to, for messages.
  static Kind kindOf(std::uint32_t type) noexcept {
    if (is(type, "moof") || is(type, "sidx")) return Kind::fragments;
    if (is(type, "trak")) return Kind::tracks;
    if (is(type, "stsz") || is(type, "stz2") || is(type, "trun")) return Kind::samples;
    if (is(type, "elst")) return Kind::edits;
    if (is(type, "stts") || is(type, "ctts") || is(type, "stsc") || is(type, "stco") ||
        is(type, "co64") || is(type, "stss") || is(type, "stps") || is(type, "sdtp")) {
      return Kind::entries;
    }
    return Kind::boxes;
  }

  // Copies the `count` bytes at `at` into `into`: from the read, or from the file; false when
  // they are not there (yet).
  bool fetch(std::int64_t at, unsigned char* into, std::int64_t count) const noexcept {
    const std::int64_t readEnd = read_.at + read_.count;
    if (at >= read_.at && at + count <= readEnd) {
      std::memcpy(into, read_.bytes + (at - read_.at), static_cast<std::size_t>(count));
      return true;
    }
    if (read_.file < 0) return false;
    return base::readAt(read_.file, into, static_cast<std::size_t>(count), at) == count;
  }
  static std::uint64_t bigEndian(const unsigned char* bytes, int count) noexcept {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
  }

  void charge(std::int64_t bytes, Kind kind) noexcept {
    cost_ = bytes > INT64_MAX - cost_ ? INT64_MAX : cost_ + bytes;
    if (!cut_ && cost_ > limit_) {
      cut_ = boxStart_;
      over_ = kind;
    }
  }
  static std::int64_t times(std::int64_t a, std::int64_t b) noexcept {
    return b != 0 && a > INT64_MAX / b ? INT64_MAX : a * b;
  }

  // Walks the box at next_: false when its header is not there yet.
  bool step() noexcept {
    std::array<unsigned char, kLongHeaderBytes + kFieldBytes> box{};
    const std::int64_t parentEnd = levels_.empty() ? INT64_MAX : levels_.back();
    if (!fetch(next_, box.data(), kHeaderBytes)) return waitOrEnd();
    std::uint64_t size = bigEndian(box.data(), 4);
    const std::uint32_t type = static_cast<std::uint32_t>(bigEndian(box.data() + 4, 4));
    int header = kHeaderBytes;
    if (size == 1) {
      if (!fetch(next_ + kHeaderBytes, box.data() + kHeaderBytes, 8)) return waitOrEnd();
      size = bigEndian(box.data() + kHeaderBytes, 8);
      header = kLongHeaderBytes;
    }
    boxStart_ = next_;
    charge(kBoxCost, kindOf(type));
    if (size == 0) size = static_cast<std::uint64_t>(parentEnd - next_);  // to its parent's end
    if (size < static_cast<std::uint64_t>(header)) {
      // Damage: FFmpeg stops parsing the box holding it (the file, at the top).
      if (levels_.empty()) {
        ended_ = true;
      } else {
        next_ = levels_.back();
      }
      return true;
    }
    const std::int64_t end = size > static_cast<std::uint64_t>(parentEnd - next_)
                                 ? parentEnd
                                 : next_ + static_cast<std::int64_t>(size);
    const std::int64_t payload = next_ + header;
    // What the walk reads of the contents: those that are there.
    std::int64_t fields = std::min<std::int64_t>(kFieldBytes, end - payload);
    unsigned char* field = box.data() + header;
    while (fields > 0 && !fetch(payload, field, fields)) --fields;
    if (fields < std::min<std::int64_t>(kFieldBytes, end - payload) && read_.file < 0 &&
        read_.usable < read_.count) {
      return waitOrEnd();  // a pipe's next read brings them
    }
    if (isContainer(type)) {
      if (is(type, "trak")) {
        track_ = Track{};
        ++tracks_;
        charge(kTrackCost, Kind::tracks);
      }
      if (is(type, "moof")) chargeFragments(1, next_, next_);
      if (levels_.size() < kMaxDepth) {
        levels_.push_back(end);
        next_ = payload + (is(type, "meta") ? 4 : 0);  // a full box: its version and flags first
        return true;
      }
    } else {
      leaf(type, payload, end, field, fields);
    }
    next_ = end;
    return true;
  }

  // The leaf box of `type` whose contents run from `payload` to `end`, of which `fields` bytes
  // are in `field`.
  void leaf(std::uint32_t type, std::int64_t payload, std::int64_t end, const unsigned char* field,
            std::int64_t fields) noexcept {
    const auto u32 = [&](int at) -> std::int64_t {
      return at + 4 <= fields ? static_cast<std::int64_t>(bigEndian(field + at, 4)) : 0;
    };
    if (is(type, "stsz") || is(type, "stz2")) {
      track_.samples += u32(8);
      chargeTrack();
    } else if (is(type, "trun")) {
      charge(times(u32(4), kSampleCost), Kind::samples);
    } else if (is(type, "stts")) {
      track_.tickSamples = u32(4) == 1 && u32(12) == 1;
      charge(times(u32(4), kTableEntryCost), Kind::entries);
      chargeTrack();
    } else if (is(type, "hdlr")) {
      // As FFmpeg takes it: sound, video or subtitles; any other kind (QuickTime's second
      // handler, of data) leaves the track as it was.
      if (fields >= 12) {
        const auto kind = static_cast<std::uint32_t>(bigEndian(field + 8, 4));
        if (is(kind, "soun")) track_.sound = true;
        if (is(kind, "vide") || is(kind, "subp") || is(kind, "clcp")) track_.sound = false;
      }
      chargeTrack();
    } else if (kindOf(type) == Kind::entries) {
      charge(times(u32(4), kTableEntryCost), Kind::entries);
    } else if (is(type, "elst")) {
      edits(payload, end, field, fields);
    } else if (is(type, "sidx")) {
      sidx(payload, end, field, fields);
    } else if (is(type, "mvhd") && fields >= 24) {
      timescale_ = field[0] == 1 ? u32(20) : u32(12);
    } else if (is(type, "mehd") && fields >= 8 && timescale_ > 0) {
      const std::uint64_t duration =
          field[0] == 1 && fields >= 12 ? bigEndian(field + 4, 8) : bigEndian(field + 4, 4);
      statedSeconds_ = std::max(statedSeconds_, static_cast<double>(duration) / timescale_);
    }
  }

  // What the current track's index costs by now: charged as it grows.
  void chargeTrack() noexcept {
    const std::int64_t entries =
        track_.sound && track_.tickSamples ? track_.samples / kSamplesPerPiece + 1 : track_.samples;
    const std::int64_t cost = times(entries, kSampleCost + times(track_.edits, kIndexEntryCost));
    if (cost > track_.charged) {
      charge(cost - track_.charged, track_.edits > 0 ? Kind::edits : Kind::samples);
      track_.charged = cost;
    }
  }

  // An edit list: each edit that selects media (one whose media time is not -1) has FFmpeg copy
  // the track's index; an edit whose entry is not at hand counts as one.
  void edits(std::int64_t payload, std::int64_t end, const unsigned char* field,
             std::int64_t fields) noexcept {
    if (fields < 8) return;
    const std::int64_t count = static_cast<std::int64_t>(bigEndian(field + 4, 4));
    const int entryBytes = field[0] == 1 ? 20 : 12;
    const int timeAt = field[0] == 1 ? 8 : 4;  // the media time, after the segment's duration
    const int timeBytes = field[0] == 1 ? 8 : 4;
    charge(times(count, kTableEntryCost), Kind::entries);
    std::int64_t selecting = 0;
    std::array<unsigned char, 20> entry{};
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t at = payload + 8 + i * entryBytes;
      if (i == kEditsRead || at + entryBytes > end || !fetch(at, entry.data(), entryBytes)) {
        selecting += count - i;
        break;
      }
      const std::uint64_t time = bigEndian(entry.data() + timeAt, timeBytes);
      const bool empty = timeBytes == 4 ? time == 0xffffffffu : time == ~std::uint64_t{0};
      if (!empty) ++selecting;
    }
    track_.edits += selecting;
    chargeTrack();
  }

  // A `sidx`: an entry of the index of fragments for each fragment it names, moving every entry
  // after it where its fragments lie before those known. In a file, its fragments are where
  // FFmpeg may jump, and their durations the file's length.
  void sidx(std::int64_t payload, std::int64_t end, const unsigned char* field,
            std::int64_t fields) noexcept {
    const bool wide = fields > 0 && field[0] != 0;
    const int countAt = 12 + (wide ? 16 : 8) + 2;
    if (fields < countAt + 2) return;
    const std::int64_t count = static_cast<std::int64_t>(bigEndian(field + countAt, 2));
    const std::uint64_t timescale = bigEndian(field + 8, 4);
    const std::uint64_t firstOffset = bigEndian(field + (wide ? 20 : 16), wide ? 8 : 4);
    std::int64_t offset = firstOffset > static_cast<std::uint64_t>(INT64_MAX - end)
                              ? INT64_MAX
                              : end + static_cast<std::int64_t>(firstOffset);
    const std::int64_t first = offset;
    constexpr int kEntryBytes = 12;
    std::vector<unsigned char> entries;
    const std::int64_t from = payload + countAt + 2;
    // A pipe's fragments come in order: only a file's are kept, to follow FFmpeg's jumps.
    const bool known = read_.file >= 0 && count > 0 && from + count * kEntryBytes <= end;
    try {
      if (known) entries.resize(static_cast<std::size_t>(count * kEntryBytes));
    } catch (const std::bad_alloc&) {
      entries.clear();
    }
    if (entries.empty() || !fetch(from, entries.data(), count * kEntryBytes)) {
      chargeFragments(count, first, first);
      return;
    }
    std::vector<std::int64_t> offsets;
    std::uint64_t ticks = 0;
    try {
      offsets.reserve(static_cast<std::size_t>(count));
      for (std::int64_t i = 0; i < count; ++i) {
        const unsigned char* entry = entries.data() + i * kEntryBytes;
        offsets.push_back(offset);
        const auto size = static_cast<std::int64_t>(bigEndian(entry, 4) & 0x7fffffffu);
        offset = offset > INT64_MAX - size ? INT64_MAX : offset + size;
        ticks += bigEndian(entry + 4, 4);
      }
    } catch (const std::bad_alloc&) {
      chargeFragments(count, first, first);
      return;
    }
    chargeFragments(count, first, offsets.back());
    // A `sidx` before the first fragment that names every fragment to the end of the file (or
    // to its index of random access there) states the file's length.
    if (timescale > 0 && fragments_ == count && coversTheFile(offset)) {
      statedSeconds_ = std::max(statedSeconds_, static_cast<double>(ticks) / timescale);
    }
    // Kept in order: fragments that land before those known are paid for above.
    try {
      const auto known = static_cast<std::ptrdiff_t>(named_.size());
      const bool after = named_.empty() || first >= named_.back();
      named_.insert(named_.end(), offsets.begin(), offsets.end());
      if (!after) std::inplace_merge(named_.begin(), named_.begin() + known, named_.end());
    } catch (const std::bad_alloc&) {
    }
  }

  // `count` entries of the index of fragments, for fragments from `first` to `last`: those that
  // land before the furthest known (and not on one a `sidx` named) move every entry after them.
  void chargeFragments(std::int64_t count, std::int64_t first, std::int64_t last) noexcept {
    const std::int64_t each =
        kFragmentCost + times(std::max<std::int64_t>(tracks_, 1), kFragmentTrackCost);
    charge(times(count, each), Kind::fragments);
    if (first < lastFragment_ && !namedFragment(first)) {
      charge(times(count, times(fragments_, kMovedEntryCost)), Kind::fragments);
    }
    fragments_ = fragments_ > INT64_MAX - count ? INT64_MAX : fragments_ + count;
    lastFragment_ = std::max(lastFragment_, last);
  }

  // Whether fragments that end at `end` run to the end of the file, or to an `mfra` box that
  // does.
  bool coversTheFile(std::int64_t end) const noexcept {
    if (end == read_.fileSize) return true;
    std::array<unsigned char, kHeaderBytes> header{};
    return end < read_.fileSize && fetch(end, header.data(), kHeaderBytes) &&
           std::memcmp(header.data() + 4, "mfra", 4) == 0 &&
           end + static_cast<std::int64_t>(bigEndian(header.data(), 4)) == read_.fileSize;
  }

  bool namedFragment(std::int64_t at) const noexcept {
    return std::binary_search(named_.begin(), named_.end(), at);
  }

  // A header that is not there: a pipe's next read brings it; a file ends there.
  bool waitOrEnd() noexcept {
    if (read_.file >= 0 || read_.usable == read_.count) ended_ = true;
    return false;
  }

  Read read_;
  std::int64_t limit_ = INT64_MAX;
  std::optional<std::int64_t> cut_;
  std::int64_t next_ = 0;             // where the next box's header begins
  std::vector<std::int64_t> levels_;  // where each box the walk is inside ends
  std::int64_t boxStart_ = 0;         // where the box being walked begins
  bool ended_ = false;
  std::int64_t cost_ = 0;
  Kind over_ = Kind::boxes;
  Track track_;
  std::int64_t tracks_ = 0;
  std::int64_t fragments_ = 0;       // entries of the index of fragments
  std::int64_t lastFragment_ = -1;   // where the furthest of them lies
  std::vector<std::int64_t> named_;  // the fragments `sidx` boxes name in a file, in order
  std::uint64_t timescale_ = 0;      // the movie's, which a `mehd` counts in
  double statedSeconds_ = 0;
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
  enum class Budget { none, gap, load, index };

 public:
  FfmpegAudioFileReader(const std::string& path, const AudioFileReaderOptions& options)
      : path_(path),
        maxBytesWithoutAudio_(options.maxBytesWithoutAudio),
        maxBytesPerAudioSecond_(options.maxBytesPerAudioSecond),
        maxIndexBytes_(options.maxIndexBytes),
        maxIndexBytesPerAudioSecond_(options.maxIndexBytesPerAudioSecond) {
    int opened = openContainer(nullptr, false);
    if (openAgainReadingFragments_) {
      // What the file states of its length, in the boxes the first opening walked: FFmpeg states
      // only that of the fragments it reads first.
      statedSeconds_ = counts_.boxWalker.statedSeconds();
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
    counts_.readWhileOpening.clear();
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
    if (openAgainReadingFragments_) {
      length_ = statedSeconds_ > 0 && statedSeconds_ * rate_ < static_cast<double>(INT64_MAX / 2)
                    ? static_cast<std::int64_t>(std::llround(statedSeconds_ * rate_))
                    : 0;
    } else if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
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
    if (counts_.budgetSpent != Budget::none) {
      if (stoppedEarly_ && finished_)
        boundStop_ = BoundStop{counts_.budgetSpent, end_.value_or(position_)};
      counts_.budgetSpent = Budget::none;
      counts_.readFrom = bytesRead();
      counts_.newBytesAtLastAudio = counts_.newBytes;
      counts_.boxesFrom = counts_.boxWalker.cost();
      // The input's error was the bound's, not the file's.
      if (format_->pb != nullptr && format_->pb->error == AVERROR_EXIT) format_->pb->error = 0;
    }
    if (int status = av_seek_frame(format_.get(), streamIndex_, target, AVSEEK_FLAG_BACKWARD);
        status < 0) {
      fail("cannot seek", status);
    }
    sought_ = true;
    // The byte counts start again from here: what was read before the seek bought what was
    // decoded before it.
    sortLastRead();
    counts_.readFrom = bytesRead();
    counts_.newBytesAtLastAudio = counts_.newBytes;
    counts_.readToFromNextRead = true;
    bytesForAudio_ = 0;
    otherBytes_ = 0;
    counts_.boxesFrom = counts_.boxWalker.cost();
    counts_.boxesForAudio = 0;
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
    if (!endReason_.empty() || !finished_) return endReason_;
    if (stoppedEarly_) return stopText();
    // FFmpeg's demuxer cannot go past where a bound stopped an earlier reading: it ends there,
    // and that bound is why.
    if (boundStop_ && end_.value_or(position_) <= boundStop_->frame) {
      return stopText(boundStop_->budget);
    }
    return endReason_;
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
    switch (counts_.budgetSpent) {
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
      case Budget::index:
        throw AudioFileLimitError(
            path_, "The audio file " + path_ + " holds too many " + indexedText() +
                       " to index: FFmpeg would build more than " + std::to_string(maxIndexBytes_) +
                       " bytes of them, and " + std::to_string(maxIndexBytesPerAudioSecond_) +
                       " more for each second of the audio it decodes to");
    }
    throw AudioFileError(path_,
                         "The audio file " + path_ + " " + what + ": " + averrorText(status));
  }

  // The stream ended without a sample: a file of only undecodable packets, or of none (a header
  // or tags alone). Refused, never read as an empty recording; `status` is the last decoder
  // error, 0 when there was none.
  [[noreturn]] void failWithoutAudio(int status) const {
    if (counts_.budgetSpent != Budget::none) fail("cannot be read", status);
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
  std::string stopText() const { return stopText(counts_.budgetSpent); }
  std::string stopText(Budget budget) const {
    constexpr double kBytesPerMegabyte = 1e6;
    constexpr int kTimeDecimals = 2;
    const double seconds = static_cast<double>(end_.value_or(position_)) / rate_;
    const std::string after = "after " + base::formatFixed(seconds, kTimeDecimals) + " s";
    const std::string file = "The audio file " + path_;
    switch (budget) {
      case Budget::gap:
        return file + " holds no audio in the " +
               base::formatGeneral(
                   static_cast<double>(counts_.bytesWithoutAudio) / kBytesPerMegabyte, 3) +
               " MB " + after;
      case Budget::load:
        return file + " holds more than " + std::to_string(bytesPerAudioSecond()) +
               " bytes for each second of its audio " + after;
      case Budget::index:
        return file + " holds too many " + indexedText() + " for each second of its audio " + after;
      case Budget::none:
        break;
    }
    if (const AVIOContext* input = format_->pb; input != nullptr && input->error != 0) {
      return file + " cannot be read " + after + ": " + averrorText(input->error);
    }
    return file + " is damaged " + after;
  }

  // What an MP4 held too much of, for messages.
  std::string indexedText() const {
    switch (counts_.boxWalker.over()) {
      case BoxWalker::Kind::boxes:
        return "boxes";
      case BoxWalker::Kind::fragments:
        return "fragments";
      case BoxWalker::Kind::tracks:
        return "tracks";
      case BoxWalker::Kind::samples:
        return "samples";
      case BoxWalker::Kind::edits:
        return "edits of its samples";
      case BoxWalker::Kind::entries:
        return "table entries";
    }
    return "boxes";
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
    fileSize_ = seekable_ ? static_cast<std::int64_t>(facts.st_size) : 0;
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
  // what an MP4's boxes declare is counted before FFmpeg has them: a read ends before the box
  // that passes the bound, so FFmpeg never builds what it declares. A pipe's last few bytes wait
  // for its next read, which brings the rest of what their box declares. A C callback, so
  // nothing here throws.
  static int readInput(void* opaque, std::uint8_t* into, int size) noexcept {
    auto* self = static_cast<FfmpegAudioFileReader*>(opaque);
    if (interrupt(self) != 0) return AVERROR_EXIT;
    return self->readCounted(into, size);
  }
  int readCounted(std::uint8_t* into, int size) noexcept {
    const bool walks = walksBoxes();
    const bool holdsBack = !seekable_ && walks && size > kHeldBackBytes;
    std::int64_t have = static_cast<std::int64_t>(std::min<std::size_t>(counts_.held.size(), size));
    if (have > 0) {
      std::memcpy(into, counts_.held.data(), static_cast<std::size_t>(have));
      counts_.held.erase(counts_.held.begin(), counts_.held.begin() + have);
    }
    bool ended = false;
    while (have < size) {
      const ssize_t got =
          base::readSome(file_.get(), into + have, static_cast<std::size_t>(size - have));
      if (got < 0 && have == 0) return AVERROR(errno);
      if (got <= 0) {
        ended = true;
        break;
      }
      have += got;
      if (!holdsBack) break;  // else the buffer is filled, or the pipe ends, first
    }
    if (have == 0) return AVERROR_EOF;
    std::int64_t usable = holdsBack && !ended ? have - kHeldBackBytes : have;
    if (walks) {
      const std::optional<std::int64_t> cut = counts_.boxWalker.take(
          {inputAt_, into, have, usable, seekable_ ? file_.get() : -1, fileSize_}, boxesAllowed());
      if (cut && counts_.budgetSpent == Budget::none) {
        counts_.budgetSpent = Budget::index;
        noteOpenerWalkingFragments();
        usable = std::clamp<std::int64_t>(*cut - inputAt_, 0, usable);
      }
    }
    if (usable < have) {
      if (seekable_) {
        ::lseek(file_.get(), inputAt_ + usable, SEEK_SET);
      } else {
        counts_.held.insert(counts_.held.begin(), into + usable, into + have);
      }
    }
    if (usable == 0) return AVERROR_EXIT;
    inputAt_ += usable;
    return static_cast<int>(usable);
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
  // What FFmpeg may build of an MP4's boxes by now: since the start or the last seek, a fixed
  // amount and more for each second of audio decoded since.
  std::int64_t boxesAllowed() const noexcept {
    return counts_.boxesFrom + maxIndexBytes_ + counts_.boxesForAudio;
  }

  // Every count of what was read as it stood before the first byte, for a second opening.
  void restartCounts() noexcept { counts_ = ReadCounts{}; }

  // FFmpeg's interrupt callback: a C callback, so nothing here throws.
  static int interrupt(void* opaque) noexcept {
    auto* self = static_cast<FfmpegAudioFileReader*>(opaque);
    if (self->counts_.budgetSpent != Budget::none) {
      // FFmpeg has parsed what came before the box that passed the bound on what it builds: an
      // opener that walked fragments up to there is opened again, as at the other bounds.
      if (self->counts_.budgetSpent == Budget::index) {
        self->noteAudioIndexGrowth();
        self->noteOpenerWalkingFragments();
      }
      return 1;
    }
    self->sortLastRead();
    self->noteAudioIndexGrowth();
    const std::int64_t read = self->bytesRead();
    if (self->counts_.newBytes - self->counts_.newBytesAtLastAudio > self->maxBytesWithoutAudio_) {
      self->counts_.budgetSpent = Budget::gap;
      self->counts_.bytesWithoutAudio = self->counts_.newBytes - self->counts_.newBytesAtLastAudio;
      self->noteOpenerWalkingFragments();
    } else if (read - self->counts_.readFrom - self->otherBytes_ - self->maxBytesWithoutAudio_ >
               self->bytesForAudio_) {
      if (self->othersDiscarded_) {
        self->handOverOtherStreams();
      } else {
        self->counts_.budgetSpent = Budget::load;
      }
    }
    return self->counts_.budgetSpent != Budget::none ? 1 : 0;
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
    if (entries > counts_.audioIndexEntries) ++counts_.audioIndexGrowths;
    counts_.audioIndexEntries = entries;
  }
  // The bound on bytes without audio (or on boxes) met while an MP4 opens, after its audio's index
  // grew at more than one look: the opener was walking the file's fragments (each costs it a seek
  // and a read of 32 KiB, and FFmpeg's index of fragments grows with each) rather than searching
  // for what the file lacks. Such a file is opened again, once, to read its fragments as the
  // reading reaches them (see the constructor); any other opener that meets a bound is refused.
  void noteOpenerWalkingFragments() noexcept {
    if (opening_ == nullptr || (opening_->flags & AVFMT_FLAG_IGNIDX) != 0 ||
        opening_->pb == nullptr || (opening_->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0 ||
        !readsMp4() || counts_.audioIndexGrowths < 2) {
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
    counts_.readFrom = bytesRead();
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
    return counts_.budgetSpent == Budget::none && input != nullptr && input->eof_reached != 0 &&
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
    if (input == nullptr || lastPacketEnd_ < 0 || counts_.budgetSpent != Budget::none ||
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
  std::int64_t bytesRead() const noexcept { return inputBytesRead() - counts_.probedBytes; }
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
    if (const std::int64_t read = input->bytes_read - counts_.lastInputBytesRead; read > 0) {
      if (counts_.readToFromNextRead) counts_.readTo = counts_.lastReadAt;
      counts_.readToFromNextRead = false;
      const std::int64_t end = counts_.lastReadAt + read;
      std::int64_t onward = 0;
      if (counts_.lastReadAt <= counts_.readTo) {
        onward = std::max<std::int64_t>(end - counts_.readTo, 0);
      } else if (opened_) {
        onward = read;
      }
      if (onward > 0) counts_.readTo = end;
      if (opened_) {
        counts_.newBytes += onward;
      } else {
        const std::int64_t fresh = counts_.readWhileOpening.add(counts_.lastReadAt, end);
        counts_.probedBytes += read - fresh;
        counts_.newBytes += fresh;
      }
    }
    counts_.lastInputBytesRead = input->bytes_read;
    counts_.lastReadAt = input->pos;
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
    counts_.newBytesAtLastAudio = counts_.newBytes;
    if (frame.sample_rate > 0) {
      // A frame's samples times a byte count of megabytes stays far inside 64 bits.
      bytesForAudio_ +=
          std::max(std::int64_t{frame.nb_samples} * maxBytesPerAudioSecond_ /
                       std::max(frame.sample_rate, kMinSampleRate),
                   std::int64_t{frame.nb_samples} * kPcmRateMargin * pcmBytesPerFrame_);
      counts_.boxesForAudio += std::int64_t{frame.nb_samples} * maxIndexBytesPerAudioSecond_ /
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
  std::int64_t fileSize_ = 0;                        // a file's, as it opened
  std::int64_t inputAt_ = 0;                         // where the next read of the file begins
  std::unique_ptr<AVIOContext, InputCloser> input_;  // FFmpeg's input, over file_
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  std::unique_ptr<AVPacket, PacketCloser> packet_;
  std::unique_ptr<AVFrame, FrameCloser> frame_;
  AVFormatContext* opening_ = nullptr;            // the context while avformat_open_input runs
  bool openAgainReadingFragments_ = false;        // see noteOpenerWalkingFragments
  const AVInputFormat* openingFormat_ = nullptr;  // ... and the demuxer found then
  bool opened_ = false;                           // the streams are found: the audio is being read
  bool namesOtherFiles_ = false;  // the file asked for another input, and was refused
  double statedSeconds_ = 0;      // the length a file read fragment by fragment states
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
  std::int64_t maxIndexBytes_;
  std::int64_t maxIndexBytesPerAudioSecond_;
  std::int64_t pcmBytesPerFrame_ = 0;  // one frame of the stream as PCM
  std::int64_t bytesForAudio_ = 0;     // what the audio decoded since then lets the read take
  std::int64_t otherBytes_ = 0;        // other streams' packets handed over since then
  bool othersDiscarded_ = false;       // other streams exist and the demuxer skips them
  std::string endReason_;
  // Where a bound stopped a reading, and which, once a seek has started the counts again.
  struct BoundStop {
    Budget budget = Budget::none;
    std::int64_t frame = 0;
  };
  std::optional<BoundStop> boundStop_;
  // What the reading has read and spent, counted from the first byte of an opening.
  struct ReadCounts {
    Budget budgetSpent = Budget::none;
    BoxWalker boxWalker;                 // what FFmpeg builds of the boxes of an MP4 read so far
    std::vector<unsigned char> held;     // a pipe's bytes read but not yet handed to FFmpeg
    std::int64_t boxesFrom = 0;          // what FFmpeg had built of them by the last seek
    std::int64_t boxesForAudio = 0;      // what the audio decoded since then lets the reading reach
    std::int64_t audioIndexEntries = 0;  // the opening's audio index entries at the last look
    int audioIndexGrowths = 0;           // the looks at which that index had grown
    std::int64_t probedBytes = 0;        // bytes the opener read again
    ReadRanges readWhileOpening;         // the bytes of the input the opener has read
    std::int64_t newBytes = 0;           // bytes read that no read before had read
    std::int64_t readTo = 0;             // where the reading (in order from the start) got to
    bool readToFromNextRead = false;     // a seek moved the reading: it goes on from the next read
    std::int64_t lastReadAt = 0;         // where the input stood at the last sorting of reads
    std::int64_t lastInputBytesRead = 0;  // ... and the bytes it had read by then
    std::int64_t readFrom = 0;            // bytes read before the last seek
    std::int64_t newBytesAtLastAudio = 0;
    // New bytes since the last audio when the gap bound stopped.
    std::int64_t bytesWithoutAudio = 0;
  };
  ReadCounts counts_;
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
