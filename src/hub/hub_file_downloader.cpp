#include "hub/hub_file_downloader.h"

#include <string_view>

#include "base/files.h"
#include "base/utf.h"
#include "hub/downloader.h"
#include "hub/file_io.h"
#include "hub/hub_internal.h"
#include "hub/partial_downloads.h"

namespace hub {

namespace internal {
namespace {

bool isUnsafeTag(const std::string& etag) {
  return etag.empty() || etag.find('/') != std::string::npos ||
         etag.find('\0') != std::string::npos || etag.find("..") != std::string::npos;
}

}  // namespace

std::string escapedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hexByte = [](std::string& out, unsigned value) {
    out += "\\x";
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
  };
  // C0 controls lie below the space, DEL is 0x7F, and C1 controls (U+0080-U+009F) are escape
  // sequences to some terminals too.
  constexpr unsigned char kSpace = 0x20;
  constexpr unsigned char kDelete = 0x7F;
  constexpr unsigned char kFirstNonAscii = 0x80;
  constexpr char32_t kLastC1Control = 0x9F;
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
    } else if (byte < kSpace || byte == kDelete || (byte >= kFirstNonAscii && !utf8)) {
      hexByte(out, byte);
      ++at;
    } else if (byte >= kFirstNonAscii) {
      const std::size_t start = at;
      const char32_t scalar = base::decodeUtf8(name, at);
      if (scalar <= kLastC1Control) {
        out += "\\u00";
        out += kHex[(scalar >> 4) & 0xF];
        out += kHex[scalar & 0xF];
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

void HubApi::HubFileDownloader::prepareCacheDestination(
    const std::filesystem::path& incompletePath) {
  std::filesystem::create_directories(incompletePath.parent_path());
  if (!internal::existsAt(incompletePath)) base::writeFileAtomically(incompletePath, "");
}

std::filesystem::path HubApi::HubFileDownloader::download(
    const ProgressHandler& progressHandler, const base::CancellationToken& cancellation) const {
  checkRelativeFilename(relativeFilename);
  const auto local = hub.readDownloadMetadata(metadataPath());
  const auto remote = hub.getFileMetadata(source(), cancellation);

  if (remote.commitHash && isValidHash(*remote.commitHash, hub.commitHashPattern()) &&
      downloaded() && local && local->commitHash == *remote.commitHash) {
    return destination();
  }
  if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty()) {
    throw EnvironmentError::invalidMetadataError(
        "File metadata must have been retrieved from server");
  }
  const std::string& etag = *remote.etag;
  if (internal::isUnsafeTag(etag)) {
    throw EnvironmentError::invalidMetadataError("Unsafe entity tag for " + relativeFilename);
  }

  if (downloaded()) {
    bool current = local && local->etag == etag;
    if (!current && isValidHash(etag, hub.sha256Pattern())) {
      current = computeFileHash(destination()) == etag;
    }
    if (current) {
      hub.writeDownloadMetadata(*remote.commitHash, etag, metadataPath());
      return destination();
    }
  }

  const auto incompletePath = repoMetadataDestination /
                              (relativeFilename + "." + etag + std::string(kPartialDownloadSuffix));
  prepareCacheDestination(incompletePath);
  Downloader downloader(destination(), incompletePath, backgroundSession, kChunkSize);
  auto states = downloader.download(source(), hubToken, {}, remote.size, kTimeoutSeconds, kRetries,
                                    hub.lowSpeedLimit);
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
        hub.writeDownloadMetadata(*remote.commitHash, etag, metadataPath());
        return destination();
    }
  }
}

}  // namespace hub
