#pragma once
// Partial downloads in a repository mirror's cache. A file F of the mirror is fetched into
// <metadata folder>/<F>.<etag>.incomplete and moved into place once whole (see
// hub_file_downloader.h), so a partial file left there is a download that stopped before
// its end.
//
// Several processes may share one cache (the app and `transcribe`, two `hub-snapshot` runs).
// They agree through an exclusive flock(2) on the partial file, which PartialFileLock takes:
//
//   * a partial file is opened, or created when missing (never replacing one), and locked in
//     one step, and is used only once it is locked and still the file at its path;
//   * only the lock's holder writes, hashes, moves or removes it; clean-up removes only the
//     partial files it can lock at once;
//   * the holder moves the whole file into place with one rename, which replaces the old
//     copy, and keeps the partial file's name until it has written the file's metadata, so
//     that a process arriving meanwhile waits for it and then finds the file current.
//
// Every writer of a destination R/F (a transfer moving a file there, a client rewriting its
// record) holds its DestinationLock while it moves and writes the record.
//
// Metadata files are written the same way: under a hidden temporary name
// (".<name>.metadata.XXXXXX") held locked while it is written, then renamed over the record,
// so that a temporary a killed writer left is told from one being written.
//
//   const auto cache = hub::metadataFolderOf(repoFolder) / "oravix_vevader-base";
//   if (!hub::partialDownloads(cache).empty()) ...   // a download of that folder stopped
//   hub::removeIdleDownloadLeftovers(cache);         // leftovers no process holds
//   hub::removeIdleWriteLeftovers(cache);            // the same, partial files kept

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/posix_file.h"

namespace hub {

inline constexpr std::string_view kPartialDownloadSuffix = ".incomplete";

// <repoFolder>/.cache/modelhub/download: the metadata folder (HubApi::metadataFolder) of the
// repository mirrored at `repoFolder`.
std::filesystem::path metadataFolderOf(const std::filesystem::path& repoFolder);

// The partial files below `folder`, none when it does not exist (HubApi::getFileUrls: links
// and hidden entries are passed over, and a folder that cannot be read throws).
std::vector<std::filesystem::path> partialDownloads(const std::filesystem::path& folder);

// Removes the partial files, metadata temporaries, destination locks and moving names below
// `folder` that no process holds (those it can lock at once); one that cannot be removed stays.
void removeIdleDownloadLeftovers(const std::filesystem::path& folder);

// Removes the metadata temporaries, destination locks and moving names below `folder` that no
// process holds: what a process killed while it wrote a record or moved a file leaves. Partial
// files stay.
void removeIdleWriteLeftovers(const std::filesystem::path& folder);

// Writes `bytes` as the file at `path` in one step: into a locked hidden temporary beside it
// (see above), then renamed over it. Throws std::system_error naming the path.
void writeFileHeld(const std::filesystem::path& path, std::string_view bytes);

// Removes the partial file at `path` when no transfer holds it; false when one does.
bool removeIdlePartialDownload(const std::filesystem::path& path);

// The exclusive hold on one destination R/F against every other writer of it, whatever the
// revision it brings: a file's move into place and the write of its metadata record happen
// under it as one step, so that a record always describes the file beside it. Its file is
// ".<name of F>.lock" in `cacheFolder` (the folder of F's metadata file), made when missing and
// removed when released; waits for the lock, looking at `cancellation` every 20 ms.
class DestinationLock {
 public:
  DestinationLock(const std::filesystem::path& cacheFolder,
                  const std::filesystem::path& destination,
                  const base::CancellationToken& cancellation = {});
  ~DestinationLock();
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;

 private:
  std::filesystem::path path_;
  base::FileDescriptor fd_;
};

// The exclusive hold on one partial file (see above). Made by waiting for the lock; the
// destructor releases it and leaves the file for a later resume.
class PartialFileLock {
 public:
  // Opens or creates `partial` (and its folders) and waits for its lock, looking at
  // `cancellation` every 20 ms. When the file waited for was moved to `destination` by its
  // holder meanwhile, the hold is empty and finishedElsewhere() is true.
  PartialFileLock(std::filesystem::path partial, std::filesystem::path destination,
                  const base::CancellationToken& cancellation = {});
  ~PartialFileLock();
  PartialFileLock(const PartialFileLock&) = delete;
  PartialFileLock& operator=(const PartialFileLock&) = delete;

  bool finishedElsewhere() const { return !fd_.valid(); }
  // The locked file, open for reading and writing.
  int fd() const { return fd_.get(); }

  // Puts the held file at the destination in one step (a rename that replaces what is
  // there); the partial file's name stays until removeAndRelease().
  void moveIntoPlace();
  // Removes the partial file's name, when it still names the held file, and releases the lock.
  void removeAndRelease();

 private:
  void release();

  std::filesystem::path partial_;
  std::filesystem::path destination_;
  base::FileDescriptor fd_;
};

}  // namespace hub
