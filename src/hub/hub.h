/*
 * Offers listing, mirroring and inspecting of repository files, and the lookup of a token's
 * account, as static functions that hold no state of their own. The overloads that take a
 * repository differ only in how the repository, the globs and the progress handler are given.
 * Results come back as return values, and the client's exceptions reach the caller. Calling
 * HubApi::setShared() first changes the settings that later calls use, whoami() excepted.
 */
#pragma once
// Hub: shortcuts for the common hub operations without making a client. Each forwards to
// HubApi::shared() with the revision "main"; a repository given by its identifier is a
// models repository, and one glob stands for a one-element list. whoami() is the exception:
// it makes a fresh client that carries the given token.

#include <filesystem>
#include <string>
#include <vector>

#include "hub/hub_api.h"

namespace hub {

struct Hub {
  using Repo = hub::Repo;
  using RepoType = hub::RepoType;
  using HubClientError = hub::HubClientError;

  static std::vector<std::string> getFilenames(const Repo& repo,
                                               const std::vector<std::string>& globs);
  static std::vector<std::string> getFilenames(const std::string& repoId,
                                               const std::vector<std::string>& globs);
  static std::vector<std::string> getFilenames(const Repo& repo, const std::string& glob);
  static std::vector<std::string> getFilenames(const std::string& repoId, const std::string& glob);

  // Only the ProgressHandler forms give the handler a default: if the ProgressSpeedHandler forms
  // had one too, a call without a handler would be ambiguous.
  static std::filesystem::path snapshot(const Repo& repo, const std::vector<std::string>& globs,
                                        const HubApi::ProgressHandler& progressHandler = {});
  static std::filesystem::path snapshot(const std::string& repoId,
                                        const std::vector<std::string>& globs,
                                        const HubApi::ProgressHandler& progressHandler = {});
  static std::filesystem::path snapshot(const Repo& repo, const std::string& glob,
                                        const HubApi::ProgressHandler& progressHandler = {});
  static std::filesystem::path snapshot(const std::string& repoId, const std::string& glob,
                                        const HubApi::ProgressHandler& progressHandler = {});
  // A lambda chooses its overload by the arguments it accepts: one taking just the progress object
  // fits ProgressHandler, one that needs the speed as well fits only this type.
  static std::filesystem::path snapshot(const Repo& repo, const std::vector<std::string>& globs,
                                        const HubApi::ProgressSpeedHandler& progressHandler);
  static std::filesystem::path snapshot(const std::string& repoId,
                                        const std::vector<std::string>& globs,
                                        const HubApi::ProgressSpeedHandler& progressHandler);
  static std::filesystem::path snapshot(const Repo& repo, const std::string& glob,
                                        const HubApi::ProgressSpeedHandler& progressHandler);
  static std::filesystem::path snapshot(const std::string& repoId, const std::string& glob,
                                        const HubApi::ProgressSpeedHandler& progressHandler);

  static std::vector<HubApi::FileMetadata> getFileMetadata(const Repo& repo,
                                                           const std::vector<std::string>& globs);
  static std::vector<HubApi::FileMetadata> getFileMetadata(const std::string& repoId,
                                                           const std::vector<std::string>& globs);
  static std::vector<HubApi::FileMetadata> getFileMetadata(const Repo& repo,
                                                           const std::string& glob);
  static std::vector<HubApi::FileMetadata> getFileMetadata(const std::string& repoId,
                                                           const std::string& glob);
  // Gives a single record rather than a list, because one URL names one file; no listing is
  // matched against globs.
  static HubApi::FileMetadata getFileMetadata(const std::string& fileURL);

  // The shared client is neither used nor changed, so asking about a token does not alter what
  // later shortcuts send.
  static Config whoami(const std::string& token);
};

}  // namespace hub
