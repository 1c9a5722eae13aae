#pragma once
// The app's owner of the speech engine, as the tray shell sees it: switchModel() loads the
// model chosen in the settings and reports the outcome only through AppState::modelState
// (loading, then ready or error), written on the main thread. It blocks until the load ends,
// so callers run it on a worker thread, and it never throws.
//
// Until the speech engine is built in, TranscriptionService::shared() is a stand-in that
// publishes `loading` and then an error saying so, and prints the failure the way a failed
// load does, so the menu shows honestly that dictation is not available:
//
//   TranscriptionService::shared()->switchModel("base");
//   // [Quillo] Model load failed: The speech engine is not part of this build yet

#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/console.h"
#include "base/executor.h"

namespace quillo {

class TranscriptionService {
 public:
  // The process-wide service; created on first use, never destroyed.
  static std::shared_ptr<TranscriptionService> shared();

  virtual ~TranscriptionService() = default;
  // `modelName` is a model choice's raw value ("base", "small", "large-v3_turbo").
  virtual void switchModel(const std::string& modelName) = 0;
};

// The message the stand-in publishes as its error.
inline constexpr const char* kSpeechEngineUnavailable =
    "The speech engine is not part of this build yet";

// The stand-in: publishes on `state` through `mainThread` and prints its outcome.
std::shared_ptr<TranscriptionService> standInTranscriptionService(
    AppState& state, std::shared_ptr<base::Executor> mainThread, LinePrinter print);

}  // namespace quillo
