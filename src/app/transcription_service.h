#pragma once
// The app's only owner of the speech engine.
//
// switchModel() drops the engine held and creates one for a model name, from the model's
// folder under the Documents folder when anything is there and by a first-use download
// otherwise; the outcome reaches the rest of the app only through AppState::modelState
// (loading, then ready or error), written on the main thread. transcribe() turns 16 kHz mono
// samples into cleaned-up text, or nothing: no engine, no audio, silence (a level at or below
// kSilenceFloor), an engine error, or nothing left after removing bracketed tags.
//
// The service that owns a real engine is made in app/engine_transcription_service.h.
//
//   service->switchModel("base");       // blocks: run it on the model-load executor
//   auto text = service->transcribe(samples);   // blocks: any thread but the main one
//
// Both block for the whole load or transcription and never throw. The engine reference is
// guarded: a transcription keeps its own reference for the call, and a switch drops the held
// one at its start, so at most one engine is loaded while switches run one after another.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

class TranscriptionService {
 public:
  // The process-wide service; created on first use, never destroyed.
  static std::shared_ptr<TranscriptionService> shared();

  virtual ~TranscriptionService() = default;
  // `modelName` is a model choice's raw value ("base", "small", "large-v3_turbo").
  virtual void switchModel(const std::string& modelName) = 0;
  // The cleaned text of `samples` (16 kHz mono), or nullopt.
  virtual std::optional<std::string> transcribe(const std::vector<float>& samples) = 0;
  // Has the engine held (if any) give back what it keeps for its next transcription: called
  // once a dictation has ended. Never throws.
  virtual void releaseKeptMemory() = 0;
};

// Root-mean-square level at or below which audio is not transcribed.
inline constexpr float kSilenceFloor = 0.002f;

// Where the model named `modelName` lives once downloaded: the engine's default download
// folder for the default repository, under `documents`.
std::filesystem::path modelFolder(const std::filesystem::path& documents,
                                  std::string_view modelName);

// Root-mean-square level of `samples`, in 32-bit float; 0 for no samples.
float rootMeanSquare(const float* samples, std::size_t count);

// The engine's texts joined by blanks, with control characters (no key types them), U+FFFD
// (a lost character; bytes that are no UTF-8 count as one) and "[...]" and "(...)" tags removed,
// every run of white space made one blank, and both ends trimmed.
std::string cleanTranscript(const std::vector<std::string>& texts);

}  // namespace quillo
