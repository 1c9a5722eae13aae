#pragma once
// The hub's resource bundle: the directory of data files shipped with the hub client (the
// fallback tokenizer configurations, one JSON file per model type).
//
// It is found once per process, on first use, and kept for the rest of the run:
//
//   1. <executable's folder>/../share/quillo/hub     where an installed program finds it
//   2. <build tree>/share/quillo/hub                 where the build put it
//
// If neither directory exists, every use fails with ResourceBundleError("could not load
// resource bundle: from <first path> or <second path>"); the process goes on. An empty bundle
// is valid: it simply has no resources.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace hub {

class ResourceBundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Bundle {
 public:
  // The hub's bundle; the first call looks for it (once, even when threads race), later
  // calls return the same bundle. Throws ResourceBundleError when neither place holds it.
  static const Bundle& module();

  // Opens the bundle at the first of the two directories that exists.
  static Bundle open(const std::filesystem::path& installed, const std::filesystem::path& built);

  const std::filesystem::path& directory() const { return directory_; }

  // The file `name`.`extension` at the top level of the bundle, if it is there. A name that is
  // not one plain path component (base::isPlainPathComponent) finds nothing.
  std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) const;

 private:
  explicit Bundle(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path directory_;
};

}  // namespace hub
