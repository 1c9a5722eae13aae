// HubApi's remote file metadata: one HEAD request per file, read into FileMetadata.
#include <cerrno>
#include <cstdlib>

#include "hub/hub_api.h"
#include "hub/hub_internal.h"
#include "hub/url.h"

namespace hub {

namespace internal {
namespace {

// Asks the hub about files without fetching them and turns the reply's headers into FileMetadata.
// The overloads for a repository list the matching names, build a URL for each on a common prefix
// and pass it to the overload for one URL, which does the reading. httpHead may return a redirect
// unfollowed, so the code here reads the headers of that reply and takes the file's location from
// it. Values the reply lacks stay empty, except the location, which falls back to the requested
// URL.
constexpr std::int64_t kFoundStatus = 302;

// Whole text, base 10, an optional sign, digits only; nullopt otherwise or out of range.
std::optional<std::int64_t> parseSize(const std::string& text) {
  std::size_t digitsFrom = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) digitsFrom = 1;
  // Catches both the empty text and a sign with nothing after it.
  if (digitsFrom == text.size()) return std::nullopt;
  for (std::size_t i = digitsFrom; i < text.size(); ++i) {
    // Checked beforehand because strtoll skips leading spaces and stops quietly at the first other
    // character, so "12 MB" would pass as 12.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // taken for its own.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::string trimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again without end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<HubApi::XetFileData> parseXetFileData(const HttpResponse& response,
                                                    const std::string& endpoint) {
  const auto hash = response.headers.exact("x-xet-hash");
  // Hash and route are useful only together: when either is missing, the file counts as having no
  // such data.
  if (!hash) return std::nullopt;
  auto route = getLinkURL(response, "xet-auth");
  if (!route) route = response.headers.exact("X-Xet-Refresh-Route");
  if (!route) return std::nullopt;
  const std::string defaultEndpoint(HubApi::kDefaultEndpoint);
  // A route on the default endpoint is moved to the configured one; a route that starts otherwise
  // is kept as it came.
  if (route->rfind(defaultEndpoint, 0) == 0) {
    // Both endpoints lose their outer slashes first, so a trailing slash on one of them neither
    // doubles nor drops the slash before the path.
    route = replaceAll(*route, trimSlashes(defaultEndpoint), trimSlashes(endpoint));
  }
  return HubApi::XetFileData{*hash, *route};
}

}  // namespace

Url resolvePrefix(const std::string& endpoint, const Repo& repo, const std::string& revision) {
  Url url = endpointUrl(endpoint);
  // Models have no type segment: their path is id/resolve/revision, while other types put their
  // raw value in front.
  if (repo.type != RepoType::models) url = url.appendingPath(rawValue(repo.type));
  return url.appendingPath(repo.id).appendingPath("resolve").appendingComponent(revision);
}

}  // namespace internal

std::optional<std::string> HubApi::normalizeEtag(std::optional<std::string> etag) {
  if (!etag) return std::nullopt;
  std::string_view text = *etag;
  // The weak mark goes first, since it hides the opening quote: W/"abc" becomes "abc" and then
  // abc. A tag of nothing but quotes gives an empty text, not nullopt.
  if (text.rfind("W/", 0) == 0) text.remove_prefix(2);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

HubApi::FileMetadata HubApi::getFileMetadata(const std::string& url,
                                             const base::CancellationToken& cancellation) const {
  const Response response = httpHead(url, cancellation);
  FileMetadata metadata;
  std::optional<std::string> location;
  // Only 302 is read for its target; with another status the location is the URL the response
  // carries.
  if (response.statusCode == internal::kFoundStatus) {
    location = response.headers.get("Location");
  } else {
    location = response.url;
  }
  metadata.location = location.value_or(url);
  metadata.commitHash = response.headers.get("X-Repo-Commit");
  // The linked headers come first: on a redirect, the plain Etag and Content-Length belong to the
  // redirect reply itself, not to the file it points to.
  auto etag = response.headers.get("X-Linked-Etag");
  if (!etag) etag = response.headers.get("Etag");
  metadata.etag = normalizeEtag(etag);
  auto sizeText = response.headers.get("X-Linked-Size");
  if (!sizeText) sizeText = response.headers.get("Content-Length");
  // Without either header the empty text parses to nullopt, so an unknown size stays distinct from
  // a size of 0.
  metadata.size = internal::parseSize(sizeText.value_or(""));
  // A negative size describes no file; it counts as no size at all.
  if (metadata.size && *metadata.size < 0) metadata.size.reset();
  metadata.xetFileData = internal::parseXetFileData(response, endpoint);
  return metadata;
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(
    const Repo& repo, const std::string& revision, const std::vector<std::string>& globs) const {
  // One listing request, then one HEAD request after another in the order of the names. The first
  // failure throws, and the results gathered so far are lost.
  const auto names = getFilenames(repo, revision, globs);
  std::vector<FileMetadata> result;
  if (names.empty()) return result;
  const auto prefix = internal::resolvePrefix(endpoint, repo, revision);
  for (const auto& name : names)
    result.push_back(getFileMetadata(prefix.appendingPath(name).text()));
  return result;
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(
    const std::string& repoId, const std::string& revision,
    const std::vector<std::string>& globs) const {
  return getFileMetadata(Repo{repoId, RepoType::models}, revision, globs);
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(const Repo& repo,
                                                          const std::string& revision,
                                                          const std::string& glob) const {
  // A single glob always filters, because the list made from it is not empty; only an empty list
  // selects every file.
  return getFileMetadata(repo, revision, std::vector<std::string>{glob});
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(const std::string& repoId,
                                                          const std::string& revision,
                                                          const std::string& glob) const {
  return getFileMetadata(Repo{repoId, RepoType::models}, revision, std::vector<std::string>{glob});
}

}  // namespace hub
