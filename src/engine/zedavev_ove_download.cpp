// Model selection and download: where an engine's model folder comes from (a caller's path or
// a mirrored repository folder), and the class-level operations that find, recommend and list
// models of the converted-models repository.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "base/posix_file.h"
#include "base/text.h"
#include "engine/core/constants.h"
#include "engine/core/model_utilities.h"
#include "engine/core/process_info.h"
#include "engine/core/text_helpers.h"
#include "engine/core/vevader_error.h"
#include "engine/hub_model_support_source.h"
#include "engine/zedavev_ove.h"
#include "hub/hub_api.h"
#include "hub/hub_file_downloader.h"
#include "hub/partial_downloads.h"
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

// Sits in a model folder while a download fills it, and goes once every file arrived. Hidden,
// so neither the mirror's file lists nor the hub client's offline check count it.
constexpr std::string_view kUnfinishedMark = ".download-unfinished";

// `folder` made absolute, without "." or ".." steps and without a trailing separator, so
// that its last component is the folder's own name and its parent the folder above.
std::filesystem::path plainFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path plain = std::filesystem::absolute(folder, error);
  if (error) plain = folder;
  plain = plain.lexically_normal();
  if (plain.filename().empty() && plain.has_parent_path()) plain = plain.parent_path();
  return plain;
}

// Where the hub client keeps the metadata and partial files of a mirrored model folder.
std::filesystem::path folderCache(const std::filesystem::path& folder) {
  return hub::metadataFolderOf(folder.parent_path()) / folder.filename();
}

// `name` as a glob that matches exactly it.
std::string globLiteral(const std::string& name) {
  std::string glob;
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') glob += '\\';
    glob += c;
  }
  return glob;
}

// A stopped download of `folder`: why it cannot go on now, and how to finish or drop it.
VevaderError incompleteFolder(const std::filesystem::path& folder, const std::string& cause,
                              std::string_view howToFinish) {
  return VevaderError::modelsUnavailable("The model folder " + folder.string() +
                                         " is incomplete: its download stopped before the end" +
                                         cause + ". " + std::string(howToFinish) +
                                         ", or remove the folder and its partial files in " +
                                         folderCache(folder).string() + ".");
}

// Why the hub at `endpoint` could not finish a download, from the error it failed with.
std::string finishingFailed(const std::string& endpoint, const std::exception& error) {
  if (dynamic_cast<const hub::NoRoomError*>(&error)) {
    return ", and the disk has no room to finish it: " + std::string(error.what());
  }
  if (const auto reason = unreachableReason(error)) {
    return ", and the model hub " + endpoint + " cannot be reached to finish it: " + *reason;
  }
  return ", and finishing it from the model hub " + endpoint + " failed: " + error.what();
}

// What finishes a download that `error` stopped.
std::string_view howToFinish(const std::exception& error) {
  if (dynamic_cast<const hub::NoRoomError*>(&error)) {
    return "Make room on that disk and load the model again to finish it";
  }
  return "Load the model again once the hub answers to finish it";
}

// What inspecting a folder learnt, filled as it goes.
using Report = ZedavevOve::ModelFolderReport;

// The first folder that could not be read, and why.
void noteUnreadable(Report& report, const std::filesystem::path& folder, int error) {
  if (!report.unreadablePath.empty()) return;
  report.unreadablePath = folder;
  report.problem = std::strerror(error);
}

// Whether anything is at `path`. A path that cannot be looked at is noted with the nearest
// folder on it that can be looked at but not searched.
bool present(const std::filesystem::path& path, Report& report) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return false;
  std::filesystem::path folder = path.parent_path();
  while (folder.has_relative_path() && ::stat(folder.c_str(), &status) != 0)
    folder = folder.parent_path();
  noteUnreadable(report, folder, error);
  return false;
}

// The files a folder needs to load: the files the loader reads, and the tokenizer's files.
std::vector<std::filesystem::path> requiredFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files = ZedavevOve::modelFiles(folder);
  files.push_back(folder / "tokenizer.json");
  files.push_back(folder / "tokenizer_config.json");
  return files;
}

bool isSha256(std::string_view text) {
  constexpr std::size_t kDigits = 64;
  return text.size() == kDigits &&
         text.find_first_not_of(base::kLowerHexDigits) == std::string::npos;
}

// Whether a required file loads as it is: a regular file that can be read and, when its
// download record holds a SHA-256 tag, still the file the record describes: it carries the
// record's time (the hub client's mark of a copy it checked) or hashes to the tag, so that a
// copy cut short, grown or rewritten since is hashed, and only such a copy. Nothing contradicts
// a file without a (readable) record or with a tag that is no SHA-256. A file that cannot be
// looked at or opened is noted as unreadable.
bool usable(const std::filesystem::path& file, const std::filesystem::path& record,
            Report& report) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    present(file, report);
    return false;
  }
  if (!S_ISREG(status.st_mode)) return false;
  const base::FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!opened.valid()) {
    noteUnreadable(report, file, errno);
    return false;
  }
  std::ifstream in(record);
  std::string commit;
  std::string etag;
  std::string time;
  if (!std::getline(in, commit) || !std::getline(in, etag) || !std::getline(in, time)) return true;
  etag = std::string(base::trimWhitespaceAndNewlines(etag));
  if (!isSha256(etag)) return true;
  char* end = nullptr;
  const double seconds = std::strtod(time.c_str(), &end);
  if (end != time.c_str() && std::isfinite(seconds)) {
    const double modified = static_cast<double>(status.st_mtim.tv_sec) +
                            static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
    constexpr double kTolerance = 1e-6;
    if (std::fabs(modified - seconds) <= kTolerance) return true;
  }
  try {
    return hub::HubApi::computeFileHash(file) == etag;
  } catch (const std::exception&) {
    return false;
  }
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
  bool safe = base::isPlainPathComponent(folder);
  try {
    hub::HubApi::HubFileDownloader::checkRelativeFilename(folder);
  } catch (const std::exception&) {
    safe = false;
  }
  if (!safe) {
    // Appending such a name would point outside the repository's local folder, or print
    // characters that drive a terminal or break a line.
    throw VevaderError::modelsUnavailable("Model folder name " +
                                          hub::HubApi::HubFileDownloader::escapedName(folder) +
                                          " in " + repoText(repo) + " is not a single folder name");
  }
  Logging::debug("Downloading model " + folder + "...");
  const std::filesystem::path local = api.localRepoLocation(repo) / folder;
  std::filesystem::create_directories(local);
  if (!std::ofstream(local / kUnfinishedMark)) {
    throw VevaderError::modelsUnavailable("Cannot write in the model folder " + local.string());
  }
  // The hub has just answered the search: an offline snapshot would only check the local
  // copy, and the folder would pass as finished without its files.
  hub::HubApi online = api;
  online.useOfflineMode = false;
  const auto snapshot =
      online.snapshot(repo, std::string(ZedavevOve::kDefaultRevision), std::vector{pattern},
                      hub::HubApi::ProgressHandler(
                          [&progressCallback](const std::shared_ptr<base::Progress>& progress) {
                            Logging::debug(progress->description());
                            if (progressCallback) progressCallback(progress);
                          }));
  // Every file is whole now; a partial file still there was begun under another entity tag.
  hub::removeIdleDownloadLeftovers(api.metadataFolder(repo) / folder);
  std::error_code ignored;
  std::filesystem::remove(local / kUnfinishedMark, ignored);
  return snapshot / folder;
}

// Finishes the stopped download of `folder` from the hub `api` talks to, when the folder is
// the mirror of `repo` there; throws the folder's incomplete error otherwise.
void finishDownload(const std::filesystem::path& folder, const hub::HubApi& api,
                    const hub::Repo& repo,
                    const ZedavevOve::DownloadProgressCallback& progressCallback) {
  if (folder.parent_path() != plainFolder(api.localRepoLocation(repo))) {
    throw incompleteFolder(folder, "", "Finish it with the tool that began it");
  }
  const std::string name = folder.filename().string();
  const std::string pattern = globLiteral(name) + "/*";
  try {
    Logging::debug("Finishing the download of " + folder.string());
    if (api.getFilenames(repo, std::string(ZedavevOve::kDefaultRevision), {pattern}).empty()) {
      throw incompleteFolder(folder,
                             ", and the model hub " + api.endpoint + " has no folder " + name +
                                 " in " + repoText(repo) + " to finish it from",
                             "Load it from another hub");
    }
    mirrorFolder(api, repo, pattern, name, progressCallback);
  } catch (const VevaderError&) {
    throw;
  } catch (const std::exception& error) {
    throw incompleteFolder(folder, finishingFailed(api.endpoint, error), howToFinish(error));
  }
}

}  // namespace

std::optional<VevaderError> lacksTokenizerFiles(const std::filesystem::path& folder,
                                                const std::vector<std::filesystem::path>& others,
                                                const std::exception& loaderError) {
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  std::vector<std::string> missing;
  for (const std::string_view name : {"tokenizer.json", "tokenizer_config.json"}) {
    if (!exists(folder / name)) missing.emplace_back(name);
  }
  if (missing.empty()) return std::nullopt;
  for (const auto& other : others) {
    if (exists(other / "tokenizer.json")) return std::nullopt;
  }
  // Why the hub could not supply them, from its own error when the loader kept it.
  const std::string endpoint = hub::HubApi::hubEndpointFromEnv();
  std::string hubFailed = ", and the model hub " + endpoint + " did not supply them";
  try {
    std::rethrow_if_nested(loaderError);
  } catch (const hub::EnvironmentError& error) {
    hubFailed =
        error.kind() == hub::EnvironmentError::Kind::offlineModeError
            ? ", and the model hub " + endpoint +
                  " cannot be reached to fetch them: this machine is offline"
            : ", and fetching them from the model hub " + endpoint + " failed: " + error.what();
  } catch (const std::exception& error) {
    const auto reason = unreachableReason(error);
    hubFailed =
        reason ? ", and the model hub " + endpoint + " cannot be reached to fetch them: " + *reason
               : ", and fetching them from the model hub " + endpoint + " failed: " + error.what();
  } catch (...) {
  }
  const std::string files = missing.size() == 1
                                ? "its tokenizer file " + missing[0]
                                : "its tokenizer files " + missing[0] + " and " + missing[1];
  return VevaderError::tokenizerUnavailable("The model folder " + plainFolder(folder).string() +
                                            " lacks " + files + hubFailed + ". Put " +
                                            (missing.size() == 1 ? "it" : "them") +
                                            " into the folder and load the model again.");
}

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
  const std::string repo = modelRepo.value_or(std::string(kDefaultModelRepo));
  if (modelFolder) {
    // Existence is checked when the models load; only a stopped download is finished first.
    const std::filesystem::path folder = internal::plainFolder(*modelFolder);
    const ModelFolderReport report = inspectModelFolder(folder);
    if (report.state == ModelFolderState::unreadable) {
      std::error_code error;
      const bool isFolder = std::filesystem::is_directory(report.unreadablePath, error);
      throw VevaderError::modelsUnavailable(
          "The model folder " + folder.string() + " cannot be checked: the " +
          (isFolder ? "folder " : "file ") + report.unreadablePath.string() + " cannot be read (" +
          report.problem + ")");
    }
    const bool finishable = report.state == ModelFolderState::incomplete ||
                            (report.state == ModelFolderState::complete && report.unfinished);
    if (finishable) {
      hub::HubApiOptions options;
      options.downloadBase = downloadBase;
      options.hubToken = modelToken;
      options.endpoint = endpoint;
      options.useBackgroundSession = useBackgroundDownloadSession();
      try {
        internal::finishDownload(folder, hub::HubApi(std::move(options)),
                                 internal::modelsRepo(repo), downloadProgress_);
      } catch (const std::exception& error) {
        if (report.state != ModelFolderState::complete) throw;
        // Every file it needs is there and whole: what stopped was no part of loading it.
        Logging::info("The model folder " + folder.string() +
                      " holds every file it needs and loads as it is; finishing its stopped "
                      "download failed: " +
                      error.what());
      }
    }
    setModelFolder(std::filesystem::path(*modelFolder));
    return;
  }
  if (!download) return;

  const std::string variant =
      model ? *model
            : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                  .modelSupport(ProcessInfo::hwModel())
                  .defaultModel;
  try {
    setModelFolder(ZedavevOve::download(variant, downloadBase, useBackgroundDownloadSession(), repo,
                                        modelToken, endpoint, downloadProgress_));
  } catch (const std::exception& error) {
    // Where it asked and where a model folder would have to be, so a user can see what to fix.
    hub::HubApiOptions options;
    options.downloadBase = downloadBase;
    options.endpoint = endpoint;
    const hub::HubApi api(std::move(options));
    if (model) {
      // What a stopped download left is not a model to load from: say what it is.
      const auto mirrored = mirroredModelFolder(*model, downloadBase, repo);
      if (modelFolderState(mirrored) == ModelFolderState::incomplete) {
        throw internal::incompleteFolder(mirrored, internal::finishingFailed(api.endpoint, error),
                                         internal::howToFinish(error));
      }
    }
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

std::vector<std::filesystem::path> ZedavevOve::modelFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const std::string_view name :
       {kMelModelName, kEncoderModelName, kDecoderModelName, kPrefillModelName}) {
    const std::filesystem::path model = ModelUtilities::detectModelURL(folder, name);
    std::error_code error;
    // The prefill model is optional: loaded whenever its folder is there.
    if (name == kPrefillModelName && !std::filesystem::exists(model, error)) continue;
    if (model.extension() == ".mlmodelc") {
      files.push_back(model / "model.json");
      files.push_back(model / "weights.safetensors");
    } else {
      files.push_back(model);
    }
  }
  return files;
}

ZedavevOve::ModelFolderReport ZedavevOve::inspectModelFolder(const std::filesystem::path& path) {
  const std::filesystem::path folder = internal::plainFolder(path);
  ModelFolderReport report;
  const auto unreadable = [&report] {
    report.state = ModelFolderState::unreadable;
    return report;
  };
  if (!internal::present(folder, report)) {
    return report.unreadablePath.empty() ? report : unreadable();
  }
  const std::filesystem::path cache = internal::folderCache(folder);
  const bool marked = internal::present(folder / internal::kUnfinishedMark, report);
  const bool cached = internal::present(cache, report);
  bool partials = false;
  if (cached) {
    std::error_code error;
    std::filesystem::directory_iterator opened(cache, error);
    if (error) {
      internal::noteUnreadable(report, cache, error.value());
    } else {
      try {
        partials = !hub::partialDownloads(cache).empty();
      } catch (const std::filesystem::filesystem_error& failure) {
        internal::noteUnreadable(report, failure.path1(), failure.code().value());
      }
    }
  }
  // A partial file of a required file says nothing more: it is left while the file is missing
  // or does not match its record, which the file's own check finds.
  bool whole = true;
  for (const std::filesystem::path& file : internal::requiredFiles(folder)) {
    const std::filesystem::path relative = file.lexically_relative(folder);
    whole = internal::usable(file, cache / (relative.string() + ".metadata"), report) && whole;
  }
  if (!report.unreadablePath.empty()) return unreadable();
  // Any partial file: one of a file that is whole is another revision's, removed once the hub
  // was asked, so that it does not stay for ever.
  report.unfinished = marked || partials;
  if (whole) {
    report.state = ModelFolderState::complete;
  } else {
    // The hub's metadata for it, its mark or a partial file: a download began it.
    report.state = cached || marked ? ModelFolderState::incomplete : ModelFolderState::lacksModels;
  }
  return report;
}

ZedavevOve::ModelFolderState ZedavevOve::modelFolderState(const std::filesystem::path& path) {
  return inspectModelFolder(path).state;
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
