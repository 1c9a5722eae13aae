/*
 * Puts the speech engine behind the SpeechEngine interface and builds it from the service's
 * arguments. loadZedavevOve turns the arguments into a configuration, hooks a progress printer
 * into it, creates the engine and hands it to the adapter. After that, each transcription goes
 * straight through the adapter to the engine.
 */
#include "app/zedavev_ove_engine.h"

#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "app/console.h"
#include "app/download_progress.h"
#include "engine/zedavev_ove.h"
#include "engine/zedavev_ove_config.h"
#include "ml/model.h"

namespace quillo {
namespace internal {
namespace {

class ZedavevOveSpeechEngine final : public SpeechEngine {
 public:
  explicit ZedavevOveSpeechEngine(std::shared_ptr<engine::ZedavevOve> engine)
      : engine_(std::move(engine)) {}

  // The span points into audioArray without copying the samples, so the caller must leave the
  // vector unchanged while the call runs.
  std::vector<std::shared_ptr<engine::TranscriptionResult>> transcribe(
      const std::vector<float>& audioArray, const engine::DecodingOptions& decodeOptions) override {
    // No progress and no segment callbacks: the app only reads the texts.
    return engine_->transcribe(std::span<const float>(audioArray), decodeOptions);
  }

  void releaseKeptMemory() override { ml::releaseIdleMemory(); }

 private:
  std::shared_ptr<engine::ZedavevOve> engine_;
};

}  // namespace
}  // namespace internal

engine::ZedavevOveConfig zedavevOveConfig(const EngineArguments& arguments) {
  engine::ZedavevOveArguments convenience;
  convenience.model = arguments.model;
  convenience.modelFolder = arguments.modelFolder;
  convenience.verbose = arguments.verbose;
  convenience.logLevel = engine::Logging::LogLevel::none;
  convenience.prewarm = arguments.prewarm;
  convenience.load = arguments.load;
  convenience.download = arguments.download;
  convenience.useBackgroundDownloadSession = arguments.useBackgroundDownloadSession;
  return convenience.config();
}

// Without a model name the download lines show the folder's last component: modelFolder
// "/models/base" gives 'base'.
std::shared_ptr<SpeechEngine> loadZedavevOve(const EngineArguments& arguments) {
  engine::ZedavevOveConfig config = zedavevOveConfig(arguments);
  // A download (a first one, or the end of a stopped one) tells the log how it goes.
  const std::string name =
      arguments.model
          ? *arguments.model
          : std::filesystem::path(arguments.modelFolder.value_or("")).filename().string();
  // The callback below shares ownership of the printer, which therefore lives as long as any copy
  // of the callback, and all copies report to the same object.
  auto lines = std::make_shared<DownloadProgressLines>("[Quillo] Downloading model '" + name + "'",
                                                       printLine);
  config.downloadProgress = [lines](const std::shared_ptr<base::Progress>& progress) {
    lines->report(*progress);
  };
  return std::make_shared<internal::ZedavevOveSpeechEngine>(engine::ZedavevOve::create(config));
}

}  // namespace quillo
