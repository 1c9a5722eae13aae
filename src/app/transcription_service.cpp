#include "app/transcription_service.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/engine_transcription_service.h"
#include "app/main_thread.h"
#include "app/zedavev_ove_engine.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf.h"
#include "engine/zedavev_ove.h"
#include "hub/hub_api.h"
#include "platform/paths.h"

namespace quillo {
namespace internal {
namespace {

// Tags the engine writes for what is not speech: "[BLANK_AUDIO]", "(music)". Shortest runs,
// so "a (b (c) d) e" loses only "(b (c)".
const base::Regex& nonSpeechPattern() {
  static const base::Regex pattern(R"(\[.*?\]|\(.*?\))", {.caseInsensitive = true});
  return pattern;
}

// A control character (C0, DEL, C1) is no text a key can type and goes; those that are white
// space stay for the collapsing of white space runs. U+FFFD goes too: the model writes it, or
// bytes that are no UTF-8 (a character split between tokens) which read as it, where a
// character was lost, and it is no word of the speech. What is left is well-formed UTF-8, so
// the typist types every character of it and records as typed exactly what it was given.
std::string withoutUntypeableCharacters(std::string_view text) {
  constexpr char32_t kFirstNonC0 = 0x20;
  constexpr char32_t kDelete = 0x7F;
  constexpr char32_t kLastC1 = 0x9F;
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t next = 0; next < text.size();) {
    const std::size_t at = next;
    const char32_t scalar = base::decodeUtf8(text, next);
    if (scalar == base::kReplacementCharacter) continue;
    const bool control = scalar < kFirstNonC0 || (scalar >= kDelete && scalar <= kLastC1);
    if (control && !base::isWhitespace(scalar)) continue;
    kept += text.substr(at, next - at);
  }
  return kept;
}

const base::Regex& whitespaceRun() {
  static const base::Regex pattern(R"(\s+)");
  return pattern;
}

class EngineTranscriptionService final : public TranscriptionService {
 public:
  explicit EngineTranscriptionService(TranscriptionServiceDependencies deps)
      : deps_(std::move(deps)) {}

  void switchModel(const std::string& modelName) override {
    publish(ModelState::loading());
    engine_.set(nullptr);  // the old engine goes before the next one loads

    const std::filesystem::path folder = modelFolder(deps_.documentsDirectory(), modelName);
    std::error_code error;
    const bool onDisk = std::filesystem::exists(folder, error);
    EngineArguments arguments;
    if (onDisk) {
      // A folder whose download stopped is finished from the hub before it loads.
      const bool incomplete = engine::ZedavevOve::modelFolderState(folder) ==
                              engine::ZedavevOve::ModelFolderState::incomplete;
      deps_.print(incomplete ? "[Quillo] Finishing the download of model '" + modelName + "'..."
                             : "[Quillo] Loading model '" + modelName + "' from local cache...");
      arguments = EngineArguments::fromFolder(folder.string());
    } else {
      deps_.print("[Quillo] Downloading model '" + modelName + "' (first use)...");
      arguments = EngineArguments::downloading(modelName);
    }
    try {
      std::shared_ptr<SpeechEngine> loaded = deps_.engineFactory(arguments);
      if (!loaded) throw std::runtime_error("The speech engine could not be created");
      engine_.set(std::move(loaded));
    } catch (const std::exception& e) {
      publish(ModelState::error(e.what()));
      // A failed first-use download also names the folder the model was looked for in, where
      // a model folder can be put by hand, unless the engine's message already does.
      const bool named = std::string_view(e.what()).find(folder.string()) != std::string::npos;
      const std::string where =
          onDisk || named ? std::string() : " (model folder looked in: " + folder.string() + ")";
      deps_.print(std::string("[Quillo] Model load failed: ") + e.what() + where);
      return;
    }
    publish(ModelState::ready());
    deps_.print("[Quillo] Model '" + modelName + "' ready");
  }

  std::optional<std::string> transcribe(const std::vector<float>& samples) override {
    const std::shared_ptr<SpeechEngine> engine = engine_.get();  // held for the whole call
    if (!engine || samples.empty()) return std::nullopt;
    if (!(rootMeanSquare(samples.data(), samples.size()) > kSilenceFloor)) return std::nullopt;

    const Preferences::LanguageChoice language = deps_.preferences->language();
    std::optional<std::string> code;
    if (language != Preferences::LanguageChoice::automatic) code = std::string(rawValue(language));

    std::vector<std::string> texts;
    try {
      for (const auto& result : engine->transcribe(samples, dictationDecodingOptions(code))) {
        if (result) texts.push_back(result->text());
      }
    } catch (const std::exception& e) {
      deps_.print(std::string("[Quillo] Transcription error: ") + e.what());
      return std::nullopt;
    }
    std::string text = cleanTranscript(texts);
    if (text.empty()) return std::nullopt;
    return text;
  }

  void releaseKeptMemory() override {
    const std::shared_ptr<SpeechEngine> engine = engine_.get();
    if (engine) engine->releaseKeptMemory();
  }

 private:
  // AppState is written on the main thread only.
  void publish(ModelState state) {
    AppState* appState = deps_.state;
    deps_.mainThread->post(
        [appState, state = std::move(state)] { appState->modelState.set(state); });
  }

  // Guards only the reference; loads and transcriptions run outside the lock.
  class EngineSlot {
   public:
    std::shared_ptr<SpeechEngine> get() const {
      std::lock_guard lock(mutex_);
      return engine_;
    }
    void set(std::shared_ptr<SpeechEngine> engine) {
      std::shared_ptr<SpeechEngine> old;
      {
        std::lock_guard lock(mutex_);
        old = std::exchange(engine_, std::move(engine));
      }
      // `old` is released here, outside the lock: an engine's teardown may take a while.
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<SpeechEngine> engine_;
  };

  TranscriptionServiceDependencies deps_;
  EngineSlot engine_;
};

}  // namespace
}  // namespace internal

EngineArguments EngineArguments::fromFolder(std::string folder) {
  EngineArguments arguments;
  arguments.modelFolder = std::move(folder);
  return arguments;
}

EngineArguments EngineArguments::downloading(std::string model) {
  EngineArguments arguments;
  arguments.model = std::move(model);
  arguments.download = true;
  return arguments;
}

std::shared_ptr<TranscriptionService> TranscriptionService::shared() {
  static const std::shared_ptr<TranscriptionService> service =
      makeTranscriptionService(TranscriptionServiceDependencies{});
  return service;
}

std::shared_ptr<TranscriptionService> makeTranscriptionService(
    TranscriptionServiceDependencies deps) {
  if (deps.state == nullptr) deps.state = &AppState::shared();
  if (deps.preferences == nullptr) deps.preferences = &Preferences::shared();
  if (!deps.mainThread) deps.mainThread = mainThreadExecutor();
  if (!deps.print) deps.print = printLine;
  if (!deps.engineFactory) deps.engineFactory = loadZedavevOve;
  if (!deps.documentsDirectory) deps.documentsDirectory = platform::documentsDirectory;
  return std::make_shared<internal::EngineTranscriptionService>(std::move(deps));
}

std::filesystem::path modelFolder(const std::filesystem::path& documents,
                                  std::string_view modelName) {
  // The engine's own mirror folder, so the app finds what a download put there.
  return engine::ZedavevOve::mirroredModelFolder(std::string(modelName),
                                                 hub::HubApi::defaultDownloadBase(documents));
}

engine::DecodingOptions dictationDecodingOptions(std::optional<std::string> language) {
  // Every field given, so the dictation never depends on the engine's defaults.
  engine::DecodingOptionsInit init{
      .verbose = false,
      .task = engine::DecodingTask::transcribe,
      .language = std::move(language),
      .temperature = 0.0f,
      .temperatureIncrementOnFallback = 0.2f,
      .temperatureFallbackCount = 5,
      .sampleLength = 224,
      .topK = 5,
      .usePrefillPrompt = true,
      .usePrefillCache = true,
      .detectLanguage = std::nullopt,
      .skipSpecialTokens = false,
      .withoutTimestamps = false,
      .wordTimestamps = false,
      .maxInitialTimestamp = std::nullopt,
      .maxWindowSeek = std::nullopt,
      .clipTimestamps = {},
      .windowClipTime = 1.0f,
      .promptTokens = std::nullopt,
      .prefixTokens = std::nullopt,
      .suppressBlank = false,
      .supressTokens = std::nullopt,
      .compressionRatioThreshold = 2.4f,
      .logProbThreshold = -1.0f,
      .firstTokenLogProbThreshold = -1.5f,
      .noSpeechThreshold = 0.6f,
      .concurrentWorkerCount = std::nullopt,
      .chunkingStrategy = std::nullopt,
  };
  return engine::DecodingOptions(init);
}

float rootMeanSquare(const float* samples, std::size_t count) {
  if (count == 0) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<float>(count));
}

std::string cleanTranscript(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += texts[i];
  }
  const std::string untagged =
      internal::nonSpeechPattern().replaceAll(internal::withoutUntypeableCharacters(joined), "");
  const std::string collapsed = internal::whitespaceRun().replaceAll(untagged, " ");
  return std::string(base::trimWhitespaceAndNewlines(collapsed));
}

}  // namespace quillo
