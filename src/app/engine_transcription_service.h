#pragma once
// The transcription service around a speech engine, with what it works with. Kept apart from
// transcription_service.h so the tray's Qt code never sees the engine's headers.
//
//   TranscriptionServiceDependencies deps;
//   deps.engineFactory = [](const EngineArguments& a) { return loadEngine(a); };
//   auto service = makeTranscriptionService(std::move(deps));

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/console.h"
#include "app/preferences.h"
#include "app/speech_engine.h"
#include "app/transcription_service.h"
#include "base/executor.h"
#include "engine/core/decoding_options.h"

namespace quillo {

struct TranscriptionServiceDependencies {
  AppState* state = nullptr;                                  // default: AppState::shared()
  Preferences* preferences = nullptr;                         // default: Preferences::shared()
  std::shared_ptr<base::Executor> mainThread;                 // default: mainThreadExecutor()
  LinePrinter print;                                          // default: standard output
  SpeechEngineFactory engineFactory;                          // default: the build's engine
  std::function<std::filesystem::path()> documentsDirectory;  // default: the platform's
};

std::shared_ptr<TranscriptionService> makeTranscriptionService(
    TranscriptionServiceDependencies dependencies);

// The options of every transcription; `language` is absent for automatic detection.
engine::DecodingOptions dictationDecodingOptions(std::optional<std::string> language);

}  // namespace quillo
