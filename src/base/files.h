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
// readBoundedFile / readBoundedStandardInput: the whole input of a tool, read without trusting
// its size: at most the bound plus one byte is read, so an endless input (a device, a growing
// file) costs no more than the bound, and only what can end is read at all: a regular file,
// or a pipe on standard input.
//
//   base::writeFileAtomically("out/result.json", text);
//   base::fileUrl("/tmp/a b.txt")   // "file:///tmp/a%20b.txt"
//   base::readBoundedFile("chat_template.txt", 1 << 20)

#include <cstddef>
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

// The content of the regular file `path`. Throws std::runtime_error "<path> is not a regular
// file" (a directory, a device, a pipe) or "<path> is larger than the limit of <maxBytes>
// bytes", std::system_error "Cannot read <path>".
std::string readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes);
// All of standard input, a pipe or a regular file, as readBoundedFile reads a file; the
// messages name "standard input" ("standard input is not a pipe or a regular file").
std::string readBoundedStandardInput(std::size_t maxBytes);

}  // namespace base
