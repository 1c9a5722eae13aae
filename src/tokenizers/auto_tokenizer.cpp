#include "tokenizers/auto_tokenizer.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "tokenizers/llama_tokenizer.h"
#include "tokenizers/model_support.h"
#include "tokenizers/pre_trained_tokenizer.h"

namespace tokenizers {

namespace internal {
namespace {

using TokenizerConstructor = std::function<std::shared_ptr<Tokenizer>(
    const hub::Config& tokenizerConfig, const hub::Config& tokenizerData, bool strict)>;

template <typename Class>
TokenizerConstructor constructorOf() {
  return [](const hub::Config& config, const hub::Config& data, bool strict) {
    return std::make_shared<Class>(config, data, strict);
  };
}

// Tokenizer class name -> tokenizer class; names not listed take PreTrainedTokenizer.
const std::unordered_map<std::string, TokenizerConstructor>& tokenizerClasses() {
  static const std::unordered_map<std::string, TokenizerConstructor> classes = {
      {"LlamaTokenizer", constructorOf<LlamaPreTrainedTokenizer>()},
  };
  return classes;
}

}  // namespace
}  // namespace internal

std::shared_ptr<Tokenizer> AutoTokenizer::from(const hub::Config& tokenizerConfig,
                                               const hub::Config& tokenizerData, bool strict) {
  if (const auto name = internal::tokenizerClassName(tokenizerConfig)) {
    const auto& classes = internal::tokenizerClasses();
    if (const auto found = classes.find(*name); found != classes.end())
      return found->second(tokenizerConfig, tokenizerData, strict);
  }
  return std::make_shared<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

}  // namespace tokenizers
