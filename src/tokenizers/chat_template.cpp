// Chat templates of PreTrainedTokenizer: choosing the template text, the compiled-template
// cache, the rendering context and the truncation of the encoded result.

#include <algorithm>

#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr std::string_view kToolUseTemplate = "tool_use";
constexpr std::string_view kDefaultTemplate = "default";

// The template text the arguments choose.
std::string chooseTemplate(const hub::Config& config,
                           const std::optional<ChatTemplateArgument>& argument,
                           const Tokenizer::Tools& tools) {
  if (argument && argument->kind == ChatTemplateArgument::Kind::literal) return argument->text;
  const hub::Config& entry = config["chatTemplate"];
  if (const auto text = entry.string()) return *text;
  const auto list = entry.array();
  if (!list) throw TokenizerError::missingChatTemplate();
  // Named templates in list order; a name given twice keeps its first template.
  std::vector<std::pair<std::string, std::string>> named;
  for (const hub::Config& item : *list) {
    const auto name = item["name"].string();
    const auto text = item["template"].string();
    if (!name || !text) continue;
    const bool seen = std::any_of(named.begin(), named.end(),
                                  [&](const auto& pair) { return pair.first == *name; });
    if (!seen) named.emplace_back(*name, *text);
  }
  const auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, text] : named)
      if (key == name) return &text;
    return nullptr;
  };
  if (argument) {
    if (const std::string* text = find(argument->text)) return *text;
    throw TokenizerError::chatTemplate("No chat template named \"" + argument->text +
                                       "\" was found in the tokenizer config");
  }
  if (tools && !tools->empty())
    if (const std::string* text = find(kToolUseTemplate)) return *text;
  if (const std::string* text = find(kDefaultTemplate)) return *text;
  throw TokenizerError::missingChatTemplate();
}

}  // namespace
}  // namespace internal

bool PreTrainedTokenizer::hasChatTemplate() const {
  return !tokenizerConfig_["chatTemplate"].isNull();
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(const Messages& messages) const {
  return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, std::nullopt,
                           std::nullopt);
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(const Messages& messages,
                                                            const Tools& tools) const {
  return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, tools, std::nullopt);
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(
    const Messages& messages, const Tools& tools,
    const std::optional<ChatMessage>& additionalContext) const {
  return applyChatTemplate(messages, std::nullopt, true, false, std::nullopt, tools,
                           additionalContext);
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(
    const Messages& messages, const ChatTemplateArgument& chatTemplate) const {
  return applyChatTemplate(messages, chatTemplate, true, false, std::nullopt, std::nullopt,
                           std::nullopt);
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(const Messages& messages,
                                                            std::string_view chatTemplate) const {
  return applyChatTemplate(messages, ChatTemplateArgument::literal(std::string(chatTemplate)));
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(
    const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
    bool addGenerationPrompt, bool truncation, std::optional<std::int64_t> maxLength,
    const Tools& tools) const {
  return applyChatTemplate(messages, chatTemplate, addGenerationPrompt, truncation, maxLength,
                           tools, std::nullopt);
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(
    const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
    bool addGenerationPrompt, bool truncation, std::optional<std::int64_t> maxLength,
    const Tools& tools, const std::optional<ChatMessage>& additionalContext) const {
  const std::string rendered =
      renderChatTemplate(messages, chatTemplate, addGenerationPrompt, tools, additionalContext);
  std::vector<TokenId> ids = encode(rendered, false);
  if (!truncation) return ids;
  // Negative limits count as zero.
  const auto count = static_cast<std::int64_t>(ids.size());
  const std::int64_t limit = std::max<std::int64_t>(0, maxLength.value_or(count));
  const std::int64_t modelLimit =
      std::max<std::int64_t>(0, tokenizerConfig_["modelMaxLength"].integer().value_or(limit));
  const std::int64_t keep = std::min(limit, modelLimit);
  if (keep < count) ids.resize(static_cast<std::size_t>(keep));
  return ids;
}

std::string PreTrainedTokenizer::renderChatTemplate(
    const Messages&, const std::optional<ChatTemplateArgument>& chatTemplate, bool,
    const Tools& tools, const std::optional<ChatMessage>&) const {
  const std::string text = internal::chooseTemplate(tokenizerConfig_, chatTemplate, tools);
  throw TokenizerError::chatTemplate("the template engine is not available yet");
}

std::size_t PreTrainedTokenizer::compiledTemplateCount() const {
  std::lock_guard lock(cacheLock_);
  return compiledChatTemplateCache_.size();
}

}  // namespace tokenizers
