// hub-snapshot: mirrors a hub repository (or the files matching globs) into the local cache
// and prints the local folder.
//
//   hub-snapshot [--endpoint URL] [--base DIR] [--revision R] [--offline] REPO_ID [GLOB...]
//
// Progress goes to standard error, a line about once a second while bytes arrive, as the app
// logs it ("Downloading REPO_ID: 40% (12.3 of 30.1 MB) of 10 files, 2.5 MB/s"); on failure the
// error's text goes there too and the exit status is 1. A glob that matches no file of the
// repository is such a failure, named before anything is fetched. Once the mirror is whole,
// what runs killed on their way left in its cache and no process holds goes, as after a model
// load. MH_TOKEN, MH_ENDPOINT, CI_DISABLE_NETWORK_MONITOR and the other variables of the
// client apply as usual.

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/download_progress.h"
#include "hub/hub_api.h"
#include "hub/hub_file_downloader.h"
#include "hub/network_monitor.h"
#include "hub/partial_downloads.h"

namespace {

constexpr const char* kUsage =
    "usage: hub-snapshot [--endpoint URL] [--base DIR] [--revision R] [--offline] REPO_ID "
    "[GLOB...]\n";
constexpr const char* kDefaultRevision = "main";

struct Arguments {
  hub::HubApiOptions options;
  std::string revision = kDefaultRevision;
  std::string repoId;
  std::vector<std::string> globs;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  int i = 1;
  const auto value = [&](const char* name) -> std::optional<std::string> {
    if (std::strcmp(argv[i], name) != 0) return std::nullopt;
    if (i + 1 >= argc) throw std::invalid_argument(std::string(name) + " needs a value");
    i += 2;
    return std::string(argv[i - 1]);
  };
  while (i < argc && argv[i][0] == '-' && argv[i][1] == '-') {
    if (std::strcmp(argv[i], "--offline") == 0) {
      arguments.options.useOfflineMode = true;
      ++i;
    } else if (auto endpoint = value("--endpoint")) {
      arguments.options.endpoint = *endpoint;
    } else if (auto base = value("--base")) {
      arguments.options.downloadBase = *base;
    } else if (auto revision = value("--revision")) {
      if (revision->empty()) throw std::invalid_argument("--revision cannot be empty");
      arguments.revision = *revision;
    } else {
      throw std::invalid_argument(std::string("unknown option ") + argv[i]);
    }
  }
  if (i >= argc) return std::nullopt;
  arguments.repoId = argv[i++];
  // An empty one would ask the hub about no repository and mirror into the root of them all.
  if (arguments.repoId.empty()) throw std::invalid_argument("REPO_ID cannot be empty");
  for (; i < argc; ++i) arguments.globs.emplace_back(argv[i]);
  return arguments;
}

// Makes the client, keeping its construction diagnostics off standard output, which carries
// only the result.
hub::HubApi makeClient(const hub::HubApiOptions& options) {
  std::fflush(stdout);
  const int savedOut = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  hub::HubApi api(options);
  std::fflush(stdout);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  return api;
}

// As the client selects a listed name.
bool selects(const std::string& glob, const std::string& name) {
  return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

// The outermost folders of the repository ("" is the repository itself) whose every listed
// file (`names`) a glob selects: all of them without globs.
std::vector<std::filesystem::path> wholeFolders(const std::vector<std::string>& names,
                                                const std::vector<std::string>& globs) {
  if (globs.empty()) return {std::filesystem::path()};
  std::set<std::filesystem::path> selected;
  std::set<std::filesystem::path> passedOver;
  for (const std::string& name : names) {
    const bool chosen = std::any_of(globs.begin(), globs.end(),
                                    [&](const std::string& glob) { return selects(glob, name); });
    auto& folders = chosen ? selected : passedOver;
    for (auto folder = std::filesystem::path(name).parent_path();; folder = folder.parent_path()) {
      folders.insert(folder);
      if (folder.empty() || folder == folder.parent_path()) break;
    }
  }
  std::vector<std::filesystem::path> whole;
  const auto isWhole = [&](const std::filesystem::path& folder) {
    return selected.contains(folder) && !passedOver.contains(folder);
  };
  for (const auto& folder : selected) {
    if (isWhole(folder) && (folder.empty() || !isWhole(folder.parent_path()))) {
      whole.push_back(folder);
    }
  }
  return whole;
}

// Removes from the cache of the mirror what processes killed while they wrote there left and
// no process holds: everywhere the temporaries of records, locks and moving names; in the
// folders the snapshot took whole (`whole`), also partial files, as a model load does for its
// folder: every file there is current, so a partial file left was begun under another tag.
void removeLeftovers(const std::filesystem::path& cache,
                     const std::vector<std::filesystem::path>& whole) {
  for (const auto& folder : whole) {
    hub::removeIdleDownloadLeftovers(folder.empty() ? cache : cache / folder);
  }
  hub::removeIdleWriteLeftovers(cache);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
  }
  std::optional<Arguments> arguments;
  try {
    arguments = parse(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n" << kUsage;
    return 1;
  }
  if (!arguments) {
    std::cerr << kUsage;
    return 1;
  }
  try {
    const hub::HubApi api = makeClient(arguments->options);
    const hub::Repo repo{arguments->repoId, hub::RepoType::models};
    // Offline, as the snapshot decides it, globs play no part.
    const bool offline = api.useOfflineMode.has_value()
                             ? *api.useOfflineMode
                             : hub::NetworkMonitor::shared().state().shouldUseOfflineMode();
    std::vector<std::string> names;
    if (!arguments->globs.empty() && !offline) {
      names = api.getFilenames(repo, arguments->revision, {});
      for (const std::string& glob : arguments->globs) {
        const bool matches = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
          return selects(glob, name);
        });
        if (!matches) {
          std::cerr << "The glob " << hub::HubApi::HubFileDownloader::escapedName(glob)
                    << " matches no file of " << repo.id << " (revision " << arguments->revision
                    << ")" << std::endl;
          return 1;
        }
      }
    }
    quillo::DownloadProgressLines lines("Downloading " + repo.id, [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    const auto folder = api.snapshot(
        repo, arguments->revision, arguments->globs,
        hub::HubApi::ProgressHandler([&lines](const std::shared_ptr<base::Progress>& progress) {
          lines.report(*progress);
        }));
    // Offline, the mirror is only checked.
    if (!offline) removeLeftovers(api.metadataFolder(repo), wholeFolders(names, arguments->globs));
    std::cout << folder.string() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
