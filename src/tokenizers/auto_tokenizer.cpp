/*
 * Builds tokenizers from configuration trees, with a static table from class names to
 * constructors. The hub form loads both trees and hands them to the tree form, which looks the
 * configured class name up and falls back to PreTrainedTokenizer. The folder form loads its trees
 * the same way but constructs directly, without the table. The trees pass by const reference into
 * the constructors, and whatever these throw reaches the caller.
 */
#include "tokenizers/auto_tokenizer.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "hub/language_model_configuration.h"
#include "tokenizers/llama_tokenizer.h"
#include "tokenizers/model_support.h"
#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

using TokenizerConstructor = std::function<std::shared_ptr<Tokenizer>(
    const hub::Config& tokenizerConfig, const hub::Config& tokenizerData, bool strict)>;

template <typename Class>
TokenizerConstructor constructorOf() {
  // Captures nothing, since the class is fixed by the template argument. The class needs a
  // (config, data, strict) constructor and must derive from Tokenizer, so that its shared_ptr
  // converts.
  return [](const hub::Config& config, const hub::Config& data, bool strict) {
    return std::make_shared<Class>(config, data, strict);
  };
}

// Tokenizer class name -> tokenizer class; names not listed take PreTrainedTokenizer.
const std::unordered_map<std::string, TokenizerConstructor>& tokenizerClasses() {
  // Built on the first call, which the language makes thread-safe, and only read afterwards.
  static const std::unordered_map<std::string, TokenizerConstructor> classes = {
      {"LlamaTokenizer", constructorOf<LlamaPreTrainedTokenizer>()},
  };
  return classes;
}

// The two trees from the loader: the configuration first, so that a missing one is reported
// before the definition is read.
std::pair<hub::Config, hub::Config> loadTrees(
    const hub::LanguageModelConfigurationFromHub& loader) {
  auto config = loader.tokenizerConfig();
  // Has to stay a statement of its own before the return, which is where tokenizerData() gets
  // called.
  if (!config) throw TokenizerError::missingConfig();
  return {std::move(*config), loader.tokenizerData()};
}

}  // namespace
}  // namespace internal

std::shared_ptr<Tokenizer> AutoTokenizer::from(const hub::Config& tokenizerConfig,
                                               const hub::Config& tokenizerData, bool strict) {
  if (const auto name = internal::tokenizerClassName(tokenizerConfig)) {
    const auto& classes = internal::tokenizerClasses();
    // The match is exact and case-sensitive; an unlisted name leaves the block and shares the
    // fallback with a configuration that gives no name.
    if (const auto found = classes.find(*name); found != classes.end())
      return found->second(tokenizerConfig, tokenizerData, strict);
  }
  return std::make_shared<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

std::shared_ptr<Tokenizer> AutoTokenizer::from(const std::string& pretrained,
                                               const hub::HubApi& hubApi, bool strict) {
  const hub::LanguageModelConfigurationFromHub loader(pretrained, "main", hubApi);
  const auto [config, data] = internal::loadTrees(loader);
  return from(config, data, strict);
}

std::shared_ptr<Tokenizer> AutoTokenizer::from(const std::filesystem::path& modelFolder,
                                               const hub::HubApi& hubApi, bool strict) {
  const hub::LanguageModelConfigurationFromHub loader(modelFolder, hubApi);
  const auto [config, data] = internal::loadTrees(loader);
  return std::make_shared<PreTrainedTokenizer>(config, data, strict);
}

}  // namespace tokenizers
