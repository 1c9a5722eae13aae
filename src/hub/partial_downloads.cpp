// Finding, holding and clearing partial downloads in a mirror's cache.
#include "hub/partial_downloads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/posix_file.h"
#include "hub/file_io.h"
#include "hub/hub_api.h"

namespace hub {

namespace {

// How often a transfer waiting for a partial file's lock looks at its cancellation.
constexpr auto kLockPollInterval = std::chrono::milliseconds(20);
// The piece a copy of a download reads at a time.
constexpr std::size_t kCopyPiece = 1 << 20;

// A hidden name in `folder` for the file open as `fd`, from its inode number: only the holder
// of that file's lock uses it.
std::filesystem::path movingName(int fd, const std::filesystem::path& folder) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw internal::errnoError("cannot inspect", folder);
  std::string name = ".";
  name += std::to_string(status.st_ino);
  name += ".moving";
  return folder / name;
}

// Copies the file open as `fd`, from its first byte, to a new file at `to` (replacing one
// there).
void copyHeldFile(int fd, const std::filesystem::path& to) {
  const base::FileDescriptor out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) throw internal::errnoError("cannot create", to);
  std::vector<char> piece(kCopyPiece);
  for (std::int64_t offset = 0;;) {
    const ssize_t got = base::readAt(fd, piece.data(), piece.size(), offset);
    if (got < 0) throw internal::errnoError("cannot read the download to copy it to", to);
    if (got == 0) break;
    if (!base::writeAll(out.get(), piece.data(), static_cast<std::size_t>(got))) {
      throw internal::errnoError("cannot write", to);
    }
    offset += got;
  }
  if (::fsync(out.get()) != 0) throw internal::errnoError("cannot write", to);
}

}  // namespace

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

bool removeIdlePartialDownload(const std::filesystem::path& path) {
  const base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return errno == ENOENT;
  // A transfer that holds the lock is writing or moving it.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Locked and still at its path: no transfer can take it before it is gone.
  if (internal::namesFile(file.get(), path)) ::unlink(path.c_str());
  return true;
}

void removeIdlePartialDownloads(const std::filesystem::path& folder) {
  for (const auto& path : partialDownloads(folder)) removeIdlePartialDownload(path);
}

PartialFileLock::PartialFileLock(std::filesystem::path partial, std::filesystem::path destination,
                                 const base::CancellationToken& cancellation)
    : partial_(std::move(partial)), destination_(std::move(destination)) {
  std::filesystem::create_directories(partial_.parent_path());
  for (;;) {
    // Created when missing, never replaced: every process opens the same file.
    base::FileDescriptor file(
        ::open(partial_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) throw internal::errnoError("cannot open", partial_);
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        throw internal::errnoError("cannot lock", partial_);
      cancellation.throwIfCancelled();
      std::this_thread::sleep_for(kLockPollInterval);
    }
    if (internal::namesFile(file.get(), partial_)) {
      fd_ = std::move(file);
      return;
    }
    // Its holder moved the file into place or removed it while this one waited.
    if (internal::namesFile(file.get(), destination_)) return;
  }
}

PartialFileLock::~PartialFileLock() {
  release();
}

void PartialFileLock::release() {
  fd_.reset();
}

void PartialFileLock::moveIntoPlace() {
  std::filesystem::create_directories(destination_.parent_path());
  const auto moving = movingName(fd_.get(), partial_.parent_path());
  ::unlink(moving.c_str());  // left by a holder that stopped here
  // The held file itself is linked (through its descriptor), whatever its path names now.
  const std::string held = "/proc/self/fd/" + std::to_string(fd_.get());
  const bool ours = internal::namesFile(fd_.get(), partial_);
  if (::linkat(AT_FDCWD, held.c_str(), AT_FDCWD, moving.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
      (ours && ::link(partial_.c_str(), moving.c_str()) == 0)) {
    if (::rename(moving.c_str(), destination_.c_str()) == 0) {
      // When the destination already was this file, the rename left the second name.
      ::unlink(moving.c_str());
      return;
    }
    const int error = errno;
    ::unlink(moving.c_str());
    if (error != EXDEV) {
      errno = error;
      throw internal::errnoError("cannot move the download into place at", destination_);
    }
  } else if (ours) {
    // No hard links on this file system: the partial file's name goes at once.
    if (::rename(partial_.c_str(), destination_.c_str()) == 0) return;
    if (errno != EXDEV)
      throw internal::errnoError("cannot move the download into place at", destination_);
  }
  // The cache lies on another disk than the mirror, or the held file lost its name to a
  // process that does not keep to the lock: a copy of it, read through the held descriptor,
  // beside the destination first.
  const auto copy = movingName(fd_.get(), destination_.parent_path());
  try {
    copyHeldFile(fd_.get(), copy);
    std::filesystem::rename(copy, destination_);
  } catch (...) {
    ::unlink(copy.c_str());
    throw;
  }
}

void PartialFileLock::removeAndRelease() {
  if (fd_.valid() && internal::namesFile(fd_.get(), partial_)) ::unlink(partial_.c_str());
  release();
}

}  // namespace hub
