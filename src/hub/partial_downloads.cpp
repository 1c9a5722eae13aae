// Finding and clearing partial downloads in a mirror's cache.
#include "hub/partial_downloads.h"

#include <fcntl.h>
#include <sys/file.h>

#include <string>
#include <system_error>
#include <utility>

#include "hub/file_io.h"
#include "hub/hub_api.h"

namespace hub {

std::filesystem::path metadataFolderOf(const std::filesystem::path& repoFolder) {
  return repoFolder / ".cache" / "modelhub" / "download";
}

std::vector<std::filesystem::path> partialDownloads(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (auto& file : HubApi::getFileUrls(folder)) {
    if (file.filename().string().ends_with(kPartialDownloadSuffix))
      found.push_back(std::move(file));
  }
  return found;
}

void removeIdlePartialDownloads(const std::filesystem::path& folder) {
  for (const auto& path : partialDownloads(folder)) {
    internal::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) continue;
    // A transfer that holds the lock is writing it. One that opened it a moment ago and
    // locks it next finds it gone from its path and fails; the next snapshot starts afresh.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace hub
