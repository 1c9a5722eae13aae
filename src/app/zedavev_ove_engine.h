#pragma once
// The app's speech engine: a ZedavevOve built from the transcription service's arguments and
// seen through the SpeechEngine seam. This is the build's default engine factory; only the
// service's own translation unit and tests include this header, so the tray's Qt code never
// sees the engine's headers.
//
//   std::shared_ptr<SpeechEngine> engine = loadZedavevOve(EngineArguments::fromFolder(path));
//   auto results = engine->transcribe(samples, dictationDecodingOptions(std::nullopt));
//
// The engine is built silent (log level none): the app prints its own lines. Construction
// blocks until the models and the tokenizer are loaded (or downloaded and loaded) and throws
// the engine's error when that fails. The adapter holds the only reference to the engine, so
// dropping the adapter releases the models.

#include <memory>

#include "app/speech_engine.h"

namespace engine {
class ZedavevOveConfig;
}

namespace quillo {

// The engine configuration the service's arguments stand for: each argument copied into the
// field of the same name, everything else left to the engine's defaults.
engine::ZedavevOveConfig zedavevOveConfig(const EngineArguments& arguments);

// Builds and loads an engine; throws what the engine's construction throws.
std::shared_ptr<SpeechEngine> loadZedavevOve(const EngineArguments& arguments);

}  // namespace quillo
