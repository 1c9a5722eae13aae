#pragma once
// AutoTokenizer: ready tokenizers from configuration trees or from a local model folder.
// The trees form picks the tokenizer class by the configuration's "tokenizer_class" ("Fast"
// removed): "LlamaTokenizer" gives a LlamaPreTrainedTokenizer, every other name a
// PreTrainedTokenizer. The folder form reads the files through
// hub::LanguageModelConfigurationFromHub and always builds a PreTrainedTokenizer.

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
  // The configuration files of a local folder. Throws the loader's errors,
  // TokenizerError::missingConfig without a tokenizer configuration (before the definition is
  // read), and what the construction throws.
  static std::shared_ptr<Tokenizer> from(const std::filesystem::path& modelFolder,
                                         const hub::HubApi& hubApi, bool strict = false);
};

}  // namespace tokenizers
