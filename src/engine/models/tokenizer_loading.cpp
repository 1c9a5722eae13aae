// The engine's tokenizer loader: a local "tokenizer.json" wins, the variant's hub repository is
// the fallback. Every local failure is only logged, so a damaged copy on disk never stops a
// load that the hub can still serve; when the hub fails too, its error names the local failure
// as well, since that is usually what the user has to mend.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "engine/core/logging.h"
#include "engine/core/model_utilities.h"
#include "engine/core/vevader_error.h"
#include "engine/models/vevader_tokenizer.h"
#include "hub/hub_api.h"
#include "hub/repo.h"
#include "tokenizers/auto_tokenizer.h"
#include "tokenizers/tokenizer_error.h"

namespace engine {

namespace internal {
namespace {

constexpr std::string_view kTokenizerFile = "tokenizer.json";
// Unknown tokenizer classes are refused rather than guessed.
constexpr bool kStrictTokenizerClasses = true;

// The first folder holding a tokenizer definition; every folder tested is logged.
std::optional<std::filesystem::path> firstLocalTokenizerFolder(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& folder : candidates) {
    const auto file = folder / kTokenizerFile;
    std::error_code error;
    const bool found = std::filesystem::exists(file, error);
    Logging::debug("Checking for local tokenizer at " + file.string() + " - " +
                   (found ? "found" : "not found"));
    if (found) return folder;
  }
  return std::nullopt;
}

// The tokenizer built from a local folder, or null (logged, and the reason kept in
// `failure`) when the folder's files do not make one.
std::shared_ptr<tokenizers::Tokenizer> loadLocalTokenizer(const std::filesystem::path& folder,
                                                          const hub::HubApi& hubApi,
                                                          std::string& failure) {
  try {
    return tokenizers::AutoTokenizer::from(folder, hubApi, kStrictTokenizerClasses);
  } catch (const tokenizers::TokenizerError& error) {
    if (error.kind() == tokenizers::TokenizerError::Kind::missingConfig) {
      Logging::debug("Tokenizer configuration not found in local config");
      failure = (folder / "tokenizer_config.json").string() + " is missing";
    } else {
      Logging::debug(std::string("Error loading local tokenizer: ") + error.what());
      failure = "the tokenizer in " + folder.string() + " could not be loaded: " + error.what();
    }
  } catch (const std::exception& error) {
    Logging::debug(std::string("Error loading local tokenizer: ") + error.what());
    failure = "the tokenizer in " + folder.string() + " could not be loaded: " + error.what();
  }
  return nullptr;
}

std::string missingDefinitionIn(const std::vector<std::filesystem::path>& candidates) {
  std::string text = std::string(kTokenizerFile) + " was found in none of ";
  for (std::size_t i = 0; i < candidates.size(); ++i)
    text += (i > 0 ? ", " : "") + candidates[i].string();
  return text;
}

}  // namespace
}  // namespace internal

std::shared_ptr<const VevaderTokenizer> ModelUtilities::loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession) {
  const auto name = tokenizerNameForVariant(variant);
  hub::HubApiOptions options;
  options.downloadBase = tokenizerFolder;
  options.useBackgroundSession = useBackgroundSession;
  const hub::HubApi hubApi(options);
  const auto hubFolder = hubApi.localRepoLocation(hub::Repo{name, hub::RepoType::models});

  // The hub mirror first: what an earlier download left there is the reference copy.
  std::vector<std::filesystem::path> candidates = {hubFolder};
  if (tokenizerFolder) candidates.push_back(*tokenizerFolder);
  candidates.insert(candidates.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

  std::string localFailure;
  if (const auto folder = internal::firstLocalTokenizerFolder(candidates)) {
    Logging::debug("Found local tokenizer at " + folder->string());
    if (auto tokenizer = internal::loadLocalTokenizer(*folder, hubApi, localFailure)) {
      Logging::debug("Loading tokenizer from " + folder->string());
      return std::make_shared<VevaderTokenizerWrapper>(std::move(tokenizer), *folder);
    }
  } else {
    Logging::debug("No tokenizer found in any local search paths");
    localFailure = internal::missingDefinitionIn(candidates);
  }

  Logging::debug("Downloading tokenizer from Hub at " + base::fileUrl(hubFolder));
  std::shared_ptr<tokenizers::Tokenizer> tokenizer;
  try {
    tokenizer = tokenizers::AutoTokenizer::from(name, hubApi, internal::kStrictTokenizerClasses);
  } catch (const std::exception& error) {
    // The hub's own error rides along, so that a caller that knows more about the folders
    // can say why the hub could not help.
    std::throw_with_nested(VevaderError::tokenizerUnavailable(
        "No usable tokenizer: " + localFailure + "; downloading " + name +
        " from the hub failed: " + error.what()));
  }
  return std::make_shared<VevaderTokenizerWrapper>(std::move(tokenizer), hubFolder);
}

std::shared_ptr<const VevaderTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    bool useBackgroundSession) {
  return ModelUtilities::loadTokenizer(variant, tokenizerFolder, {}, useBackgroundSession);
}

}  // namespace engine
