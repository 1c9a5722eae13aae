// HubApi's request layer: GET and HEAD with the hub's status rules, the repository listing
// and the account query.
#include <fnmatch.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "hub/config_json.h"
#include "hub/hub_api.h"
#include "hub/hub_internal.h"
#include "hub/url.h"

namespace hub {

namespace internal {

// Sends the hub's GET and HEAD requests and turns their outcome into this client's errors. Both
// kinds carry the token and the low speed limit, and their final status passes through one check.
// GET follows redirects and accepts only a success, while HEAD follows just those that stay on the
// same host by path and returns any other redirect to its caller. The listing and the account
// query build their URLs on the endpoint parsed here, which throws when the endpoint is not an
// absolute URL, and then use GET.
Url endpointUrl(const std::string& endpoint) {
  auto url = Url::parseAbsolute(endpoint);
  if (!url) throw HubClientError::parseError("Invalid hub endpoint: " + endpoint);
  return *url;
}

bool holdsControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::vector<std::pair<std::string, std::string>> authorizationHeaders(
    const std::optional<std::string>& token) {
  // A token that could break the header line is not sent at all.
  if (!token || token->empty() || holdsControlCharacters(*token)) return {};
  return {{"Authorization", "Bearer " + *token}};
}

namespace {

// How deep a listing may nest: the hub's own is three levels ({"siblings": [{...}]}), and the
// extra keys it may carry stay well inside this.
constexpr int kMaxListingDepth = 64;

[[noreturn]] void malformedListing(const Repo& repo, const std::string& revision,
                                   const std::string& why) {
  throw HubClientError::parseError("The file listing of " + repo.id + " (revision " + revision +
                                   ") is malformed: " + why);
}

// The "rfilename" of every entry of {"siblings": [{"rfilename": "..."}, ...]}, in order. Any
// other shape is refused in this client's words, and nesting past kMaxListingDepth is refused
// while it is read, before it is built.
std::vector<std::string> listedNames(const std::string& body, const Repo& repo,
                                     const std::string& revision) {
  nlohmann::json listing;
  try {
    listing = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t event,
                                              const nlohmann::json&) {
      const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                         event == nlohmann::json::parse_event_t::array_start;
      // The outermost container opens at depth 0, so 64 levels open at depths 0 to 63 and the next
      // one is refused. The error leaves the parser unchanged, since the handler below takes only
      // parse_error.
      if (opens && depth >= kMaxListingDepth) {
        malformedListing(repo, revision,
                         "it nests deeper than " + std::to_string(kMaxListingDepth) + " levels");
      }
      return true;
    });
  } catch (const nlohmann::json::parse_error& error) {
    malformedListing(repo, revision, "it is not JSON (byte " + std::to_string(error.byte) + ")");
  }
  const auto siblings = listing.is_object() ? listing.find("siblings") : listing.end();
  // A top level that is no object, a missing key and a value that is no array end in the same
  // error. An empty array is valid and gives no names.
  if (!listing.is_object() || siblings == listing.end() || !siblings->is_array()) {
    malformedListing(repo, revision, "it holds no \"siblings\" list");
  }
  std::vector<std::string> names;
  for (const auto& sibling : *siblings) {
    const auto name = sibling.is_object() ? sibling.find("rfilename") : sibling.end();
    if (!sibling.is_object() || name == sibling.end() || !name->is_string()) {
      // Each earlier entry added exactly one name, so the count plus one is the position of the
      // bad entry, counted from 1.
      malformedListing(repo, revision,
                       "entry " + std::to_string(names.size() + 1) + " has no \"rfilename\" text");
    }
    names.push_back(name->get<std::string>());
  }
  return names;
}

void checkStatus(const HttpResponse& response, const std::string& requestedUrl,
                 bool acceptRedirects) {
  const std::int64_t status = response.statusCode;
  if (status >= 200 && status <= 299) return;
  // Only HEAD accepts these. GET has followed its redirects by now, so a 3xx left over ends as a
  // plain status error.
  if (acceptRedirects && status >= 300 && status <= 399) return;
  if (status == 401 || status == 403) throw HubClientError::authorizationRequired();
  if (status == 404) {
    const auto url = Url::parseReference(requestedUrl);
    // The message names the last part of the requested path, or the whole text when it does not
    // parse as a URL.
    throw HubClientError::fileNotFound(url ? url->lastPathComponent() : requestedUrl);
  }
  throw HubClientError::httpStatusCode(status);
}

// The follow-up of a relative redirect of a metadata request, or nullopt to stop there.
std::optional<HttpRequest> relativeRedirect(const HttpResponse& response,
                                            const HttpRequest& first) {
  if (response.statusCode < 300 || response.statusCode > 399) return std::nullopt;
  const auto location = response.headers.get("Location");
  if (!location) return std::nullopt;
  const auto target = Url::parseReference(*location);
  // Only a path from the root is followed. For a full URL the loop in httpHead stops and returns
  // the redirect itself, so that getFileMetadata can read its headers and target.
  if (!target || !target->isRelative() || target->path.empty() || target->path[0] != '/') {
    return std::nullopt;
  }
  auto rebuilt = Url::parseAbsolute(first.url);
  if (!rebuilt) return std::nullopt;
  // Scheme and host stay those of the first request; only path and query come from the target. A
  // Location of "/b/file?x=1" after a request for "/a/file" thus asks the same host for
  // "/b/file?x=1".
  rebuilt->path = target->path;
  rebuilt->query = target->query;
  // Copied from the first request, not the previous hop: the authorization and encoding headers
  // are kept, and the Location header below is there once however many hops there are.
  HttpRequest next = first;
  next.url = rebuilt->text();
  next.headers.emplace_back("Location", next.url);
  return next;
}

}  // namespace
}  // namespace internal

HubApi::Response HubApi::httpGet(const std::string& url,
                                 const base::CancellationToken& cancellation) const {
  internal::HttpRequest request;
  request.url = url;
  request.lowSpeed = lowSpeedLimit;
  request.headers = internal::authorizationHeaders(hubToken);
  try {
    auto response = internal::getFollowingRedirects(std::move(request), {}, cancellation);
    // The check gets the URL asked for, so a 404 after a redirect still names the requested file.
    internal::checkStatus(response, url, /*acceptRedirects=*/false);
    return response;
  } catch (const HubClientError&) {
    // Must come before the general handler: getFilenames recognizes a 404 by its kind, which would
    // be lost if it were wrapped as a download error.
    throw;
  } catch (const URLError& error) {
    throw HubClientError::downloadError(error);
  } catch (const std::exception& error) {
    throw HubClientError::downloadError(error.what());
  }
}

HubApi::Response HubApi::httpHead(const std::string& url,
                                  const base::CancellationToken& cancellation) const {
  internal::HttpRequest first;
  first.method = "HEAD";
  first.url = url;
  first.lowSpeed = lowSpeedLimit;
  first.headers = internal::authorizationHeaders(hubToken);
  // Asks for the file uncompressed, so that Content-Length can serve as its real size.
  first.headers.emplace_back("Accept-Encoding", "identity");
  internal::HttpRequest request = first;
  for (int hop = 0;; ++hop) {
    Response response;
    try {
      response = internal::exchange(request, {}, cancellation);
    } catch (const internal::ExchangeFailure& failure) {
      // Transport failures leave as URLError here, while httpGet wraps them in HubClientError;
      // callers of both must expect both types.
      throw URLError(failure);
    }
    auto next = internal::relativeRedirect(response, first);
    if (!next) {
      // Only the reply that ends the chain is checked; the redirects followed on the way are not.
      internal::checkStatus(response, url, /*acceptRedirects=*/true);
      return response;
    }
    // `hop` is the number of redirects already followed. With a limit of n, n + 1 requests may be
    // sent, and one more redirect after them throws.
    if (hop >= kMaxHeadRedirects) throw URLError(URLError::Code::tooManyRedirects);
    request = std::move(*next);
  }
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs) const {
  const auto url = internal::endpointUrl(endpoint)
                       .appendingPath("api")
                       .appendingPath(rawValue(repo.type))
                       .appendingPath(repo.id)
                       .appendingPath("revision")
                       .appendingComponent(revision);
  Response response;
  try {
    response = httpGet(url.text());
  } catch (const HubClientError& error) {
    // The listing's own URL ends in the revision, which would name only that.
    if (error.kind() != HubClientError::Kind::fileNotFound) throw;
    throw HubClientError::resourceNotFound("no repository " + repo.id + " (" +
                                           std::string(rawValue(repo.type)) + ", revision " +
                                           revision + ") on " + endpoint);
  }
  const auto names = internal::listedNames(response.body, repo, revision);
  // Without globs the listing is returned as it is, in its own order and with any repeated names.
  if (globs.empty()) return names;
  std::vector<std::string> selected;
  std::set<std::string> seen;
  for (const auto& glob : globs) {
    for (const auto& name : names) {
      // With flags of 0 a "*" also matches "/", so "*.json" selects "sub/a.json" too. The set is
      // touched only after a match, so a name that several globs match is taken once, at the first
      // of them. The result is therefore ordered by glob first and by listing second.
      if (::fnmatch(glob.c_str(), name.c_str(), 0) == 0 && seen.insert(name).second) {
        selected.push_back(name);
      }
    }
  }
  return selected;
}

std::vector<std::string> HubApi::getFilenames(const std::string& repoId,
                                              const std::vector<std::string>& globs) const {
  // A bare id means a model repository, and without a revision the "main" branch is listed.
  return getFilenames(Repo{repoId, RepoType::models}, "main", globs);
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& glob) const {
  return getFilenames(repo, "main", std::vector<std::string>{glob});
}

std::vector<std::string> HubApi::getFilenames(const std::string& repoId,
                                              const std::string& glob) const {
  return getFilenames(Repo{repoId, RepoType::models}, "main", std::vector<std::string>{glob});
}

Config HubApi::whoami() const {
  // Without a token there is no account to ask about, so this fails before any request is sent.
  if (!hubToken) throw HubClientError::authorizationRequired();
  const auto url = internal::endpointUrl(endpoint).appendingPath("api").appendingPath("whoami-v2");
  const auto response = httpGet(url.text());
  const auto json = nlohmann::json::parse(response.body);
  // Valid JSON of another shape, such as a list, is refused before the conversion.
  if (!json.is_object()) throw HubClientError::parse();
  return convertToBinaryDistinctKeys(json);
}

// Returns the target of the first link with the given relation: for `<u1>; rel="next", <u2>;
// rel="last"` and "last" it gives u2. The relation may stand with or without quotes.
std::optional<std::string> getLinkURL(const HubApi::Response& response, std::string_view relation) {
  const auto field = response.headers.get("Link");
  if (!field) return std::nullopt;
  const std::string quoted = "rel=\"" + std::string(relation) + "\"";
  const std::string plain = "rel=" + std::string(relation);
  std::string_view rest = *field;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // After the last comma the rest becomes empty, which ends the loop once this piece is handled.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (piece.find(quoted) == std::string_view::npos &&
        piece.find(plain) == std::string_view::npos) {
      continue;
    }
    const std::size_t open = piece.find('<');
    const std::size_t close = piece.find('>');
    // A matching piece without a proper "<...>" is passed over, and the search goes on with the
    // next one.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      return std::string(piece.substr(open + 1, close - open - 1));
    }
  }
  return std::nullopt;
}

}  // namespace hub
