#pragma once
// AutoTokenizer: ready tokenizers from configuration trees (and, with the hub client, from a
// model on the hub or a local model folder). The trees form picks the tokenizer class by the
// configuration's "tokenizer_class" ("Fast" removed): "LlamaTokenizer" gives a
// LlamaPreTrainedTokenizer, every other name a PreTrainedTokenizer.

#include <memory>

#include "hub/config.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

struct AutoTokenizer {
  // Throws what the construction throws.
  static std::shared_ptr<Tokenizer> from(const hub::Config& tokenizerConfig,
                                         const hub::Config& tokenizerData, bool strict = false);
};

}  // namespace tokenizers
