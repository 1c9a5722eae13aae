#pragma once
// AutoTokenizer: ready tokenizers from configuration trees, from a model on the hub, or from a
// local model folder. The trees and hub forms pick the tokenizer class by the configuration's
// "tokenizer_class" ("Fast" removed): "LlamaTokenizer" gives a LlamaPreTrainedTokenizer, every
// other name a PreTrainedTokenizer. The hub and folder forms read the files through
// hub::LanguageModelConfigurationFromHub; the folder form always builds a PreTrainedTokenizer.

#include <filesystem>
#include <memory>
#include <string>

#include "hub/config.h"
#include "hub/hub_api.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

struct AutoTokenizer {
  // Throws what the construction throws.
  static std::shared_ptr<Tokenizer> from(const hub::Config& tokenizerConfig,
                                         const hub::Config& tokenizerData, bool strict = false);
  // The repository's configuration files at revision "main"; the same failures as the folder
  // form below.
  static std::shared_ptr<Tokenizer> from(const std::string& pretrained, const hub::HubApi& hubApi,
                                         bool strict = false);
  // The configuration files of a local folder. Throws the loader's errors,
  // TokenizerError::missingConfig without a tokenizer configuration (before the definition is
  // read), and what the construction throws.
  static std::shared_ptr<Tokenizer> from(const std::filesystem::path& modelFolder,
                                         const hub::HubApi& hubApi, bool strict = false);
};

}  // namespace tokenizers
