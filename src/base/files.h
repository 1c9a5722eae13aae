#pragma once
// File helpers shared by the layers that write results and caches.
//
// writeFileAtomically: readers of the target see the old content or the whole new one, never
// a mix: the bytes go to a temporary file beside the target, are flushed, and the temporary
// is renamed over the target. A replaced file keeps its permissions.
//
// percentEncodePath / fileUrl: the path alphabet of RFC 3986 (unreserved, sub-delimiters,
// ':' and '@', and '/' between segments); every other byte becomes "%XX" in upper-case hex.
//
//   base::writeFileAtomically("out/result.json", text);
//   base::fileUrl("/tmp/a b.txt")   // "file:///tmp/a%20b.txt"

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Throws std::system_error with errno and "Cannot create a file in <folder>", "Cannot write
// <path>" or "Cannot replace <path>"; the temporary file is removed on every failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Whether a name read from a file or a server (a model type, a listed folder) can be appended
// to a folder as exactly one entry inside it: not empty, not hidden (so neither "." nor ".."),
// and free of separators and control characters. isPlainPathComponent("base") is true,
// isPlainPathComponent("../x") false.
bool isPlainPathComponent(std::string_view name);

// `text` with every byte outside a URL path segment's alphabet percent-encoded; '/' is kept
// when keepSlash.
std::string percentEncodePath(std::string_view text, bool keepSlash);

// "file://" followed by the absolute, lexically normal path, percent-encoded as a URL path.
// A path whose absolute form cannot be found is used as it is.
std::string fileUrl(const std::filesystem::path& path);

}  // namespace base
