#pragma once
// LlamaPreTrainedTokenizer: the tokenizer of the Llama class. Before the base construction it
// rewrites the definition: without "legacy" (an explicit false), the normalizer goes and the
// pre-tokenizer becomes Metaspace ("▁", prefix space, first section only); in every case a
// post-processor that is not already a template processing is replaced by one built from the
// configuration's "add_bos_token" / "add_eos_token" flags. Non-legacy tokenization writes
// "▁" for blanks and puts one in front, dropping it again when a special token follows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/config.h"
#include "tokenizers/pre_trained_tokenizer.h"

namespace tokenizers {

// The template post-processor the flags ask for, or nullopt when `processorConfig` already
// describes a template processing. Throws TokenizerError::mismatchedConfig when a flag is set
// without its token, TokenizerConfigError when `processorConfig` is rejected.
std::optional<hub::Config> maybeUpdatePostProcessor(
    const hub::Config& tokenizerConfig, const std::optional<hub::Config>& processorConfig);

class LlamaPreTrainedTokenizer : public PreTrainedTokenizer {
 public:
  LlamaPreTrainedTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                           bool strict);

  std::vector<std::string> tokenize(std::string_view text) const override;
  bool isLegacy() const { return isLegacy_; }

 private:
  bool isLegacy_;
};

}  // namespace tokenizers
