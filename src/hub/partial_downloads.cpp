// Finding, holding and clearing partial downloads in a mirror's cache.
#include "hub/partial_downloads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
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

// The hidden name ".<file name><suffix>" beside `file`.
std::filesystem::path hiddenBeside(const std::filesystem::path& file, std::string_view suffix) {
  std::string name = ".";
  name.append(file.filename().string()).append(suffix);
  return file.parent_path() / name;
}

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

// What a process that was killed may leave hidden in a cache folder: a temporary of
// writeFileHeld() for a metadata file (".<name>.metadata.XXXXXX"), a DestinationLock's file
// (".<name>.lock") and the moving name of a partial file (".<inode>.moving", a second name of
// it, which its holder's lock covers too).
bool isHiddenLeftover(std::string_view name) {
  constexpr std::string_view kRecord = ".metadata.";
  constexpr std::string_view kLock = ".lock";
  constexpr std::string_view kMoving = ".moving";
  constexpr std::size_t kUnique = 6;  // mkstemp's letters
  if (name.size() < 2 || name.front() != '.') return false;
  if (name.ends_with(kMoving)) {
    const std::string_view inode = name.substr(1, name.size() - 1 - kMoving.size());
    return !inode.empty() && inode.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return name.ends_with(kLock) ||
         (name.size() > 1 + kRecord.size() + kUnique &&
          name.substr(name.size() - kUnique - kRecord.size(), kRecord.size()) == kRecord);
}

// Opens or creates the file at `path` (and its folders) and waits for its lock, looking at
// `cancellation` every 20 ms; returns it once it is locked and still the file at `path`. A file
// its holder moved or removed meanwhile is opened again, unless `gone` says the one waited for
// is where it was going: then the result is empty.
base::FileDescriptor holdFileAt(const std::filesystem::path& path,
                                const base::CancellationToken& cancellation,
                                const std::function<bool(int fd)>& gone = {}) {
  std::filesystem::create_directories(path.parent_path());
  for (;;) {
    // Created when missing, never replaced: every process opens the same file.
    base::FileDescriptor file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) throw internal::errnoError("cannot open", path);
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) throw internal::errnoError("cannot lock", path);
      cancellation.throwIfCancelled();
      std::this_thread::sleep_for(kLockPollInterval);
    }
    if (internal::namesFile(file.get(), path)) return file;
    if (gone && gone(file.get())) return {};
  }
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

void removeIdleDownloadLeftovers(const std::filesystem::path& folder) {
  for (const auto& path : partialDownloads(folder)) removeIdlePartialDownload(path);
  // Metadata temporaries and lock files are hidden, which the listing of partial files passes
  // over.
  removeIdleWriteLeftovers(folder);
}

void removeIdleWriteLeftovers(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator entries(folder, error);
  if (error) return;
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(error)) {
    if (error) return;
    if (isHiddenLeftover(it->path().filename().string()) && it->is_regular_file(error) &&
        !it->is_symlink(error)) {
      removeIdlePartialDownload(it->path());
    }
  }
}

void writeFileHeld(const std::filesystem::path& path, std::string_view bytes) {
  for (;;) {
    std::string temporary = hiddenBeside(path, ".XXXXXX").string();
    base::FileDescriptor file(::mkstemp(temporary.data()));
    if (!file.valid()) throw internal::errnoError("cannot create a file in", path.parent_path());
    if (::flock(file.get(), LOCK_EX) != 0) {
      const std::system_error failure = internal::errnoError("cannot lock", temporary);
      ::unlink(temporary.c_str());
      throw failure;
    }
    // Clean-up took it between its making and its lock: another name.
    if (!internal::namesFile(file.get(), temporary)) continue;
    constexpr mode_t kMode = 0644;
    if (!base::writeAll(file.get(), bytes.data(), bytes.size()) ||
        ::fchmod(file.get(), kMode) != 0 || ::fsync(file.get()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
      const std::system_error failure = internal::errnoError("cannot write", path);
      ::unlink(temporary.c_str());
      throw failure;
    }
    return;
  }
}

PartialFileLock::PartialFileLock(std::filesystem::path partial, std::filesystem::path destination,
                                 const base::CancellationToken& cancellation)
    : partial_(std::move(partial)), destination_(std::move(destination)) {
  // Its holder may have moved the file into place while this one waited.
  fd_ = holdFileAt(partial_, cancellation,
                   [this](int fd) { return internal::namesFile(fd, destination_); });
}

DestinationLock::DestinationLock(const std::filesystem::path& cacheFolder,
                                 const std::filesystem::path& destination,
                                 const base::CancellationToken& cancellation)
    : path_(hiddenBeside(cacheFolder / destination.filename(), ".lock")),
      fd_(holdFileAt(path_, cancellation)) {}

DestinationLock::~DestinationLock() {
  // Its name goes while it is held: a process waiting for it then opens a new one.
  if (fd_.valid() && internal::namesFile(fd_.get(), path_)) ::unlink(path_.c_str());
}

PartialFileLock::~PartialFileLock() {
  release();
}

void PartialFileLock::release() {
  fd_.reset();
}

void PartialFileLock::moveIntoPlace() {
  std::filesystem::create_directories(destination_.parent_path());
  // A folder where the file belongs (a damaged mirror) makes way for it.
  struct stat status {};
  if (::lstat(destination_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::filesystem::remove_all(destination_);
  }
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
