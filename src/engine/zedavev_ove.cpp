/*
 * Brings a speech engine from construction to loaded models and back. initialize fills the fields
 * with the configuration's parts or defaults, sets up the model folder, then prewarms and loads as
 * asked. loadModels checks the folder's files, loads those components that are model wrappers, and
 * leaves the tokenizer to loadTokenizerIfNeeded, which picks it by the sizes the decoder and
 * encoder report. mutex_ guards the fields, while loadMutex_ and a flag separately decide whose
 * turn it is to load.
 */
#include "engine/zedavev_ove.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/number_format.h"
#include "engine/audio/audio_processor.h"
#include "engine/core/constants.h"
#include "engine/core/model_utilities.h"
#include "engine/core/vevader_error.h"
#include "engine/core/vevader_ml_model.h"
#include "engine/decoding/text_decoder.h"
#include "engine/decoding/timing_clock.h"
#include "hub/hub_api.h"
#include "hub/repo.h"

namespace engine {

namespace internal {
namespace {

// "%.2f" of a duration in seconds, as load reports show it.
std::string twoDecimals(double seconds) {
  return base::formatFixed(seconds, 2);
}

// The component as a model wrapper, when it is one; a caller's own component is not.
template <typename Component>
std::shared_ptr<VevaderMLModel> asModelWrapper(const std::shared_ptr<Component>& component) {
  // Null for a null component as well, so callers test the result once and skip both what is
  // absent and what is no wrapper.
  return std::dynamic_pointer_cast<VevaderMLModel>(component);
}

}  // namespace

// The error for a model folder that lacks tokenizer files when no other place (`others`)
// held a tokenizer and the loader's hub fallback failed too (`loaderError`, which may carry
// the hub's error nested); nullopt when the folder has both files or another place held a
// tokenizer, whose failure the loader's own error names. Beside the other model-folder
// messages in zedavev_ove_download.cpp.
std::optional<VevaderError> lacksTokenizerFiles(const std::filesystem::path& folder,
                                                const std::vector<std::filesystem::path>& others,
                                                const std::exception& loaderError);

}  // namespace internal

ZedavevOve::ZedavevOve() : progress_(base::Progress::make()) {}

ZedavevOve::~ZedavevOve() {
  // Nobody else can reach the fields any more, so no lock is needed.
  if (audioProcessor_) audioProcessor_->stopRecording();
}

// --- fields ---

ModelVariant ZedavevOve::modelVariant() const {
  return locked(modelVariant_);
}

ModelState ZedavevOve::modelState() const {
  return locked(modelState_);
}

ModelComputeOptions ZedavevOve::modelCompute() const {
  return locked(modelCompute_);
}

// loadModels copies these units once per run, so a change made here reaches the models with the
// next load.
void ZedavevOve::setModelCompute(ModelComputeOptions compute) {
  store(modelCompute_, compute);
}

AudioInputConfig ZedavevOve::audioInputConfig() const {
  return locked(audioInputConfig_);
}

void ZedavevOve::setAudioInputConfig(AudioInputConfig config) {
  // The processor's own file loaders keep the engine's duration limit too.
  if (auto processor = audioProcessor()) AudioProcessor::applyInputConfig(*processor, config);
  store(audioInputConfig_, std::move(config));
}

std::shared_ptr<const VevaderTokenizer> ZedavevOve::tokenizer() const {
  return locked(tokenizer_);
}

void ZedavevOve::setTokenizer(std::shared_ptr<const VevaderTokenizer> tokenizer) {
  std::shared_ptr<TextDecoding> decoder;
  {
    // Tokenizer and decoder are taken in one locked step, so the decoder called below is the one
    // that was current at the assignment. The call itself waits until the lock is gone: mutex_ is
    // not recursive, and a decoder that asked the engine for a field would block.
    std::lock_guard lock(mutex_);
    tokenizer_ = tokenizer;
    decoder = textDecoder_;
  }
  // The decoder always decodes with the engine's tokenizer.
  if (decoder) decoder->setTokenizer(std::move(tokenizer));
}

std::shared_ptr<AudioProcessing> ZedavevOve::audioProcessor() const {
  return locked(audioProcessor_);
}

void ZedavevOve::setAudioProcessor(std::shared_ptr<AudioProcessing> processor) {
  // audioInputConfig() takes mutex_ by itself, so this has to stay outside a locked section. A
  // null processor is accepted and just clears the field.
  if (processor) AudioProcessor::applyInputConfig(*processor, audioInputConfig());
  store(audioProcessor_, std::move(processor));
}

std::shared_ptr<FeatureExtracting> ZedavevOve::featureExtractor() const {
  return locked(featureExtractor_);
}

void ZedavevOve::setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor) {
  store(featureExtractor_, std::move(extractor));
}

std::shared_ptr<AudioEncoding> ZedavevOve::audioEncoder() const {
  return locked(audioEncoder_);
}

void ZedavevOve::setAudioEncoder(std::shared_ptr<AudioEncoding> encoder) {
  store(audioEncoder_, std::move(encoder));
}

std::shared_ptr<TextDecoding> ZedavevOve::textDecoder() const {
  return locked(textDecoder_);
}

void ZedavevOve::setTextDecoder(std::shared_ptr<TextDecoding> decoder) {
  store(textDecoder_, std::move(decoder));
}

std::shared_ptr<SegmentSeeking> ZedavevOve::segmentSeeker() const {
  return locked(segmentSeeker_);
}

void ZedavevOve::setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker) {
  store(segmentSeeker_, std::move(seeker));
}

std::shared_ptr<VoiceActivityDetector> ZedavevOve::voiceActivityDetector() const {
  return locked(voiceActivityDetector_);
}

void ZedavevOve::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
  store(voiceActivityDetector_, std::move(detector));
}

TranscriptionTimings ZedavevOve::currentTimings() const {
  return locked(currentTimings_);
}

std::shared_ptr<base::Progress> ZedavevOve::progress() const {
  return locked(progress_);
}

std::optional<std::filesystem::path> ZedavevOve::modelFolder() const {
  return locked(modelFolder_);
}

void ZedavevOve::setModelFolder(std::optional<std::filesystem::path> folder) {
  store(modelFolder_, std::move(folder));
}

std::optional<std::filesystem::path> ZedavevOve::tokenizerFolder() const {
  return locked(tokenizerFolder_);
}

void ZedavevOve::setTokenizerFolder(std::optional<std::filesystem::path> folder) {
  store(tokenizerFolder_, std::move(folder));
}

bool ZedavevOve::useBackgroundDownloadSession() const {
  return locked(useBackgroundDownloadSession_);
}

ZedavevOve::SegmentDiscoveryCallback ZedavevOve::segmentDiscoveryCallback() const {
  return locked(segmentDiscoveryCallback_);
}

void ZedavevOve::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
  store(segmentDiscoveryCallback_, std::move(callback));
}

ZedavevOve::ModelStateCallback ZedavevOve::modelStateCallback() const {
  return locked(modelStateCallback_);
}

void ZedavevOve::setModelStateCallback(ModelStateCallback callback) {
  store(modelStateCallback_, std::move(callback));
}

ZedavevOve::TranscriptionStateCallback ZedavevOve::transcriptionStateCallback() const {
  return locked(transcriptionStateCallback_);
}

void ZedavevOve::setTranscriptionStateCallback(TranscriptionStateCallback callback) {
  store(transcriptionStateCallback_, std::move(callback));
}

void ZedavevOve::setModelState(ModelState state) {
  ModelState old;
  ModelStateCallback callback;
  {
    // Old state and callback are read in the same step as the write, so racing assignments form an
    // unbroken chain of old and new values. The callback runs as a copy after unlocking and may
    // therefore query the engine or replace itself.
    std::lock_guard lock(mutex_);
    old = modelState_;
    modelState_ = state;
    callback = modelStateCallback_;
  }
  // No equality test: re-assigning the same state is reported too.
  if (callback) callback(old, state);
}

void ZedavevOve::setModelVariant(ModelVariant variant) {
  store(modelVariant_, variant);
}

void ZedavevOve::setCurrentTimings(const TranscriptionTimings& timings) {
  store(currentTimings_, timings);
}

void ZedavevOve::updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& update) {
  // Holds the lock for the whole update, so two threads changing different timings do not
  // overwrite each other, as a currentTimings() and setCurrentTimings() pair could. In return
  // `update` must keep to the timings and its own locals: an engine getter would try to lock
  // mutex_ again.
  std::lock_guard lock(mutex_);
  update(currentTimings_);
}

// --- construction ---

void ZedavevOve::initialize(const ZedavevOveConfig& config) {
  auto decoder = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
  if (config.logitsFilters) decoder->setLogitsFilters(*config.logitsFilters);
  {
    std::lock_guard lock(mutex_);
    modelVariant_ = ModelVariant::tiny;
    modelState_ = ModelState::unloaded;
    voiceActivityDetector_ = nullptr;
    tokenizer_ = nullptr;
    progress_ = base::Progress::make();
    modelFolder_.reset();
    tokenizerFolder_.reset();
    // Callbacks set before this point are lost. States passed through during the loading below are
    // seen by a callback only if one is installed on the way, for example by a subclass in its
    // setupModels.
    segmentDiscoveryCallback_ = nullptr;
    modelStateCallback_ = nullptr;
    transcriptionStateCallback_ = nullptr;

    modelCompute_ = config.computeOptions.value_or(ModelComputeOptions{});
    audioInputConfig_ = config.audioInputConfig.value_or(AudioInputConfig{});
    audioProcessor_ =
        config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
    // Applied directly, since setAudioProcessor would lock mutex_ a second time. audioInputConfig_
    // has to be filled before this line.
    AudioProcessor::applyInputConfig(*audioProcessor_, audioInputConfig_);
    featureExtractor_ =
        config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
    audioEncoder_ = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
    textDecoder_ = decoder;
    segmentSeeker_ =
        config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
    voiceActivityDetector_ = config.voiceActivityDetector;
    tokenizerFolder_ = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
    useBackgroundDownloadSession_ = config.useBackgroundDownloadSession;
    downloadProgress_ = config.downloadProgress;
    currentTimings_ = TranscriptionTimings{};
  }

  // The logger is process-wide: this level applies to every engine from now on.
  Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);

  setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken,
              config.modelFolder, config.download, std::string(Constants::defaultRemoteConfigName),
              hub::HubApi::hubEndpointFromEnv());  // MH_ENDPOINT, else the default hub

  if (config.prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    // A prewarm does not replace the load: with both asked for, loadModels runs twice, and the
    // second run adds the first one's time to modelLoading.
    prewarmModels();
  }
  // Only the configuration's own folder counts: a downloaded model loads on first use.
  if (config.load.value_or(config.modelFolder.has_value())) {
    Logging::info("Loading models...");
    loadModels(false);
  }
}

// --- loading ---

void ZedavevOve::prewarmModels() {
  loadModels(true);
}

void ZedavevOve::loadModels(bool prewarmMode) {
  // Announced before the checks, so an error about a missing folder or file leaves the engine in
  // this state until the next assignment.
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  const Stopwatch total;

  const auto folder = modelFolder();
  if (!folder) throw VevaderError::modelsUnavailable("Model folder is not set.");
  Logging::debug("Loading models from " + folder->string() +
                 " with prewarmMode: " + (prewarmMode ? "true" : "false"));

  const auto melUrl = ModelUtilities::detectModelURL(*folder, kMelModelName);
  const auto encoderUrl = ModelUtilities::detectModelURL(*folder, kEncoderModelName);
  const auto decoderUrl = ModelUtilities::detectModelURL(*folder, kDecoderModelName);
  const auto prefillUrl = ModelUtilities::detectModelURL(*folder, kPrefillModelName);
  // The prefill model is left out because it is optional: it is loaded further down only when its
  // path exists.
  for (const auto* url : {&melUrl, &encoderUrl, &decoderUrl}) {
    if (!std::filesystem::exists(*url)) {
      throw VevaderError::modelsUnavailable("Model file not found at " + url->string());
    }
  }
  // Then each file read below, by the list the folder check uses: a folder it calls complete
  // has them all, and a folder missing one fails here, before any model is loaded.
  for (const auto& file : modelFiles(*folder)) {
    std::error_code error;
    // With an error code, a path that cannot be examined counts as not found and gives the error
    // below instead of a filesystem exception.
    if (!std::filesystem::is_regular_file(file, error)) {
      throw VevaderError::modelsUnavailable("Model file not found at " + file.string());
    }
  }

  const auto compute = modelCompute();
  if (auto mel = internal::asModelWrapper(featureExtractor())) {
    Logging::debug("Loading feature extractor");
    mel->loadModel(melUrl, compute.melCompute, prewarmMode);
    Logging::debug("Loaded feature extractor");
  }

  const auto decoder = textDecoder();
  if (std::filesystem::exists(prefillUrl)) {
    Logging::debug("Loading text decoder prefill data");
    decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
    // Asks the decoder what it holds instead of using the new object directly; a decoder that
    // keeps none has nothing to load.
    if (auto prefill = decoder->prefillData()) {
      prefill->loadModel(prefillUrl, compute.prefillCompute, prewarmMode);
    }
    Logging::debug("Loaded text decoder prefill data");
  }

  // Loads one timed wrapper and files its time as a specialization or a load.
  auto loadTimed = [&](const std::shared_ptr<VevaderMLModel>& wrapper, std::string_view what,
                       const std::filesystem::path& url, ml::ComputeUnits units,
                       double TranscriptionTimings::*specialization,
                       double TranscriptionTimings::*load) {
    Logging::debug("Loading " + std::string(what));
    const Stopwatch watch;
    wrapper->loadModel(url, units, prewarmMode);
    const double elapsed = watch.seconds();
    double loadTime = 0;
    updateCurrentTimings([&](TranscriptionTimings& timings) {
      // The member pointers pick the field: prewarming writes the specialization time and a real
      // load the load time, so a load after a prewarm leaves both on record.
      timings.*(prewarmMode ? specialization : load) = elapsed;
      loadTime = timings.*load;
    });
    Logging::debug("Loaded " + std::string(what) + " in " + internal::twoDecimals(loadTime) + "s");
  };
  if (auto wrapper = internal::asModelWrapper(decoder)) {
    loadTimed(wrapper, "text decoder", decoderUrl, compute.textDecoderCompute,
              &TranscriptionTimings::decoderSpecializationTime,
              &TranscriptionTimings::decoderLoadTime);
  }
  if (auto wrapper = internal::asModelWrapper(audioEncoder())) {
    loadTimed(wrapper, "audio encoder", encoderUrl, compute.audioEncoderCompute,
              &TranscriptionTimings::encoderSpecializationTime,
              &TranscriptionTimings::encoderLoadTime);
  }

  if (prewarmMode) {
    setModelState(ModelState::prewarmed);
    // Taken after the state change, so time spent in the state callback counts too.
    const double elapsed = total.seconds();
    updateCurrentTimings([&](TranscriptionTimings& timings) { timings.prewarmLoadTime = elapsed; });
    return;
  }

  // Comes after the models because it asks the decoder and encoder for their sizes, and before the
  // loaded state so that a listener told of it finds a tokenizer in place.
  loadTokenizerIfNeeded();
  setModelState(ModelState::loaded);
  double loading = 0;
  const double elapsed = total.seconds();
  // A prewarm of 4 s followed by a load of 1.5 s gives modelLoading 5.5, logged as 5.50s. The sum
  // is copied out under the lock for the log line, which is written without it.
  updateCurrentTimings([&](TranscriptionTimings& timings) {
    // An earlier prewarm is part of what loading cost.
    timings.modelLoading = elapsed + timings.prewarmLoadTime;
    loading = timings.modelLoading;
  });
  Logging::info("Loaded models for vevader size: " + std::string(description(modelVariant())) +
                " in " + internal::twoDecimals(loading) + "s");
}

void ZedavevOve::loadTokenizerIfNeeded() {
  // A tokenizer set earlier, by the caller or a previous load, wins. Returning here also skips the
  // detection below, so the variant and the decoder's multilingual flag keep their values.
  if (tokenizer()) {
    Logging::debug("Tokenizer already exists on ZedavevOve, skipping load");
    return;
  }
  const auto decoder = textDecoder();
  const auto encoder = audioEncoder();
  const auto unavailable = [] {
    return VevaderError::tokenizerUnavailable("Tokenizer is unavailable");
  };
  if (!decoder || !encoder) throw unavailable();
  const auto logitsSize = decoder->logitsSize();
  const auto embedSize = encoder->embedSize();
  if (!logitsSize || !embedSize) throw unavailable();
  // A logits size of 51864 marks an English-only model and gives false; another size, such as
  // 51865, gives true. The variant is likewise read from the sizes, not from the folder's name.
  decoder->setIsModelMultilingual(*logitsSize != kEnglishOnlyLogitsSize);
  const auto variant = ModelUtilities::detectVariant(*logitsSize, *embedSize);
  setModelVariant(variant);
  Logging::debug("Loading tokenizer for " + std::string(description(variant)));
  const Stopwatch watch;

  // The model folder itself, then where a hub client rooted there keeps the tokenizer.
  std::vector<std::filesystem::path> searchPaths;
  if (const auto folder = modelFolder()) {
    hub::HubApiOptions options;
    options.downloadBase = *folder;
    const hub::HubApi local(options);
    searchPaths = {
        *folder, local.localRepoLocation(hub::Repo{ModelUtilities::tokenizerNameForVariant(variant),
                                                   hub::RepoType::models})};
  }
  // Declared outside the try, so the handler covers the loader alone and not the hand-over to the
  // decoder at the end.
  std::shared_ptr<const VevaderTokenizer> loaded;
  try {
    loaded = ModelUtilities::loadTokenizer(variant, tokenizerFolder(), searchPaths,
                                           useBackgroundDownloadSession());
  } catch (const VevaderError& error) {
    // A model folder without its tokenizer files is what there is to mend: the error names
    // the folder and the files rather than the reference repository the hub was asked for.
    if (const auto folder = modelFolder()) {
      const hub::Repo repo{ModelUtilities::tokenizerNameForVariant(variant), hub::RepoType::models};
      // The other places a tokenizer could have been: the hub's layout under the tokenizer folder
      // or the default base, the given folder itself, and the hub's layout inside the model
      // folder. That last one is searchPaths.back(), as the list gets two entries when a model
      // folder is set.
      std::vector<std::filesystem::path> others = {hub::HubApi::localRepoLocation(
          tokenizerFolder().value_or(hub::HubApi::defaultDownloadBase()), repo)};
      if (const auto given = tokenizerFolder()) others.push_back(*given);
      others.push_back(searchPaths.back());
      // Replaces the error only when the helper finds the model folder lacking; otherwise the bare
      // throw passes the loader's error on unchanged.
      if (auto lacking = internal::lacksTokenizerFiles(*folder, others, error)) throw *lacking;
    }
    throw;
  }

  const double elapsed = watch.seconds();
  updateCurrentTimings([&](TranscriptionTimings& timings) { timings.tokenizerLoadTime = elapsed; });
  // Goes through setTokenizer and not straight to the field, so that the current decoder gets it
  // too.
  setTokenizer(std::move(loaded));
  Logging::debug("Loaded tokenizer in " + internal::twoDecimals(elapsed) + "s");
}

void ZedavevOve::loadModelsIfNeeded() {
  if (modelState() == ModelState::loaded) return;
  {
    std::unique_lock lock(loadMutex_);
    loadDone_.wait(lock, [this] { return !loadInProgress_; });
    // Whoever waited finds the engine loaded by the one that went first.
    if (modelState() == ModelState::loaded) return;
    // The flag marks the turn in place of a held lock. A state callback must not call this method
    // before the loaded state is reached: its thread would wait for its own turn to end. Direct
    // calls of loadModels do not pass this gate.
    loadInProgress_ = true;
  }
  // Lets the next waiter in however the load ends; a failed load is tried again by it.
  struct LoadTurn {
    ZedavevOve& engine;
    ~LoadTurn() {
      {
        // Changed under loadMutex_ so that a waiter between testing the flag and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(engine.loadMutex_);
        engine.loadInProgress_ = false;
      }
      // All waiters wake and test again: after a good load they return, after a failed one the
      // first takes the turn and the rest wait on.
      engine.loadDone_.notify_all();
    }
  } turn{*this};
  // An exception reaches just the caller whose turn this was; `turn` is given up as the stack
  // unwinds.
  loadModels(false);
}

void ZedavevOve::unloadModels() {
  setModelState(ModelState::unloading);
  for (const auto& wrapper :
       {internal::asModelWrapper(featureExtractor()), internal::asModelWrapper(audioEncoder()),
        internal::asModelWrapper(textDecoder())}) {
    // Components that are no wrappers are left alone, and so is the tokenizer, which a later load
    // then finds and keeps.
    if (wrapper) wrapper->unloadModel();
  }
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

void ZedavevOve::clearState() {
  if (auto processor = audioProcessor()) processor->stopRecording();
  // Models, model state and tokenizer stay as they are. The recorded prewarm time is reset with
  // the rest, so a later load no longer adds it.
  setCurrentTimings(TranscriptionTimings{});
}

void ZedavevOve::loggingCallback(Logging::Callback callback) {
  Logging::shared().setLoggingCallback(std::move(callback));
}

}  // namespace engine
