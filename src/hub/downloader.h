#pragma once
// Downloader: fetches one file over HTTP into a partial file and, once whole, moves it to its
// destination. It resumes from whatever the partial file holds (a "Range" request from its
// length), writes in chunks of 10 MiB, retries lost connections from the last chunk written,
// and reports DownloadStates to any number of subscribers.
//
// States a subscriber of one download sees, in order:
//
//   notStarted (or the latest state)  ->  downloading(resumed fraction, no speed)
//     -> downloading(fraction, speed) after each 10 MiB written and, between them, at most
//        four times a second while bytes arrive, when the size is known: the fraction of the
//        bytes received, the speed since the last report
//     -> completed(destination) | failed(error)
//
// Retries: up to `numRetries` consecutive lost connections while the body streams, 1 s
// apart; every chunk written restores the budget to 5. A failure to open the response, a
// status outside 200-299, a write error and a refused answer (too slow, see hub/http.h) end
// the download at once.
//
// Before the first byte, a file whose expected size does not fit in the free space of the
// partial file's disk, or of the destination's when that is another disk (the file is copied
// there), is refused: NoRoomError "The download of <url> was refused: not enough free space on
// <folder>: <n> bytes needed, <m> bytes free".
//
// One transfer per partial file, also across processes: a transfer holds the partial file
// through a PartialFileLock (hub/partial_downloads.h), waiting for it while another holds
// it, and writes, hashes, moves and removes it only through that hold. A transfer that waited
// for a file its holder meanwhile moved into place completes with it, fetching nothing. A new
// download() on the same object supersedes the running one, whose states then reach nobody.
//
// Hooks run on the transfer's thread while it holds the partial file: `current` before the
// first byte is fetched (true: the destination already is the file, so nothing is fetched and
// the partial file goes), and `inPlace` once the file is at its destination and before the
// partial file's name goes (a throw there fails the download; the file stays in place). The
// move and `inPlace` run under the destination's DestinationLock, as one step against every
// other writer of the destination.
//
// A server that ignores "Range" (200 instead of 206) restarts the partial file; a partial
// file already at the expected size is moved into place without a request.
//
// Given the SHA-256 the server states for the file, the partial file is hashed while it is
// written (a thread of its own follows the writes through the held descriptor, so the check
// overlaps the transfer) and must match before it is moved into place; a mismatch removes the
// partial file and fails
// with EnvironmentError fileIntegrityError "Hash mismatch for <name>: the hub states SHA-256
// <stated>, the downloaded bytes hash to <actual>".

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "hub/broadcaster.h"
#include "hub/http.h"
#include "hub/hub_errors.h"
#include "hub/partial_downloads.h"

namespace hub {

namespace internal {
class GrowingFileDigest;
}  // namespace internal

class Downloader {
 public:
  struct DownloadState {
    enum class Kind { downloading, completed, failed, notStarted };

    static DownloadState downloading(double fraction, std::optional<double> speed) {
      return {Kind::downloading, fraction, speed, {}, nullptr};
    }
    static DownloadState completed(std::filesystem::path destination) {
      return {Kind::completed, 0, std::nullopt, std::move(destination), nullptr};
    }
    static DownloadState failed(std::exception_ptr error) {
      return {Kind::failed, 0, std::nullopt, {}, std::move(error)};
    }
    static DownloadState notStarted() { return {Kind::notStarted, 0, std::nullopt, {}, nullptr}; }

    Kind kind;
    double fraction;                    // downloading
    std::optional<double> speed;        // downloading: bytes per second
    std::filesystem::path destination;  // completed
    std::exception_ptr error;           // failed
  };

  using Stream = internal::Broadcaster<DownloadState>::Subscription;

  struct Hooks {
    std::function<bool()> current;
    std::function<void()> inPlace;
  };

  // The chunk the transfer writes at once.
  static constexpr std::size_t kChunkBytes = 10 * 1024 * 1024;
  // The retry budget restored by every chunk written.
  static constexpr int kRetryBudget = 5;

  Downloader(std::filesystem::path destination, std::filesystem::path incompleteDestination,
             bool inBackground = false, std::int64_t chunkSize = kChunkBytes);
  // Cancels a running transfer and waits for its thread.
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Starts the transfer (superseding one still running) and returns a new subscription.
  // With `sha256` (64 lower-case hexadecimal digits), the finished partial file must hash to
  // it before it takes its final name; see the header comment.
  Stream download(const std::string& url, const std::optional<std::string>& authToken,
                  const std::map<std::string, std::string>& headers,
                  std::optional<std::int64_t> expectedSize, double timeoutSeconds, int numRetries,
                  LowSpeedLimit lowSpeed = {}, std::optional<std::string> sha256 = std::nullopt,
                  Hooks hooks = {});

  // A subscription to the current download's states, starting with the latest one.
  Stream subscribe() { return broadcaster_->subscribe(); }

  // Stops the transfer; subscribers see failed(URLError cancelled).
  void cancel();

  // The size of the regular file at `path` (a link followed), 0 when there is none or it
  // cannot be looked at.
  static std::int64_t regularFileSize(const std::filesystem::path& path);

  // Replaces `to` by `from` in one step (a rename), creating `to`'s folders.
  static void moveDownloadedFile(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

  const std::filesystem::path& destination() const { return destination_; }
  const std::filesystem::path& incompleteDestination() const { return incompleteDestination_; }
  std::int64_t chunkSize() const { return chunkSize_; }

 private:
  struct Transfer;
  class BodyWriter;
  void runTransfer(const Transfer& transfer);
  void fetch(const Transfer& transfer, int fd, std::int64_t& downloadedSize,
             internal::GrowingFileDigest* digest);
  void verify(const std::string& stated, const std::string& actual, PartialFileLock& partial) const;

  const std::filesystem::path destination_;
  const std::filesystem::path incompleteDestination_;
  const bool inBackground_;
  const std::int64_t chunkSize_;
  const std::shared_ptr<internal::Broadcaster<DownloadState>> broadcaster_;

  std::mutex mutex_;
  base::CancellationSource current_;
  std::vector<std::thread> threads_;
};

}  // namespace hub
