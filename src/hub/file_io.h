#pragma once
// Small file helpers shared by the hub client's parts. All throw std::system_error carrying
// errno and the path on failure.

#include <filesystem>
#include <string>
#include <string_view>

namespace hub::internal {

// The whole file as bytes.
std::string readWholeFile(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `path`, then renames it over `path`: readers
// see the old or the new content, never a mix.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// True when anything (file, folder, link target) exists at `path`; errors count as absent.
bool existsAt(const std::filesystem::path& path);

// "file://" followed by the absolute path, percent-encoded as a URL path.
std::string fileURLText(const std::filesystem::path& path);

}  // namespace hub::internal
