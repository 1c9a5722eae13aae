/*
 * Settles a client's token, folders and endpoint, and reads local JSON files. The constructor
 * takes each option given and falls back to the environment, token files or platform folders for
 * the token, endpoint and download base. One process-wide client sits in a slot guarded by a
 * mutex: shared() fills it on first use and hands out copies, and setShared() replaces it. The
 * folder that localRepoLocation() computes is also where configuration() looks up a file by name.
 */
#include "hub/hub_api.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/utf.h"
#include "hub/config_json.h"
#include "hub/file_io.h"
#include "hub/hub_internal.h"
#include "platform/paths.h"

namespace hub {

namespace internal {
namespace {

// The folder under Documents that holds the default download base.
constexpr const char* kDefaultBaseFolder = "modelhub";

// Copies the value at once, since the pointer from getenv may go stale when the environment
// changes. Unset gives nullopt, set but empty gives an empty string.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// "~" and "~/x" name the current user's home; "~name/x" that user's home.
std::filesystem::path expandTilde(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const std::size_t slash = text.find('/');
  // For "~dev/x" the slash is at 4, so three characters from 1 on give "dev"; for "~/x" it is at 1
  // and the name comes out empty, which means the current user.
  const std::string user =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = platform::homeDirectory().string();
  } else {
    const struct passwd* entry = ::getpwnam(user.c_str());
    if (!entry || !entry->pw_dir) return text;
    home = entry->pw_dir;
  }
  // slash + 1 leaves the slash out: a right side starting with "/" would replace the home folder
  // instead of extending it.
  return slash == std::string::npos ? std::filesystem::path(home)
                                    : std::filesystem::path(home) / text.substr(slash + 1);
}

// A token file's content: read whole, UTF-8, trailing line ends dropped, nothing else that
// could break a header line.
std::optional<std::string> tokenFromFile(const std::filesystem::path& path) {
  std::string content;
  try {
    content = readWholeFile(path);
  } catch (const std::exception&) {
    // Unreadable counts as absent, so the lookup can go on to the next place.
    return std::nullopt;
  }
  if (!base::isValidUtf8(content)) return std::nullopt;
  // "abc\r\n" becomes "abc"; a line end in the middle stays and is left to the control-character
  // test in hubTokenFromEnv().
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.pop_back();
  }
  return content;
}

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

// Touch the slot only while holding sharedMutex().
std::optional<HubApi>& sharedSlot() {
  static std::optional<HubApi> slot;
  return slot;
}

// What the top level of a JSON file that is not an object is (booleans read as integers).
std::string_view jsonKindName(Config::Kind kind) {
  // The default branch would also catch a dictionary, so callers must rule that kind out first, as
  // configuration() does.
  switch (kind) {
    case Config::Kind::array:
      return "an array";
    case Config::Kind::string:
      return "a string";
    case Config::Kind::null:
      return "null";
    default:
      return "a number";
  }
}

}  // namespace
}  // namespace internal

HubApi::HubApi(HubApiOptions options) {
  hubToken = options.hubToken ? std::move(options.hubToken) : hubTokenFromEnv();
  if (internal::monitorDisabledByEnvironment()) {
    std::fputs(hubToken ? "✅ got token\n" : "🔴 NO TOKEN **\n", stdout);
    std::fflush(stdout);
  }
  downloadBase = options.downloadBase ? std::move(*options.downloadBase) : defaultDownloadBase();
  endpoint = options.endpoint ? std::move(*options.endpoint) : hubEndpointFromEnv();
  useBackgroundSession = options.useBackgroundSession;
  useOfflineMode = options.useOfflineMode;
  lowSpeedLimit = options.lowSpeedLimit;
  // This value's own monitor watches nothing; the shared one decides.
  networkMonitor = NetworkMonitor::make(nullptr);
  NetworkMonitor::shared().startMonitoring();
}

HubApi HubApi::shared() {
  std::lock_guard lock(internal::sharedMutex());
  auto& slot = internal::sharedSlot();
  // Built under the lock, so the constructor must not call shared() or setShared(): the mutex is
  // not recursive. The environment and token files are read at this point; later changes to them
  // do not reach this client.
  if (!slot) slot.emplace();
  return *slot;
}

void HubApi::setShared(HubApi value) {
  std::lock_guard lock(internal::sharedMutex());
  internal::sharedSlot() = std::move(value);
}

std::optional<std::string> HubApi::hubTokenFromEnv() {
  using internal::environmentValue;
  // Turns an unusable value into nullopt so the search falls through: with MH_TOKEN set to "" and
  // MODELHUB_HUB_TOKEN to "t", the result is "t".
  const auto accept = [](std::optional<std::string> value) -> std::optional<std::string> {
    if (!value || value->empty() || internal::holdsControlCharacters(*value)) return std::nullopt;
    return value;
  };
  if (auto token = accept(environmentValue("MH_TOKEN"))) return token;
  if (auto token = accept(environmentValue("MODELHUB_HUB_TOKEN"))) return token;
  if (auto path = environmentValue("MH_TOKEN_PATH")) {
    if (auto token = accept(internal::tokenFromFile(internal::expandTilde(*path)))) return token;
  }
  if (auto home = environmentValue("MH_HOME")) {
    if (auto token = accept(internal::tokenFromFile(internal::expandTilde(*home) / "token"))) {
      return token;
    }
  }
  const std::filesystem::path home = platform::homeDirectory();
  if (auto token = accept(internal::tokenFromFile(home / ".cache/modelhub/token"))) return token;
  if (auto token = accept(internal::tokenFromFile(home / ".modelhub/token"))) return token;
  return std::nullopt;
}

std::string HubApi::hubEndpointFromEnv() {
  // An empty value names no hub; it is taken as not set.
  if (auto value = internal::environmentValue("MH_ENDPOINT"); value && !value->empty()) {
    return *value;
  }
  return std::string(kDefaultEndpoint);
}

std::filesystem::path HubApi::defaultDownloadBase() {
  return defaultDownloadBase(platform::documentsDirectory());
}

std::filesystem::path HubApi::defaultDownloadBase(const std::filesystem::path& documents) {
  return documents / internal::kDefaultBaseFolder;
}

std::filesystem::path HubApi::localRepoLocation(const Repo& repo) const {
  return localRepoLocation(downloadBase, repo);
}

std::filesystem::path HubApi::localRepoLocation(const std::filesystem::path& base,
                                                const Repo& repo) {
  // An id such as "org/name" adds two folder levels below the type word.
  return base / std::string(rawValue(repo.type)) / repo.id;
}

Config HubApi::configuration(const std::filesystem::path& fileURL) const {
  const std::string data = internal::readWholeFile(fileURL);
  Config config;
  try {
    config = bomPreservingJsonObject(data);
  } catch (const JsonReadError& error) {
    // The file is on this machine: what is wrong with it helps, a token or server hint does not.
    throw HubClientError::jsonSerialization(
        fileURL, "JSON Serialization failed for " + base::fileUrl(fileURL) + ": " + error.what());
  }
  // Valid JSON can still have the wrong shape: "[1]" parses and is refused here as "an array".
  if (config.kind() != Config::Kind::dictionary) {
    throw HubClientError::parse(base::fileUrl(fileURL) +
                                " is not a JSON object: its top level is " +
                                std::string(internal::jsonKindName(config.kind())));
  }
  return config;
}

// Nothing is downloaded: the file must already lie in the repository's folder, for instance from
// an earlier snapshot.
Config HubApi::configuration(std::string_view fileName, const Repo& repo) const {
  return configuration(localRepoLocation(repo) / std::string(fileName));
}

}  // namespace hub
