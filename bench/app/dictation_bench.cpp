// The wait a user has at the end of a batch dictation: from the second shortcut press to the
// last typed key, for a 5-second utterance on the 512-wide generated model (6 layers, 8 heads),
// split into its three stages:
//
//   recorder stop:  the capture ends and the resampler's filter is drained
//   transcription:  the app's transcription service on the real engine (level check, options,
//                   clean-up), decoding capped at 40 tokens without temperature fallback: random
//                   weights would otherwise decode to the limit and fall back five times
//   typing:         the transcript typed through XTest (under xvfb-run; without a display the
//                   typist types nothing and the stage is not reported)
//
// Each stage is printed against its baseline measured in the same run: transcription against
// the bare engine on the same samples with the same options (the service's own cost) and
// against the goal of 0.5 s; typing against the typist's own pacing, a 2 ms pause per key with
// nothing posted. The controller, recorder, service and typist are the app's own; only the
// microphone is a fake device playing the utterance at 48 kHz, and the indicator does nothing.

#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/audio_recorder.h"
#include "app/dictation_controller.h"
#include "app/engine_transcription_service.h"
#include "app/text_injector.h"
#include "app/zedavev_ove_engine.h"
#include "base/executor.h"
#include "base/utf.h"
#include "cached_folder.h"
#include "ml/test_model.h"
#include "platform/fake_audio_capture.h"
#include "timing.h"

namespace {

constexpr int kMicrophoneRate = 48000;
constexpr int kUtteranceSeconds = 5;
constexpr std::int64_t kTokenCap = 40;
constexpr double kTranscriptionGoalSeconds = 0.5;
constexpr auto kPausePerKey = std::chrono::microseconds(2000);
const char* const kWords =
    "Quillo types what you say into the window in front, as if you had typed it yourself, "
    "and it does so without sending anything anywhere";

struct Figures {
  Timing total, recorderStop, transcription, typing, engineAlone, pacing;
  std::size_t keys = 0;
} figures;

// Where the utterance's audio files are made (each run makes them anew).
std::filesystem::path benchFolder() {
  const auto folder = std::filesystem::temp_directory_path() / "quillo_bench_dictation_512";
  std::filesystem::create_directories(folder);
  return folder;
}

// The 512-wide model where the service loads "base" from.
std::filesystem::path documents() {
  static const std::filesystem::path path = bench::cachedFolder(
      "quillo_bench_dictation_512_models", [](const std::filesystem::path& docs) {
        ml::TestModelOptions o;
        o.width = 512;
        o.layers = 6;
        o.heads = 8;
        ml::writeTestModelFolder(quillo::modelFolder(docs, "base"), o);
      });
  return path;
}

// Five seconds of espeak-ng speech at the microphone's rate (cut, or padded with silence).
const std::vector<float>& utterance() {
  static const std::vector<float> samples = [] {
    const auto wav = benchFolder() / "utterance.wav";
    const auto raw = benchFolder() / "utterance.f32";
    const std::string speak = "espeak-ng -w '" + wav.string() + "' '" + kWords + "'";
    const std::string convert = "sox '" + wav.string() + "' -t raw -r " +
                                std::to_string(kMicrophoneRate) +
                                " -c 1 -e floating-point -b 32 '" + raw.string() + "' trim 0 " +
                                std::to_string(kUtteranceSeconds);
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) {
      std::fprintf(stderr, "espeak-ng and sox are needed for the utterance\n");
      std::exit(1);
    }
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    out.resize(std::size_t{kUtteranceSeconds} * kMicrophoneRate,
               0.0f);  // silence after short speech
    return out;
  }();
  return samples;
}

// The engine with decoding capped: kTokenCap tokens, no temperature fallback.
class CappedEngine final : public quillo::SpeechEngine {
 public:
  explicit CappedEngine(std::shared_ptr<quillo::SpeechEngine> engine)
      : engine_(std::move(engine)) {}
  static engine::DecodingOptions capped(engine::DecodingOptions options) {
    options.sampleLength = kTokenCap;
    options.temperatureFallbackCount = 0;
    return options;
  }
  std::vector<std::shared_ptr<engine::TranscriptionResult>> transcribe(
      const std::vector<float>& audioArray, const engine::DecodingOptions& options) override {
    return engine_->transcribe(audioArray, capped(options));
  }
  void releaseKeptMemory() override { engine_->releaseKeptMemory(); }

 private:
  std::shared_ptr<quillo::SpeechEngine> engine_;
};

// A fake microphone at 48 kHz that plays the utterance once.
platform::FakeAudioDevice microphone() {
  platform::FakeAudioDevice microphone;
  microphone.device.name = "bench microphone";
  microphone.device.inputChannels = 1;
  microphone.device.defaultSampleRate = kMicrophoneRate;
  microphone.samples = utterance();
  return microphone;
}

// The recorder of one dictation, with its stop timed.
class TimedRecorder final : public quillo::DictationController::Recorder {
 public:
  TimedRecorder()
      : backend_(std::make_shared<platform::FakeAudioCaptureBackend>(
            std::vector<platform::FakeAudioDevice>{microphone()})),
        recorder_(backend_) {}
  void waitUntilHeard() { backend_->waitUntilDelivered(); }

  void startRecording() override { recorder_.startRecording(); }
  void stopRecording() override {
    figures.recorderStop.add(secondsOf([&] { recorder_.stopRecording(); }));
  }
  std::vector<float> getSamples(std::int64_t from) const override {
    return recorder_.getSamples(from);
  }
  std::int64_t getSampleCount() const override { return recorder_.getSampleCount(); }
  void cleanup() override { recorder_.cleanup(); }
  std::string inputDeviceName() const override { return recorder_.deviceName(); }

 private:
  std::shared_ptr<platform::FakeAudioCaptureBackend> backend_;
  quillo::AudioRecorder recorder_;
};

class TimedService final : public quillo::TranscriptionService {
 public:
  explicit TimedService(std::shared_ptr<quillo::TranscriptionService> service)
      : service_(std::move(service)) {}
  void switchModel(const std::string& name) override { service_->switchModel(name); }
  std::optional<std::string> transcribe(const std::vector<float>& samples) override {
    std::optional<std::string> text;
    figures.transcription.add(secondsOf([&] { text = service_->transcribe(samples); }));
    lastSamples = samples;
    return text;
  }
  void releaseKeptMemory() override { service_->releaseKeptMemory(); }
  std::vector<float> lastSamples;

 private:
  std::shared_ptr<quillo::TranscriptionService> service_;
};

// The app's typist, timed, remembering when its last key went out.
class TimedTypist final : public quillo::DictationController::Typist {
 public:
  std::string typeText(std::string_view text, const quillo::KeepGoing& keepGoing) override {
    std::string typed;
    figures.typing.add(
        secondsOf([&] { typed = quillo::TextInjector::shared().typeText(text, keepGoing); }));
    figures.keys = base::toUtf32(typed).size();
    done = std::chrono::steady_clock::now();
    return typed;
  }
  std::int64_t deleteCharacters(std::int64_t count, const quillo::KeepGoing& keepGoing) override {
    return quillo::TextInjector::shared().deleteCharacters(count, keepGoing);
  }
  bool pressEnter(const quillo::KeepGoing& keepGoing) override {
    return quillo::TextInjector::shared().pressEnter(keepGoing);
  }
  std::chrono::steady_clock::time_point done;
};

class NoIndicator final : public quillo::DictationController::Indicator {
 public:
  void show() override {}
  void showProcessing() override {}
  void hide() override {}
  void showNoSpeech() override {}
  void showUnfinished(std::int64_t, bool, bool) override {}
  void showRecordingError() override {}
};

// The app's pieces around the real engine, loaded once.
struct App {
  App()
      : settings(std::make_unique<QSettings>(dir.filePath("quillo.conf"), QSettings::IniFormat),
                 [](std::string_view) {}) {
    settings.setMode(quillo::Preferences::TranscriptionMode::batch);
    quillo::TranscriptionServiceDependencies deps;
    deps.state = &state;
    deps.preferences = &settings;
    deps.mainThread = base::InlineExecutor::shared();
    deps.print = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    };
    deps.engineFactory = [this](const quillo::EngineArguments& arguments) {
      engine = std::make_shared<CappedEngine>(quillo::loadZedavevOve(arguments));
      return engine;
    };
    deps.documentsDirectory = documents;
    service = std::make_shared<TimedService>(quillo::makeTranscriptionService(std::move(deps)));
    service->switchModel("base");
  }

  QTemporaryDir dir;
  quillo::AppState state;
  quillo::Preferences settings;
  std::shared_ptr<quillo::SpeechEngine> engine;
  std::shared_ptr<TimedService> service;
};

App& app() {
  static App instance;
  return instance;
}

// One dictation per iteration: the utterance is recorded, then the stop is timed to the last key.
void BM_DictationStopToLastKey(benchmark::State& state) {
  if (!app().state.modelState.get().isReady()) {
    state.SkipWithError("the model did not load");
    return;
  }
  for (auto _ : state) {
    auto recorder = std::make_shared<TimedRecorder>();
    auto typist = std::make_shared<TimedTypist>();
    quillo::DictationController::Dependencies deps;
    deps.state = &app().state;
    deps.preferences = &app().settings;
    deps.service = app().service;
    deps.recorder = recorder;
    deps.typist = typist;
    deps.indicator = std::make_shared<NoIndicator>();
    deps.frontApplicationClass = [] { return std::optional<std::string>(); };
    deps.mainThread = base::InlineExecutor::shared();
    deps.print = [](std::string_view) {};
    quillo::DictationController controller(std::move(deps));
    controller.startRecording();
    recorder->waitUntilHeard();

    const auto pressed = std::chrono::steady_clock::now();
    controller.toggle();  // the second press
    while (controller.isBusy()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto end = typist->done > pressed ? typist->done : std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - pressed).count();
    figures.total.add(seconds);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_DictationStopToLastKey)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Baseline of the transcription stage: the engine alone on the same samples and options.
void BM_EngineAlone(benchmark::State& state) {
  const std::vector<float>& samples = app().service->lastSamples;
  if (!app().engine || samples.empty()) {
    state.SkipWithError("no dictation ran before");
    return;
  }
  const auto options = quillo::dictationDecodingOptions(std::nullopt);
  for (auto _ : state) {
    figures.engineAlone.add(
        secondsOf([&] { benchmark::DoNotOptimize(app().engine->transcribe(samples, options)); }));
  }
}
BENCHMARK(BM_EngineAlone)->Iterations(5)->Unit(benchmark::kMillisecond);

// Baseline of the typing stage: the typist's pacing alone, 2 ms per key with nothing posted.
void BM_PacingAlone(benchmark::State& state) {
  const std::size_t keys = std::max<std::size_t>(figures.keys, 1);
  for (auto _ : state) {
    figures.pacing.add(secondsOf([&] {
      for (std::size_t i = 0; i < keys; ++i) std::this_thread::sleep_for(kPausePerKey);
    }));
  }
}
BENCHMARK(BM_PacingAlone)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printLoadAverage();
  if (figures.total.runs == 0) return 0;
  const auto ms = [](double s) { return s * 1e3; };
  std::printf("second press to last key: %.0f ms mean / %.0f ms best\n", ms(figures.total.mean()),
              ms(figures.total.best));
  std::printf("  recorder stop: %.2f ms mean / %.2f ms best\n", ms(figures.recorderStop.mean()),
              ms(figures.recorderStop.best));
  std::printf(
      "  transcription: %.0f ms mean / %.0f ms best; %.2f of the 0.5 s goal (best); service / "
      "bare engine %.3f mean, %.3f best\n",
      ms(figures.transcription.mean()), ms(figures.transcription.best),
      figures.transcription.best / kTranscriptionGoalSeconds,
      figures.transcription.mean() / figures.engineAlone.mean(),
      figures.transcription.best / figures.engineAlone.best);
  if (figures.typing.runs > 0 && figures.keys > 0 && std::getenv("DISPLAY") != nullptr) {
    const double keys = static_cast<double>(figures.keys);
    std::printf(
        "  typing: %zu keys, %.2f ms per key mean / %.2f best (goal 2 ms); against the bare "
        "2 ms pacing %.3f mean, %.3f best\n",
        figures.keys, ms(figures.typing.mean()) / keys, ms(figures.typing.best) / keys,
        figures.typing.mean() / figures.pacing.mean(), figures.typing.best / figures.pacing.best);
  } else {
    std::printf("  typing: not measured (no X display, or nothing to type)\n");
  }
  return 0;
}
