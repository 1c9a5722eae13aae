#pragma once
// HubApi: the model hub client, a small value that knows where downloads go on disk, which
// access token to send, which hub to talk to and whether to work offline. Copies are
// independent except for the network monitor they share.
//
// Construction settles each setting from its argument or the environment:
//
//   token     the argument (even when empty), else the first non-empty of MH_TOKEN,
//             MODELHUB_HUB_TOKEN, the file at MH_TOKEN_PATH, $MH_HOME/token,
//             ~/.cache/modelhub/token, ~/.modelhub/token
//   base      the argument, else <Documents>/modelhub
//   endpoint  the argument, else MH_ENDPOINT when set (even empty), else kDefaultEndpoint
//
// Repositories are mirrored to <downloadBase>/<type word>/<repository id>; see snapshot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hub/config.h"
#include "hub/hub_errors.h"
#include "hub/repo.h"

namespace hub {

// The constructor's arguments; each may be left out.
struct HubApiOptions {
  std::optional<std::filesystem::path> downloadBase = std::nullopt;
  std::optional<std::string> hubToken = std::nullopt;
  std::optional<std::string> endpoint = std::nullopt;
  bool useBackgroundSession = false;
  std::optional<bool> useOfflineMode = std::nullopt;
};

class HubApi {
 public:
  using EnvironmentError = hub::EnvironmentError;

  // The public hub the client talks to unless told otherwise.
  static constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
  // An entity tag that matches is the file's SHA-256; a commit that matches is a full id.
  static constexpr std::string_view kSha256Pattern = "^[0-9a-f]{64}$";
  static constexpr std::string_view kCommitHashPattern = "^[0-9a-f]{40}$";

  explicit HubApi(HubApiOptions options = {});

  // Root under which repositories are mirrored.
  std::filesystem::path downloadBase;
  // Bearer token; absent means anonymous requests.
  std::optional<std::string> hubToken;
  // Base URL of the hub; every request URL starts with it.
  std::string endpoint;
  // Handed to every per-file download.
  bool useBackgroundSession = false;
  // true forces offline, false forces online, absent lets the network state decide.
  std::optional<bool> useOfflineMode;

  std::string_view sha256Pattern() const { return kSha256Pattern; }
  std::string_view commitHashPattern() const { return kCommitHashPattern; }

  // The process-wide client, made with every argument left out on first use.
  static HubApi shared();
  static void setShared(HubApi value);

  // The token lookup of construction, from the environment and token files. A file's
  // trailing CR/LF is dropped; a value holding any other control character is passed over,
  // since it could not travel in a header.
  static std::optional<std::string> hubTokenFromEnv();
  // MH_ENDPOINT when set, else kDefaultEndpoint.
  static std::string hubEndpointFromEnv();

  // --- local files ---

  // <downloadBase>/<type word>/<id>. Touches no file.
  std::filesystem::path localRepoLocation(const Repo& repo) const;

  // Reads a JSON file into a tree. A read failure passes through (std::system_error); text
  // that is not JSON is HubClientError::jsonSerialization; a top level that is not an object
  // is HubClientError::parse.
  Config configuration(const std::filesystem::path& fileURL) const;
  // configuration() of the file `fileName` inside the repository's folder.
  Config configuration(std::string_view fileName, const Repo& repo) const;
};

}  // namespace hub
