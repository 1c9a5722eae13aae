/*
 * Converts repository references to and from JSON. rawValue() is the one place that holds the
 * kinds' texts, and the reverse lookup compares against it.
 */
#include "hub/repo.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace hub {

std::string_view rawValue(RepoType type) {
  switch (type) {
    case RepoType::models:
      return "models";
    case RepoType::datasets:
      return "datasets";
    case RepoType::spaces:
      return "spaces";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "models";
}

std::optional<RepoType> repoTypeFromRawValue(std::string_view text) {
  for (RepoType type : {RepoType::models, RepoType::datasets, RepoType::spaces}) {
    if (rawValue(type) == text) return type;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, const Repo& repo) {
  json = nlohmann::json::object();
  json["id"] = repo.id;
  json["type"] = std::string(rawValue(repo.type));
}

void from_json(const nlohmann::json& json, Repo& repo) {
  const std::string id = json.at("id").get<std::string>();
  const std::string typeText = json.at("type").get<std::string>();
  const auto type = repoTypeFromRawValue(typeText);
  if (!type) {
    throw std::invalid_argument("Cannot initialize RepoType from invalid String value " + typeText);
  }
  // Assigned only once both keys are read and the kind is known, so a throw above leaves `repo`
  // unchanged.
  repo.id = id;
  repo.type = *type;
}

}  // namespace hub
