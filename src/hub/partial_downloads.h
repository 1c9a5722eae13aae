#pragma once
// Partial downloads in a repository mirror's cache. A file F of the mirror is fetched into
// <metadata folder>/<F>.<etag>.incomplete and renamed into place once whole (see
// hub_file_downloader.h), so a partial file left there is a download that stopped before
// its end. A transfer holds an exclusive flock(2) on its partial file while it writes.
//
//   const auto cache = hub::metadataFolderOf(repoFolder) / "oravix_vevader-base";
//   if (!hub::partialDownloads(cache).empty()) ...   // a download of that folder stopped
//   hub::removeIdlePartialDownloads(cache);          // leftovers of another entity tag

#include <filesystem>
#include <string_view>
#include <vector>

namespace hub {

inline constexpr std::string_view kPartialDownloadSuffix = ".incomplete";

// <repoFolder>/.cache/modelhub/download: the metadata folder (HubApi::metadataFolder) of the
// repository mirrored at `repoFolder`.
std::filesystem::path metadataFolderOf(const std::filesystem::path& repoFolder);

// The partial files below `folder`, none when it does not exist (HubApi::getFileUrls: links
// and hidden entries are passed over, and a folder that cannot be read throws).
std::vector<std::filesystem::path> partialDownloads(const std::filesystem::path& folder);

// Removes the partial files below `folder` that no transfer is writing (those it cannot lock
// at once); one that cannot be removed stays.
void removeIdlePartialDownloads(const std::filesystem::path& folder);

}  // namespace hub
