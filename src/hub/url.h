#pragma once
// Url: the few URL operations the hub client needs, on absolute http(s) URLs and on the
// relative references found in "Location" fields.
//
//   scheme://host[:port]/path[?query]
//
// appendingPath() adds "/"-separated segments (each percent-encoded, "/" kept);
// appendingComponent() adds one segment with "/" encoded too, so "refs/pr/1" becomes
// "refs%2Fpr%2F1". Paths are held percent-encoded, as they go on the wire.

#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace hub::internal {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // empty for a relative reference
  std::string port;    // digits, or empty for the scheme's default
  std::string path;    // encoded; "" or starting with "/"
  std::optional<std::string> query;

  // An absolute http or https URL with a host; nullopt for anything else.
  static std::optional<Url> parseAbsolute(std::string_view text);
  // A reference: absolute (with a host) or relative (no scheme, no host). nullopt for text a
  // URL cannot hold (blanks, control or non-ASCII bytes) or a malformed absolute form.
  static std::optional<Url> parseReference(std::string_view text);

  bool isRelative() const { return host.empty(); }
  std::string text() const;
  // Same scheme, host and port.
  bool sameOrigin(const Url& other) const;

  Url appendingPath(std::string_view segments) const;
  Url appendingComponent(std::string_view component) const;

  // The last path segment, decoded ("" when the path is empty or ends in "/").
  std::string lastPathComponent() const;
};

// Percent-encodes every byte a path segment may not hold; keeps "/" when asked.
using base::percentEncodePath;
std::string percentDecode(std::string_view text);

}  // namespace hub::internal
