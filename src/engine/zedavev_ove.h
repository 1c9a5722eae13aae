#pragma once
// ZedavevOve: the speech engine's entry object. One engine owns the model lifecycle state, the
// compute units per model, the audio input settings, the tokenizer, the five pipeline
// components, an optional voice-activity detector, the timings and progress of the last run,
// the model and tokenizer folders, and three caller callbacks.
//
//   auto engine = ZedavevOve::create(config);     // construct, then initialize
//   engine->modelState();                         // ModelState::loaded with a model folder
//   engine->unloadModels();
//
// Construction is two-phase so that a subclass's overrides of setupModels, prewarmModels,
// loadModels and loadTokenizerIfNeeded are honoured while the engine builds itself:
// create<Subclass>(config) makes the object, then calls the virtual initialize(config).
//
// Invariants and threading:
//   - every field is guarded by one mutex; getters return copies (shared components are
//     shared pointers), and no callback or logging runs while the mutex is held;
//   - every assignment of modelState calls modelStateCallback with (old, new), even when the
//     state does not change, on the thread that assigned it;
//   - assigning tokenizer also assigns it to the current text decoder;
//   - progress is one object per engine, replaced by a fresh one only by the engine;
//   - loadModelsIfNeeded loads at most once for callers that race on an unloaded engine: the
//     others wait for that load and then find the engine loaded.
// Releasing the engine stops the audio processor's recording.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "engine/audio/audio_input_config.h"
#include "engine/audio/audio_processing.h"
#include "engine/audio/voice_activity_detector.h"
#include "engine/core/logging.h"
#include "engine/core/model_types.h"
#include "engine/core/segments.h"
#include "engine/core/timings.h"
#include "engine/decoding/segment_seeker.h"
#include "engine/decoding/text_decoding.h"
#include "engine/models/feature_extractor.h"
#include "engine/models/vevader_tokenizer.h"
#include "engine/zedavev_ove_config.h"

namespace engine {

// What the tokenizer load is asked for: the variant, the caller's tokenizer folder and the
// extra folders to search first (the model folder and its hub-layout tokenizer location).
struct TokenizerLoadRequest {
  ModelVariant variant = ModelVariant::tiny;
  std::optional<std::filesystem::path> tokenizerFolder;
  std::vector<std::filesystem::path> additionalSearchPaths;
  bool useBackgroundSession = false;
};

class ZedavevOve : public std::enable_shared_from_this<ZedavevOve> {
 public:
  using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;
  using ModelStateCallback =
      std::function<void(std::optional<ModelState> oldState, ModelState newState)>;
  using TranscriptionStateCallback = std::function<void(TranscriptionState)>;

  // Samples per second of all engine audio.
  static constexpr std::int64_t sampleRate = 16000;
  // Samples between mel frames.
  static constexpr std::int64_t hopLength = 160;
  // Seconds per timestamp token.
  static constexpr float secondsPerTimeToken = 0.02f;
  // Model files looked up in a model folder.
  static constexpr std::string_view kMelModelName = "MelSpectrogram";
  static constexpr std::string_view kEncoderModelName = "AudioEncoder";
  static constexpr std::string_view kDecoderModelName = "TextDecoder";
  static constexpr std::string_view kPrefillModelName = "TextDecoderContextPrefill";
  // The vocabulary size of the English-only models.
  static constexpr std::int64_t kEnglishOnlyLogitsSize = 51864;

  // Builds an engine of type `Engine` and runs its initialize(config); throws what
  // initialize throws, in which case no engine results.
  template <typename Engine = ZedavevOve, typename... Args>
  static std::shared_ptr<Engine> create(const ZedavevOveConfig& config, Args&&... args) {
    auto engine = std::make_shared<Engine>(std::forward<Args>(args)...);
    engine->initialize(config);
    return engine;
  }

  // An engine with every field absent or at its initial value; initialize fills it.
  ZedavevOve();
  virtual ~ZedavevOve();
  ZedavevOve(const ZedavevOve&) = delete;
  ZedavevOve& operator=(const ZedavevOve&) = delete;

  // --- fields ---
  virtual ModelVariant modelVariant() const;
  virtual ModelState modelState() const;
  virtual ModelComputeOptions modelCompute() const;
  virtual void setModelCompute(ModelComputeOptions compute);
  virtual AudioInputConfig audioInputConfig() const;
  virtual void setAudioInputConfig(AudioInputConfig config);
  virtual std::shared_ptr<const VevaderTokenizer> tokenizer() const;
  virtual void setTokenizer(std::shared_ptr<const VevaderTokenizer> tokenizer);
  virtual std::shared_ptr<AudioProcessing> audioProcessor() const;
  virtual void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
  virtual std::shared_ptr<FeatureExtracting> featureExtractor() const;
  virtual void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
  virtual std::shared_ptr<AudioEncoding> audioEncoder() const;
  virtual void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
  virtual std::shared_ptr<TextDecoding> textDecoder() const;
  virtual void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
  virtual std::shared_ptr<SegmentSeeking> segmentSeeker() const;
  virtual void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
  virtual std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
  virtual void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
  virtual TranscriptionTimings currentTimings() const;
  virtual std::shared_ptr<base::Progress> progress() const;
  virtual std::optional<std::filesystem::path> modelFolder() const;
  virtual void setModelFolder(std::optional<std::filesystem::path> folder);
  virtual std::optional<std::filesystem::path> tokenizerFolder() const;
  virtual void setTokenizerFolder(std::optional<std::filesystem::path> folder);
  virtual bool useBackgroundDownloadSession() const;
  virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
  virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
  virtual ModelStateCallback modelStateCallback() const;
  virtual void setModelStateCallback(ModelStateCallback callback);
  virtual TranscriptionStateCallback transcriptionStateCallback() const;
  virtual void setTranscriptionStateCallback(TranscriptionStateCallback callback);

  // --- operations ---

  // Defaults first, then the process-wide log level, then model set-up, then optional prewarm
  // and load, in that order.
  virtual void initialize(const ZedavevOveConfig& config);
  // Sets modelFolder from `modelFolder`, or (with `download`) from a hub download.
  virtual void setupModels(const std::optional<std::string>& model,
                           const std::optional<std::filesystem::path>& downloadBase,
                           const std::optional<std::string>& modelRepo,
                           const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download,
                           const std::string& remoteConfigName, const std::string& endpoint);
  virtual void prewarmModels();
  // Loads mel, prefill (when present), decoder, encoder, then (not prewarming) the tokenizer.
  virtual void loadModels(bool prewarmMode);
  virtual void loadTokenizerIfNeeded();
  virtual void unloadModels();
  virtual void clearState();
  // Installs (nullptr removes) the process-wide logging callback.
  virtual void loggingCallback(Logging::Callback callback);

  // Loads the models unless they are loaded; concurrent callers share one load.
  void loadModelsIfNeeded();

 protected:
  // The tokenizer files' loader. Until the engine's tokenizer loading from model folders is
  // available, this seam throws tokenizerUnavailable; hosts and tests override it.
  virtual std::shared_ptr<const VevaderTokenizer> loadTokenizerFiles(
      const TokenizerLoadRequest& request);

  // Engine-only writers.
  void setModelState(ModelState state);
  void setModelVariant(ModelVariant variant);
  void setCurrentTimings(const TranscriptionTimings& timings);
  void updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& update);
  void setProgress(std::shared_ptr<base::Progress> progress);

 private:
  // One guarded read or write of a field.
  template <typename T>
  T locked(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <typename T, typename Value>
  void store(T& field, Value&& value) {
    std::lock_guard lock(mutex_);
    field = std::forward<Value>(value);
  }

  mutable std::mutex mutex_;
  // Serialises loads started through loadModelsIfNeeded.
  std::mutex loadMutex_;

  ModelVariant modelVariant_ = ModelVariant::tiny;
  ModelState modelState_ = ModelState::unloaded;
  ModelComputeOptions modelCompute_{};
  AudioInputConfig audioInputConfig_{};
  std::shared_ptr<const VevaderTokenizer> tokenizer_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector_;
  TranscriptionTimings currentTimings_{};
  std::shared_ptr<base::Progress> progress_;
  std::optional<std::filesystem::path> modelFolder_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  bool useBackgroundDownloadSession_ = false;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  ModelStateCallback modelStateCallback_;
  TranscriptionStateCallback transcriptionStateCallback_;
};

}  // namespace engine
