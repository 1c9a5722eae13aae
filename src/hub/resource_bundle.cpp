/*
 * Finds the directory of bundled data files and looks up single files in it. module() hands the
 * installed and the built location to open(), which takes the first that is a directory, and keeps
 * the outcome for the whole process. url() checks the disk on each call, so a file added to the
 * directory later is still found.
 */
#include "hub/resource_bundle.h"

#include <string>
#include <system_error>
#include <variant>

#include "base/files.h"

namespace hub {

namespace internal {
namespace {

// Where an installed program keeps the bundle, relative to the executable's folder.
constexpr const char* kInstalledBundleRelative = "../share/quillo/hub";

// The error_code overload reports failure as false instead of throwing, so a path that cannot be
// examined counts as missing and open() goes on to the next one.
bool isDirectory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// An executable at /opt/q/bin/app gives /opt/q/share/quillo/hub. When the link cannot be read, the
// working directory stands in for the executable's folder.
std::filesystem::path installedBundlePath() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path folder =
      error ? std::filesystem::current_path(error) : executable.parent_path();
  return (folder / kInstalledBundleRelative).lexically_normal();
}

std::filesystem::path builtBundlePath() {
#ifdef QUILLO_HUB_BUILD_BUNDLE_DIR
  return QUILLO_HUB_BUILD_BUNDLE_DIR;
#else
  return {};
#endif
}

}  // namespace
}  // namespace internal

Bundle Bundle::open(const std::filesystem::path& installed, const std::filesystem::path& built) {
  if (internal::isDirectory(installed)) return Bundle(installed);
  if (!built.empty() && internal::isDirectory(built)) return Bundle(built);
  throw ResourceBundleError("could not load resource bundle: from " + installed.string() + " or " +
                            built.string());
}

const Bundle& Bundle::module() {
  // Either the bundle or the failure's message, decided once.
  static const std::variant<Bundle, std::string> found = []() -> std::variant<Bundle, std::string> {
    // An exception leaving this initializer would leave the static unset and make the next call
    // search again, so the message is stored and thrown anew on each call.
    try {
      return open(internal::installedBundlePath(), internal::builtBundlePath());
    } catch (const ResourceBundleError& error) {
      return std::string(error.what());
    }
  }();
  if (const auto* message = std::get_if<std::string>(&found)) throw ResourceBundleError(*message);
  return std::get<Bundle>(found);
}

std::optional<std::filesystem::path> Bundle::url(std::string_view name,
                                                 std::string_view extension) const {
  // Names come from downloaded files (a model type): only a plain name stays in the bundle.
  if (!base::isPlainPathComponent(name) ||
      (!extension.empty() && !base::isPlainPathComponent(extension))) {
    return std::nullopt;
  }
  std::string fileName(name);
  if (!extension.empty()) {
    fileName += '.';
    fileName += extension;
  }
  const std::filesystem::path path = directory_ / fileName;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

}  // namespace hub
