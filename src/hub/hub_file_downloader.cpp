#include "hub/hub_file_downloader.h"

#include <string_view>

#include "base/files.h"
#include "hub/downloader.h"
#include "hub/file_io.h"
#include "hub/hub_internal.h"

namespace hub {

namespace internal {
namespace {

bool isUnsafeTag(const std::string& etag) {
  return etag.empty() || etag.find('/') != std::string::npos ||
         etag.find('\0') != std::string::npos || etag.find("..") != std::string::npos;
}

}  // namespace
}  // namespace internal

void HubApi::HubFileDownloader::checkRelativeFilename(const std::string& name) {
  bool safe = !name.empty() && name.front() != '/' && name.find('\0') == std::string::npos;
  std::string_view rest = name;
  while (safe) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") safe = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!safe) throw HubClientError::parseError("Unsafe file name in repository listing: " + name);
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

  const auto incompletePath =
      repoMetadataDestination / (relativeFilename + "." + etag + ".incomplete");
  prepareCacheDestination(incompletePath);
  Downloader downloader(destination(), incompletePath, backgroundSession, kChunkSize);
  auto states = downloader.download(source(), hubToken, {}, remote.size, kTimeoutSeconds, kRetries);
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
