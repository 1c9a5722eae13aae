/*
 * Narrows each overload step by step to one form: a repository identifier becomes a Repo, a lone
 * glob becomes a list, and the form taking both goes to HubApi. That last step works on the copy
 * HubApi::shared() returns, so a setShared() during a running call does not change the client that
 * call uses. Nothing is kept here between calls, and exceptions from the client pass through
 * uncaught. whoami() leaves this path and builds a client of its own.
 */
#include "hub/hub.h"

namespace hub {

namespace internal {
namespace {

// The one revision these shortcuts ask for; a caller that needs another has to use HubApi, whose
// methods take it as an argument.
constexpr const char* kRevision = "main";

Repo modelsRepo(const std::string& id) {
  return Repo{id, RepoType::models};
}

}  // namespace
}  // namespace internal

std::vector<std::string> Hub::getFilenames(const Repo& repo,
                                           const std::vector<std::string>& globs) {
  return HubApi::shared().getFilenames(repo, internal::kRevision, globs);
}
std::vector<std::string> Hub::getFilenames(const std::string& repoId,
                                           const std::vector<std::string>& globs) {
  return getFilenames(internal::modelsRepo(repoId), globs);
}
// The vector is spelled out because passing `glob` bare would pick this same overload again and
// recurse without end. An empty glob still gives a list of one pattern, not the empty list.
std::vector<std::string> Hub::getFilenames(const Repo& repo, const std::string& glob) {
  return getFilenames(repo, std::vector<std::string>{glob});
}
std::vector<std::string> Hub::getFilenames(const std::string& repoId, const std::string& glob) {
  return getFilenames(internal::modelsRepo(repoId), std::vector<std::string>{glob});
}

std::filesystem::path Hub::snapshot(const Repo& repo, const std::vector<std::string>& globs,
                                    const HubApi::ProgressHandler& progressHandler) {
  // The cancellation argument stays at its default, so a caller that must stop a snapshot through
  // a token has to call HubApi::snapshot itself.
  return HubApi::shared().snapshot(repo, internal::kRevision, globs, progressHandler);
}
std::filesystem::path Hub::snapshot(const std::string& repoId,
                                    const std::vector<std::string>& globs,
                                    const HubApi::ProgressHandler& progressHandler) {
  return snapshot(internal::modelsRepo(repoId), globs, progressHandler);
}
std::filesystem::path Hub::snapshot(const Repo& repo, const std::string& glob,
                                    const HubApi::ProgressHandler& progressHandler) {
  return snapshot(repo, std::vector<std::string>{glob}, progressHandler);
}
std::filesystem::path Hub::snapshot(const std::string& repoId, const std::string& glob,
                                    const HubApi::ProgressHandler& progressHandler) {
  return snapshot(internal::modelsRepo(repoId), std::vector<std::string>{glob}, progressHandler);
}
std::filesystem::path Hub::snapshot(const Repo& repo, const std::vector<std::string>& globs,
                                    const HubApi::ProgressSpeedHandler& progressHandler) {
  return HubApi::shared().snapshot(repo, internal::kRevision, globs, progressHandler);
}
std::filesystem::path Hub::snapshot(const std::string& repoId,
                                    const std::vector<std::string>& globs,
                                    const HubApi::ProgressSpeedHandler& progressHandler) {
  return snapshot(internal::modelsRepo(repoId), globs, progressHandler);
}
std::filesystem::path Hub::snapshot(const Repo& repo, const std::string& glob,
                                    const HubApi::ProgressSpeedHandler& progressHandler) {
  return snapshot(repo, std::vector<std::string>{glob}, progressHandler);
}
std::filesystem::path Hub::snapshot(const std::string& repoId, const std::string& glob,
                                    const HubApi::ProgressSpeedHandler& progressHandler) {
  return snapshot(internal::modelsRepo(repoId), std::vector<std::string>{glob}, progressHandler);
}

std::vector<HubApi::FileMetadata> Hub::getFileMetadata(const Repo& repo,
                                                       const std::vector<std::string>& globs) {
  return HubApi::shared().getFileMetadata(repo, internal::kRevision, globs);
}
std::vector<HubApi::FileMetadata> Hub::getFileMetadata(const std::string& repoId,
                                                       const std::vector<std::string>& globs) {
  return getFileMetadata(internal::modelsRepo(repoId), globs);
}
std::vector<HubApi::FileMetadata> Hub::getFileMetadata(const Repo& repo, const std::string& glob) {
  return getFileMetadata(repo, std::vector<std::string>{glob});
}
std::vector<HubApi::FileMetadata> Hub::getFileMetadata(const std::string& repoId,
                                                       const std::string& glob) {
  return getFileMetadata(internal::modelsRepo(repoId), std::vector<std::string>{glob});
}
// The URL is passed on as given, so kRevision plays no part here.
HubApi::FileMetadata Hub::getFileMetadata(const std::string& fileURL) {
  return HubApi::shared().getFileMetadata(fileURL);
}

Config Hub::whoami(const std::string& token) {
  HubApiOptions options;
  // Setting the option, even to an empty text, keeps the constructor from looking for a token in
  // the environment or token files. The endpoint still comes from MH_ENDPOINT or the default, not
  // from a client installed with setShared().
  options.hubToken = token;
  return HubApi(options).whoami();
}

}  // namespace hub
