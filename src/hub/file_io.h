#pragma once
// Small file helpers shared by the hub client's parts. All throw std::system_error carrying
// errno and the path on failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace hub::internal {

// errno's error, described as "<what> <path>".
std::system_error errnoError(const std::string& what, const std::filesystem::path& path);

// The whole file as bytes, whatever its size.
std::string readWholeFile(const std::filesystem::path& path);

// True when anything (file, folder, link target) exists at `path`; errors count as absent.
bool existsAt(const std::filesystem::path& path);

// True when `path` (not following a link) names the file open as `fd`.
bool namesFile(int fd, const std::filesystem::path& path);

// Refuses to put `bytes` more on the disk of `folder` (or of its nearest existing ancestor)
// when they do not fit in its free space: DownloadError "<what> was refused: its <n> bytes do
// not fit in the <m> bytes free on the disk of <folder>". Downloads check this before their
// first byte, since what cannot fit would only fill the disk.
void ensureRoom(const std::filesystem::path& folder, std::int64_t bytes, const std::string& what);

// Why `path` cannot name a file here, or nullopt when it can: "a name of <n> bytes, more than
// the 255 a file name may have", or the same for the whole path and its 4095 bytes.
std::optional<std::string> pathLengthProblem(const std::filesystem::path& path);

}  // namespace hub::internal
