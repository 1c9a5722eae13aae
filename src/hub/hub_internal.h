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

// <endpoint>[/<type word>]/<id>/resolve/<revision as one component>: a file's URL is this
// with its name appended. Models repositories have no type word.
Url resolvePrefix(const std::string& endpoint, const Repo& repo, const std::string& revision);

}  // namespace hub::internal
