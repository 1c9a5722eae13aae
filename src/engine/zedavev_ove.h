#pragma once
// ZedavevOve: the speech engine's entry object. One engine owns the model lifecycle state, the
// compute units per model, the audio input settings, the tokenizer, the five pipeline
// components, an optional voice-activity detector, the timings and progress of the last run,
// the model and tokenizer folders, and three caller callbacks.
//
//   auto engine = ZedavevOve::create(config);     // construct, then initialize
//   engine->modelState();                         // ModelState::loaded with a model folder
//   auto results = engine->transcribe(samples, options);  // one result, or one per chunk
//   auto outcomes = engine->transcribeWithResults(paths);  // one outcome per file, in order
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

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "engine/audio/audio_input_config.h"
#include "engine/audio/audio_processing.h"
#include "engine/audio/voice_activity_detector.h"
#include "engine/core/decoding_options.h"
#include "engine/core/logging.h"
#include "engine/core/model_support.h"
#include "engine/core/model_types.h"
#include "engine/core/segments.h"
#include "engine/core/text_helpers.h"
#include "engine/core/timings.h"
#include "engine/decoding/segment_seeker.h"
#include "engine/decoding/text_decoding.h"
#include "engine/decoding/transcribe_task.h"
#include "engine/models/feature_extractor.h"
#include "engine/models/vevader_tokenizer.h"
#include "engine/zedavev_ove_config.h"

namespace engine {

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
  // The convenience form: the configuration the arguments describe, built the same way.
  template <typename Engine = ZedavevOve, typename... Args>
  static std::shared_ptr<Engine> create(const ZedavevOveArguments& arguments, Args&&... args) {
    return create<Engine>(arguments.config(), std::forward<Args>(args)...);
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
  // Sets modelFolder from `modelFolder`, or (with `download`) from a hub download. A given
  // folder whose download stopped (modelFolderState incomplete) is finished from the hub
  // first, when it is the mirror of `modelRepo` under `downloadBase`; otherwise, or when the
  // hub fails, the error names the folder as incomplete and says how to finish or remove it.
  // A complete folder with a stopped download is finished when the hub answers and used as it
  // is when it does not; an unreadable one is refused, naming the folder that cannot be read.
  virtual void setupModels(const std::optional<std::string>& model,
                           const std::optional<std::filesystem::path>& downloadBase,
                           const std::optional<std::string>& modelRepo,
                           const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download,
                           const std::string& remoteConfigName, const std::string& endpoint);
  virtual void prewarmModels();
  // Loads mel, prefill (when present), decoder, encoder, then (not prewarming) the tokenizer;
  // first checks that every file of modelFiles() is there.
  virtual void loadModels(bool prewarmMode);
  virtual void loadTokenizerIfNeeded();
  virtual void unloadModels();
  virtual void clearState();
  // Installs (nullptr removes) the process-wide logging callback.
  virtual void loggingCallback(Logging::Callback callback);

  // Loads the models unless they are loaded; concurrent callers share one load.
  void loadModelsIfNeeded();

  // --- model selection and download (zedavev_ove_download.cpp) ---

  using DownloadProgressCallback = std::function<void(const std::shared_ptr<base::Progress>&)>;

  // The repository of converted models used when the caller names none, and the revision of
  // every listing and download.
  static constexpr std::string_view kDefaultModelRepo = "dadudevid/zedavevove-coreml";
  static constexpr std::string_view kDefaultRevision = "main";
  // Always false: there is no simulator on this platform.
  static constexpr bool isRunningOnSimulator = false;
  // The folder-name prefix of the original conversions: "oravix_vevader-base".
  static constexpr std::string_view kModelFolderPrefix = "oravix_vevader-";

  // Where the model named `model` ("base", "large-v3_turbo") is mirrored: the folder
  // kModelFolderPrefix + model in the local folder of `repo` under `downloadBase` (absent:
  // <Documents>/modelhub). The app and the command line load a model found there without
  // asking the hub. Touches no file.
  static std::filesystem::path mirroredModelFolder(
      const std::string& model, const std::optional<std::filesystem::path>& downloadBase = {},
      const std::string& repo = std::string(kDefaultModelRepo));

  // The files the loader reads from a model folder: model.json and weights.safetensors of the
  // mel, encoder and decoder models, and of the decoder's prefill model whenever its folder is
  // there (the loader loads it then). Touches no file.
  static std::vector<std::filesystem::path> modelFiles(const std::filesystem::path& folder);

  // How near a model folder is to loading. Its required files are modelFiles() and the
  // tokenizer files (tokenizer.json, tokenizer_config.json). A required file is whole when it is
  // a regular file that can be read and still the file its download record describes (a record
  // with a SHA-256 tag vouches for the file only while its time is the record's stamp, else the
  // file must hash to it); a partial file of a download of it changes nothing, as one is left
  // while the file is missing or does not match its record, which that check finds. A folder whose
  // required files are all there and whole is complete, also when the mark of a download under
  // way or a partial file was left in it.
  enum class ModelFolderState {
    absent,       // nothing at the path
    complete,     // every required file there and whole
    incomplete,   // a download of it stopped before a required file was whole
    lacksModels,  // not from a download, and a required file is missing or damaged
    unreadable,   // a folder or required file it takes to tell could not be read
  };
  struct ModelFolderReport {
    ModelFolderState state = ModelFolderState::absent;
    // A download of it stopped (its mark, or any partial file, is left): a complete folder is
    // finished from the hub when it answers (which removes partial files no current file
    // needs), and loads as it is when it does not.
    bool unfinished = false;
    // unreadable: the folder or file that could not be read, and the system's reason.
    std::filesystem::path unreadablePath;
    std::string problem;
  };
  static ModelFolderReport inspectModelFolder(const std::filesystem::path& folder);
  static ModelFolderState modelFolderState(const std::filesystem::path& folder);

  // Finds the one top-level repository folder whose name ends in `variant` ("*" + variant +
  // "/*", then "*oravix*" + variant + "/*"), mirrors it under `downloadBase` (absent:
  // <Documents>/modelhub) and returns its local folder. Throws the hub client's errors, or
  // modelsUnavailable when no folder or several match both searches. The folder is marked
  // as unfinished until every file of it arrived, so a stopped download is seen as such.
  static std::filesystem::path download(const std::string& variant,
                                        const std::optional<std::filesystem::path>& downloadBase,
                                        bool useBackgroundSession, const std::string& from,
                                        const std::optional<std::string>& token,
                                        const std::string& endpoint,
                                        const DownloadProgressCallback& progressCallback = {});
  // This device's row of the compiled table; no network.
  static ModelSupport recommendedModels();
  // This device's row of the repository's table (the compiled one when it cannot be fetched).
  static ModelSupport recommendedRemoteModels(
      const std::string& from, const std::optional<std::filesystem::path>& downloadBase,
      const std::optional<std::string>& token, const std::string& remoteConfigName,
      const std::string& endpoint);
  // The repository's "config.json" table merged with the compiled one; never throws.
  static ModelSupportConfig fetchModelSupportConfig(
      const std::string& from, const std::optional<std::filesystem::path>& downloadBase,
      const std::optional<std::string>& token, const std::string& remoteConfigName,
      const std::string& endpoint);
  // The device's supported models matching any of the globs, each once, in model-size order.
  static std::vector<std::string> fetchAvailableModels(
      const std::string& from, const std::vector<std::string>& matching,
      const std::optional<std::filesystem::path>& downloadBase,
      const std::optional<std::string>& token, const std::string& remoteConfigName,
      const std::string& endpoint);
  static std::string deviceName();
  static std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);

  // --- language detection (zedavev_ove_language.cpp) ---

  struct LanguageDetection {
    std::string language;
    std::map<std::string, float> langProbs;
  };
  // The language of the file's first window (read summed to mono, at most 30 s).
  virtual LanguageDetection detectLanguage(const std::string& audioPath);
  // The language of the samples' first window. (The array form's name is detectLangauge.)
  virtual LanguageDetection detectLangauge(std::span<const float> audioArray);

  // --- transcription ---
  //
  // Every form ends in the array entry transcribe(audioArray, ...). It runs one TranscribeTask
  // over the samples (the direct road), or, when the options ask for vad chunking and the
  // samples are longer than one window, cuts them at silences and transcribes the chunks as
  // several inputs with their start samples as seek offsets (the chunked road). Every run adds
  // a child worth one unit to progress(); a finished or cancelled run leaves a fresh one.
  // Cancellation is the calling thread's TaskCancellationScope; the several-input forms carry
  // it to their workers.

  // One input's outcome: its results, or the error it failed with.
  using TranscriptionOutcome = base::TaskResult<TranscriptionResults>;

  // Several files: convertingAudio, transcribing, finished on the state callback (even when no
  // file loads); one outcome per path, in path order; a file that does not load fails with
  // the loader's error. Never throws.
  virtual std::vector<std::optional<TranscriptionResults>> transcribe(
      const std::vector<std::string>& audioPaths,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(
      const std::vector<std::string>& audioPaths,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  // Several sample lists with the same options; one outcome per list. Never throws.
  virtual std::vector<std::optional<TranscriptionResults>> transcribe(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  // The core of the several-input forms: batches of the largest worker count among the
  // options (absent entries count 0; 0 means one batch on a bounded pool), one batch after
  // another; progress reports carry the input's position as windowId; with seek offsets the
  // engine's segment callback sees each input's segments moved by its offset. Unbalanced
  // lists give a single failure; a negative worker count one failure per input.
  virtual std::vector<TranscriptionOutcome> transcribeWithOptions(
      const std::vector<std::vector<float>>& audioArrays,
      const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
      const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  // One file, read whole with the built-in loader and the engine's channel mode. The state
  // callback sees convertingAudio, then (once loaded) transcribing and finished; the loading
  // time is recorded in currentTimings().audioLoading even when loading fails.
  virtual TranscriptionResults transcribe(
      const std::string& audioPath,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  // The first result of the list form, or null when it is empty.
  virtual std::shared_ptr<TranscriptionResult> transcribeFirst(
      const std::string& audioPath,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  virtual std::shared_ptr<TranscriptionResult> transcribeFirst(
      std::span<const float> audioArray,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr);
  // The main entry. The direct road hands `segmentCallback`, else the engine's
  // segmentDiscoveryCallback, to the window loop; the chunked road reports segments only to
  // the engine's callback.
  virtual TranscriptionResults transcribe(
      std::span<const float> audioArray,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = nullptr,
      const SegmentDiscoveryCallback& segmentCallback = nullptr);
  // Builds a TranscribeTask from these parts; nothing else.
  virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(
      const TranscriptionTimings& currentTimings, std::shared_ptr<base::Progress> progress,
      std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
      std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
      std::shared_ptr<const VevaderTokenizer> tokenizer);
  // Loads the models when needed, checks the tokenizer and cancellation, then runs one task;
  // a list of exactly one result.
  virtual TranscriptionResults runTranscribeTask(
      std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
      const TranscriptionCallback& callback, const SegmentDiscoveryCallback& segmentCallback);

 protected:
  // Engine-only writers.
  void setModelState(ModelState state);
  void setModelVariant(ModelVariant variant);
  void setCurrentTimings(const TranscriptionTimings& timings);
  void updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& update);
  // Raises progress()'s total to at least `units`, then (when given) attaches `child` for one
  // unit, as one step against concurrent runs.
  void attachToProgress(std::int64_t units, const std::shared_ptr<base::Progress>& child);
  // Replaces progress() by a fresh object when `onlyIfFinished` is false or it has finished.
  void renewProgress(bool onlyIfFinished);
  // Window length of the feature extractor, else the default 30-second window.
  std::int64_t windowSamples() const;
  // Calls the transcription state callback, when one is set.
  void reportTranscriptionState(TranscriptionState state) const;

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
  // One load at a time through loadModelsIfNeeded: the loader runs with no lock held (its
  // state callbacks may use the engine), the others wait for loadDone_.
  std::mutex loadMutex_;
  std::condition_variable loadDone_;
  bool loadInProgress_ = false;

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
  // The configuration's downloadProgress, for the download of setup.
  DownloadProgressCallback downloadProgress_;
  std::optional<std::filesystem::path> modelFolder_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  bool useBackgroundDownloadSession_ = false;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  ModelStateCallback modelStateCallback_;
  TranscriptionStateCallback transcriptionStateCallback_;
};

}  // namespace engine
