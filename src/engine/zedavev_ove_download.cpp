// Model selection and download: where an engine's model folder comes from (a caller's path or
// a mirrored repository folder), and the class-level operations that find, recommend and list
// models of the converted-models repository.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "engine/core/constants.h"
#include "engine/core/model_utilities.h"
#include "engine/core/process_info.h"
#include "engine/core/text_helpers.h"
#include "engine/core/vevader_error.h"
#include "engine/hub_model_support_source.h"
#include "engine/zedavev_ove.h"
#include "hub/hub_api.h"
#include "hub/repo.h"

namespace engine {

namespace internal {
namespace {

static_assert(Constants::defaultRemoteEndpoint == hub::HubApi::kDefaultEndpoint,
              "the engine downloads from the hub client's default hub");

constexpr std::string_view kModelNotFoundPrefix =
    "Model not found. Please check the model or repo name and try again.\nError: ";

hub::Repo modelsRepo(const std::string& id) {
  hub::Repo repo;
  repo.id = id;
  repo.type = hub::RepoType::models;
  return repo;
}

// The repository as log lines and errors show it: its identifier and its kind.
std::string repoText(const hub::Repo& repo) {
  return repo.id + " (" + std::string(hub::rawValue(repo.type)) + ")";
}

// Why a hub could not be reached, when that is what `error` says; nullopt for any other
// failure (an answer the hub gave, a file that could not be written).
std::optional<std::string> unreachableReason(const std::exception& error) {
  const auto* client = dynamic_cast<const hub::HubClientError*>(&error);
  if (!client || !client->urlError()) return std::nullopt;
  switch (client->urlError()->code()) {
    case hub::URLError::Code::cannotFindHost:
      return "its host is unknown; this machine may be offline";
    case hub::URLError::Code::notConnectedToInternet:
      return "this machine is offline";
    case hub::URLError::Code::cannotConnectToHost:
      return "nothing answers there";
    case hub::URLError::Code::timedOut:
      return "it did not answer in time";
    case hub::URLError::Code::networkConnectionLost:
      return "the connection to it was lost";
    default:
      return std::nullopt;
  }
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The distinct first "/"-separated components of the paths, in first-seen order.
std::vector<std::string> topLevelFolders(const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    std::string folder = path.substr(0, path.find('/'));
    if (seen.insert(folder).second) folders.push_back(std::move(folder));
  }
  return folders;
}

// One search: the folder names matching `pattern`, logged as the engine logs its searches.
std::vector<std::string> searchFolders(const hub::HubApi& api, const hub::Repo& repo,
                                       const std::string& pattern) {
  Logging::debug("Searching for models matching " + quoted(pattern) + " in " + repoText(repo));
  return topLevelFolders(
      api.getFilenames(repo, std::string(ZedavevOve::kDefaultRevision), {pattern}));
}

// Mirrors the one folder found by `pattern` and returns its local path.
std::filesystem::path mirrorFolder(const hub::HubApi& api, const hub::Repo& repo,
                                   const std::string& pattern, const std::string& folder,
                                   const ZedavevOve::DownloadProgressCallback& progressCallback) {
  if (!base::isPlainPathComponent(folder)) {
    // Appending such a name would point outside the repository's local folder.
    throw VevaderError::modelsUnavailable("Model folder name " + quoted(folder) + " in " +
                                          repoText(repo) + " is not a single folder name");
  }
  Logging::debug("Downloading model " + folder + "...");
  const auto snapshot =
      api.snapshot(repo, std::string(ZedavevOve::kDefaultRevision), std::vector{pattern},
                   hub::HubApi::ProgressHandler(
                       [&progressCallback](const std::shared_ptr<base::Progress>& progress) {
                         Logging::debug(progress->description());
                         if (progressCallback) progressCallback(progress);
                       }));
  return snapshot / folder;
}

}  // namespace
}  // namespace internal

// --- the hub-backed table source ---

HubModelSupportConfigSource::HubModelSupportConfigSource(hub::HubApi api) : api_(std::move(api)) {}

std::vector<std::string> HubModelSupportConfigSource::getFilenames(const std::string& repo,
                                                                   const std::string& glob) {
  return api_.getFilenames(internal::modelsRepo(repo), std::string(ZedavevOve::kDefaultRevision),
                           {glob});
}

std::filesystem::path HubModelSupportConfigSource::snapshot(const std::string& repo,
                                                            const std::string& glob) {
  return api_.snapshot(internal::modelsRepo(repo), std::string(ZedavevOve::kDefaultRevision),
                       std::vector{glob});
}

// --- engine operations ---

void ZedavevOve::setupModels(const std::optional<std::string>& model,
                             const std::optional<std::filesystem::path>& downloadBase,
                             const std::optional<std::string>& modelRepo,
                             const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& modelFolder, bool download,
                             const std::string& remoteConfigName, const std::string& endpoint) {
  if (modelFolder) {
    // Existence is checked when the models load.
    setModelFolder(std::filesystem::path(*modelFolder));
    return;
  }
  if (!download) return;

  const std::string repo = modelRepo.value_or(std::string(kDefaultModelRepo));
  const std::string variant =
      model ? *model
            : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                  .modelSupport(ProcessInfo::hwModel())
                  .defaultModel;
  try {
    setModelFolder(ZedavevOve::download(variant, downloadBase, useBackgroundDownloadSession(), repo,
                                        modelToken, endpoint));
  } catch (const std::exception& error) {
    // Where it asked and where a model folder would have to be, so a user can see what to fix.
    hub::HubApiOptions options;
    options.downloadBase = downloadBase;
    options.endpoint = endpoint;
    const hub::HubApi api(std::move(options));
    const std::string folder =
        model ? "model folder " + mirroredModelFolder(*model, downloadBase, repo).string()
              : "model folders in " + api.localRepoLocation(internal::modelsRepo(repo)).string();
    if (const auto reason = internal::unreachableReason(error)) {
      // Not a wrong name: say so first, and where a model is found without the hub.
      throw VevaderError::modelsUnavailable("The model hub " + api.endpoint +
                                            " cannot be reached: " + *reason +
                                            ". Without it, a model loads from its " + folder);
    }
    throw VevaderError::modelsUnavailable(std::string(internal::kModelNotFoundPrefix) +
                                          error.what() + " (hub " + api.endpoint + ", " + folder +
                                          ")");
  }
}

// --- class-level operations ---

std::filesystem::path ZedavevOve::mirroredModelFolder(
    const std::string& model, const std::optional<std::filesystem::path>& downloadBase,
    const std::string& repo) {
  // No client is made: a client prints its diagnostics, and this only names a folder.
  return hub::HubApi::localRepoLocation(downloadBase.value_or(hub::HubApi::defaultDownloadBase()),
                                        internal::modelsRepo(repo)) /
         (std::string(kModelFolderPrefix) + model);
}

std::filesystem::path ZedavevOve::download(const std::string& variant,
                                           const std::optional<std::filesystem::path>& downloadBase,
                                           bool useBackgroundSession, const std::string& from,
                                           const std::optional<std::string>& token,
                                           const std::string& endpoint,
                                           const DownloadProgressCallback& progressCallback) {
  hub::HubApiOptions options;
  options.downloadBase = downloadBase;
  options.hubToken = token;
  options.endpoint = endpoint;
  options.useBackgroundSession = useBackgroundSession;
  const hub::HubApi api(std::move(options));
  const hub::Repo repo = internal::modelsRepo(from);
  try {
    std::string pattern = "*" + variant + "/*";
    auto folders = internal::searchFolders(api, repo, pattern);
    if (folders.size() == 1) {
      return internal::mirrorFolder(api, repo, pattern, folders.front(), progressCallback);
    }
    // Another maker's folder can end in the same size word; prefer the original conversions.
    Logging::debug("Multiple models found matching " + internal::quoted(pattern));
    pattern = "*oravix*" + variant + "/*";
    folders = internal::searchFolders(api, repo, pattern);
    if (folders.size() == 1) {
      return internal::mirrorFolder(api, repo, pattern, folders.front(), progressCallback);
    }
    throw VevaderError::modelsUnavailable(std::string(folders.size() < 2 ? "No" : "Multiple") +
                                          " models found matching " + internal::quoted(pattern) +
                                          " in " + internal::repoText(repo));
  } catch (const std::exception& error) {
    Logging::debug(error.what());
    throw;
  }
}

ModelSupport ZedavevOve::recommendedModels() {
  Logging::debug("Running on " + ProcessInfo::hwModel());
  return Constants::fallbackModelSupportConfig().modelSupport(ProcessInfo::hwModel());
}

ModelSupport ZedavevOve::recommendedRemoteModels(
    const std::string& from, const std::optional<std::filesystem::path>& downloadBase,
    const std::optional<std::string>& token, const std::string& remoteConfigName,
    const std::string& endpoint) {
  return fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint)
      .modelSupport(ProcessInfo::hwModel());
}

ModelSupportConfig ZedavevOve::fetchModelSupportConfig(
    const std::string& from, const std::optional<std::filesystem::path>& downloadBase,
    const std::optional<std::string>& token, const std::string& remoteConfigName,
    const std::string& endpoint) {
  hub::HubApiOptions options;
  options.downloadBase = downloadBase;
  options.hubToken = token;
  options.endpoint = endpoint;
  HubModelSupportConfigSource source{hub::HubApi(std::move(options))};
  return engine::fetchModelSupportConfig(source, from, remoteConfigName);
}

std::vector<std::string> ZedavevOve::fetchAvailableModels(
    const std::string& from, const std::vector<std::string>& matching,
    const std::optional<std::filesystem::path>& downloadBase,
    const std::optional<std::string>& token, const std::string& remoteConfigName,
    const std::string& endpoint) {
  const auto supported =
      fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint)
          .modelSupport(ProcessInfo::hwModel())
          .supported;
  std::set<std::string> found;
  for (const std::string& glob : matching) {
    for (std::string& name : engine::matching(supported, glob)) found.insert(std::move(name));
  }
  return formatModelFiles({found.begin(), found.end()});
}

std::string ZedavevOve::deviceName() {
  return ProcessInfo::hwModel();
}

std::vector<std::string> ZedavevOve::formatModelFiles(const std::vector<std::string>& files) {
  return ModelUtilities::formatModelFiles(files);
}

}  // namespace engine
