/*
 * Looks up the home and documents folders afresh on each call, trying one source after another; a
 * source that yields no absolute path counts as absent, so the next is tried.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace platform {
namespace internal {
namespace {

// getpwuid_r's buffer when sysconf gives no hint; grown on ERANGE.
constexpr std::size_t kDefaultPasswdBufferSize = 4096;
// Inclusive: starting from 4096, doubling gives at most nine tries, the last with 1 MiB.
constexpr std::size_t kMaxPasswdBufferSize = 1 << 20;

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> passwordDatabaseHome() {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 for no fixed limit, so the sign is tested before the cast, which would turn
  // it into a huge size.
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : kDefaultPasswdBufferSize;
  for (; size <= kMaxPasswdBufferSize; size *= 2) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* result = nullptr;
    const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) continue;
    // A user without an entry is reported as error 0 with a null result.
    if (error != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0')
      return std::nullopt;
    // Copies the text: pw_dir points into buffer, which ends with this iteration.
    std::filesystem::path home(result->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace internal

std::filesystem::path homeDirectory() {
  if (auto home = internal::absoluteFromEnvironment("HOME")) return *home;
  if (auto home = internal::passwordDatabaseHome()) return *home;
  return std::filesystem::path("/");
}

std::filesystem::path documentsDirectory() {
  if (auto documents = internal::absoluteFromEnvironment("XDG_DOCUMENTS_DIR")) return *documents;
  return homeDirectory() / "Documents";
}

}  // namespace platform
