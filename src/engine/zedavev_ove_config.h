#pragma once
// ZedavevOveConfig: everything an engine reads once while it is built: which model and where it
// comes from, how the models run, the audio input settings, replacement pipeline components,
// extra logits filters, the detector used for chunking at silences, logging, and what to do
// right after construction (prewarm, load, download).
//
//   auto config = std::make_shared<ZedavevOveConfig>();
//   config->modelFolder = "/models/oravix_vevader-tiny";
//   auto engine = ZedavevOve::create(*config);   // loads, since load is absent and a folder is set
//
// Invariants: data only. Nothing is validated, combined or derived; every field keeps exactly
// what the caller stored. Component fields share ownership of the caller's objects. Changing a
// field after an engine was built from it does not affect that engine.
//
// No locking: build it, hand it to one engine, and do not write it from another thread meanwhile.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "engine/audio/audio_input_config.h"
#include "engine/audio/audio_processing.h"
#include "engine/audio/voice_activity_detector.h"
#include "engine/core/logging.h"
#include "engine/core/model_types.h"
#include "engine/decoding/logits_filters.h"
#include "engine/decoding/segment_seeker.h"
#include "engine/decoding/text_decoding.h"
#include "engine/models/feature_extractor.h"

namespace engine {

namespace internal {

// The settings the configuration and the convenience arguments both carry, in the arguments'
// order; keeping them in one place keeps their defaults and the copy between them in step.
struct ZedavevOveCommonSettings {
  using LogitsFilterList = std::vector<std::shared_ptr<const LogitsFiltering>>;

  // Model name (or name pattern) to find or download.
  std::optional<std::string> model;
  // Base folder of downloads; also where tokenizers are looked for when tokenizerFolder is absent.
  std::optional<std::filesystem::path> downloadBase;
  // Hub repository of the models; absent means the engine's default repository.
  std::optional<std::string> modelRepo;
  // Local model folder; when set the models come from there and nothing is downloaded.
  std::optional<std::string> modelFolder;
  std::optional<std::filesystem::path> tokenizerFolder;
  // Absent: the engine's default compute units per model.
  std::optional<ModelComputeOptions> computeOptions;
  // Replacement components; null means the engine builds its default one.
  std::shared_ptr<AudioProcessing> audioProcessor;
  std::shared_ptr<FeatureExtracting> featureExtractor;
  std::shared_ptr<AudioEncoding> audioEncoder;
  std::shared_ptr<TextDecoding> textDecoder;
  // Present (even empty) replaces the decoder's own filter list; absent keeps it.
  std::optional<LogitsFilterList> logitsFilters;
  std::shared_ptr<SegmentSeeking> segmentSeeker;
  // False silences the engine (log level none) whatever logLevel says.
  bool verbose = true;
  Logging::LogLevel logLevel = Logging::LogLevel::info;
  // True: prewarm the models after setup.
  std::optional<bool> prewarm;
  // True: load after setup; false: never; absent: load only when this configuration's own
  // modelFolder is set (a folder found or downloaded during setup does not count).
  std::optional<bool> load;
  // Whether the model may be downloaded.
  bool download = true;
  bool useBackgroundDownloadSession = false;
};

}  // namespace internal

class ZedavevOveConfig : public internal::ZedavevOveCommonSettings {
 public:
  virtual ~ZedavevOveConfig() = default;

  std::optional<std::string> modelToken;
  // Absent: channels summed, no channel list.
  std::optional<AudioInputConfig> audioInputConfig;
  // Used when audio is chunked at silences.
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
  // Told the progress of a model download during setup (one unit per file), after each
  // report of the hub client; runs on the downloading thread.
  std::function<void(const std::shared_ptr<base::Progress>&)> downloadProgress;
};

// The arguments of the engine's convenience construction, in their order: a configuration
// without modelToken, audioInputConfig and voiceActivityDetector, which stay absent there (an
// engine built from it sums channels and has no voice-activity detector).
//
//   ZedavevOveArguments arguments;
//   arguments.modelFolder = "/models/oravix_vevader-base";
//   auto engine = ZedavevOve::create(arguments);
struct ZedavevOveArguments : internal::ZedavevOveCommonSettings {
  // A configuration holding each argument in the field of the same name.
  ZedavevOveConfig config() const {
    ZedavevOveConfig c;
    static_cast<internal::ZedavevOveCommonSettings&>(c) = *this;
    return c;
  }
};

}  // namespace engine
