// HubApi's snapshots: mirroring a repository's files online, or checking the local mirror
// offline.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "hub/file_io.h"
#include "hub/hub_api.h"
#include "hub/hub_file_downloader.h"
#include "hub/hub_internal.h"
#include "hub/partial_downloads.h"

namespace hub {

namespace internal {
namespace {

// Each file's child progress object counts percent.
constexpr std::int64_t kFileUnits = 100;

// Sizes are at most 2^63 - 1 each; a sum past that fits no disk either.
std::int64_t saturatingAdd(std::int64_t sum, std::int64_t size) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  return size > kMost - sum ? kMost : sum + size;
}

bool isHidden(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

}  // namespace
}  // namespace internal

std::filesystem::path HubApi::metadataFolder(const Repo& repo) const {
  return metadataFolderOf(localRepoLocation(repo));
}

std::vector<std::filesystem::path> HubApi::getFileUrls(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  std::filesystem::recursive_directory_iterator entries(folder, error);
  if (error) return files;
  // The folder a failure is named by: the one the listing was entering, when it was one.
  std::filesystem::path entering = folder;
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(error)) {
    if (error) break;
    if (internal::isHidden(it->path())) {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    std::error_code kind;
    entering = it->is_directory(kind) && !it->is_symlink(kind) ? it->path() : folder;
    if (it->is_regular_file(error) && !it->is_symlink(error)) files.push_back(it->path());
  }
  if (error) throw std::filesystem::filesystem_error("cannot list", entering, error);
  return files;
}

namespace internal {
namespace {

using FileDownloader = HubApi::HubFileDownloader;

// Offline: the mirror must hold files, each with its record, and each whose tag is a SHA-256
// must hash to it. `why` ends the messages.
void checkOfflineMirror(const HubApi& hub, const std::filesystem::path& repoFolder,
                        const std::filesystem::path& metadataRoot, const std::string& why) {
  if (!existsAt(repoFolder)) {
    throw EnvironmentError::offlineModeError("Repository not available locally" + why);
  }
  const auto files = HubApi::getFileUrls(repoFolder);
  if (files.empty()) {
    throw EnvironmentError::offlineModeError("No files available locally for this repository" +
                                             why);
  }
  if (!existsAt(metadataRoot)) {
    // Written by hand or by a tool, not by a download: there is nothing to check it against.
    throw EnvironmentError::offlineModeError(
        "The folder " + repoFolder.string() +
        " has no download records to check: its files did not come from a download" + why);
  }
  for (const auto& file : files) {
    const auto relative = file.lexically_relative(repoFolder);
    const auto metadata =
        hub.readDownloadMetadata(metadataRoot / (relative.string() + ".metadata"));
    const std::string name = file.filename().string();
    if (!metadata) throw EnvironmentError::offlineModeError("Metadata not available for " + name);
    if (HubApi::isValidHash(metadata->etag, hub.sha256Pattern()) &&
        HubApi::computeFileHash(file) != metadata->etag) {
      throw EnvironmentError::fileIntegrityError("Hash mismatch for " + name);
    }
  }
}

// The listed files of the revision that the mirror takes, each name checked before anything
// is written. Hidden ones are passed over: the mirror holds visible files only, and ".cache"
// is this client's own. A name listed twice is fetched once.
std::vector<FileDownloader> listedFiles(const HubApi& hub, const Repo& repo,
                                        const std::string& revision,
                                        const std::vector<std::string>& globs,
                                        const std::filesystem::path& repoFolder,
                                        const std::filesystem::path& metadataRoot) {
  std::vector<FileDownloader> files;
  std::unordered_set<std::string> seen;
  for (auto& name : hub.getFilenames(repo, revision, globs)) {
    if (classifyListedName(name) == ListedName::hidden) continue;
    if (!seen.insert(name).second) continue;
    files.push_back(FileDownloader{hub, repo, revision, repoFolder, metadataRoot, std::move(name),
                                   hub.hubToken, hub.endpoint, hub.useBackgroundSession});
    files.back().checkPaths();
  }
  return files;
}

// Each file's plan (one HEAD request), made before the first byte of any is fetched, so that
// what is still to come is known and checked against the free disk as a whole: files that
// each fit could together still fill it.
std::vector<FileDownloader::Plan> planWithRoom(const std::vector<FileDownloader>& files,
                                               const Repo& repo,
                                               const std::filesystem::path& metadataRoot,
                                               const base::CancellationToken& cancellation) {
  std::vector<FileDownloader::Plan> plans;
  plans.reserve(files.size());
  std::int64_t bytesToFetch = 0;
  std::size_t filesToFetch = 0;
  // Files whose folder lies on another disk than the cache are copied there whole.
  std::vector<DiskNeed> elsewhere;
  for (const auto& file : files) {
    cancellation.throwIfCancelled();
    plans.push_back(file.plan(cancellation));
    if (plans.back().action != FileDownloader::Plan::Action::fetch) continue;
    ++filesToFetch;
    bytesToFetch = saturatingAdd(bytesToFetch, plans.back().bytesToFetch);
    const auto folder = file.destination().parent_path();
    if (!onOneDisk(metadataRoot, folder)) {
      elsewhere.push_back({folder, plans.back().remote.size.value_or(0)});
    }
  }
  std::vector<DiskNeed> needs{{metadataRoot, bytesToFetch}};
  needs.insert(needs.end(), elsewhere.begin(), elsewhere.end());
  ensureRoom(needs, "The snapshot of " + repo.id + " (" + std::to_string(filesToFetch) +
                        (filesToFetch == 1 ? " file" : " files") + " to fetch)");
  return plans;
}

// Carries out every plan in turn, reporting to `progressHandler` a progress of one unit a
// file (each file's child counts percent) whose byte counts go up to the sum of the stated
// sizes: every selected file counts, fetched or not, so that the figures end where the
// mirror's size is (a size the hub did not state counts 0). The figures never go back: a
// transfer that starts its file over (a server that ignored the range) is told from where
// it had got once it passes it.
void carryOutPlans(const std::vector<FileDownloader>& files,
                   const std::vector<FileDownloader::Plan>& plans,
                   const HubApi::ProgressHandler& progressHandler,
                   const base::CancellationToken& cancellation) {
  std::vector<std::int64_t> sizes;
  sizes.reserve(plans.size());
  std::int64_t totalBytes = 0;
  for (const auto& plan : plans) {
    sizes.push_back(std::max<std::int64_t>(plan.remote.size.value_or(0), 0));
    totalBytes = saturatingAdd(totalBytes, sizes.back());
  }
  std::int64_t bytesPassed = 0;  // of the files before the current one

  const auto overall = base::Progress::make(static_cast<std::int64_t>(files.size()));
  overall->setByteCounts(base::Progress::ByteCounts{0, totalBytes});
  for (std::size_t i = 0; i < files.size(); ++i) {
    cancellation.throwIfCancelled();
    const auto child = base::Progress::make(kFileUnits);
    overall->addChild(child, 1);
    double furthest = 0;  // of this file
    files[i].carryOut(
        plans[i],
        [&](double fraction, std::optional<double> speed) {
          // The downloader's fraction is the bytes received over the stated size.
          const double share = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
          furthest = std::max(furthest, share);
          child->setCompletedUnitCount(
              static_cast<std::int64_t>(std::trunc(furthest * static_cast<double>(kFileUnits))));
          if (speed) {
            child->setThroughput(speed);
            overall->setThroughput(speed);
          }
          const double exact = furthest * static_cast<double>(sizes[i]);
          const std::int64_t bytes = exact >= static_cast<double>(sizes[i])
                                         ? sizes[i]
                                         : static_cast<std::int64_t>(std::llround(exact));
          overall->setByteCounts(
              base::Progress::ByteCounts{saturatingAdd(bytesPassed, bytes), totalBytes});
          if (progressHandler) progressHandler(overall);
        },
        cancellation);
    cancellation.throwIfCancelled();
    child->setCompletedUnitCount(kFileUnits);
    bytesPassed = saturatingAdd(bytesPassed, sizes[i]);
    overall->setByteCounts(base::Progress::ByteCounts{bytesPassed, totalBytes});
  }
  if (progressHandler) progressHandler(overall);
}

}  // namespace
}  // namespace internal

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::vector<std::string>& globs,
                                       const ProgressHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  const auto repoFolder = localRepoLocation(repo);
  const auto metadataRoot = metadataFolder(repo);
  const bool offline = useOfflineMode.has_value()
                           ? *useOfflineMode
                           : NetworkMonitor::shared().state().shouldUseOfflineMode();
  if (offline) {
    // Offline because no network was seen, not by choice: say which hub went unasked.
    const std::string why = useOfflineMode.has_value() ? std::string()
                                                       : " (no network connection, so the hub " +
                                                             endpoint + " was not asked)";
    internal::checkOfflineMirror(*this, repoFolder, metadataRoot, why);
    return repoFolder;
  }
  const auto files = internal::listedFiles(*this, repo, revision, globs, repoFolder, metadataRoot);
  const auto plans = internal::planWithRoom(files, repo, metadataRoot, cancellation);
  internal::carryOutPlans(files, plans, progressHandler, cancellation);
  return repoFolder;
}

std::filesystem::path HubApi::snapshot(const std::string& repoId, const std::string& revision,
                                       const std::vector<std::string>& globs,
                                       const ProgressHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  return snapshot(Repo{repoId, RepoType::models}, revision, globs, progressHandler, cancellation);
}

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::string& glob,
                                       const ProgressHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  return snapshot(repo, revision, std::vector<std::string>{glob}, progressHandler, cancellation);
}

std::filesystem::path HubApi::snapshot(const std::string& repoId, const std::string& revision,
                                       const std::string& glob,
                                       const ProgressHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  return snapshot(Repo{repoId, RepoType::models}, revision, std::vector<std::string>{glob},
                  progressHandler, cancellation);
}

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::vector<std::string>& globs,
                                       const ProgressSpeedHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  const ProgressHandler withSpeed = [&](const std::shared_ptr<base::Progress>& progress) {
    if (progressHandler) progressHandler(progress, progress->throughput());
  };
  return snapshot(repo, revision, globs, withSpeed, cancellation);
}

std::filesystem::path HubApi::snapshot(const std::string& repoId, const std::string& revision,
                                       const std::vector<std::string>& globs,
                                       const ProgressSpeedHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  return snapshot(Repo{repoId, RepoType::models}, revision, globs, progressHandler, cancellation);
}

std::filesystem::path HubApi::snapshot(const Repo& repo, const std::string& revision,
                                       const std::string& glob,
                                       const ProgressSpeedHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  return snapshot(repo, revision, std::vector<std::string>{glob}, progressHandler, cancellation);
}

std::filesystem::path HubApi::snapshot(const std::string& repoId, const std::string& revision,
                                       const std::string& glob,
                                       const ProgressSpeedHandler& progressHandler,
                                       const base::CancellationToken& cancellation) const {
  return snapshot(Repo{repoId, RepoType::models}, revision, std::vector<std::string>{glob},
                  progressHandler, cancellation);
}

}  // namespace hub
