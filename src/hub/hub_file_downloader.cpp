#include "hub/hub_file_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/hex.h"
#include "base/posix_file.h"
#include "base/utf.h"
#include "hub/downloader.h"
#include "hub/file_io.h"
#include "hub/hub_internal.h"
#include "hub/partial_downloads.h"

namespace hub {

namespace internal {
namespace {

// Whether `scalar` ends a line or drives a terminal where a text is printed: the C0 controls
// below the space, DEL, the C1 controls (U+0080-U+009F, escape sequences to some terminals),
// and the line and paragraph separators, which end a line as well as a line feed does.
bool isTerminalUnsafe(char32_t scalar) {
  constexpr char32_t kDelete = 0x7F;
  constexpr char32_t kLastC1Control = 0x9F;
  constexpr char32_t kLineSeparator = 0x2028;
  constexpr char32_t kParagraphSeparator = 0x2029;
  return scalar < U' ' || (scalar >= kDelete && scalar <= kLastC1Control) ||
         scalar == kLineSeparator || scalar == kParagraphSeparator;
}

// Line 1 and 2 of the metadata file hold the hub's commit and tag as they came: a text that
// could break its line (Unicode's newlines included, which the reader splits at), lose white
// space at its ends to the reader's trimming, or drive a terminal when printed, is not kept.
bool isUnsafeLine(std::string_view text) {
  if (!base::isValidUtf8(text)) return true;
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return true;
  for (std::size_t at = 0; at < text.size();) {
    if (isTerminalUnsafe(base::decodeUtf8(text, at))) return true;
  }
  return false;
}

// A tag is also part of the partial file's name: it may not leave the folder either.
bool isUnsafeTag(std::string_view etag) {
  return etag.empty() || etag.find('/') != std::string_view::npos ||
         etag.find("..") != std::string_view::npos || isUnsafeLine(etag);
}

// A name or tag as messages show it: escaped, and cut after kShownBytes with its full size,
// so that a 5,000-byte name does not fill the message.
std::string shownText(std::string_view text) {
  constexpr std::size_t kShownBytes = 64;
  if (text.size() <= kShownBytes) return escapedName(text);
  std::size_t cut = kShownBytes;
  // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
  constexpr unsigned char kContinuationMask = 0xC0;
  constexpr unsigned char kContinuation = 0x80;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & kContinuationMask) == kContinuation)
    --cut;
  return escapedName(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The file at `path` as a plan judges it, or nullopt when there is none.
std::optional<HubApi::HubFileDownloader::Plan::Copy> copyAt(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
  return HubApi::HubFileDownloader::Plan::Copy{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::int64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * kNanosecondsPerSecond +
          status.st_mtim.tv_nsec};
}

}  // namespace

std::string escapedName(std::string_view name) {
  constexpr unsigned char kFirstNonAscii = 0x80;
  const bool utf8 = base::isValidUtf8(name);
  std::string out = "\"";
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += name[at++];
    } else if (byte == '\n') {
      out += "\\n";
      ++at;
    } else if (byte == '\r') {
      out += "\\r";
      ++at;
    } else if (byte == '\t') {
      out += "\\t";
      ++at;
    } else if (byte < kFirstNonAscii ? isTerminalUnsafe(byte) : !utf8) {
      out += "\\x";
      base::appendHexByte(out, byte);
      ++at;
    } else if (byte >= kFirstNonAscii) {
      const std::size_t start = at;
      const char32_t scalar = base::decodeUtf8(name, at);
      if (isTerminalUnsafe(scalar)) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += base::hexCharacter(scalar >> shift);
      } else {
        out.append(name.substr(start, at - start));
      }
    } else {
      out += name[at++];
    }
  }
  return out + "\"";
}

ListedName classifyListedName(std::string_view name) {
  if (name.empty() || name.front() == '/') return ListedName::unsafe;
  // What a tag may not hold a name may not hold either: controls and the line and paragraph
  // separators end lines or drive terminals where the name is printed.
  if (!base::isValidUtf8(name)) return ListedName::unsafe;
  for (std::size_t at = 0; at < name.size();) {
    if (isTerminalUnsafe(base::decodeUtf8(name, at))) return ListedName::unsafe;
  }
  bool hidden = false;
  for (;;) {
    const std::size_t slash = name.find('/');
    const std::string_view component = name.substr(0, slash);
    if (!base::isPlainPathComponent(component)) {
      // A hidden name is harmless in itself; empty ones, "." and "..", separators and control
      // characters are not.
      const bool onlyHidden = component.size() > 1 && component != ".." &&
                              base::isPlainPathComponent(component.substr(1));
      if (!onlyHidden) return ListedName::unsafe;
      hidden = true;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return hidden ? ListedName::hidden : ListedName::plain;
}

}  // namespace internal

void HubApi::HubFileDownloader::checkRelativeFilename(const std::string& name) {
  // Hidden entries are never part of the mirror (this client keeps its metadata in one), so
  // one is refused here like any other name that is not plain.
  if (internal::classifyListedName(name) != internal::ListedName::plain) {
    throw HubClientError::parseError("Unsafe file name in repository listing: " +
                                     internal::escapedName(name));
  }
}

std::string HubApi::HubFileDownloader::escapedName(const std::string& name) {
  return internal::escapedName(name);
}

std::string HubApi::HubFileDownloader::source() const {
  return internal::resolvePrefix(endpoint.value_or(std::string(kDefaultEndpoint)), repo, revision)
      .appendingPath(relativeFilename)
      .text();
}

bool HubApi::HubFileDownloader::downloaded() const {
  return internal::existsAt(destination());
}

std::filesystem::path HubApi::HubFileDownloader::metadataPath() const {
  return repoMetadataDestination / (relativeFilename + ".metadata");
}

std::filesystem::path HubApi::HubFileDownloader::incompletePath(const std::string& etag) const {
  return repoMetadataDestination /
         (relativeFilename + "." + etag + std::string(kPartialDownloadSuffix));
}

void HubApi::HubFileDownloader::checkPaths() const {
  checkRelativeFilename(relativeFilename);
  for (const auto& path : {destination(), metadataPath()}) {
    if (const auto problem = internal::pathLengthProblem(path)) {
      throw HubClientError::parseError(
          "File name too long: " + internal::shownText(relativeFilename) + " would make " +
          *problem);
    }
  }
}

// What plan() learns of the local copy, asked once each: whether its size is the one the hub
// states, and its SHA-256 (hashed only when a decision needs it).
//
// A record holding a SHA-256 tag does not show that the copy was checked against it, so such
// a copy is trusted only once this client has hashed it. It then stamps the copy's
// modification time with the record's time stamp, which later runs compare instead of hashing
// again (a copy written since has another time).
class HubApi::HubFileDownloader::LocalCopy {
 public:
  LocalCopy(const HubFileDownloader& file, const std::optional<LocalDownloadFileMetadata>& record,
            const FileMetadata& remote)
      : file_(file), record_(record) {
    // A local copy of another size than the hub states is not the file, whatever its record
    // says (a copy cut short or grown since); without a stated size the record decides.
    const auto size = Downloader::regularFileSize(file.destination());
    sizeFits_ = !remote.size || (file.downloaded() && size == *remote.size);
  }

  // Kept by commit: the record's commit is the 40-digit one the hub states, and the copy is
  // there, of the stated size and vouched for.
  bool keptByCommit(const FileMetadata& remote) {
    return remote.commitHash && isValidHash(*remote.commitHash, file_.hub.commitHashPattern()) &&
           file_.downloaded() && record_ && record_->commitHash == *remote.commitHash &&
           sizeFits_ && vouchedFor(*record_);
  }

  // Current by tag: the copy of the stated size is the content `etag` names, by its record or,
  // for a SHA-256 tag, by its own hash.
  bool currentByTag(const std::string& etag) {
    if (!file_.downloaded() || !sizeFits_) return false;
    if (record_ && record_->etag == etag && vouchedFor(*record_)) return true;
    return isValidHash(etag, file_.hub.sha256Pattern()) && hash() == etag;
  }

  // Whether the copy was hashed (and so can be stamped as checked).
  bool hashed() const { return hash_.has_value(); }

 private:
  const std::string& hash() {
    if (!hash_) hash_ = computeFileHash(file_.destination());
    return *hash_;
  }

  bool vouchedFor(const LocalDownloadFileMetadata& record) {
    return !isValidHash(record.etag, file_.hub.sha256Pattern()) || file_.stampedBy(record) ||
           hash() == record.etag;
  }

  const HubFileDownloader& file_;
  const std::optional<LocalDownloadFileMetadata>& record_;
  bool sizeFits_ = false;
  std::optional<std::string> hash_;
};

HubApi::HubFileDownloader::Plan HubApi::HubFileDownloader::plan(
    const base::CancellationToken& cancellation) const {
  checkPaths();
  const auto record = hub.readDownloadMetadata(metadataPath());
  Plan plan;
  plan.remote = hub.getFileMetadata(source(), cancellation);
  plan.copy = internal::copyAt(destination());
  const auto& remote = plan.remote;
  LocalCopy copy(*this, record, remote);
  if (copy.keptByCommit(remote)) {
    plan.action = Plan::Action::keep;
    if (copy.hashed()) plan.stamp = record->timestamp;
    return plan;
  }
  checkRemoteFacts(remote);
  if (copy.currentByTag(*remote.etag)) {
    plan.action = Plan::Action::refreshMetadata;
    return plan;
  }
  plan.action = Plan::Action::fetch;
  const auto partial = Downloader::regularFileSize(incompletePath(*remote.etag));
  // A partial file longer than the file is started over by the downloader.
  plan.bytesToFetch = *remote.size - (partial <= *remote.size ? partial : 0);
  return plan;
}

void HubApi::HubFileDownloader::checkRemoteFacts(const FileMetadata& remote) const {
  if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty()) {
    throw EnvironmentError::invalidMetadataError(
        "File metadata must have been retrieved from server");
  }
  const std::string& etag = *remote.etag;
  if (internal::isUnsafeLine(*remote.commitHash)) {
    throw EnvironmentError::invalidMetadataError("Unsafe commit hash for " + relativeFilename +
                                                 ": " + internal::shownText(*remote.commitHash));
  }
  if (internal::isUnsafeTag(etag)) {
    throw EnvironmentError::invalidMetadataError("Unsafe entity tag for " + relativeFilename +
                                                 ": " + internal::shownText(etag));
  }
  if (const auto problem = internal::pathLengthProblem(incompletePath(etag))) {
    throw EnvironmentError::invalidMetadataError(
        "Entity tag too long for a partial file of " + relativeFilename + ": " +
        internal::shownText(etag) + " would make " + *problem);
  }
}

bool HubApi::HubFileDownloader::isCurrent(const FileMetadata& remote) const {
  const auto record = hub.readDownloadMetadata(metadataPath());
  return record && remote.commitHash && remote.etag && remote.size &&
         record->commitHash == *remote.commitHash && record->etag == *remote.etag && downloaded() &&
         Downloader::regularFileSize(destination()) == *remote.size &&
         (!isValidHash(record->etag, hub.sha256Pattern()) || stampedBy(*record));
}

bool HubApi::HubFileDownloader::stampedBy(const LocalDownloadFileMetadata& record) const {
  struct stat status {};
  if (::stat(destination().c_str(), &status) != 0) return false;
  // Compared as seconds in floating point: a time far from the other cannot overflow.
  const double modified = static_cast<double>(status.st_mtim.tv_sec) +
                          static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
  const double recorded =
      std::chrono::duration<double>(record.timestamp.time_since_epoch()).count();
  // The record keeps its time as a double (about 0.2 microseconds apart near today's times).
  constexpr double kToleranceSeconds = 1e-6;
  return std::fabs(modified - recorded) <= kToleranceSeconds;
}

void HubApi::HubFileDownloader::stamp(std::chrono::system_clock::time_point time) const {
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const std::array<timespec, 2> times = {
      timespec{0, UTIME_OMIT},
      timespec{static_cast<time_t>(seconds.count()),
               static_cast<long>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())}};
  // Without the stamp the next run only hashes the copy again.
  ::utimensat(AT_FDCWD, destination().c_str(), times.data(), 0);
}

void HubApi::HubFileDownloader::writeMetadataAndStamp(const std::string& commitHash,
                                                      const std::string& etag) const {
  hub.writeDownloadMetadata(commitHash, etag, metadataPath());
  // Only a copy checked against its SHA-256 is vouched for.
  if (!isValidHash(etag, hub.sha256Pattern())) return;
  if (const auto record = hub.readDownloadMetadata(metadataPath())) stamp(record->timestamp);
}

std::filesystem::path HubApi::HubFileDownloader::download(
    const ProgressHandler& progressHandler, const base::CancellationToken& cancellation) const {
  return carryOut(plan(cancellation), progressHandler, cancellation);
}

std::filesystem::path HubApi::HubFileDownloader::carryOut(
    const Plan& plan, const ProgressHandler& progressHandler,
    const base::CancellationToken& cancellation) const {
  if (plan.action == Plan::Action::fetch) return fetch(plan, progressHandler, cancellation);
  bool unchanged = false;
  {
    // A copy kept as it is writes nothing: it takes no lock, which a mirror on a read-only disk
    // could not make.
    std::optional<DestinationLock> oneWriter;
    if (plan.action != Plan::Action::keep || plan.stamp) {
      try {
        oneWriter.emplace(metadataPath().parent_path(), destination(), cancellation);
      } catch (const std::system_error& error) {
        // The record has to be written, and cannot be where its lock cannot be made.
        if (plan.action == Plan::Action::refreshMetadata) {
          throw EnvironmentError::fileWriteError("Failed to write metadata to " +
                                                 metadataPath().string() + ": " + error.what());
        }
        // The stamp only spares a later run the hashing: the copy is current without it.
      }
    }
    // Another writer may have put another file there since the plan was made.
    unchanged = internal::copyAt(destination()) == plan.copy;
    if (unchanged && plan.action == Plan::Action::keep && oneWriter) stamp(*plan.stamp);
    if (unchanged && plan.action == Plan::Action::refreshMetadata) {
      writeMetadataAndStamp(*plan.remote.commitHash, *plan.remote.etag);
    }
  }
  if (!unchanged) return download(progressHandler, cancellation);
  // A partial file of a copy that is current was left by a transfer stopped after its move.
  const auto& etag = plan.remote.etag;
  if (etag && !internal::isUnsafeTag(*etag) && internal::existsAt(incompletePath(*etag))) {
    removeIdlePartialDownload(incompletePath(*etag));
  }
  return destination();
}

std::filesystem::path HubApi::HubFileDownloader::fetch(
    const Plan& plan, const ProgressHandler& progressHandler,
    const base::CancellationToken& cancellation) const {
  const auto& remote = plan.remote;
  const std::string& etag = *remote.etag;
  Downloader downloader(destination(), incompletePath(etag), backgroundSession, kChunkSize);
  // A tag that is a SHA-256 is checked before the file takes its final name.
  std::optional<std::string> sha256;
  if (isValidHash(etag, hub.sha256Pattern())) sha256 = etag;
  // Both run while the transfer holds the partial file: another process may have brought the
  // file since the plan was made, and the metadata is written before the partial file goes,
  // so that a process waiting for it finds the copy current.
  Downloader::Hooks hooks;
  hooks.current = [this, &remote] { return isCurrent(remote); };
  hooks.inPlace = [this, &remote] { writeMetadataAndStamp(*remote.commitHash, *remote.etag); };
  auto states = downloader.download(source(), hubToken, {}, remote.size, kTimeoutSeconds, kRetries,
                                    hub.lowSpeedLimit, sha256, std::move(hooks));
  for (;;) {
    auto state = states.next(cancellation);
    if (!state) {
      // The caller gave up: stop the transfer; the partial file stays for a later resume.
      downloader.cancel();
      throw base::CancellationError();
    }
    switch (state->kind) {
      case Downloader::DownloadState::Kind::notStarted:
        continue;
      case Downloader::DownloadState::Kind::downloading:
        if (progressHandler) progressHandler(state->fraction, state->speed);
        continue;
      case Downloader::DownloadState::Kind::failed:
        std::rethrow_exception(state->error);
      case Downloader::DownloadState::Kind::completed:
        // The metadata was written by this transfer, or by the one that brought the file.
        return destination();
    }
  }
}

}  // namespace hub
