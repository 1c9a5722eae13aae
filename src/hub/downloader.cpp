#include "hub/downloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/posix_file.h"
#include "hub/file_digest.h"
#include "hub/file_io.h"
#include "hub/http.h"
#include "hub/hub_internal.h"

namespace hub {

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

// How long a lost connection waits before the retry.
constexpr auto kRetryDelay = std::chrono::seconds(1);
// The least time between two progress reports while bytes arrive, short enough that a line a
// second can be told from them.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// How often a retry's wait looks at its cancellation.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr std::int64_t kPartialContentStatus = 206;

void sleepCancellable(Clock::duration delay, const base::CancellationToken& cancellation) {
  const auto until = Clock::now() + delay;
  while (Clock::now() < until) {
    cancellation.throwIfCancelled();
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, until - Clock::now()));
  }
  cancellation.throwIfCancelled();
}

// The first byte position of "bytes <first>-<last>/<total>", or nullopt.
std::optional<std::int64_t> contentRangeStart(const std::optional<std::string>& field) {
  if (!field || field->rfind("bytes ", 0) != 0) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long first = std::stoll(field->substr(6), &used);
    return first;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace
}  // namespace internal

struct Downloader::Transfer {
  std::uint64_t generation;
  base::CancellationToken cancellation;
  std::string url;
  std::optional<std::string> authToken;
  std::map<std::string, std::string> headers;
  std::optional<std::int64_t> expectedSize;
  std::int64_t resumeSize;
  double timeoutSeconds;
  int numRetries;
  LowSpeedLimit lowSpeed;
  std::optional<std::string> sha256;
  Hooks hooks;
};

Downloader::Downloader(std::filesystem::path destination,
                       std::filesystem::path incompleteDestination, bool inBackground,
                       std::int64_t chunkSize)
    : destination_(std::move(destination)),
      incompleteDestination_(std::move(incompleteDestination)),
      inBackground_(inBackground),
      chunkSize_(chunkSize),
      broadcaster_(internal::Broadcaster<DownloadState>::make(DownloadState::notStarted())) {}

Downloader::~Downloader() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    current_.cancel();
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

Downloader::Stream Downloader::download(const std::string& url,
                                        const std::optional<std::string>& authToken,
                                        const std::map<std::string, std::string>& headers,
                                        std::optional<std::int64_t> expectedSize,
                                        double timeoutSeconds, int numRetries,
                                        LowSpeedLimit lowSpeed, std::optional<std::string> sha256,
                                        Hooks hooks) {
  Transfer transfer{0,
                    {},
                    url,
                    authToken,
                    headers,
                    expectedSize,
                    0,
                    timeoutSeconds,
                    numRetries,
                    lowSpeed,
                    std::move(sha256),
                    std::move(hooks)};
  std::lock_guard lock(mutex_);
  current_.cancel();  // the transfer held from before
  current_ = base::CancellationSource();
  transfer.cancellation = current_.token();
  transfer.generation = broadcaster_->startGeneration();
  transfer.resumeSize = regularFileSize(incompleteDestination_);
  // Subscribed before the transfer starts, so no state of it is missed.
  Stream stream = broadcaster_->subscribe();
  threads_.emplace_back([this, transfer] { runTransfer(transfer); });
  return stream;
}

void Downloader::cancel() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    current_.cancel();
    generation = broadcaster_->generation();
  }
  broadcaster_->broadcast(
      DownloadState::failed(std::make_exception_ptr(URLError(URLError::Code::cancelled))),
      generation);
}

std::int64_t Downloader::regularFileSize(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<std::int64_t>(status.st_size);
}

void Downloader::moveDownloadedFile(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  // The old copy is replaced in the same step, so a reader finds one whole file or the other.
  std::filesystem::rename(from, to);
}

void Downloader::runTransfer(const Transfer& transfer) {
  const auto publish = [&](const DownloadState& state) {
    broadcaster_->broadcast(state, transfer.generation);
  };
  if (transfer.resumeSize > 0 && transfer.expectedSize && *transfer.expectedSize > 0) {
    publish(DownloadState::downloading(
        static_cast<double>(transfer.resumeSize) / static_cast<double>(*transfer.expectedSize),
        std::nullopt));
  } else {
    publish(DownloadState::downloading(0, std::nullopt));
  }
  try {
    PartialFileLock partial(incompleteDestination_, destination_, transfer.cancellation);
    if (partial.finishedElsewhere() || (transfer.hooks.current && transfer.hooks.current())) {
      // Another transfer of the file finished while this one waited.
      partial.removeAndRelease();
      publish(DownloadState::completed(destination_));
      return;
    }
    struct stat status {};
    if (::fstat(partial.fd(), &status) != 0)
      throw internal::errnoError("cannot inspect", incompleteDestination_);
    std::int64_t size = status.st_size;
    const auto expected = transfer.expectedSize;
    if (expected && size > *expected) {
      // More than the whole file cannot be resumed; start over.
      if (::ftruncate(partial.fd(), 0) != 0)
        throw internal::errnoError("cannot truncate", incompleteDestination_);
      size = 0;
    }
    const bool alreadyWhole = expected && size > 0 && size == *expected;
    if (expected) {
      // The partial file's disk for what is still to come, and a destination on another disk
      // for the whole file, which is copied there.
      std::vector<internal::DiskNeed> needs{
          {incompleteDestination_.parent_path(), *expected - size}};
      if (!internal::onOneDisk(incompleteDestination_.parent_path(), destination_.parent_path())) {
        needs.push_back({destination_.parent_path(), *expected});
      }
      internal::ensureRoom(needs, "The download of " + transfer.url);
    }
    std::optional<internal::GrowingFileDigest> digest;
    if (transfer.sha256) digest.emplace(partial.fd());
    // What a resumed file already holds is hashed while the rest arrives.
    if (digest && size > 0 && !alreadyWhole) digest->grewTo(size);
    if (!alreadyWhole) fetch(transfer, partial.fd(), size, digest ? &*digest : nullptr);
    transfer.cancellation.throwIfCancelled();
    if (digest) {
      const off_t end = ::lseek(partial.fd(), 0, SEEK_END);
      if (end < 0) throw internal::errnoError("cannot seek", incompleteDestination_);
      verify(*transfer.sha256, digest->finish(end), partial);
    }
    {
      // The move and the record written after it are one step against every other writer of
      // the destination, another revision's transfer included.
      const DestinationLock oneWriter(incompleteDestination_.parent_path(), destination_,
                                      transfer.cancellation);
      partial.moveIntoPlace();
      try {
        if (transfer.hooks.inPlace) transfer.hooks.inPlace();
      } catch (...) {
        partial.removeAndRelease();
        throw;
      }
    }
    partial.removeAndRelease();
    publish(DownloadState::completed(destination_));
  } catch (const internal::ExchangeFailure& failure) {
    publish(DownloadState::failed(std::make_exception_ptr(URLError(failure))));
  } catch (...) {
    publish(DownloadState::failed(std::current_exception()));
  }
}

void Downloader::verify(const std::string& stated, const std::string& actual,
                        PartialFileLock& partial) const {
  if (actual == stated) return;
  // Whole but wrong: resuming it could only give the same bytes, so it starts over next time.
  partial.removeAndRelease();
  throw EnvironmentError::fileIntegrityError(
      "Hash mismatch for " + destination_.filename().string() + ": the hub states SHA-256 " +
      stated + ", the downloaded bytes hash to " + actual);
}

// The body of one transfer on its way into the partial file, over as many requests as its
// retries take: checks each response's head, gathers the bytes into chunks of kChunkBytes,
// writes each chunk whole and reports the progress it makes. Each chunk written restores the
// retry budget.
class Downloader::BodyWriter {
 public:
  BodyWriter(const Downloader& downloader, const Transfer& transfer, int fd,
             std::int64_t& downloadedSize, internal::GrowingFileDigest* digest)
      : downloader_(downloader),
        transfer_(transfer),
        fd_(fd),
        downloadedSize_(downloadedSize),
        digest_(digest),
        retriesLeft_(transfer.numRetries) {}

  // The request for what the partial file does not hold yet; what a request before left
  // unwritten is fetched again.
  internal::HttpRequest nextRequest() {
    if (::lseek(fd_, downloadedSize_, SEEK_SET) < 0) {
      throw internal::errnoError("cannot seek", downloader_.incompleteDestination_);
    }
    internal::HttpRequest request;
    request.url = transfer_.url;
    request.timeoutSeconds = transfer_.timeoutSeconds;
    request.lowSpeed = transfer_.lowSpeed;
    for (const auto& [name, value] : transfer_.headers) request.headers.emplace_back(name, value);
    for (auto& header : internal::authorizationHeaders(transfer_.authToken)) {
      request.headers.push_back(std::move(header));
    }
    requestedFrom_ = downloadedSize_;
    if (requestedFrom_ > 0) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(requestedFrom_) + "-");
    }
    chunk_.clear();
    chunk_.reserve(kChunkBytes);
    lastUpdate_ = internal::Clock::now();
    lastDownloaded_ = downloadedSize_;
    checked_ = false;
    return request;
  }

  // Takes one retry from the budget; false when none is left.
  bool spendRetry() {
    if (retriesLeft_ <= 0) return false;
    --retriesLeft_;
    return true;
  }

  // Refuses a status outside 200-299 and a resumption at another byte than asked for; a
  // server that ignored the range sends the whole file, so the partial file starts over.
  void checkResponse(const internal::HttpResponse& head) {
    if (checked_) return;
    checked_ = true;
    if (head.statusCode < 200 || head.statusCode > 299) {
      throw DownloadError(DownloadError::Kind::unexpectedError,
                          "The download of " + transfer_.url + " was answered with status " +
                              std::to_string(head.statusCode));
    }
    if (requestedFrom_ == 0) return;
    if (head.statusCode == internal::kPartialContentStatus) {
      const auto start = internal::contentRangeStart(head.headers.get("Content-Range"));
      if (start && *start != requestedFrom_) {
        throw DownloadError(DownloadError::Kind::unexpectedError,
                            "The download of " + transfer_.url + " resumed at byte " +
                                std::to_string(*start) + " instead of byte " +
                                std::to_string(requestedFrom_));
      }
      return;
    }
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
      throw internal::errnoError("cannot truncate", downloader_.incompleteDestination_);
    }
    if (digest_) digest_->restart();
    downloadedSize_ = 0;
    lastDownloaded_ = 0;
  }

  // The sink of the response's body.
  void take(const internal::HttpResponse& head, std::string_view bytes) {
    checkResponse(head);
    // A body longer than the file's stated size (or endless) stops here, not on a full disk.
    const auto held = downloadedSize_ + static_cast<std::int64_t>(chunk_.size());
    if (transfer_.expectedSize &&
        static_cast<std::int64_t>(bytes.size()) > *transfer_.expectedSize - held) {
      throw DownloadError(DownloadError::Kind::unexpectedError,
                          "The download of " + transfer_.url +
                              " was refused: the server sent more than the " +
                              std::to_string(*transfer_.expectedSize) + " bytes of the file");
    }
    while (!bytes.empty()) {
      const std::size_t room = kChunkBytes - chunk_.size();
      const std::size_t count = std::min(room, bytes.size());
      chunk_.insert(chunk_.end(), bytes.data(), bytes.data() + count);
      bytes.remove_prefix(count);
      if (chunk_.size() < kChunkBytes) break;
      writeChunk();
      retriesLeft_ = kRetryBudget;
      reportProgress();
    }
    // On a slow link a chunk takes long to fill: the bytes received are told as they come
    // (the last ones by the end of the transfer).
    const bool more =
        !transfer_.expectedSize ||
        downloadedSize_ + static_cast<std::int64_t>(chunk_.size()) < *transfer_.expectedSize;
    if (more && internal::Clock::now() - lastUpdate_ >= internal::kProgressInterval) {
      reportProgress();
    }
  }

  // Writes what the last chunk holds.
  void flush() {
    if (!chunk_.empty()) writeChunk();
  }

 private:
  void writeChunk() {
    if (!base::writeAll(fd_, chunk_.data(), chunk_.size())) {
      throw internal::errnoError("cannot write", downloader_.incompleteDestination_);
    }
    downloadedSize_ += static_cast<std::int64_t>(chunk_.size());
    chunk_.clear();
    if (digest_) digest_->grewTo(downloadedSize_);
  }

  // The fraction received (written or held in the chunk) and the speed since the last report,
  // when the size is known.
  void reportProgress() {
    const auto now = internal::Clock::now();
    const std::int64_t received = downloadedSize_ + static_cast<std::int64_t>(chunk_.size());
    const double elapsed = std::chrono::duration<double>(now - lastUpdate_).count();
    std::optional<double> speed;
    if (elapsed > 0) speed = static_cast<double>(received - lastDownloaded_) / elapsed;
    lastUpdate_ = now;
    lastDownloaded_ = received;
    if (!transfer_.expectedSize) return;
    const auto expected = *transfer_.expectedSize;
    const double fraction =
        expected != 0 ? static_cast<double>(received) / static_cast<double>(expected) : 0;
    downloader_.broadcaster_->broadcast(DownloadState::downloading(fraction, speed),
                                        transfer_.generation);
  }

  const Downloader& downloader_;
  const Transfer& transfer_;
  const int fd_;
  std::int64_t& downloadedSize_;
  internal::GrowingFileDigest* const digest_;
  int retriesLeft_;
  std::vector<char> chunk_;
  // Of the current request:
  std::int64_t requestedFrom_ = 0;
  internal::Clock::time_point lastUpdate_;
  std::int64_t lastDownloaded_ = 0;
  bool checked_ = false;
};

void Downloader::fetch(const Transfer& transfer, int fd, std::int64_t& downloadedSize,
                       internal::GrowingFileDigest* digest) {
  BodyWriter body(*this, transfer, fd, downloadedSize, digest);
  const internal::BodySink sink = [&body](const internal::HttpResponse& head,
                                          std::string_view bytes) { body.take(head, bytes); };
  for (;;) {
    internal::HttpRequest request = body.nextRequest();
    try {
      const auto response =
          internal::getFollowingRedirects(std::move(request), sink, transfer.cancellation);
      body.checkResponse(response);
    } catch (const internal::ExchangeFailure& failure) {
      if (failure.code() == URLError::Code::cancelled) throw base::CancellationError();
      // Only a connection lost while the body streamed is worth another try.
      if (!failure.headersReceived() || failure.refusal() || !body.spendRetry()) throw;
      internal::sleepCancellable(internal::kRetryDelay, transfer.cancellation);
      continue;
    }
    body.flush();
    break;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) throw internal::errnoError("cannot seek", incompleteDestination_);
  if (transfer.expectedSize && size != *transfer.expectedSize) {
    throw DownloadError(DownloadError::Kind::unexpectedError,
                        "The download of " + transfer.url + " ended after " + std::to_string(size) +
                            " of the file's " + std::to_string(*transfer.expectedSize) + " bytes");
  }
}

}  // namespace hub
