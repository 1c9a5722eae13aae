#include "hub/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "base/posix_file.h"
#include "hub/hub_errors.h"

namespace hub::internal {

std::system_error errnoError(const std::string& what, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string readWholeFile(const std::filesystem::path& path) {
  const base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw errnoError("cannot open", path);
  std::string bytes;
  if (base::readAll(fd.get(), bytes.max_size(), bytes) != base::ReadAllResult::complete) {
    throw errnoError("cannot read", path);
  }
  return bytes;
}

bool existsAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool namesFile(int fd, const std::filesystem::path& path) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void ensureRoom(const std::filesystem::path& folder, std::int64_t bytes, const std::string& what) {
  if (bytes <= 0) return;
  // The folder may not exist yet; its disk is the one of its nearest existing ancestor.
  std::filesystem::path probe = folder;
  struct statvfs disk {};
  while (::statvfs(probe.c_str(), &disk) != 0) {
    if (probe == probe.parent_path() || probe.empty()) return;
    probe = probe.parent_path();
  }
  const auto free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (static_cast<std::uint64_t>(bytes) <= free) return;
  throw DownloadError(DownloadError::Kind::unexpectedError,
                      what + " was refused: its " + std::to_string(bytes) +
                          " bytes do not fit in the " + std::to_string(free) +
                          " bytes free on the disk of " + folder.string());
}

std::optional<std::string> pathLengthProblem(const std::filesystem::path& path) {
  // Linux's limits for every common file system: a name of NAME_MAX bytes, and a path of
  // PATH_MAX bytes with its terminating NUL.
  static_assert(NAME_MAX == 255 && PATH_MAX == 4096);
  for (const auto& component : path) {
    const std::size_t size = component.native().size();
    if (size > NAME_MAX) {
      return "a name of " + std::to_string(size) + " bytes, more than the " +
             std::to_string(NAME_MAX) + " a file name may have";
    }
  }
  const std::size_t size = path.native().size();
  if (size >= PATH_MAX) {
    return "a path of " + std::to_string(size) + " bytes, more than the " +
           std::to_string(PATH_MAX - 1) + " a path may have";
  }
  return std::nullopt;
}

}  // namespace hub::internal
