/*
 * Reads a model's JSON configuration files on a detached thread and hands the outcome out through
 * a shared future. Both constructors pass a loadConfig() form to start(); the by-name form takes a
 * snapshot and then uses the folder form, so the files are parsed in one place. Readers block on
 * the future and get its value or its error. tokenizerConfig() goes on to merge the loaded entries
 * with a bundled fallback chosen by model type.
 */
#include "hub/language_model_configuration.h"

#include <cstdio>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf.h"
#include "hub/config_json.h"
#include "hub/file_io.h"
#include "hub/resource_bundle.h"

namespace hub {

namespace internal {
namespace {

constexpr const char* kFallbackSuffix = "_tokenizer_config";

// The template text of the folder, or nullopt. Unreadable template files are ignored.
std::optional<std::string> chatTemplate(const std::filesystem::path& folder, const HubApi& hubApi) {
  const auto textFile = folder / "chat_template.tmpl";
  const auto jsonFile = folder / "chat_template.json";
  try {
    // Once the .tmpl file exists, the .json one is not consulted: text that is not UTF-8, or a
    // failed read, yields nullopt.
    if (existsAt(textFile)) {
      std::string text = readWholeFile(textFile);
      if (!base::isValidUtf8(text)) return std::nullopt;
      return text;
    }
    if (existsAt(jsonFile)) {
      return hubApi.configuration(jsonFile)["chatTemplate"].string();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Lays the template over a configuration. A missing or non-dictionary configuration contributes no
// entries, so the result then holds chat_template alone; a chat_template already there is
// replaced.
Config withChatTemplate(const std::optional<Config>& tokenizerConfig, const std::string& text) {
  std::vector<ConfigDictionary::Entry> entries;
  if (tokenizerConfig) {
    if (auto map = tokenizerConfig->dictionary()) entries.assign(map->begin(), map->end());
  }
  // A repeated key keeps its first position and takes the later value.
  entries.emplace_back(BinaryDistinctString("chat_template"), Config(text));
  return Config(ConfigDictionary(std::move(entries)));
}

std::vector<ConfigDictionary::Entry> entriesOf(const Config& config) {
  std::vector<ConfigDictionary::Entry> entries;
  if (auto map = config.dictionary()) entries.assign(map->begin(), map->end());
  return entries;
}

}  // namespace
}  // namespace internal

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(std::string modelName,
                                                                     std::string revision,
                                                                     HubApi hubApi)
    : configPromise_(start([name = std::move(modelName), revision = std::move(revision),
                            hub = std::move(hubApi)] { return loadConfig(name, revision, hub); })) {
}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(
    std::filesystem::path modelFolder, HubApi hubApi)
    : configPromise_(start([folder = std::move(modelFolder), hub = std::move(hubApi)] {
        return loadConfig(folder, hub);
      })) {}

std::shared_future<LanguageModelConfigurationFromHub::Configurations>
LanguageModelConfigurationFromHub::start(std::function<Configurations()> load) {
  // The future is taken before the promise moves into the thread. Unlike one from std::async, a
  // promise's future does not block in its destructor, so the object can go while the load runs
  // on.
  std::promise<Configurations> promise;
  std::shared_future<Configurations> future = promise.get_future().share();
  std::thread([promise = std::move(promise), load = std::move(load)]() mutable {
    try {
      promise.set_value(load());
    } catch (...) {
      // An exception leaving the thread function would end the process; stored here, it is
      // rethrown by each get().
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return future;
}

std::optional<Config> LanguageModelConfigurationFromHub::modelConfig() const {
  return configurations().modelConfig;
}

Config LanguageModelConfigurationFromHub::tokenizerData() const {
  return configurations().tokenizerData;
}

std::optional<std::string> LanguageModelConfigurationFromHub::modelType() const {
  const auto& model = configurations().modelConfig;
  if (!model) return std::nullopt;
  return (*model)["modelType"].string();
}

std::optional<Config> LanguageModelConfigurationFromHub::tokenizerConfig() const {
  const auto& loaded = configurations().tokenizerConfig;
  // Without a loaded configuration the fallback is returned as it is, and no class name is
  // synthesised when there is none. A folder with a chat template but no tokenizer_config.json
  // does not come this way, since loadConfig() has made a configuration of the template.
  if (!loaded) {
    const auto type = modelType();
    if (!type) return std::nullopt;
    return fallbackTokenizerConfig(*type);
  }
  // Only a text value counts as naming the class; another kind is treated like a missing one.
  if ((*loaded)["tokenizerClass"].kind() == Config::Kind::string) return loaded;
  const auto type = modelType();
  if (!type) return loaded;

  if (const auto fallback = fallbackTokenizerConfig(*type)) {
    if (fallback->kind() != Config::Kind::dictionary) return Config(ConfigDictionary());
    // The fallback's value wins for a key present in both.
    auto entries = internal::entriesOf(*loaded);
    const auto fallbackEntries = internal::entriesOf(*fallback);
    // Loaded {a: 1, b: 2} and fallback {b: 3, c: 4} give {a: 1, b: 3, c: 4}. A chat_template in
    // the fallback likewise replaces the one read from the folder.
    entries.insert(entries.end(), fallbackEntries.begin(), fallbackEntries.end());
    return Config(ConfigDictionary(std::move(entries)));
  }
  auto entries = internal::entriesOf(*loaded);
  // Model type "llama" gives "LlamaTokenizer". Being appended last, it also overrides a
  // tokenizer_class that was present but not text.
  entries.emplace_back(BinaryDistinctString("tokenizer_class"),
                       Config(base::capitalized(*type) + "Tokenizer"));
  return Config(ConfigDictionary(std::move(entries)));
}

const std::vector<std::string>& LanguageModelConfigurationFromHub::configurationGlobs() {
  static const std::vector<std::string> globs = {"config.json", "tokenizer_config.json",
                                                 "chat_template.tmpl", "chat_template.json",
                                                 "tokenizer.json"};
  return globs;
}

LanguageModelConfigurationFromHub::Configurations LanguageModelConfigurationFromHub::loadConfig(
    const std::string& modelName, const std::string& revision, const HubApi& hubApi) {
  try {
    const auto folder = hubApi.snapshot(Repo{modelName, RepoType::models}, revision,
                                        configurationGlobs(), HubApi::ProgressHandler());
    return loadConfig(folder, hubApi);
  } catch (const URLError& error) {
    if (error.code() == URLError::Code::resourceUnavailable) {
      throw HubClientError::resourceNotFound(modelName);
    }
    throw HubClientError::networkError(error);
  }
}

LanguageModelConfigurationFromHub::Configurations LanguageModelConfigurationFromHub::loadConfig(
    const std::filesystem::path& modelFolder, const HubApi& hubApi) {
  try {
    Configurations result;
    if (const auto path = modelFolder / "config.json"; internal::existsAt(path)) {
      result.modelConfig = hubApi.configuration(path);
    }
    const auto dataPath = modelFolder / "tokenizer.json";
    // The one file whose absence fails the load. config.json has been read by now, so an error in
    // it is reported ahead of this one.
    if (!internal::existsAt(dataPath)) throw HubClientError::configurationMissing("tokenizer.json");
    result.tokenizerData = hubApi.configuration(dataPath);
    if (const auto path = modelFolder / "tokenizer_config.json"; internal::existsAt(path)) {
      result.tokenizerConfig = hubApi.configuration(path);
    }
    // Must follow the reading of tokenizer_config.json, whose assignment would otherwise discard
    // the merged template.
    if (const auto text = internal::chatTemplate(modelFolder, hubApi)) {
      result.tokenizerConfig = internal::withChatTemplate(result.tokenizerConfig, *text);
    }
    return result;
  } catch (const HubClientError&) {
    // Rethrown ahead of the general handler at the end, which would wrap these as file system
    // errors and hide what failed.
    throw;
  } catch (const EnvironmentError&) {
    throw;
  } catch (const JsonReadError& error) {
    throw HubClientError::parseError(std::string("Invalid JSON format: ") + error.what());
  } catch (const nlohmann::json::exception& error) {
    throw HubClientError::parseError(std::string("Invalid JSON format: ") + error.what());
  } catch (const std::exception& error) {
    throw HubClientError::fileSystemError(error);
  }
}

std::optional<Config> LanguageModelConfigurationFromHub::fallbackTokenizerConfig(
    const std::string& modelType) {
  // The model type comes from a downloaded config.json: the bundle finds only plain names.
  try {
    // Type "llama" asks for "llama_tokenizer_config" with extension "json". A type without a
    // bundled file returns quietly; only a failure is printed.
    const auto path = Bundle::module().url(modelType + internal::kFallbackSuffix, "json");
    if (!path) return std::nullopt;
    const nlohmann::json json = nlohmann::json::parse(internal::readWholeFile(*path));
    if (!json.is_object()) {
      throw HubClientError::parseError("Failed to parse fallback tokenizer config");
    }
    return convertToBinaryDistinctKeys(json);
  } catch (const std::exception& error) {
    std::printf("Error loading fallback tokenizer config: %s\n", error.what());
    std::fflush(stdout);
    return std::nullopt;
  }
}

}  // namespace hub
