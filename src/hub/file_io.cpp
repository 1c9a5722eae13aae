/*
 * Wraps POSIX file calls for reading, identity checks, free-space checks and path limits. The disk
 * questions share one idea: a folder that does not exist yet is judged by its nearest existing
 * ancestor, whose device number stands for the disk. ensureRoom() sums the needs per device before
 * comparing them with the free space, and onOneDisk() compares two such device numbers.
 */
#include "hub/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <system_error>

#include "base/posix_file.h"
#include "hub/hub_errors.h"

namespace hub::internal {

// Takes errno as it is at the call, so call it right after the failing operation, before anything
// else can overwrite it.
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
  // An inode number is unique only within its device, so both must match. A file replaced under
  // the same name has another inode and gives false.
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

namespace {

// The nearest existing ancestor of `folder` (itself when it exists), its status in `status`,
// or empty when none is.
std::filesystem::path nearestExisting(const std::filesystem::path& folder, struct stat& status) {
  std::filesystem::path probe = folder;
  while (::stat(probe.c_str(), &status) != 0) {
    // The root is its own parent, and a relative path shrinks to an empty one: "a/b", then "a",
    // then "". Without both tests the loop would not end.
    if (probe == probe.parent_path() || probe.empty()) return {};
    probe = probe.parent_path();
  }
  return probe;
}

}  // namespace

void ensureRoom(const std::vector<DiskNeed>& needs, const std::string& what) {
  struct Disk {
    std::filesystem::path folder;  // the first that names it
    std::filesystem::path probe;
    std::uint64_t bytes = 0;
  };
  std::map<dev_t, Disk> disks;
  for (const DiskNeed& need : needs) {
    if (need.bytes <= 0) continue;
    struct stat status {};
    const std::filesystem::path probe = nearestExisting(need.folder, status);
    if (probe.empty()) continue;
    // try_emplace keeps the first folder seen for a device. Needs of 3 GB and 2 GB on one device
    // become a single entry of 5 GB, though each alone might fit.
    Disk& disk = disks.try_emplace(status.st_dev, Disk{need.folder, probe, 0}).first->second;
    disk.bytes += static_cast<std::uint64_t>(need.bytes);
  }
  for (const auto& [device, disk] : disks) {
    struct statvfs room {};
    // A disk whose free space cannot be read is passed over, not refused.
    if (::statvfs(disk.probe.c_str(), &room) != 0) continue;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000 bytes.
    const auto free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    if (disk.bytes <= free) continue;
    throw NoRoomError(what + " was refused: not enough free space on " + disk.folder.string() +
                      ": " + std::to_string(disk.bytes) + " bytes needed, " + std::to_string(free) +
                      " bytes free");
  }
}

void ensureRoom(const std::filesystem::path& folder, std::int64_t bytes, const std::string& what) {
  ensureRoom(std::vector<DiskNeed>{{folder, bytes}}, what);
}

bool onOneDisk(const std::filesystem::path& first, const std::filesystem::path& second) {
  struct stat one {};
  struct stat other {};
  // When either side has no existing ancestor, the answer is true.
  if (nearestExisting(first, one).empty() || nearestExisting(second, other).empty()) return true;
  return one.st_dev == other.st_dev;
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
  // The terminating NUL takes one of the PATH_MAX bytes, so 4095 bytes pass and 4096 are refused.
  if (size >= PATH_MAX) {
    return "a path of " + std::to_string(size) + " bytes, more than the " +
           std::to_string(PATH_MAX - 1) + " a path may have";
  }
  return std::nullopt;
}

}  // namespace hub::internal
