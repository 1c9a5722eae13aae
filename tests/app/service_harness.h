#pragma once
// The transcription service as a test holds it: over a temporary Documents folder, a hand-run
// main thread and captured lines, with a scripted engine or the build's own.
//
//   ServiceHarness h;                                  // scripted: h.engine answers
//   h.load();                                          // "base", and the main thread's jobs
//   ServiceHarness real(ServiceHarness::Engine::build);

#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/engine_transcription_service.h"
#include "app_test_support.h"
#include "scripted_engine.h"

namespace quillo::testing {

struct ServiceHarness {
  enum class Engine { scripted, build };

  explicit ServiceHarness(Engine kind = Engine::scripted) {
    TranscriptionServiceDependencies deps;
    deps.state = &state;
    deps.preferences = &prefs.get();
    deps.mainThread = main;
    deps.print = lines.printer();
    if (kind == Engine::scripted) {
      deps.engineFactory =
          [this](const EngineArguments& arguments) -> std::shared_ptr<SpeechEngine> {
        requests.push_back(arguments);
        if (loadError) throw std::runtime_error(*loadError);
        return engine;
      };
    }
    deps.documentsDirectory = [this] { return documentsPath(); };
    service = makeTranscriptionService(std::move(deps));
  }
  std::filesystem::path documentsPath() const { return documents.path().toStdString(); }
  // Loads `name` and runs the main thread's jobs.
  void load(const std::string& name = "base") {
    service->switchModel(name);
    main->drain();
  }

  QTemporaryDir documents;
  AppState state;
  TempPreferences prefs;
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  CapturedLines lines;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();  // scripted only
  std::optional<std::string> loadError;
  std::vector<EngineArguments> requests;
  std::shared_ptr<TranscriptionService> service;
};

}  // namespace quillo::testing
