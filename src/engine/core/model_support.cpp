/*
 * Decides which models a device may use and which one is its default, from a table of rows keyed
 * by device identifier prefixes. Building a table merges in the built-in fallback rows when asked,
 * then collects the known models, then derives what each row disables; that order matters, because
 * later steps read the results of earlier ones. A table can be fetched as a JSON file through a
 * source, and a failure reported as a standard exception there ends in the fallback table. Lookups
 * pick the row with the longest matching prefix, or a default covering all known models.
 */
#include "engine/core/model_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/graphemes.h"
#include "engine/core/constants.h"
#include "engine/core/logging.h"
#include "templates/json_reader.h"

namespace engine {

namespace {

constexpr const char* kDefaultSupportModel = "oravix_vevader-base";

// `names` with repeats dropped, first occurrence kept.
std::vector<std::string> uniqued(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) {
    // insert reports true the first time a name is seen, so a, b, a becomes a, b.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Remote rows come first and keep their own chips, identifiers and default model; a matching
// fallback row adds supported models. Fallback rows that share no identifier with any remote row
// follow at the end.
std::vector<DeviceSupport> mergeWithFallback(const std::vector<DeviceSupport>& remote,
                                             const std::vector<DeviceSupport>& fallback) {
  std::set<std::string> remoteIdentifiers;
  for (const DeviceSupport& row : remote) {
    remoteIdentifiers.insert(row.identifiers.begin(), row.identifiers.end());
  }
  std::vector<DeviceSupport> merged;
  for (const DeviceSupport& row : remote) {
    auto sharesIdentifier = [&](const DeviceSupport& candidate) {
      return std::any_of(candidate.identifiers.begin(), candidate.identifiers.end(),
                         [&](const std::string& id) {
                           return std::find(row.identifiers.begin(), row.identifiers.end(), id) !=
                                  row.identifiers.end();
                         });
    };
    // One shared identifier is enough, and the first such fallback row is the one merged.
    auto match = std::find_if(fallback.begin(), fallback.end(), sharesIdentifier);
    if (match == fallback.end()) {
      merged.push_back(row);
      continue;
    }
    DeviceSupport combined = row;
    std::vector<std::string> supported = row.models.supported;
    supported.insert(supported.end(), match->models.supported.begin(),
                     match->models.supported.end());
    // Remote models lead: a, b merged with b, c gives a, b, c.
    combined.models.supported = uniqued(supported);
    // Stale after the union; the constructor computes it again from the full model list.
    combined.models.disabled.clear();
    merged.push_back(std::move(combined));
  }
  for (const DeviceSupport& row : fallback) {
    // Tested against the identifiers of all remote rows, so a partly overlapping fallback row is
    // left out as a whole.
    bool covered = std::any_of(row.identifiers.begin(), row.identifiers.end(),
                               [&](const std::string& id) { return remoteIdentifiers.count(id); });
    if (!covered) merged.push_back(row);
  }
  return merged;
}

// Whether a relative file name, joined to a folder, names something inside that folder.
bool staysInsideFolder(const std::string& name) {
  std::filesystem::path path(name);
  // Joining a folder with a rooted path discards the folder, so such names are refused.
  if (name.empty() || path.has_root_path()) return false;
  for (const std::filesystem::path& part : path) {
    // Whole components are compared: "a..b" passes, while "a/../b" is refused even though it would
    // resolve inside the folder.
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

namespace internal {

// An empty list gives []. Quotes inside a name are not escaped, so the result is meant for
// messages rather than parsing.
std::string quotedList(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

}  // namespace internal

// The disabled list is not written because it depends on the other rows; the ModelSupportConfig
// constructor derives it after reading.
Json ModelSupport::toJson() const {
  Json json = Json::object();
  json["default"] = defaultModel;
  json["supported"] = supported;
  return json;
}

ModelSupport ModelSupport::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "ModelSupport");
  ModelSupport support;
  support.defaultModel = in.string("default");
  support.supported = in.strings("supported");
  return support;
}

Json DeviceSupport::toJson() const {
  Json json = Json::object();
  // Without a value the key is omitted instead of written as null; the reader accepts both.
  if (chips) json["chips"] = *chips;
  json["identifiers"] = identifiers;
  json["models"] = models.toJson();
  return json;
}

DeviceSupport DeviceSupport::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "DeviceSupport");
  DeviceSupport device;
  if (const Json* chips = in.optional("chips")) {
    device.chips = internal::decodeString(*chips, "key \"chips\" of DeviceSupport");
  }
  device.identifiers = in.strings("identifiers");
  device.models = ModelSupport::fromJson(in.require("models"));
  return device;
}

ModelSupportConfig::ModelSupportConfig(std::string name, std::string version,
                                       std::vector<DeviceSupport> rows, bool includeFallback)
    : repoName(std::move(name)), repoVersion(std::move(version)) {
  if (includeFallback) {
    const ModelSupportConfig& fallback = Constants::fallbackModelSupportConfig();
    // Merges when the fallback's name contains this name, not the other way round: "models" would
    // match a fallback called "org/models", but the longer name would not match the shorter.
    if (fallback.repoName.find(repoName) != std::string::npos) {
      rows = mergeWithFallback(rows, fallback.deviceSupports);
    }
  }
  std::vector<std::string> all;
  for (const DeviceSupport& row : rows) {
    all.insert(all.end(), row.models.supported.begin(), row.models.supported.end());
  }
  // Must follow the merge, so that models found only in fallback rows are also known. The order is
  // that of first appearance across the rows.
  knownModels = uniqued(all);
  for (DeviceSupport& row : rows) {
    std::unordered_set<std::string> supported(row.models.supported.begin(),
                                              row.models.supported.end());
    // Whatever list came in is replaced by the known models this row does not support. Rows
    // supporting a, b and b, c make a, b, c known, so the first disables c and the second a.
    row.models.disabled.clear();
    for (const std::string& model : knownModels) {
      if (!supported.count(model)) row.models.disabled.push_back(model);
    }
  }
  deviceSupports = std::move(rows);
  defaultSupport.chips = std::nullopt;
  defaultSupport.identifiers.clear();
  // A device without a matching row gets all known models as supported and none disabled.
  defaultSupport.models = ModelSupport{kDefaultSupportModel, knownModels, {}};
}

ModelSupport ModelSupportConfig::modelSupport(const std::string& deviceIdentifier) const {
  const DeviceSupport* best = nullptr;
  std::size_t bestLength = 0;
  for (const DeviceSupport& row : deviceSupports) {
    for (const std::string& identifier : row.identifiers) {
      // An identifier matches as a prefix; one longer than the device's own identifier compares
      // unequal and is skipped.
      if (deviceIdentifier.compare(0, identifier.size(), identifier) != 0) continue;
      std::size_t length = base::graphemeCount(identifier);
      // For "Mac14,2", a row listing "Mac14,2" (7) beats one listing "Mac14" (5), wherever they
      // stand. On equal length the earlier row stays, and the null test lets even a zero-length
      // match count.
      if (best == nullptr || length > bestLength) {
        best = &row;
        bestLength = length;
      }
    }
  }
  if (best != nullptr) {
    Logging::debug("Matched " + deviceIdentifier +
                   " to devices: " + internal::quotedList(best->identifiers));
    return best->models;
  }
  Logging::info("No device support found for " + deviceIdentifier + ", using default");
  return defaultSupport.models;
}

// Rows are written as they stand after merging, so fallback models appear in them as well.
Json ModelSupportConfig::toJson() const {
  Json json = Json::object();
  json["name"] = repoName;
  json["version"] = repoVersion;
  Json rows = Json::array();
  for (const DeviceSupport& row : deviceSupports) rows.push_back(row.toJson());
  json["device_support"] = std::move(rows);
  return json;
}

ModelSupportConfig ModelSupportConfig::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "ModelSupportConfig");
  std::string name = in.string("name");
  std::string version = in.string("version");
  const Json& array = in.require("device_support");
  // Iterating a JSON object would walk its values as if they were rows, so another type is
  // rejected first.
  if (!array.is_array()) in.fail("device_support", "Expected an array");
  std::vector<DeviceSupport> rows;
  for (const Json& row : array) rows.push_back(DeviceSupport::fromJson(row));
  // Fallback merging is requested here, so the result can hold more rows and models than the JSON
  // did.
  return ModelSupportConfig(std::move(name), std::move(version), std::move(rows), true);
}

ModelSupportConfig fetchModelSupportConfig(ModelSupportConfigSource& source,
                                           const std::string& repo,
                                           const std::string& remoteConfigName) {
  const ModelSupportConfig& fallback = Constants::fallbackModelSupportConfig();
  Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + repo);
  // Listing, download, reading, parsing and decoding share one handler: a standard exception from
  // any of them is logged and answered with the fallback.
  try {
    std::vector<std::string> matches = source.getFilenames(repo, remoteConfigName);
    if (matches.empty()) {
      Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + repo +
                    ", using fallback");
      return fallback;
    }
    if (matches.size() > 1) {
      Logging::info("Multiple config files found (" + std::to_string(matches.size()) +
                    "): " + internal::quotedList(matches) +
                    ". Using first matching file: " + matches.front());
    }
    const std::string& file = matches.front();
    // Checked before the snapshot, so a refused name never starts a download.
    if (!staysInsideFolder(file)) {
      throw std::runtime_error("Config file name \"" + file + "\" leaves the repository folder");
    }
    std::filesystem::path folder = source.snapshot(repo, file);
    std::ifstream in(folder / file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + (folder / file).string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ModelSupportConfig::fromJson(templates::internal::parseOrderedJson(text));
  } catch (const std::exception& error) {
    Logging::error(std::string("Fetch model support config failed with error: ") + error.what());
    return fallback;
  }
}

ModelSupport modelSupport(const std::string& deviceIdentifier,
                          const std::optional<ModelSupportConfig>& config) {
  // A supplied table is used alone here; the fallback is consulted when none is given, not when a
  // device is missing from it.
  if (config) return config->modelSupport(deviceIdentifier);
  return Constants::fallbackModelSupportConfig().modelSupport(deviceIdentifier);
}

DefaultAndDisabledModels modelSupportDefaultAndDisabled(
    const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config) {
  ModelSupport support = modelSupport(deviceIdentifier, config);
  return {std::move(support.defaultModel), std::move(support.disabled)};
}

}  // namespace engine
