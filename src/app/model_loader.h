#pragma once
// What the tray shell needs of the transcription service: loading the model chosen in the
// settings. switchModel() blocks until the load ends (callers run it on a worker thread) and
// reports the outcome only through AppState::modelState (loading, then ready or error), written
// on the main thread; it never throws.
//
// Until the speech engine is built in, the app runs a stand-in that publishes `loading` and
// then an error saying so, so the menu shows honestly that dictation is not available.

#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/console.h"
#include "base/executor.h"

namespace quillo {

class ModelLoader {
 public:
  virtual ~ModelLoader() = default;
  // `modelName` is a model choice's raw value ("base", "small", "large-v3_turbo").
  virtual void switchModel(const std::string& modelName) = 0;
};

// The message the stand-in publishes as its error.
inline constexpr const char* kSpeechEngineUnavailable =
    "The speech engine is not part of this build yet";

// The stand-in service: publishes on `state` through `mainThread` and prints its outcome.
std::shared_ptr<ModelLoader> standInModelLoader(AppState& state,
                                                std::shared_ptr<base::Executor> mainThread,
                                                LinePrinter print);

// The loader the app uses.
std::shared_ptr<ModelLoader> defaultModelLoader();

}  // namespace quillo
