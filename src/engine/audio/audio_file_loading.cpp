// The class-level file operations of AudioProcessor: loading files through the platform's
// decoder, mixing channels to mono and resampling to 16 kHz.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/number_format.h"
#include "engine/audio/audio_processor.h"
#include "engine/core/logging.h"
#include "engine/core/transcription_result.h"
#include "engine/core/vevader_error.h"
#include "platform/audio_file_reader.h"
#include "platform/streaming_resampler.h"

namespace engine {

namespace internal {
namespace {

// A sum whose peak is at or below this counts as this, so near-silence is not blown up.
constexpr float kSmallestSumPeak = 0.0001f;
constexpr int kLogDecimals = 2;
// One load covers fewer frames than this: buffer lengths are 32-bit.
constexpr std::int64_t kFrameLimit = std::int64_t{1} << 32;
// Files loaded at the same time by a multi-file load.
constexpr std::size_t kParallelLoads = 4;
// The largest sample magnitude speech features can be made of: a 400-sample window under the
// Hann window (whose weights sum to 200) has spectral magnitudes of at most 200 × the peak, whose
// square, the power, must stay below a float's largest value (3.4e38); the mel filters' weights
// sum to less than 1. Above it the features may be infinite or NaN.
constexpr float kMaxFeatureSample = 9e16f;
constexpr const char* kMaxFeatureSampleText = "9e16";

void requireFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw VevaderError::loadAudioFailed("Resource path does not exist " + path, path);
  }
}

// The host's handler of load warnings (see AudioProcessor::setLoadWarningHandler).
struct LoadWarnings {
  std::mutex mutex;
  std::shared_ptr<const AudioProcessor::LoadWarningHandler> handler;
};
LoadWarnings& loadWarnings() {
  static LoadWarnings shared;
  return shared;
}

// Tells of something a load of a file did that its caller would not expect (audio left out,
// samples read as silence): an info line of the engine's log, and the host's handler.
void warn(const std::string& line) {
  Logging::info(line);
  std::shared_ptr<const AudioProcessor::LoadWarningHandler> handler;
  {
    LoadWarnings& shared = loadWarnings();
    std::lock_guard lock(shared.mutex);
    handler = shared.handler;
  }
  if (handler && *handler) (*handler)(line);
}

// FFmpeg's log lines, filed with the engine's log at their level.
void routeLibraryLog() {
  static std::once_flag routed;
  std::call_once(routed, [] {
    platform::AudioFileReader::setLibraryLog({
        .passes = [](platform::LogLevel level) { return Logging::shared().passes(level); },
        .write =
            [](platform::LogLevel level, std::string_view line) {
              if (Logging::shared().passes(level)) {
                Logging::shared().log({std::string(line)}, " ", "\n", level);
              }
            },
    });
  });
}

// `seconds` × `rate` truncated to a frame index, refusing times that are not finite, negative
// or too large to count in frames.
std::int64_t frameAt(double seconds, double rate, const char* what) {
  const double frame = seconds * rate;
  if (!std::isfinite(seconds) || seconds < 0 || !(frame < static_cast<double>(kFrameLimit))) {
    throw VevaderError::loadAudioFailed(std::string("Invalid ") + what + " time " +
                                        base::formatDouble(seconds));
  }
  return static_cast<std::int64_t>(frame);
}

// Tells of a stream that ended before the end of the file, once a load has read it: damage the
// reader could not pass, a bound on bytes read, a part that cannot be converted.
void warnOfEarlyEnd(const platform::AudioFileReader& file) {
  if (const std::string reason = file.endReason(); !reason.empty()) {
    warn(reason + "; the audio before it is kept");
  }
}

// Ends a load of `file` that began when the reader had silenced `silencedBefore` samples: one
// line tells how many this load read as silence for being no finite number, and samples too
// large for speech features (or summed to such by mixing) are refused, naming the file.
void finishLoad(const platform::AudioFileReader& file, std::int64_t silencedBefore,
                const std::vector<float>& samples) {
  const std::int64_t silenced = file.nonFiniteSamples() - silencedBefore;
  if (silenced > 0) {
    warn("The audio file " + file.path() + " holds " + std::to_string(silenced) +
         (silenced == 1 ? " sample that is not a finite number; it is"
                        : " samples that are not finite numbers; they are") +
         " read as silence");
  }
  // A NaN fails the comparison too.
  const bool fits = std::all_of(samples.begin(), samples.end(), [](float sample) {
    return std::fabs(sample) <= kMaxFeatureSample;
  });
  if (!fits) {
    throw VevaderError::loadAudioFailed("The audio file " + file.path() + " holds samples too " +
                                            "large to make speech features of (above " +
                                            kMaxFeatureSampleText + ")",
                                        file.path());
  }
}

PcmBuffer monoBuffer(double rate, const std::vector<float>& samples) {
  PcmBuffer buffer({rate, 1}, static_cast<std::uint32_t>(samples.size()));
  if (!samples.empty()) {
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData());
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  }
  return buffer;
}

// How many samples at `outputRate` one load may hold: the caller's duration, never more than a
// buffer can count. A duration that is not a positive number is refused.
class SampleBudget {
 public:
  SampleBudget(const std::string& path, double maxSeconds, double outputRate)
      : path_(path), maxSeconds_(maxSeconds) {
    if (!std::isfinite(maxSeconds) || !(maxSeconds > 0)) {
      throw VevaderError::loadAudioFailed(
          "The maximum audio duration must be a positive number of seconds, not " +
          base::formatDouble(maxSeconds));
    }
    limit_ = std::min(std::floor(maxSeconds * outputRate), static_cast<double>(kFrameLimit - 1));
  }

  // Throws when `held` samples plus `more` would pass the budget (half a sample of slack for
  // rate arithmetic).
  void check(std::size_t held, double more) const {
    if (static_cast<double>(held) + more > limit_ + 0.5) throw tooLong();
  }
  // Room for `wanted` samples in all, in steps that never pass the budget, so a vector's
  // doubling cannot ask for twice the limit.
  void grow(std::vector<float>& out, std::size_t wanted) const {
    if (wanted <= out.capacity()) return;
    const auto cap = static_cast<std::size_t>(limit_) + 1;
    out.reserve(std::max(wanted, std::min(out.capacity() * 2, cap)));
  }
  double limit() const { return limit_; }

  VevaderError tooLong() const {
    return VevaderError::loadAudioFailed("Audio file " + path_ +
                                             " is longer than the maximum audio duration of " +
                                             base::formatSeconds(maxSeconds_) + " seconds",
                                         path_);
  }

 private:
  std::string path_;
  double maxSeconds_;
  double limit_ = 0;
};

// Reads up to `frames` frames (absent: to the end) from the file's position, handing each
// piece to `consume`; `ended` tells whether the stream ended first. The reader's error
// description when reading fails or the stream runs past the frame limit; the reader's bound
// errors and exceptions of `consume` pass through.
std::optional<std::string> readFrames(platform::AudioFileReader& file,
                                      std::optional<std::int64_t> frames, std::uint32_t piece,
                                      const std::function<void(const float*, std::size_t)>& consume,
                                      bool& ended) {
  ended = false;
  const auto channels = static_cast<std::size_t>(std::max(file.channels(), 1));
  // Pieces are sized in bytes, so a header's channel count cannot inflate them, and never
  // need more frames than the load asks for.
  const std::size_t fitting =
      std::max<std::size_t>(AudioProcessor::kMaxReadPieceBytes / (channels * sizeof(float)), 1);
  piece = static_cast<std::uint32_t>(std::min<std::size_t>(piece, fitting));
  if (frames) piece = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*frames, 1, piece));
  // Left uninitialised: every read writes the frames it returns before they are used.
  std::unique_ptr<float[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(piece) * channels);
  } catch (const std::bad_alloc&) {
    return "Failed to create the read buffer";
  }
  std::int64_t done = 0;
  while (!frames || done < *frames) {
    const std::int64_t want =
        frames ? std::min<std::int64_t>(*frames - done, piece) : std::int64_t{piece};
    std::size_t got = 0;
    try {
      got = file.read(buffer.get(), static_cast<std::size_t>(want));
    } catch (const platform::AudioFileLimitError&) {
      throw;  // a bound of the reader, as the duration limit's error passes through
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    if (got == 0) {
      ended = true;
      break;
    }
    done += static_cast<std::int64_t>(got);
    if (done >= kFrameLimit) {
      return "Audio file " + file.path() + " holds too many frames to load at once";
    }
    consume(buffer.get(), got);
  }
  return std::nullopt;
}

// Mixes `frames` interleaved frames of `channels` channels into `out` by `mode` (see
// AudioProcessor::convertToMono).
void mixToMono(const float* data, std::size_t frames, std::size_t channels, const ChannelMode& mode,
               float* out) {
  const auto count = static_cast<std::int64_t>(channels);
  auto copyChannel = [&](std::size_t channel) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = data[i * channels + channel];
  };
  auto valid = [&](std::int64_t channel) { return channel >= 0 && channel < count; };
  if (mode.kind() == ChannelMode::Kind::specificChannel) {
    copyChannel(valid(mode.channelIndex()) ? static_cast<std::size_t>(mode.channelIndex()) : 0);
    return;
  }
  std::vector<std::size_t> chosen;
  const auto& listed = mode.channels();
  if (listed && !listed->empty()) {
    for (std::int64_t channel : *listed) {
      if (valid(channel)) chosen.push_back(static_cast<std::size_t>(channel));
    }
    if (chosen.empty()) {
      copyChannel(0);
      Logging::debug("No valid channel indices provided, defaulting to first channel");
      return;
    }
  } else {
    for (std::size_t channel = 0; channel < channels; ++channel) chosen.push_back(channel);
  }
  // One pass sums the chosen channels and finds both peaks; a second rescales the sum.
  float peak = 0;
  float sumPeak = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = data + i * channels;
    float sum = 0;
    for (std::size_t channel : chosen) {
      sum += frame[channel];
      peak = std::max(peak, std::fabs(frame[channel]));
    }
    out[i] = sum;
    sumPeak = std::max(sumPeak, std::fabs(sum));
  }
  const float scale = peak / std::max(sumPeak, kSmallestSumPeak);
  for (std::size_t i = 0; i < frames; ++i) out[i] *= scale;
}

// Why a load failed: the reader's reason when reading did, else the step that did.
struct LoadFailure {
  bool reading = false;
  std::string reason;
};

// Reads from the file's position, mixing each piece to mono and feeding it once through one
// converter; appends at most what the frames read cover at the target rate to `out`, and sets
// `ended` when the stream ended before `frameCount` frames. The failure, after an error log,
// when a step fails; throws the budget's error when the output would pass it.
std::optional<LoadFailure> resampleInto(platform::AudioFileReader& file, double toSampleRate,
                                        std::uint32_t channelCount, const ChannelMode& channelMode,
                                        std::optional<std::int64_t> frameCount,
                                        std::uint32_t maxReadFrameSize, const SampleBudget& budget,
                                        std::vector<float>& out, bool& ended) {
  const double rate = file.sampleRate();
  const auto channels = static_cast<std::size_t>(file.channels());
  const std::int64_t start = file.framePosition();
  std::unique_ptr<platform::StreamingResampler> converter;
  if (channelCount == 1 && std::isfinite(toSampleRate) && toSampleRate >= 1 &&
      toSampleRate <= std::numeric_limits<int>::max() && toSampleRate == std::floor(toSampleRate)) {
    converter = platform::StreamingResampler::create({rate, 1}, static_cast<int>(toSampleRate));
  }
  if (!converter) {
    Logging::error("Failed to create output audio format");
    return LoadFailure{.reason = "the output format cannot be made"};
  }
  if (maxReadFrameSize == 0) {
    Logging::error("The read size must be at least one frame");
    return LoadFailure{.reason = "the read size must be at least one frame"};
  }
  const double ratio = toSampleRate / rate;
  // What the file states it holds from here, up to the frames asked for: an end time past a
  // file's end, or a pipe's unknown length, asks for no more than the file gives.
  const std::int64_t held = std::max<std::int64_t>(file.length() - start, 0);
  const std::int64_t count = frameCount ? std::min(*frameCount, held) : held;
  Logging::debug("Resampling " + fixed(static_cast<double>(count) / rate, kLogDecimals) +
                 " seconds of audio");
  const std::size_t first = out.size();
  // The stated count comes from the file: held to the budget before anything is reserved.
  const double stated = static_cast<double>(count) / rate * toSampleRate;
  budget.check(first, stated);
  budget.grow(out, first + static_cast<std::size_t>(stated) + 1);
  std::vector<float> mono;
  std::int64_t framesRead = 0;
  bool converted = true;
  const auto failure = readFrames(
      file, frameCount, maxReadFrameSize,
      [&](const float* frames, std::size_t got) {
        if (!converted) return;
        if (Logging::shared().passes(Logging::MessageType::debug)) {
          Logging::debug(
              "Resampling " + fixed(static_cast<double>(start + framesRead) / rate, kLogDecimals) +
              "s - " +
              fixed(static_cast<double>(start + framesRead + static_cast<std::int64_t>(got)) / rate,
                    kLogDecimals) +
              "s");
        }
        // A stream longer than it said (or endless) stops at the budget.
        const double pieceOut = static_cast<double>(got) * ratio;
        budget.check(out.size(), pieceOut);
        budget.grow(out, out.size() + static_cast<std::size_t>(pieceOut) + 1);
        framesRead += static_cast<std::int64_t>(got);
        const float* piece = frames;
        if (channels > 1) {
          mono.resize(got);
          mixToMono(frames, got, channels, channelMode, mono.data());
          piece = mono.data();
        }
        if (!converter->process(piece, got, out)) {
          Logging::error("Failed to resample audio chunk");
          converted = false;
        }
      },
      ended);
  if (failure) {
    Logging::error("Error reading audio file: " + *failure);
    return LoadFailure{.reading = true, .reason = *failure};
  }
  if (!converted || !converter->flush(out)) {
    if (converted) Logging::error("Failed to resample audio chunk");
    return LoadFailure{.reason = "the resampler failed"};
  }
  // No more than the frames read cover at the output rate: the filter's rounding adds nothing.
  const auto capacity =
      static_cast<std::size_t>(static_cast<double>(framesRead) / rate * toSampleRate);
  if (out.size() - first > capacity) out.resize(first + capacity);
  return std::nullopt;
}

// Loads [start, end) of the file (end absent: to its real end) as 16 kHz mono appended to
// `out`, which holds this file's earlier samples only; true when the file ended before the
// end asked for. Throws VevaderError (loadAudioFailed), among others when `out` would pass
// `budget`.
bool loadInto(platform::AudioFileReader& file, const ChannelMode& channelMode,
              std::optional<double> startTime, std::optional<double> endTime,
              std::optional<std::uint32_t> maxReadFrameSize, const SampleBudget& budget,
              std::vector<float>& out) {
  constexpr double kTargetRate = static_cast<double>(AudioProcessing::kSampleRate);
  const double rate = file.sampleRate();
  const int channels = file.channels();
  const std::int64_t length = file.length();
  if (maxReadFrameSize && *maxReadFrameSize == 0) {
    throw VevaderError::loadAudioFailed("The read size must be at least one frame");
  }
  const std::uint32_t piece = maxReadFrameSize.value_or(AudioProcessor::kDefaultMaxReadFrameSize);
  const std::int64_t startFrame = frameAt(startTime.value_or(0), rate, "start");
  // The stated length of a compressed file is an estimate: without an end time the file is
  // read to its real end, and an end time is not cut short by the estimate.
  std::optional<std::int64_t> frameCount;
  std::int64_t stated = std::max<std::int64_t>(length - startFrame, 0);
  if (endTime) {
    const std::int64_t endFrame = frameAt(*endTime, rate, "end");
    if (endFrame < startFrame) {
      throw VevaderError::loadAudioFailed("The start time lies after the end time");
    }
    frameCount = endFrame - startFrame;
    stated = std::min(stated, *frameCount);
  }
  // What the file states is checked before anything is read or reserved.
  budget.check(out.size(), static_cast<double>(stated) / rate * kTargetRate);
  if (!endTime && length - startFrame >= kFrameLimit) {
    throw VevaderError::loadAudioFailed(
        "Audio file " + file.path() + " holds too many frames to load at once", file.path());
  }
  file.setFramePosition(startFrame);

  const std::size_t first = out.size();
  bool ended = false;
  std::optional<LoadFailure> failure;
  if (rate == kTargetRate && channels == 1) {
    budget.grow(out, first + static_cast<std::size_t>(stated));
    const auto reason = readFrames(
        file, frameCount, piece,
        [&](const float* frames, std::size_t n) {
          budget.check(out.size(), static_cast<double>(n));
          budget.grow(out, out.size() + n);
          out.insert(out.end(), frames, frames + n);
        },
        ended);
    if (reason) failure = LoadFailure{.reading = true, .reason = *reason};
  } else {
    failure =
        resampleInto(file, kTargetRate, 1, channelMode, frameCount, piece, budget, out, ended);
  }
  if (failure && failure->reading) {
    throw VevaderError::loadAudioFailed("Failed to read audio file: " + failure->reason,
                                        file.path());
  }
  if (failure) {
    throw VevaderError::loadAudioFailed(
        "Failed to process audio buffer of " + file.path() + ": " + failure->reason, file.path());
  }
  warnOfEarlyEnd(file);
  if (Logging::shared().passes(Logging::MessageType::debug)) {
    const std::size_t loaded = out.size() - first;
    Logging::debug("Audio source details - Sample Rate: " + base::formatDouble(rate) +
                   " Hz, Channel Count: " + std::to_string(channels) +
                   ", Frame Length: " + std::to_string(length) +
                   ", Duration: " + base::formatDouble(static_cast<double>(length) / rate) + "s");
    Logging::debug("Audio buffer details - Sample Rate: " + base::formatDouble(kTargetRate) +
                   " Hz, Channel Count: 1, Frame Length: " + std::to_string(loaded) +
                   ", Duration: " + base::formatDouble(static_cast<double>(loaded) / kTargetRate) +
                   "s");
    logCurrentMemoryUsage("After loadAudio function");
  }
  return ended;
}

}  // namespace
}  // namespace internal

PcmBuffer AudioProcessor::loadAudio(const std::string& fromPath, const ChannelMode& channelMode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<std::uint32_t> maxReadFrameSize) const {
  return loadAudioFromPath(fromPath, channelMode, startTime, endTime, maxReadFrameSize,
                           maxAudioDuration());
}

std::vector<AudioLoadResult> AudioProcessor::loadAudioAt(const std::vector<std::string>& paths,
                                                         const ChannelMode& channelMode) const {
  return loadAudioFromPaths(paths, channelMode, maxAudioDuration());
}

PcmBuffer AudioProcessor::loadAudioFromPath(const std::string& path, const ChannelMode& channelMode,
                                            std::optional<double> startTime,
                                            std::optional<double> endTime,
                                            std::optional<std::uint32_t> maxReadFrameSize,
                                            double maxAudioSeconds) {
  internal::requireFile(path);
  auto file = openAudioFile(path);
  return loadAudio(*file, channelMode, startTime, endTime, maxReadFrameSize, maxAudioSeconds);
}

PcmBuffer AudioProcessor::loadAudio(platform::AudioFileReader& file, const ChannelMode& channelMode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<std::uint32_t> maxReadFrameSize,
                                    double maxAudioSeconds) {
  const internal::SampleBudget budget(file.path(), maxAudioSeconds, kSampleRate);
  const std::int64_t silenced = file.nonFiniteSamples();
  std::vector<float> samples;
  internal::loadInto(file, channelMode, startTime, endTime, maxReadFrameSize, budget, samples);
  internal::finishLoad(file, silenced, samples);
  return internal::monoBuffer(static_cast<double>(kSampleRate), samples);
}

void AudioProcessor::setLoadWarningHandler(LoadWarningHandler handler) {
  auto shared = std::make_shared<const LoadWarningHandler>(std::move(handler));
  internal::LoadWarnings& warnings = internal::loadWarnings();
  std::lock_guard lock(warnings.mutex);
  warnings.handler = std::move(shared);
}

std::unique_ptr<platform::AudioFileReader> AudioProcessor::openAudioFile(const std::string& path) {
  internal::routeLibraryLog();
  return platform::AudioFileReader::open(path);
}

std::optional<PcmBuffer> AudioProcessor::resampleAudio(platform::AudioFileReader& file,
                                                       double toSampleRate,
                                                       std::uint32_t channelCount,
                                                       const ChannelMode& channelMode,
                                                       std::optional<std::int64_t> frameCount,
                                                       std::uint32_t maxReadFrameSize) {
  std::vector<float> output;
  try {
    const internal::SampleBudget budget(file.path(), kDefaultMaxAudioSeconds,
                                        std::isfinite(toSampleRate) ? toSampleRate : 0);
    bool ended = false;
    const std::int64_t silenced = file.nonFiniteSamples();
    if (internal::resampleInto(file, toSampleRate, channelCount, channelMode, frameCount,
                               maxReadFrameSize, budget, output, ended)) {
      return std::nullopt;
    }
    internal::warnOfEarlyEnd(file);
    internal::finishLoad(file, silenced, output);
  } catch (const VevaderError& error) {
    Logging::error(error.message());
    return std::nullopt;
  } catch (const platform::AudioFileLimitError& error) {
    Logging::error(error.what());
    return std::nullopt;
  }
  return internal::monoBuffer(toSampleRate, output);
}

std::uint32_t AudioProcessor::convertedCapacity(std::uint32_t frames, double inputRate,
                                                double outputRate) {
  const double capacity = outputRate * static_cast<double>(frames) / inputRate;
  if (capacity == std::floor(capacity)) return static_cast<std::uint32_t>(capacity);
  const double rounded = std::nearbyint(capacity);  // the default mode: half to even
  return static_cast<std::uint32_t>(std::max(rounded, 1.0));
}

PcmBuffer AudioProcessor::resampleBuffer(const PcmBuffer& buffer,
                                         platform::StreamingResampler& converter) {
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t capacity =
      convertedCapacity(frames, buffer.format().sampleRate, converter.outputRate());
  if (Logging::shared().passes(Logging::MessageType::debug)) {
    const double exact =
        converter.outputRate() * static_cast<double>(frames) / buffer.format().sampleRate;
    if (exact != std::floor(exact)) {
      Logging::debug("Rounding buffer frame capacity from " + base::formatDouble(exact) + " to " +
                     std::to_string(capacity) + " to better fit new sample rate");
    }
  }
  std::vector<float> converted;
  converted.reserve(capacity);
  if (frames > 0 && !converter.process(buffer.floatChannelData(), frames, converted)) {
    throw VevaderError::audioProcessingFailed("Error converting audio: the converter failed");
  }
  return internal::monoBuffer(converter.outputRate(), converted);
}

std::optional<PcmBuffer> AudioProcessor::resampleAudio(const PcmBuffer& buffer, double toSampleRate,
                                                       std::uint32_t channelCount) {
  std::unique_ptr<platform::StreamingResampler> converter;
  if (channelCount == 1 && std::isfinite(toSampleRate) && toSampleRate >= 1 &&
      toSampleRate <= std::numeric_limits<int>::max() && toSampleRate == std::floor(toSampleRate)) {
    converter =
        platform::StreamingResampler::create(buffer.format(), static_cast<int>(toSampleRate));
  } else {
    Logging::error("Failed to create output audio format");
    return std::nullopt;
  }
  if (!converter) {
    Logging::error("Failed to create audio converter");
    return std::nullopt;
  }
  try {
    PcmBuffer converted = resampleBuffer(buffer, *converter);
    std::vector<float> samples(converted.floatChannelData(),
                               converted.floatChannelData() + converted.frameLength());
    if (!converter->flush(samples)) {
      throw VevaderError::audioProcessingFailed("Error converting audio: the converter failed");
    }
    return internal::monoBuffer(toSampleRate, samples);
  } catch (const VevaderError& error) {
    Logging::error("Failed to resample buffer: " + error.message());
    return std::nullopt;
  }
}

std::optional<PcmBuffer> AudioProcessor::convertToMono(const PcmBuffer& buffer,
                                                       const ChannelMode& mode) {
  const int channelCount = buffer.format().channels;
  if (channelCount < 2) return buffer;
  const float* data = buffer.floatChannelData();
  if (data == nullptr) {
    Logging::error("Buffer did not contain floatChannelData.");
    return std::nullopt;
  }
  PcmBuffer mono({buffer.format().sampleRate, 1}, buffer.frameCapacity());
  mono.setFrameLength(buffer.frameLength());
  if (mono.floatChannelData() == nullptr) return buffer;
  internal::mixToMono(data, buffer.frameLength(), static_cast<std::size_t>(channelCount), mode,
                      mono.floatChannelData());
  return mono;
}

std::vector<float> AudioProcessor::convertBufferToArray(PcmBuffer& buffer, std::int64_t chunkSize) {
  if (chunkSize < 1) throw VevaderError::loadAudioFailed("The chunk size must be at least one");
  std::vector<float> result;
  float* data = buffer.floatChannelData();
  if (data == nullptr) return result;
  const auto channels = static_cast<std::size_t>(buffer.format().channels);
  const std::size_t frames = buffer.frameLength();
  result.reserve(frames);
  const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(
      chunkSize, static_cast<std::int64_t>(std::max<std::size_t>(frames, 1))));
  for (std::size_t offset = 0; offset < frames; offset += chunk) {
    const std::size_t n = std::min(frames - offset, chunk);
    if (channels == 1) {
      result.insert(result.end(), data + offset, data + offset + n);
      std::fill_n(data + offset, n, 0.0f);
    } else {
      for (std::size_t i = offset; i < offset + n; ++i) {
        result.push_back(data[i * channels]);
        data[i * channels] = 0;
      }
    }
  }
  return result;
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path,
                                                         const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime,
                                                         double maxAudioSeconds) {
  internal::requireFile(path);
  auto file = openAudioFile(path);
  const internal::SampleBudget budget(path, maxAudioSeconds, kSampleRate);
  const double duration = static_cast<double>(file->length()) / file->sampleRate();
  const double first = startTime.value_or(0);
  // An unknown length (0) cuts no end time short.
  const double last =
      endTime ? (file->length() > 0 ? std::min(duration, *endTime) : *endTime) : duration;
  if (!std::isfinite(first) || !std::isfinite(last)) {
    throw VevaderError::loadAudioFailed("Invalid start or end time");
  }
  // The file's stated length is checked before its samples are reserved.
  const double stated =
      std::max(0.0, std::min(duration, last) - first) * static_cast<double>(kSampleRate);
  budget.check(0, stated);
  std::vector<float> samples;
  budget.grow(samples, static_cast<std::size_t>(stated));
  const std::int64_t silenced = file->nonFiniteSamples();
  for (double t = first;;) {
    // Without an end time the last piece runs to the file's real end, which a compressed
    // file's stated length only estimates.
    const bool lastPiece = t + kFloatArrayPieceSeconds >= last;
    if (lastPiece && endTime && t >= last) break;
    const double pieceEnd = lastPiece ? last : t + kFloatArrayPieceSeconds;
    const bool toTheEnd = lastPiece && !endTime;
    const bool ended =
        internal::loadInto(*file, channelMode, t, toTheEnd ? std::nullopt : std::optional(pieceEnd),
                           std::nullopt, budget, samples);
    // A stated length past the real end (a compressed file's estimate) leaves nothing for the
    // next piece: it would start beyond the end.
    if (lastPiece || ended) break;
    t += kFloatArrayPieceSeconds;
  }
  internal::finishLoad(*file, silenced, samples);
  return samples;
}

std::vector<AudioLoadResult> AudioProcessor::loadAudioFromPaths(
    const std::vector<std::string>& paths, const ChannelMode& channelMode, double maxAudioSeconds) {
  std::vector<std::function<std::vector<float>()>> jobs;
  jobs.reserve(paths.size());
  for (const std::string& path : paths) {
    jobs.emplace_back([path, channelMode, maxAudioSeconds] {
      return loadAudioAsFloatArray(path, channelMode, 0.0, std::nullopt, maxAudioSeconds);
    });
  }
  return base::runTaskGroup<std::vector<float>>(jobs, internal::kParallelLoads);
}

}  // namespace engine
