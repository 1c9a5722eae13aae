// The build's speech engine behind the transcription service: the configuration it is built
// with, a generated model loaded from the Documents folder and transcribing speech, and a batch
// dictation whose keystrokes are exactly the text the service returned.
#include "app/zedavev_ove_engine.h"

// The engine's headers before Qt's, whose keyword macros (emit, slots) they would trip over.
#include "engine/core/logging.h"
#include "engine/zedavev_ove_config.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/audio_recorder.h"
#include "app/dictation_controller.h"
#include "app/engine_transcription_service.h"
#include "app_test_support.h"
#include "dictation_fakes.h"
#include "dictation_road.h"
#include "ml/internal/buffer.h"
#include "platform/fake_audio_capture.h"
#include "scripted_engine.h"
#include "service_harness.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;

constexpr float kInt16Scale = 32768.0f;
// Tries until the random model says something: it says nothing about one time in six.
constexpr int kAttempts = 6;

TEST(ZedavevOveEngineTest, TheConfigurationCopiesEachArgumentAndSilencesTheEngine) {
  EngineArguments verbose = EngineArguments::fromFolder("/m/oravix_vevader-base");
  verbose.verbose = true;  // the app never asks for this; the level stays none all the same
  for (const EngineArguments& arguments : {EngineArguments::fromFolder("/m/oravix_vevader-base"),
                                           EngineArguments::downloading("small"), verbose}) {
    SCOPED_TRACE(arguments.model.value_or(arguments.modelFolder.value_or("")));
    const engine::ZedavevOveConfig config = zedavevOveConfig(arguments);
    EXPECT_EQ(config.model, arguments.model);
    EXPECT_EQ(config.modelFolder, arguments.modelFolder);
    EXPECT_EQ(config.verbose, arguments.verbose);
    EXPECT_EQ(config.logLevel, engine::Logging::LogLevel::none);
    EXPECT_EQ(config.prewarm, std::optional<bool>(true));
    EXPECT_EQ(config.load, std::optional<bool>(true));
    EXPECT_EQ(config.download, arguments.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
    // Everything else is the engine's default.
    EXPECT_FALSE(config.downloadBase || config.modelRepo || config.modelToken ||
                 config.tokenizerFolder || config.computeOptions || config.audioInputConfig ||
                 config.logitsFilters);
    EXPECT_FALSE(config.audioProcessor || config.featureExtractor || config.audioEncoder ||
                 config.textDecoder || config.segmentSeeker || config.voiceActivityDetector);
  }
}

std::vector<float> asFloats(const std::vector<std::int16_t>& samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] / kInt16Scale;
  return out;
}

// The service as the app makes it, with the build's engine factory.
constexpr auto kBuildEngine = testing::ServiceHarness::Engine::build;

TEST(ZedavevOveEngineTest, AGeneratedModelOnDiskLoadsSilentlyAndTranscribesSpeech) {
  testing::ServiceHarness s(kBuildEngine);
  testing::placeGeneratedModel(s.documentsPath());
  s.load();
  ASSERT_TRUE(s.state.modelState.get().isReady()) << s.lines.get().back();
  EXPECT_EQ(s.lines.get(),
            (std::vector<std::string>{"[Quillo] Loading model 'base' from local cache...",
                                      "[Quillo] Model 'base' ready"}));
  EXPECT_EQ(engine::Logging::shared().logLevel(), engine::Logging::LogLevel::none);

  const auto words = testing::spokenSamples("Testing one two three", s.documentsPath());
  ASSERT_FALSE(words.empty()) << "espeak-ng and sox make the spoken words";
  // Random weights make arbitrary words, now and then none at all; always cleaned up.
  bool saidSomething = false;
  for (int attempt = 0; attempt < kAttempts && !saidSomething; ++attempt) {
    const std::optional<std::string> text = s.service->transcribe(asFloats(words));
    if (!text) continue;
    saidSomething = true;
    EXPECT_EQ(cleanTranscript({*text}), *text);
  }
  EXPECT_TRUE(saidSomething) << "speech gives the random model something to say";
  EXPECT_EQ(s.service->transcribe(std::vector<float>(16000, 0.0f)), std::nullopt);
}

// Between the passes of a dictation the models keep their blocks for the next window; at the
// dictation's end the service has the engine give all of it back.
TEST(ZedavevOveEngineTest, TheModelsKeepTheirBlocksForTheNextWindowUntilReleased) {
  testing::ServiceHarness s(kBuildEngine);
  testing::placeGeneratedModel(s.documentsPath());
  s.load();
  ASSERT_TRUE(s.state.modelState.get().isReady()) << s.lines.get().back();
  const auto words = testing::spokenSamples("Keep nothing", s.documentsPath());
  ASSERT_FALSE(words.empty()) << "espeak-ng and sox make the spoken words";
  ml::internal::resetMappedPeak();
  const std::size_t mappedBefore = ml::internal::mappedBytes().now;
  s.service->transcribe(asFloats(words));
  ASSERT_GT(ml::internal::mappedBytes().peak, mappedBefore) << "the models ran";
  EXPECT_GT(ml::internal::keptMappedBytes(), 0u) << "the passes' blocks, for the next window";
  EXPECT_GT(ml::internal::mappedBytes().shared, 0u) << "the decoder's cross-attention cache";
  s.service->releaseKeptMemory();
  EXPECT_EQ(ml::internal::keptMappedBytes(), 0u);
  EXPECT_EQ(ml::internal::mappedBytes().shared, 0u);
}

TEST(ZedavevOveEngineTest, AnEmptyModelFolderIsALoadErrorNotADownload) {
  testing::ServiceHarness s(kBuildEngine);
  std::filesystem::create_directories(modelFolder(s.documentsPath(), "base"));
  s.load();
  const ModelState state = s.state.modelState.get();
  ASSERT_FALSE(state.isReady());
  const auto lines = s.lines.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Quillo] Loading model 'base' from local cache...");
  EXPECT_EQ(lines[1].rfind("[Quillo] Model load failed: ", 0), 0u) << lines[1];
  EXPECT_EQ(state,
            ModelState::error(lines[1].substr(std::string("[Quillo] Model load failed: ").size())));
}

// The app's recorder on a fake microphone playing `samples` once.
class FakeMicrophoneRecorder final : public DictationController::Recorder {
 public:
  explicit FakeMicrophoneRecorder(std::vector<float> samples)
      : backend_(std::make_shared<platform::FakeAudioCaptureBackend>(
            std::vector<platform::FakeAudioDevice>{
                {{0, "test microphone", 1, AudioRecorder::kTargetSampleRate},
                 std::move(samples)}})),
        recorder_(backend_) {}
  void waitUntilHeard() { backend_->waitUntilDelivered(); }
  void startRecording() override { recorder_.startRecording(); }
  void stopRecording() override { recorder_.stopRecording(); }
  std::vector<float> getSamples(std::int64_t from) const override {
    return recorder_.getSamples(from);
  }
  std::int64_t getSampleCount() const override { return recorder_.getSampleCount(); }
  void cleanup() override { recorder_.cleanup(); }
  std::string inputDeviceName() const override { return recorder_.deviceName(); }

 private:
  std::shared_ptr<platform::FakeAudioCaptureBackend> backend_;
  AudioRecorder recorder_;
};

// The service, remembering what it returned.
class RecordingService final : public TranscriptionService {
 public:
  explicit RecordingService(std::shared_ptr<TranscriptionService> service)
      : service_(std::move(service)) {}
  void switchModel(const std::string& name) override { service_->switchModel(name); }
  std::optional<std::string> transcribe(const std::vector<float>& samples) override {
    std::optional<std::string> text = service_->transcribe(samples);
    std::lock_guard lock(mutex_);
    returned_.push_back(text);
    return text;
  }
  void releaseKeptMemory() override { service_->releaseKeptMemory(); }
  std::vector<std::optional<std::string>> returned() const {
    std::lock_guard lock(mutex_);
    return returned_;
  }

 private:
  std::shared_ptr<TranscriptionService> service_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> returned_;
};

class TypedText final : public DictationController::Typist {
 public:
  std::string typeText(std::string_view text, const KeepGoing&) override {
    std::lock_guard lock(mutex_);
    keys_ += text;
    return std::string(text);
  }
  std::int64_t deleteCharacters(std::int64_t, const KeepGoing&) override {
    ADD_FAILURE() << "batch mode never corrects";
    return 0;
  }
  bool pressEnter(const KeepGoing&) override {
    ADD_FAILURE() << "no terminal is in front";
    return false;
  }
  std::string keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::string keys_;
};

// A window in front that keeps the keyboard throughout.
class FixedFocus final : public DictationController::Focus {
 public:
  void mark() override {}
  State check() override { return {Route::marked, 0}; }
  void release() override {}
};

TEST(ZedavevOveEngineTest, ABatchDictationTypesExactlyWhatTheEngineGaveTheService) {
  testing::ServiceHarness s(kBuildEngine);
  testing::placeGeneratedModel(s.documentsPath());
  s.load();
  ASSERT_TRUE(s.state.modelState.get().isReady()) << s.lines.get().back();
  s.prefs.get().setMode(Preferences::TranscriptionMode::batch);
  const auto words = testing::spokenSamples("Type exactly this", s.documentsPath());
  ASSERT_FALSE(words.empty()) << "espeak-ng and sox make the spoken words";

  // The random model says nothing now and then: dictate again until it says something. Every
  // dictation types exactly what came back, nothing for nothing.
  bool saidSomething = false;
  for (int attempt = 0; attempt < kAttempts && !saidSomething; ++attempt) {
    auto recorder = std::make_shared<FakeMicrophoneRecorder>(asFloats(words));
    auto service = std::make_shared<RecordingService>(s.service);
    auto typist = std::make_shared<TypedText>();
    DictationController::Dependencies deps;
    deps.state = &s.state;
    deps.preferences = &s.prefs.get();
    deps.service = service;
    deps.recorder = recorder;
    deps.typist = typist;
    deps.indicator = std::make_shared<testing::SilentIndicator>();
    deps.focus = std::make_shared<FixedFocus>();
    deps.frontApplicationClass = [] { return std::optional<std::string>(); };
    deps.mainThread = base::InlineExecutor::shared();
    deps.print = s.lines.printer();
    DictationController controller(std::move(deps));

    controller.startRecording();
    recorder->waitUntilHeard();
    controller.stopRecording();
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // sanitizers are slow
    while (controller.isBusy() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(controller.isBusy());
    const auto returned = service->returned();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(typist->keys(), returned[0].value_or(""));
    saidSomething = returned[0].has_value();
  }
  EXPECT_TRUE(saidSomething) << "speech gives the random model something to say";
}

}  // namespace
}  // namespace quillo
