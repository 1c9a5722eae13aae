#pragma once
// HubApi::HubFileDownloader: brings one file of one repository revision into the local cache
// and returns the local copy's path.
//
// It asks the hub for the file's facts (one HEAD request) and compares them with the local
// metadata file and the local file:
//
//   same 40-digit commit as recorded        -> kept as it is
//   same entity tag as recorded             -> kept; metadata rewritten
//   entity tag is a SHA-256 of the file     -> kept; metadata rewritten
//   anything else                           -> downloaded into <M>/<F>.<etag>.incomplete
//                                              (resumed if present), then metadata written
//
// with R the repository folder, M its metadata folder and F the file's relative name:
// the file lives at R/F and its metadata at M/F.metadata. Names and entity tags that could
// lead outside these folders, that hold control characters, or that would make a file name
// or path longer than the file system takes, are refused before any path is used.
//
// A local copy is trusted by commit or by tag only while its size is the one the hub states,
// and, when its record holds a SHA-256 tag, once this client has hashed it (it then stamps the
// copy's modification time with the record's time, so that later runs need not hash again).
// A download whose tag is a SHA-256 must hash to it before it takes its final name.
//
// Processes sharing the cache agree through the partial file's lock (hub/partial_downloads.h):
// the metadata is written while the transfer still holds the partial file, and a transfer
// that gets the lock finds the copy current (same commit, tag and size, checked) before it
// fetches anything, so a file another process brought meanwhile is used, not fetched again.
// A partial file of the tag of a copy found current is removed when no transfer holds it.
//
// plan() makes the decision (one HEAD request); carryOut(plan) does it. A snapshot
// plans every file first, so that it knows what is still to be fetched before the first byte.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "hub/hub_api.h"

namespace hub {

class HubApi::HubFileDownloader {
 public:
  // The chunk size handed to the downloader, and the transfer's idle time-out and retries.
  static constexpr std::int64_t kChunkSize = 10 * 1024 * 1024;
  static constexpr double kTimeoutSeconds = 10;
  static constexpr int kRetries = 5;

  using ProgressHandler = std::function<void(double fraction, std::optional<double> speed)>;

  struct Plan {
    enum class Action {
      keep,             // current by commit: nothing to do
      refreshMetadata,  // current by tag or content: the metadata file is rewritten
      fetch,            // downloaded (resuming a partial file of the same tag)
    };
    Action action = Action::fetch;
    FileMetadata remote;
    // fetch: the bytes still to come, the size less what a partial file already holds.
    std::int64_t bytesToFetch = 0;
    // keep: the copy was hashed and matched; its modification time gets this stamp.
    std::optional<std::chrono::system_clock::time_point> stamp;
    // The local copy as it was judged; keep and refreshMetadata touch it only while it is still
    // this file, and plan again otherwise.
    struct Copy {
      std::uint64_t device = 0;
      std::uint64_t inode = 0;
      std::int64_t size = 0;
      std::int64_t modifiedNanoseconds = 0;
      bool operator==(const Copy&) const = default;
    };
    std::optional<Copy> copy;
  };

  HubApi hub;
  Repo repo;
  std::string revision;
  std::filesystem::path repoDestination;          // R
  std::filesystem::path repoMetadataDestination;  // M
  std::string relativeFilename;                   // F
  std::optional<std::string> hubToken;
  std::optional<std::string> endpoint;  // absent: HubApi::kDefaultEndpoint
  bool backgroundSession = false;

  // The file's resolve URL: <endpoint>[/<type>]/<id>/resolve/<revision>/<F>.
  std::string source() const;
  std::filesystem::path destination() const { return repoDestination / relativeFilename; }
  bool downloaded() const;
  std::filesystem::path metadataPath() const;
  // M/F.<etag>.incomplete: the partial file of the file's content with that entity tag.
  std::filesystem::path incompletePath(const std::string& etag) const;

  // Decides what download() has to do, from the local record, the local file and the hub's
  // facts; writes nothing.
  Plan plan(const base::CancellationToken& cancellation = {}) const;

  // Brings the file up to date; the handler sees each progress report of a transfer. Every
  // write of the copy or its record is made under the destination's DestinationLock
  // (hub/partial_downloads.h); a copy kept as it is takes none, so a current mirror on a
  // read-only disk is checked without a write. Where the lock cannot be made (such a disk), a
  // kept copy goes without its stamp, and a record to rewrite fails as its write would:
  // fileWriteError "Failed to write metadata to <metadata file>: <why>".
  // Cancellation throws base::CancellationError and writes no metadata.
  std::filesystem::path download(const ProgressHandler& progressHandler = {},
                                 const base::CancellationToken& cancellation = {}) const;
  // download() with a plan made by plan().
  std::filesystem::path carryOut(const Plan& plan, const ProgressHandler& progressHandler = {},
                                 const base::CancellationToken& cancellation = {}) const;

  // Throws unless relativeFilename is a plain relative name (checkRelativeFilename) whose file
  // and metadata file fit the file system's limits on name and path lengths: parseError "File
  // name too long: <name> (<n> bytes) would make a name of <m> bytes, more than the 255 a file
  // name may have" (or the same for a whole path).
  void checkPaths() const;

  // Throws unless `name` is a relative path of plain components: none empty, ".", ".." or
  // hidden, no control characters (C0, DEL, C1), line or paragraph separators, backslashes or
  // bytes that are not UTF-8. The message shows the name escaped.
  static void checkRelativeFilename(const std::string& name);
  // `name` in double quotes with those characters escaped, as messages show names.
  static std::string escapedName(const std::string& name);

 private:
  class LocalCopy;

  // Throws invalidMetadataError unless the hub stated the commit, tag, size and location, the
  // commit and tag are safe to keep in the record, and the tag makes a partial file name that
  // fits the file system.
  void checkRemoteFacts(const FileMetadata& remote) const;
  // Whether the local copy is the file `remote` describes by its record: same commit and tag,
  // the stated size, and for a SHA-256 tag checked by this client (stamped).
  bool isCurrent(const FileMetadata& remote) const;
  // Whether the local copy's modification time is the record's time stamp, which this client
  // sets on a copy it has checked against its SHA-256 tag.
  bool stampedBy(const LocalDownloadFileMetadata& record) const;
  void stamp(std::chrono::system_clock::time_point time) const;
  // carryOut() of a fetch plan: the transfer, which writes the metadata once the file is in
  // place.
  std::filesystem::path fetch(const Plan& plan, const ProgressHandler& progressHandler,
                              const base::CancellationToken& cancellation) const;
  // Writes the metadata file, then stamps a copy whose tag is a SHA-256 with its time.
  void writeMetadataAndStamp(const std::string& commitHash, const std::string& etag) const;
};

}  // namespace hub
