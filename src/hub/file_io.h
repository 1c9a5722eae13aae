#pragma once
// Small file helpers shared by the hub client's parts. All throw std::system_error carrying
// errno and the path on failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace hub::internal {

// errno's error, described as "<what> <path>".
std::system_error errnoError(const std::string& what, const std::filesystem::path& path);

// The whole file as bytes, whatever its size.
std::string readWholeFile(const std::filesystem::path& path);

// True when anything (file, folder, link target) exists at `path`; errors count as absent.
bool existsAt(const std::filesystem::path& path);

// True when `path` (not following a link) names the file open as `fd`.
bool namesFile(int fd, const std::filesystem::path& path);

// Bytes a download puts in a folder (which may not exist yet).
struct DiskNeed {
  std::filesystem::path folder;
  std::int64_t bytes = 0;
};

// Refuses to put the needs on their disks (the disk of a folder, or of its nearest existing
// ancestor; the needs of one disk add up) when they do not fit in a disk's free space:
// NoRoomError "<what> was refused: not enough free space on <folder>: <n> bytes needed, <m>
// bytes free", naming the first folder of that disk. Downloads check this before their first
// byte, since what cannot fit would only fill the disk.
void ensureRoom(const std::vector<DiskNeed>& needs, const std::string& what);
void ensureRoom(const std::filesystem::path& folder, std::int64_t bytes, const std::string& what);

// Whether two folders (or their nearest existing ancestors) lie on one disk, where a file
// moves from one to the other by a rename and takes no more room.
bool onOneDisk(const std::filesystem::path& first, const std::filesystem::path& second);

// Why `path` cannot name a file here, or nullopt when it can: "a name of <n> bytes, more than
// the 255 a file name may have", or the same for the whole path and its 4095 bytes.
std::optional<std::string> pathLengthProblem(const std::filesystem::path& path);

}  // namespace hub::internal
