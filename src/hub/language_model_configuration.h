#pragma once
// LanguageModelConfigurationFromHub: loads what a tokenizer is built from: the model's
// "config.json", "tokenizer_config.json", "tokenizer.json" and an optional chat template
// ("chat_template.tmpl", else the "chat_template" member of "chat_template.json").
//
// Loading starts in the constructor, on a thread of its own, and is never restarted; every
// reading waits for it. A failed load makes every reading throw the same error, each time.
// Dropping the object does not stop or wait for the load.
//
// tokenizerConfig() completes a configuration that names no tokenizer class from the
// fallback configurations shipped in the hub's resource bundle ("<model type>
// _tokenizer_config.json"), or else synthesises "<Model type>Tokenizer"; that completion is
// worked out anew on every reading.

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "hub/config.h"
#include "hub/hub_api.h"

namespace hub {

class LanguageModelConfigurationFromHub {
 public:
  struct Configurations {
    std::optional<Config> modelConfig;      // "config.json"
    std::optional<Config> tokenizerConfig;  // "tokenizer_config.json" (+ chat template)
    Config tokenizerData;                   // "tokenizer.json"
  };

  // Loads from a snapshot of the repository's configuration files.
  LanguageModelConfigurationFromHub(std::string modelName, std::string revision, HubApi hubApi);
  // Loads from a local folder.
  LanguageModelConfigurationFromHub(std::filesystem::path modelFolder, HubApi hubApi = HubApi());
  virtual ~LanguageModelConfigurationFromHub() = default;

  // Each waits for the load and throws its error when it failed.
  std::optional<Config> modelConfig() const;
  Config tokenizerData() const;
  // The model configuration's "model_type" text, when there is one.
  std::optional<std::string> modelType() const;
  std::optional<Config> tokenizerConfig() const;

  // The files a snapshot by name fetches, in this order.
  static const std::vector<std::string>& configurationGlobs();

  // The loading procedure by name: a snapshot of configurationGlobs(), then the folder form.
  // A URLError becomes resourceNotFound (the model name) for resourceUnavailable, else
  // networkError; every other error passes unchanged.
  static Configurations loadConfig(const std::string& modelName, const std::string& revision,
                                   const HubApi& hubApi);

  // The loading procedure from a folder. Throws HubClientError: configurationMissing for a
  // missing "tokenizer.json", the JSON errors of HubApi::configuration, parseError for other
  // JSON failures, fileSystemError wrapping any other failure.
  static Configurations loadConfig(const std::filesystem::path& modelFolder, const HubApi& hubApi);

  // The bundle's fallback for a model type, or nullopt. Never throws: a fallback that cannot
  // be read is reported on standard output and counts as absent.
  static std::optional<Config> fallbackTokenizerConfig(const std::string& modelType);

 protected:
  explicit LanguageModelConfigurationFromHub(std::shared_future<Configurations> configPromise)
      : configPromise_(std::move(configPromise)) {}

  // Runs `load` on a detached thread and hands back its outcome.
  static std::shared_future<Configurations> start(std::function<Configurations()> load);

 private:
  const Configurations& configurations() const { return configPromise_.get(); }

  std::shared_future<Configurations> configPromise_;
};

}  // namespace hub
