/*
 * Splits URL text into scheme, host, port, path and query, and builds new URLs from those parts.
 * parseReference() does the splitting, and parseAbsolute() narrows its result to http and https.
 * Paths stay percent-encoded inside a Url: the two appending methods encode what they add to a
 * copy, and lastPathComponent() decodes on the way out. text() joins the parts again without the
 * fragment, which parsing drops.
 */
#include "hub/url.h"

#include <algorithm>
#include <cctype>

namespace hub::internal {

namespace {

// A byte no URL may hold unencoded.
bool isForbidden(unsigned char c) {
  return c <= 0x20 || c >= 0x7F;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fragment is cut first, so a "?" after "#" does not start a query: "/a#b?c" gives the path
// "/a" and no query. A bare "?" gives an empty query rather than none, and text() writes it back.
void splitPathAndQuery(std::string_view rest, Url& url) {
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
}

}  // namespace

// An escape counts only when two hex digits follow. Otherwise the "%" is copied as it stands, so
// "100%" and "%zz" come out unchanged, while "%2F" gives 2 * 16 + 15 = 47, a "/".
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<Url> Url::parseAbsolute(std::string_view text) {
  auto url = parseReference(text);
  if (!url || url->isRelative()) return std::nullopt;
  // Also turns away "//host/x", which parses with a host but an empty scheme.
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  return url;
}

std::optional<Url> Url::parseReference(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return isForbidden(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  Url url;
  const std::size_t colon = text.find(':');
  const std::size_t firstDelimiter = text.find_first_of("/?#");
  // A colon ends a scheme only when it comes before the first "/", "?" or "#", so "a/b:c" stays a
  // relative path.
  const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                         (firstDelimiter == std::string_view::npos || colon < firstDelimiter) &&
                         std::isalpha(static_cast<unsigned char>(text[0]));
  std::string_view rest = text;
  if (hasScheme) {
    for (char c : text.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
      url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;  // only hierarchical URLs
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials
    std::string_view host = authority;
    // A bracketed IPv6 host has colons of its own, so the port is looked for only after the "]":
    // "[::1]:8080" gives the host "[::1]" and the port "8080".
    if (!authority.empty() && authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        url.port = std::string(after.substr(1));
      }
    } else if (const std::size_t portColon = authority.rfind(':');
               portColon != std::string_view::npos) {
      host = authority.substr(0, portColon);
      url.port = std::string(authority.substr(portColon + 1));
    }
    if (host.empty()) return std::nullopt;
    // An empty port passes, so "host:" means the same as "host".
    if (!std::all_of(url.port.begin(), url.port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    // Stored in lower case, like the scheme, so that sameOrigin() can compare the strings
    // directly.
    for (char c : host) url.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else if (hasScheme) {
    return std::nullopt;
  }
  splitPathAndQuery(rest, url);
  if (!url.isRelative() && !url.path.empty() && url.path[0] != '/') return std::nullopt;
  return url;
}

std::string Url::text() const {
  std::string out;
  if (!host.empty()) {
    out = scheme + "://" + host;
    if (!port.empty()) out += ":" + port;
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

bool Url::sameOrigin(const Url& other) const {
  const auto effectivePort = [](const Url& url) {
    if (!url.port.empty()) return url.port;
    return std::string(url.scheme == "https" ? "443" : "80");
  };
  return scheme == other.scheme && host == other.host &&
         effectivePort(*this) == effectivePort(other);
}

// Slashes are stripped on both sides of the joint and one is put back: "/api/" plus "/models"
// gives "/api/models". The query, if there is one, is carried over.
Url Url::appendingPath(std::string_view segments) const {
  Url url = *this;
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  while (!segments.empty() && segments.front() == '/') segments.remove_prefix(1);
  url.path.push_back('/');
  url.path += percentEncodePath(segments, /*keepSlash=*/true);
  return url;
}

Url Url::appendingComponent(std::string_view component) const {
  Url url = *this;
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path.push_back('/');
  url.path += percentEncodePath(component, /*keepSlash=*/false);
  return url;
}

// Splits before decoding, so an encoded slash does not cut the segment: "/x/refs%2Fpr%2F1" gives
// "refs/pr/1".
std::string Url::lastPathComponent() const {
  const std::size_t slash = path.rfind('/');
  return percentDecode(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace hub::internal
