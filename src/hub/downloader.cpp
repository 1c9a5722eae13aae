#include "hub/downloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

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

void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError("cannot write", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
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
  transfer.resumeSize = incompleteFileSize(incompleteDestination_);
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

std::int64_t Downloader::incompleteFileSize(const std::filesystem::path& path) {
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
      internal::ensureRoom(incompleteDestination_.parent_path(), *expected - size,
                           "The download of " + transfer.url);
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
    partial.moveIntoPlace();
    try {
      if (transfer.hooks.inPlace) transfer.hooks.inPlace();
    } catch (...) {
      partial.removeAndRelease();
      throw;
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

void Downloader::fetch(const Transfer& transfer, int fd, std::int64_t& downloadedSize,
                       internal::GrowingFileDigest* digest) {
  const auto publish = [&](const DownloadState& state) {
    broadcaster_->broadcast(state, transfer.generation);
  };
  std::vector<char> chunk;
  int retriesLeft = transfer.numRetries;
  for (;;) {
    if (::lseek(fd, downloadedSize, SEEK_SET) < 0) {
      throw internal::errnoError("cannot seek", incompleteDestination_);
    }
    internal::HttpRequest request;
    request.url = transfer.url;
    request.timeoutSeconds = transfer.timeoutSeconds;
    request.lowSpeed = transfer.lowSpeed;
    for (const auto& [name, value] : transfer.headers) request.headers.emplace_back(name, value);
    for (auto& header : internal::authorizationHeaders(transfer.authToken)) {
      request.headers.push_back(std::move(header));
    }
    const std::int64_t requestedFrom = downloadedSize;
    if (requestedFrom > 0) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(requestedFrom) + "-");
    }

    chunk.clear();
    chunk.reserve(kChunkBytes);
    auto lastUpdate = internal::Clock::now();
    std::int64_t lastDownloaded = downloadedSize;
    bool checked = false;

    const auto writeChunk = [&] {
      internal::writeAll(fd, chunk.data(), chunk.size(), incompleteDestination_);
      downloadedSize += static_cast<std::int64_t>(chunk.size());
      chunk.clear();
      if (digest) digest->grewTo(downloadedSize);
    };
    const auto checkResponse = [&](const internal::HttpResponse& head) {
      if (checked) return;
      checked = true;
      if (head.statusCode < 200 || head.statusCode > 299) {
        throw DownloadError(DownloadError::Kind::unexpectedError,
                            "The download of " + transfer.url + " was answered with status " +
                                std::to_string(head.statusCode));
      }
      if (requestedFrom == 0) return;
      if (head.statusCode == internal::kPartialContentStatus) {
        const auto start = internal::contentRangeStart(head.headers.get("Content-Range"));
        if (start && *start != requestedFrom) {
          throw DownloadError(DownloadError::Kind::unexpectedError,
                              "The download of " + transfer.url + " resumed at byte " +
                                  std::to_string(*start) + " instead of byte " +
                                  std::to_string(requestedFrom));
        }
        return;
      }
      // The server ignored the range and sends the whole file: start the partial file over.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
        throw internal::errnoError("cannot truncate", incompleteDestination_);
      }
      if (digest) digest->restart();
      downloadedSize = 0;
      lastDownloaded = 0;
    };
    const internal::BodySink sink = [&](const internal::HttpResponse& head,
                                        std::string_view bytes) {
      checkResponse(head);
      // A body longer than the file's stated size (or endless) stops here, not on a full disk.
      const auto held = downloadedSize + static_cast<std::int64_t>(chunk.size());
      if (transfer.expectedSize &&
          static_cast<std::int64_t>(bytes.size()) > *transfer.expectedSize - held) {
        throw DownloadError(DownloadError::Kind::unexpectedError,
                            "The download of " + transfer.url +
                                " was refused: the server sent more than the " +
                                std::to_string(*transfer.expectedSize) + " bytes of the file");
      }
      while (!bytes.empty()) {
        const std::size_t room = kChunkBytes - chunk.size();
        const std::size_t take = std::min(room, bytes.size());
        chunk.insert(chunk.end(), bytes.data(), bytes.data() + take);
        bytes.remove_prefix(take);
        if (chunk.size() < kChunkBytes) break;
        writeChunk();
        retriesLeft = kRetryBudget;
        if (!transfer.expectedSize) continue;
        const auto expected = *transfer.expectedSize;
        const double fraction =
            expected != 0 ? static_cast<double>(downloadedSize) / static_cast<double>(expected) : 0;
        const auto now = internal::Clock::now();
        const double elapsed = std::chrono::duration<double>(now - lastUpdate).count();
        std::optional<double> speed;
        if (elapsed > 0) speed = static_cast<double>(downloadedSize - lastDownloaded) / elapsed;
        lastUpdate = now;
        lastDownloaded = downloadedSize;
        publish(DownloadState::downloading(fraction, speed));
      }
    };

    try {
      const auto response = internal::getFollowingRedirects(request, sink, transfer.cancellation);
      checkResponse(response);
    } catch (const internal::ExchangeFailure& failure) {
      if (failure.code() == URLError::Code::cancelled) throw base::CancellationError();
      // Only a connection lost while the body streamed is worth another try.
      if (!failure.headersReceived() || failure.refusal() || retriesLeft <= 0) throw;
      internal::sleepCancellable(internal::kRetryDelay, transfer.cancellation);
      --retriesLeft;
      continue;  // what was not written is fetched again
    }
    if (!chunk.empty()) writeChunk();
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) throw internal::errnoError("cannot seek", incompleteDestination_);
    if (transfer.expectedSize && size != *transfer.expectedSize) {
      throw DownloadError(DownloadError::Kind::unexpectedError,
                          "The download of " + transfer.url + " ended after " +
                              std::to_string(size) + " of the file's " +
                              std::to_string(*transfer.expectedSize) + " bytes");
    }
    return;
  }
}

}  // namespace hub
