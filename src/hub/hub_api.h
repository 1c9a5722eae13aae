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
//   endpoint  the argument, else MH_ENDPOINT when set and not empty, else kDefaultEndpoint
//
// Repositories are mirrored to <downloadBase>/<type word>/<repository id>; see snapshot.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/progress.h"
#include "hub/config.h"
#include "hub/http.h"
#include "hub/hub_errors.h"
#include "hub/network_monitor.h"
#include "hub/repo.h"

namespace hub {

// The constructor's arguments; each may be left out.
struct HubApiOptions {
  std::optional<std::filesystem::path> downloadBase = std::nullopt;
  std::optional<std::string> hubToken = std::nullopt;
  std::optional<std::string> endpoint = std::nullopt;
  bool useBackgroundSession = false;
  std::optional<bool> useOfflineMode = std::nullopt;
  // The slowest answer waited for, in every request and download of the client.
  LowSpeedLimit lowSpeedLimit = {};
};

class HubApi {
 public:
  using EnvironmentError = hub::EnvironmentError;

  // The public hub the client talks to unless told otherwise.
  static constexpr std::string_view kDefaultEndpoint = "https://modelhub.co";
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
  // Every request and file transfer slower than this is refused (see hub/http.h).
  LowSpeedLimit lowSpeedLimit;

  // This value's own monitor (shared by its copies). The offline decision asks
  // NetworkMonitor::shared() instead; this one watches nothing.
  std::shared_ptr<NetworkMonitor> networkMonitor;

  std::string_view sha256Pattern() const { return kSha256Pattern; }
  std::string_view commitHashPattern() const { return kCommitHashPattern; }

  // The process-wide client, made with every argument left out on first use.
  static HubApi shared();
  static void setShared(HubApi value);

  // The token lookup of construction, from the environment and token files. A file's
  // trailing CR/LF is dropped; a value holding any other control character is passed over,
  // since it could not travel in a header.
  static std::optional<std::string> hubTokenFromEnv();
  // MH_ENDPOINT when set and not empty, else kDefaultEndpoint.
  static std::string hubEndpointFromEnv();

  // --- requests ---

  using Response = internal::HttpResponse;

  // GET following every redirect; the body and the final response. 2xx succeeds; 401/403
  // are authorizationRequired, 404 fileNotFound (the URL's last path component), any other
  // status httpStatusCode; transfer failures become downloadError. Only HubClientError.
  Response httpGet(const std::string& url, const base::CancellationToken& cancellation = {}) const;
  // HEAD that follows only redirects to a path on the same hub (at most kMaxHeadRedirects),
  // rebuilt on the first URL with the first request's header fields. 2xx and 3xx succeed
  // (a 3xx to another host comes back as the response); statuses as httpGet; transfer
  // failures pass through as URLError.
  static constexpr int kMaxHeadRedirects = 10;
  Response httpHead(const std::string& url, const base::CancellationToken& cancellation = {}) const;

  // The repository's file names at `revision` (listing order), or those matching any of the
  // fnmatch(3) globs (each name once). A listing that is not {"siblings": [{"rfilename":
  // ...}]}, or nests deeper than 64 levels, is parseError "The file listing of <id> (revision
  // <revision>) is malformed: ..."; a repository the hub does not know (404) is
  // resourceNotFound "no repository <id> (<type>, revision <revision>) on <endpoint>".
  std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                        const std::vector<std::string>& globs) const;
  // Short forms: a models repository by id, the revision "main", one glob.
  std::vector<std::string> getFilenames(const std::string& repoId,
                                        const std::vector<std::string>& globs) const;
  std::vector<std::string> getFilenames(const Repo& repo, const std::string& glob) const;
  std::vector<std::string> getFilenames(const std::string& repoId, const std::string& glob) const;

  // The account the token belongs to. Without a token: authorizationRequired.
  Config whoami() const;

  // --- remote file metadata ---

  struct XetFileData {
    std::string fileHash;      // "x-xet-hash"
    std::string refreshRoute;  // with the default endpoint rewritten to this client's
  };
  struct FileMetadata {
    std::optional<std::string> commitHash;  // "X-Repo-Commit"
    std::optional<std::string> etag;        // normalized "X-Linked-Etag", else "Etag"
    std::string location;                   // where the content is
    std::optional<std::int64_t> size;       // "X-Linked-Size", else "Content-Length"; >= 0
    std::optional<XetFileData> xetFileData;
  };

  // One HEAD on a file's resolve URL.
  FileMetadata getFileMetadata(const std::string& url,
                               const base::CancellationToken& cancellation = {}) const;
  // The metadata of every listed file matching the globs, in listing order.
  std::vector<FileMetadata> getFileMetadata(const Repo& repo, const std::string& revision,
                                            const std::vector<std::string>& globs) const;
  std::vector<FileMetadata> getFileMetadata(const std::string& repoId, const std::string& revision,
                                            const std::vector<std::string>& globs) const;
  std::vector<FileMetadata> getFileMetadata(const Repo& repo, const std::string& revision,
                                            const std::string& glob) const;
  std::vector<FileMetadata> getFileMetadata(const std::string& repoId, const std::string& revision,
                                            const std::string& glob) const;

  // "W/" dropped once, then the double quotes at both ends.
  static std::optional<std::string> normalizeEtag(std::optional<std::string> etag);

  // --- local cache ---

  struct LocalDownloadFileMetadata {
    std::string commitHash;
    std::string etag;
    std::string filename;  // the metadata file's name without ".metadata"
    std::chrono::system_clock::time_point timestamp;
  };

  // The record of a metadata file; nullopt when there is none. A file that cannot be read or
  // parsed is logged, deleted and read as none; only a failed deletion throws
  // (invalidMetadataError "Could not remove corrupted metadata file: ...").
  std::optional<LocalDownloadFileMetadata> readDownloadMetadata(
      const std::filesystem::path& metadataPath) const;
  // Writes "<commit>\n<etag>\n<seconds since 1970>\n" atomically; fileWriteError on failure.
  void writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                             const std::filesystem::path& metadataPath) const;
  // Whether `pattern` finds a match in `hash`; false for a pattern that does not compile.
  static bool isValidHash(std::string_view hash, std::string_view pattern);
  // Lower-case hexadecimal SHA-256 of the file; fileNotFound when it cannot be opened.
  static std::string computeFileHash(const std::filesystem::path& file);

  // --- snapshots ---

  class HubFileDownloader;  // hub/hub_file_downloader.h

  using ProgressHandler = std::function<void(const std::shared_ptr<base::Progress>&)>;
  // Also receives the latest speed recorded in the progress object (bytes per second).
  using ProgressSpeedHandler =
      std::function<void(const std::shared_ptr<base::Progress>&, std::optional<double>)>;

  // Makes the repository folder hold the files of `revision` that match the globs (every
  // file without globs) and returns the folder.
  //
  // Online (useOfflineMode false, or absent and NetworkMonitor::shared() sees a network):
  // lists the repository, asks the hub about every file (one HEAD each) and, before the first
  // byte, refuses what is still to be fetched when all of it together does not fit in the free
  // space of the cache's disk, or of the disk of a file's folder when that is another one
  // (NoRoomError "The snapshot of <id> (<n> files to fetch) was refused: not enough free space
  // on <folder>: <bytes> bytes needed, <free> bytes free"); then brings each file up to date, one
  // after another. The handler gets an overall progress object of one unit per file (each file a
  // 100-unit child) after each progress report and once at the end; its byte counts hold the bytes
  // of the selected files the hub stated and how many of them are on disk (files passed, and the
  // current file's share). Cancellation throws base::CancellationError; files finished so far stay.
  //
  // Offline: downloads nothing and checks that the folder holds files, that every file has
  // its metadata and that a file whose entity tag is a SHA-256 still hashes to it.
  std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                 const std::vector<std::string>& globs,
                                 const ProgressHandler& progressHandler = {},
                                 const base::CancellationToken& cancellation = {}) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::vector<std::string>& globs,
                                 const ProgressHandler& progressHandler = {},
                                 const base::CancellationToken& cancellation = {}) const;
  std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                 const std::string& glob,
                                 const ProgressHandler& progressHandler = {},
                                 const base::CancellationToken& cancellation = {}) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::string& glob,
                                 const ProgressHandler& progressHandler = {},
                                 const base::CancellationToken& cancellation = {}) const;
  std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                 const std::vector<std::string>& globs,
                                 const ProgressSpeedHandler& progressHandler,
                                 const base::CancellationToken& cancellation = {}) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::vector<std::string>& globs,
                                 const ProgressSpeedHandler& progressHandler,
                                 const base::CancellationToken& cancellation = {}) const;
  std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                 const std::string& glob,
                                 const ProgressSpeedHandler& progressHandler,
                                 const base::CancellationToken& cancellation = {}) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::string& glob,
                                 const ProgressSpeedHandler& progressHandler,
                                 const base::CancellationToken& cancellation = {}) const;

  // The regular, visible files below `folder`, recursively; hidden entries and everything
  // below a hidden folder are left out.
  static std::vector<std::filesystem::path> getFileUrls(const std::filesystem::path& folder);

  // <repository folder>/.cache/modelhub/download: where metadata and partial files live.
  std::filesystem::path metadataFolder(const Repo& repo) const;

  // --- local files ---

  // <downloadBase>/<type word>/<id>. Touches no file.
  std::filesystem::path localRepoLocation(const Repo& repo) const;
  // The same below `base`, without making a client.
  static std::filesystem::path localRepoLocation(const std::filesystem::path& base,
                                                 const Repo& repo);
  // <Documents>/modelhub: the download base of a client given none.
  static std::filesystem::path defaultDownloadBase();
  static std::filesystem::path defaultDownloadBase(const std::filesystem::path& documents);

  // Reads a JSON file into a tree. A read failure passes through (std::system_error); text
  // that is not JSON is HubClientError::jsonSerialization; a top level that is not an object
  // is HubClientError::parse.
  Config configuration(const std::filesystem::path& fileURL) const;
  // configuration() of the file `fileName` inside the repository's folder.
  Config configuration(std::string_view fileName, const Repo& repo) const;
};

// The target of the first "Link" entry for `relation` (rel="relation" or rel=relation...)
// that holds one in angle brackets.
std::optional<std::string> getLinkURL(const HubApi::Response& response, std::string_view relation);

}  // namespace hub
