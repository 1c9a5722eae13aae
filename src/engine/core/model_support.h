#pragma once
// The model-support table: which models each kind of device can run, and which one to
// recommend. A table is a list of device rows; each row names hardware-identifier prefixes and
// the models supported there, with one default model per row.
//
//   ModelSupportConfig
//   ├─ repoName, repoVersion
//   ├─ deviceSupports: [DeviceSupport]   chips?, identifiers ["Mac14", "Mac15", ...],
//   │                                   models {defaultModel, supported[], disabled[]}
//   ├─ knownModels:   every supported name of every row, first occurrence first
//   └─ defaultSupport: row for unmatched devices (default "oravix_vevader-base", all known)
//
// Invariants after construction: every row's `disabled` is exactly the known models it does
// not support; `defaultSupport` supports every known model. A device is matched to the row
// with the longest identifier prefix of its hardware identifier (first row wins ties).
//
// JSON ("config.json" in the models repository): {"name", "version", "device_support": [
// {"chips"?, "identifiers", "models": {"default", "supported"}}]}. `disabled`, `knownModels`
// and `defaultSupport` are never read or written; they are recomputed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/json_coding.h"

namespace engine {

struct ModelSupport {
  std::string defaultModel{};  // "default" in JSON (a reserved word here)
  std::vector<std::string> supported{};
  std::vector<std::string> disabled{};

  Json toJson() const;
  static ModelSupport fromJson(const Json& json);
  bool operator==(const ModelSupport&) const = default;
};

struct DeviceSupport {
  std::optional<std::string> chips{};
  std::vector<std::string> identifiers{};
  ModelSupport models{};

  Json toJson() const;
  static DeviceSupport fromJson(const Json& json);
  bool operator==(const DeviceSupport&) const = default;
};

struct ModelSupportConfig {
  std::string repoName{};
  std::string repoVersion{};
  std::vector<DeviceSupport> deviceSupports{};
  std::vector<std::string> knownModels{};
  DeviceSupport defaultSupport{};

  // Completes a table. With `includeFallback`, a table whose name is contained in the
  // compiled table's name is first merged with the compiled rows (remote rows first,
  // extended by the compiled row sharing an identifier, then the compiled rows it does not
  // cover).
  ModelSupportConfig(std::string repoName, std::string repoVersion,
                     std::vector<DeviceSupport> deviceSupports, bool includeFallback = true);

  // The models of the row whose identifier is the longest prefix of `deviceIdentifier`, else
  // those of `defaultSupport`. Logs the match (debug) or the miss (info).
  ModelSupport modelSupport(const std::string& deviceIdentifier) const;

  Json toJson() const;
  // Reads "name", "version" and "device_support" and completes with merging enabled.
  static ModelSupportConfig fromJson(const Json& json);

  bool operator==(const ModelSupportConfig&) const = default;
};

// The hub operations that fetching a remote table needs; the hub client provides the real
// one, tests a fake.
class ModelSupportConfigSource {
 public:
  virtual ~ModelSupportConfigSource() = default;
  // Names of the repository's files (revision "main") that match `glob`.
  virtual std::vector<std::string> getFilenames(const std::string& repo,
                                                const std::string& glob) = 0;
  // Mirrors the files matching `glob` (revision "main") and returns the local repository folder.
  virtual std::filesystem::path snapshot(const std::string& repo, const std::string& glob) = 0;
};

// The repository's table merged with the compiled one; the compiled table whenever listing,
// mirroring, reading or decoding fails (logged) or no file matches. A listed name that is
// absolute or climbs out of the mirrored folder ("..") counts as a failure: the table is only
// ever read from inside the repository's folder. Never throws.
ModelSupportConfig fetchModelSupportConfig(ModelSupportConfigSource& source,
                                           const std::string& repo,
                                           const std::string& remoteConfigName);

// The models of `deviceIdentifier` in `config`, or in the compiled table when none is given.
ModelSupport modelSupport(const std::string& deviceIdentifier,
                          const std::optional<ModelSupportConfig>& config = std::nullopt);

// The same answer cut down to the recommended model and the models the device cannot run.
struct DefaultAndDisabledModels {
  std::string defaultModel{};
  std::vector<std::string> disabled{};
  bool operator==(const DefaultAndDisabledModels&) const = default;
};
DefaultAndDisabledModels modelSupportDefaultAndDisabled(
    const std::string& deviceIdentifier,
    const std::optional<ModelSupportConfig>& config = std::nullopt);

namespace internal {

// ["a", "b"]: the bracketed, comma-separated list of quoted names used in log lines.
std::string quotedList(const std::vector<std::string>& names);

}  // namespace internal
}  // namespace engine
