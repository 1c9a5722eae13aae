#pragma once
// Helpers shared by the parts of HubApi's implementation.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/repo.h"
#include "hub/url.h"

namespace hub::internal {

// The client's endpoint as a URL; HubClientError::parseError when it is not one.
Url endpointUrl(const std::string& endpoint);

// "Authorization: Bearer <token>" for a usable token, nothing otherwise.
std::vector<std::pair<std::string, std::string>> authorizationHeaders(
    const std::optional<std::string>& token);

bool holdsControlCharacters(std::string_view text);

// What a listed file name can become in the mirror: a path of plain components, a path with a
// hidden component (".gitattributes", ".git/config", ".cache/..."; never mirrored, since the
// mirror holds visible files only and keeps this client's metadata in ".cache"), or nothing
// at all (empty components, "." or "..", a leading "/", separators or control characters).
enum class ListedName { plain, hidden, unsafe };
ListedName classifyListedName(std::string_view name);

// `name` in double quotes, with quotes, backslashes and control characters (C0, DEL, C1)
// escaped and bytes that are not UTF-8 as \xHH, so that printing it cannot drive a terminal:
// escapedName("a\x1b[2Jb") is "\"a\\x1b[2Jb\"".
std::string escapedName(std::string_view name);

// <endpoint>[/<type word>]/<id>/resolve/<revision as one component>: a file's URL is this
// with its name appended. Models repositories have no type word.
Url resolvePrefix(const std::string& endpoint, const Repo& repo, const std::string& revision);

}  // namespace hub::internal
