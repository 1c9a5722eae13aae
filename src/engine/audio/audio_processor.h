#pragma once
// AudioProcessor: the engine's standard audio front end. It captures an input device through
// a platform capture backend (the sound server's unless told otherwise), turns every captured
// buffer into 16 kHz mono samples, appends them to `audioSamples` and records one energy entry
// per buffer; its class-level operations load and resample files and measure loudness.
//
//   auto processor = std::make_shared<AudioProcessor>();          // the sound server's sources
//   processor->startRecordingLive(std::nullopt, [](const std::vector<float>& b) { ... });
//   ...
//   processor->stopRecording();   // samples and energies stay until the next start
//
// State (guarded by one mutex; callbacks and logging run outside it):
//   samples_    every captured sample since the last start (minus what was purged)
//   energy_     one (rel, avg, max, min) entry per captured buffer
//   callback_   called with each buffer's samples, on the capture thread
//   capture_    the running capture: stream, converter, device; at most one feeds processBuffer
//
// Capture states: idle (no capture) -> recording (start, or resume) -> paused (pause) ->
// recording (resume on the same device) ... -> idle (stop). A start or a resume on another
// device stops the capture it replaces before the new one begins. Destroying the processor
// stops capture.
//
// A start, or a resume after a pause, waits for the audio system (a sound server answering
// late, up to its start deadline) without holding up the other calls: meanwhile isRecording() is
// false and answers at once, a stop (or another start) gives the waiting start up, which then
// throws AudioCaptureError("The start was given up"), and a pause is applied as the start ends. The
// sound server moving the capture to another device (the microphone went away, a monitor of the
// speakers remained) is logged at error level with the new device's name.
//
// A capture may end on its own (its sound server or device went away): every buffer heard
// before the end is processed, the end is logged at error level, isRecording() turns false and
// captureEndReason() says why; a stream from startStreamingRecordingLive() then ends with an
// AudioCaptureError carrying that sentence. The ended capture is let go by the next stop,
// start or resume (a stop returns at once), never from the capture thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/audio/audio_processing.h"
#include "engine/audio/voice_activity_detector.h"
#include "platform/audio_capture.h"

namespace platform {
class AudioFileReader;
class StreamingResampler;
}  // namespace platform

namespace engine {

// One captured buffer's loudness: `rel` relative to the quietest of the previous buffers, in
// [0, 1]; `avg` the root mean square; `max`, `min` the largest and smallest magnitudes.
struct AudioEnergy {
  float rel = 0;
  float avg = 0;
  float max = 0;
  float min = 0;
  bool operator==(const AudioEnergy&) const = default;
};

struct SignalEnergy {
  float avg = 0;
  float max = 0;
  float min = 0;
};

class AudioProcessor : public AudioProcessing, public std::enable_shared_from_this<AudioProcessor> {
 public:
  static constexpr std::int64_t kDefaultRelativeEnergyWindow = 20;
  static constexpr std::int64_t kDefaultMinBufferLength = 1600;  // 0.1 s at 16 kHz
  // How many earlier buffers the relative-energy floor looks back over.
  static constexpr std::size_t kEnergyFloorBuffers = 20;
  static constexpr std::uint32_t kDefaultMaxReadFrameSize = 1323000;  // 30 s at 44.1 kHz
  // A read piece never holds more bytes than this, whatever the read size and the file's
  // channel count say: 16 s of 16 kHz mono, 4096 frames of 64 channels.
  static constexpr std::size_t kMaxReadPieceBytes = std::size_t{1} << 20;
  static constexpr double kFloatArrayPieceSeconds = 600;
  static constexpr std::int64_t kArrayChunkSize = 1024;
  // File loads refuse audio longer than `maxAudioSeconds` (kDefaultMaxAudioSeconds unless the
  // caller says otherwise) with loadAudioFailed naming the file and the limit: up front when
  // the file states such a length, else once the samples read pass it (an endless stream), so
  // no more than the limit's samples are ever held. The limit must be a positive number of
  // seconds; one load holds at most 2^32 - 1 samples (74 hours) whatever it says. The
  // interface's loaders (loadAudio by path, loadAudioAt) use this processor's
  // maxAudioDuration(), which the engine sets from its AudioInputConfig.

  // Captures through the sound server (platform::soundServerBackend()).
  AudioProcessor();
  // Captures through `backend` (a fake device in tests).
  explicit AudioProcessor(std::shared_ptr<platform::AudioCaptureBackend> backend);
  ~AudioProcessor() override;
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // --- AudioProcessing
  PcmBuffer loadAudio(const std::string& fromPath, const ChannelMode& channelMode,
                      std::optional<double> startTime = std::nullopt,
                      std::optional<double> endTime = std::nullopt,
                      std::optional<std::uint32_t> maxReadFrameSize = std::nullopt) const override;
  std::vector<AudioLoadResult> loadAudioAt(const std::vector<std::string>& paths,
                                           const ChannelMode& channelMode) const override;
  std::vector<float> audioSamples() const override;
  void purgeAudioSamples(std::int64_t keepingLast) override;
  std::vector<float> relativeEnergy() const override;
  std::int64_t relativeEnergyWindow() const override;
  void setRelativeEnergyWindow(std::int64_t window) override;
  void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                          BufferCallback callback = nullptr) override;
  std::pair<AudioSampleStream, AudioSampleContinuation> startStreamingRecordingLive(
      std::optional<std::uint32_t> inputDeviceID = std::nullopt) override;
  void pauseRecording() override;
  void stopRecording() override;
  void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                           BufferCallback callback = nullptr) override;
  std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float> fromArray,
                                                    std::int64_t startAt,
                                                    std::int64_t toLength) override;

  // --- State of this processor
  // The longest audio the interface's loaders accept, in seconds; kDefaultMaxAudioSeconds
  // unless set. A value that is not a positive number makes those loads fail.
  double maxAudioDuration() const;
  void setMaxAudioDuration(double seconds);
  // Hands `config`'s duration limit to `processor` when it is an AudioProcessor (a caller's own
  // implementation keeps its rules).
  static void applyInputConfig(AudioProcessing& processor, const AudioInputConfig& config);
  std::vector<AudioEnergy> audioEnergy() const;
  std::int64_t minBufferLength() const;
  // Frames asked of the device per buffer; must be positive (std::invalid_argument).
  void setMinBufferLength(std::int64_t frames);
  void setAudioBufferCallback(BufferCallback callback);
  // True while a capture runs: not when idle, starting, paused, or ended on its own.
  bool isRecording() const;
  // Why the current capture ended on its own ("The sound server went away"); absent while it
  // runs, when paused or idle, and after the next start, stop or resume.
  std::optional<std::string> captureEndReason() const;

  // Whether this process may record: true when the backend has a default input.
  bool requestRecordPermission() const;
  // The input-capable devices of the backend.
  std::vector<AudioDevice> getAudioDevices() const;

  // Handles one captured buffer of 16 kHz samples: appends it, records its energy, calls the
  // buffer callback and, every minBufferLength × relativeEnergyWindow samples, logs progress.
  void processBuffer(std::vector<float> buffer);

  // --- Files (class-level: no processor state)
  // Opens `path` for reading (see platform::AudioFileReader::open), with FFmpeg's log lines
  // filed with the engine's log at their level. Throws platform::AudioFileError.
  static std::unique_ptr<platform::AudioFileReader> openAudioFile(const std::string& path);
  // Where the warnings of file loads go besides the engine's log, which files them as info
  // lines: a file read only to where it breaks off, samples read as silence. Each is one line
  // naming the file, handed over on the thread that loads it (several files load side by
  // side). Process-wide; an empty function removes it.
  using LoadWarningHandler = std::function<void(const std::string& line)>;
  static void setLoadWarningHandler(LoadWarningHandler handler);
  // See AudioProcessing::loadAudio; `file` is left after the last frame read.
  static PcmBuffer loadAudio(platform::AudioFileReader& file, const ChannelMode& channelMode,
                             std::optional<double> startTime, std::optional<double> endTime,
                             std::optional<std::uint32_t> maxReadFrameSize,
                             double maxAudioSeconds = kDefaultMaxAudioSeconds);
  static PcmBuffer loadAudioFromPath(const std::string& path, const ChannelMode& channelMode,
                                     std::optional<double> startTime = std::nullopt,
                                     std::optional<double> endTime = std::nullopt,
                                     std::optional<std::uint32_t> maxReadFrameSize = std::nullopt,
                                     double maxAudioSeconds = kDefaultMaxAudioSeconds);
  // Reads from the file's position, `frameCount` frames (absent: to the end), `maxReadFrameSize`
  // at a time, mixing each piece to mono and resampling it through one converter. Absent,
  // after an error log, when a step fails or the output would pass kDefaultMaxAudioSeconds.
  static std::optional<PcmBuffer> resampleAudio(platform::AudioFileReader& file,
                                                double toSampleRate, std::uint32_t channelCount,
                                                const ChannelMode& channelMode,
                                                std::optional<std::int64_t> frameCount,
                                                std::uint32_t maxReadFrameSize);
  // One buffer converted to `toSampleRate` mono; absent after an error log.
  static std::optional<PcmBuffer> resampleAudio(const PcmBuffer& buffer, double toSampleRate,
                                                std::uint32_t channelCount);
  // Feeds `buffer` (mono) once through a prepared converter. Throws audioProcessingFailed.
  static PcmBuffer resampleBuffer(const PcmBuffer& buffer, platform::StreamingResampler& converter);
  // Output capacity for `frames` frames converted from `inputRate` to `outputRate`: exact when
  // whole, else rounded half to even and at least 1.
  static std::uint32_t convertedCapacity(std::uint32_t frames, double inputRate, double outputRate);
  // The buffer mixed to one channel by `mode`; the buffer itself when it has fewer than two.
  static std::optional<PcmBuffer> convertToMono(const PcmBuffer& buffer, const ChannelMode& mode);
  // Channel 0 of the buffer, copied `chunkSize` samples at a time; each copied chunk is zeroed
  // in the buffer. A chunk size below 1 gives an empty array.
  static std::vector<float> convertBufferToArray(PcmBuffer& buffer, std::int64_t chunkSize);
  // A file (or part of it) as 16 kHz mono samples, loaded in 600-second pieces.
  static std::vector<float> loadAudioAsFloatArray(const std::string& path,
                                                  const ChannelMode& channelMode,
                                                  std::optional<double> startTime = std::nullopt,
                                                  std::optional<double> endTime = std::nullopt,
                                                  double maxAudioSeconds = kDefaultMaxAudioSeconds);
  // Several whole files on a bounded pool; results in path order.
  static std::vector<AudioLoadResult> loadAudioFromPaths(
      const std::vector<std::string>& paths, const ChannelMode& channelMode,
      double maxAudioSeconds = kDefaultMaxAudioSeconds);

  // --- Loudness (class-level)
  static float calculateAverageEnergy(std::span<const float> signal);
  static SignalEnergy calculateEnergy(std::span<const float> signal);
  // The level of `signal` placed linearly in decibels between `reference` (0.001 when absent,
  // at least 1e-8) and full scale, clamped to [0, 1].
  static float calculateRelativeEnergy(std::span<const float> signal,
                                       std::optional<float> reference = std::nullopt);
  // Whether any of the recent energies (leaving out the newest 10 when enough remain) lies
  // above `silenceThreshold`.
  static bool isVoiceDetected(std::span<const float> energies, float nextBufferInSeconds,
                              float silenceThreshold);
  // One verdict per frame: the frame's root mean square (over its length plus the overlap)
  // above `energyThreshold`. Throws std::invalid_argument for a frame length below 1, a
  // negative overlap or a negative frame count.
  static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> signal,
                                                          std::int64_t chunkCount,
                                                          std::int64_t frameLengthSamples,
                                                          std::int64_t frameOverlapSamples,
                                                          float energyThreshold);
  // The voiced sample ranges the default energy detector finds.
  static std::vector<IndexRange> calculateNonSilentChunks(std::span<const float> signal);

 private:
  struct Capture;
  using EndCallback = std::function<void(const std::string& why)>;
  // startRecordingLive, with `onEnd` told (on the capture thread, after the last buffer) when
  // the capture ends on its own.
  void startLive(std::optional<std::uint32_t> inputDeviceID, BufferCallback callback,
                 EndCallback onEnd);
  // Opens and starts a capture whose buffers reach processBuffer; `cancel` ends its wait for the
  // audio system. Throws.
  std::unique_ptr<Capture> setupEngine(std::optional<std::uint32_t> inputDeviceID,
                                       std::stop_token cancel);
  // With `captureLock` held on entry and return: setupEngine() without it, so that the other
  // calls answer while the audio system is waited for. A stop or a later start meanwhile gives
  // this one up ("The start was given up"). Throws.
  std::unique_ptr<Capture> openCaptureUnlocked(std::unique_lock<std::mutex>& captureLock,
                                               std::optional<std::uint32_t> inputDeviceID);
  // With the capture lock held: `capture` becomes the one that feeds the processor (paused when
  // a pause came while it started).
  void install(std::unique_ptr<Capture> capture);
  // processBuffer, for a buffer of `capture` (nothing once its start was given up).
  void processBufferOf(const Capture* capture, std::vector<float> buffer);
  // Starts (or starts again) `capture`'s stream; `cancel` ends its wait. Throws.
  void startCapture(Capture& capture, std::stop_token cancel);
  // With `captureLock` held on entry and return: runs `start` without it, as the start that a
  // stop or a later start gives up (its token). False when it was given up, whatever became of
  // it; else throws its error.
  bool startUnlocked(std::unique_lock<std::mutex>& captureLock,
                     const std::function<void(std::stop_token)>& start);
  // Lets go of `capture` (if any), whose start was given up, and throws "The start was given
  // up".
  [[noreturn]] void giveUp(Capture* capture);
  // With `captureLock` held: starts the paused capture again without it (as startUnlocked).
  void resumeUnlocked(std::unique_lock<std::mutex>& captureLock);
  void handleCaptured(Capture& capture, const platform::CaptureBuffer& buffer);
  // On the capture thread: `capture` ended on its own.
  void handleEnded(Capture& capture, const std::string& why);
  void replaceCapture(std::unique_ptr<Capture> next);

  std::shared_ptr<platform::AudioCaptureBackend> backend_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<AudioEnergy> energy_;
  std::shared_ptr<const BufferCallback> callback_;
  // Told when the capture ends on its own; set by each start (a stream's end), kept by resume.
  std::shared_ptr<const EndCallback> endCallback_;
  std::int64_t relativeEnergyWindow_ = kDefaultRelativeEnergyWindow;
  std::int64_t minBufferLength_ = kDefaultMinBufferLength;
  // Read by loads on any thread while the engine may set it.
  std::atomic<double> maxAudioDuration_{kDefaultMaxAudioSeconds};

  // Start, pause, resume and stop are serialised by this lock, never held by the capture
  // thread, so stopping a capture (which waits for its callback) cannot deadlock. A start lets
  // it go while it waits for the audio system (up to the sound server's start deadline).
  mutable std::mutex captureMutex_;
  std::unique_ptr<Capture> capture_;
  std::optional<std::uint32_t> lastInputDevice_;
  std::optional<std::stop_source> pendingStart_;  // the start that waits, if any
  std::uint64_t startCount_ = 0;                  // starts so far
  bool pauseWhenStarted_ = false;                 // a pause came while a start waited
  int startsUnderWay_ = 0;                        // starts waiting, given up or not
  std::condition_variable startsDone_;            // startsUnderWay_ went down
};

}  // namespace engine
