#pragma once
// The speech engine as the transcription service uses it: one loaded model that turns 16 kHz
// mono samples into results. The service holds at most one engine and creates it through a
// `SpeechEngineFactory` with the arguments of a load from disk or of a first-use download.
//
//   std::shared_ptr<SpeechEngine> engine = factory(EngineArguments::fromFolder(path));
//   for (const auto& result : engine->transcribe(samples, options)) use(result->text());
//
// The factory blocks until the models and the tokenizer are loaded (or downloaded and loaded)
// and throws when that fails; `transcribe` blocks for the whole call and throws on an engine
// failure. An engine may be used from any thread, one call at a time per caller; the service
// keeps its own reference for a call, so a model switch never frees an engine mid-call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/decoding_options.h"
#include "engine/core/transcription_result.h"

namespace quillo {

// What the service asks of an engine's construction. Everything not listed here (download
// base, repository, tokenizer folder, compute options, replaceable components, logits filters)
// is left to the engine's defaults, and the engine logs nothing (log level none): the app
// prints its own lines.
struct EngineArguments {
  std::optional<std::string> model;        // the model name, when it is to be downloaded
  std::optional<std::string> modelFolder;  // the folder to load from, when it is on disk
  bool verbose = false;
  bool prewarm = true;
  bool load = true;
  bool download = false;
  bool useBackgroundDownloadSession = false;

  static EngineArguments fromFolder(std::string folder);
  static EngineArguments downloading(std::string model);
  bool operator==(const EngineArguments&) const = default;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // The results of one transcription of `audioArray`, in order; no progress or segment
  // callbacks. Throws on an engine failure.
  virtual std::vector<std::shared_ptr<engine::TranscriptionResult>> transcribe(
      const std::vector<float>& audioArray, const engine::DecodingOptions& decodeOptions) = 0;
  // Gives back to the system what the engine keeps between transcriptions for the next one.
  // Called when a dictation ends, as the app is then idle until the next one; a transcription
  // under way keeps what it uses, and the next one maps it afresh.
  virtual void releaseKeptMemory() = 0;
};

// Creates a loaded engine; throws when the model cannot be found, downloaded or loaded.
using SpeechEngineFactory =
    std::function<std::shared_ptr<SpeechEngine>(const EngineArguments& arguments)>;

}  // namespace quillo
