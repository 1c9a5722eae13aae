#pragma once
// A hub repository reference: its identifier as the hub writes it ("owner/name") and its
// kind. The kind's text doubles as a path word, both in request paths and in the folder
// under which a repository is mirrored on disk. The identifier is used unchanged.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace hub {

enum class RepoType { models, datasets, spaces };

// "models", "datasets" or "spaces".
std::string_view rawValue(RepoType type);
// Exact, case-sensitive match of one of the three texts.
std::optional<RepoType> repoTypeFromRawValue(std::string_view text);

struct Repo {
  std::string id;
  RepoType type = RepoType::models;
};

// JSON: {"id": <text>, "type": <raw value>}. Reading throws nlohmann::json's errors for a
// missing key or a wrong value type, and std::invalid_argument for an unknown kind.
void to_json(nlohmann::json& json, const Repo& repo);
void from_json(const nlohmann::json& json, Repo& repo);

}  // namespace hub
