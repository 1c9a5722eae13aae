// Chat templates of PreTrainedTokenizer: choosing the template text, the compiled-template
// cache, the rendering context and the truncation of the encoded result.

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <unordered_map>

#include "templates/template.h"
#include "templates/template_error.h"
#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr std::string_view kToolUseTemplate = "tool_use";
constexpr std::string_view kDefaultTemplate = "default";
// Configuration keys whose values enter every rendering context.
constexpr std::array<std::string_view, 8> kSpecialTokenAttributes = {
    "bos_token", "eos_token", "unk_token",  "sep_token",
    "pad_token", "cls_token", "mask_token", "additional_special_tokens"};

// The template text the arguments choose.
std::string chooseTemplate(const hub::Config& config,
                           const std::optional<ChatTemplateArgument>& argument,
                           const Tokenizer::Tools& tools) {
  // A literal argument wins before the configuration is read, so it works without a configured
  // template.
  if (argument && argument->kind == ChatTemplateArgument::Kind::literal) return argument->text;
  const hub::Config& entry = config["chatTemplate"];
  // A single configured text serves every other case: a template name in the argument and the
  // presence of tools make no difference here.
  if (const auto text = entry.string()) return *text;
  const auto list = entry.array();
  if (!list) throw TokenizerError::missingChatTemplate();
  // Named templates by name; a name given twice keeps its first template. Hashed, since the
  // configuration comes from outside and may list any number of names.
  std::unordered_map<std::string, std::string> named;
  for (const hub::Config& item : *list) {
    auto name = item["name"].string();
    auto text = item["template"].string();
    // An item counts only when it has both a name and a template text; others are passed over
    // without an error.
    if (name && text) named.try_emplace(std::move(*name), std::move(*text));
  }
  const auto find = [&](const std::string& name) -> const std::string* {
    const auto found = named.find(name);
    return found == named.end() ? nullptr : &found->second;
  };
  // A requested name must exist. There is no fall back to the default template, so a misspelled
  // name is reported rather than silently replaced.
  if (argument) {
    if (const std::string* text = find(argument->text)) return *text;
    throw TokenizerError::chatTemplate("No chat template named \"" + argument->text +
                                       "\" was found in the tokenizer config");
  }
  // An empty tool list counts as no tools. With tools but no "tool_use" entry, the choice goes on
  // to "default".
  if (tools && !tools->empty())
    if (const std::string* text = find(std::string(kToolUseTemplate))) return *text;
  if (const std::string* text = find(std::string(kDefaultTemplate))) return *text;
  throw TokenizerError::missingChatTemplate();
}

// Used for messages and tools alike; an empty vector gives an empty template list, not an absent
// value.
templates::Value listValue(const std::vector<ChatMessage>& messages) {
  templates::Values items;
  items.reserve(messages.size());
  for (const ChatMessage& message : messages) items.push_back(message.templateValue());
  return templates::Value(std::move(items));
}

// The configuration's special tokens, in the configuration's order: texts as they are, an
// object as its "content" text, a list as its texts; null and objects without text content
// are skipped. Any other kind is no value a template takes.
void addSpecialTokenAttributes(const hub::Config& config, templates::ValueDictionary& context) {
  const auto entries = config.dictionary();
  if (!entries) return;
  for (const auto& [key, value] : *entries) {
    const std::string name = key.string();
    // Other keys are skipped before their kind is looked at, so a number under an unrelated key
    // does no harm, while a number under "bos_token" makes the whole rendering throw.
    if (std::ranges::find(kSpecialTokenAttributes, name) == kSpecialTokenAttributes.end()) continue;
    switch (value.kind()) {
      case hub::Config::Kind::null:
        break;
      case hub::Config::Kind::string:
        context.set(name, templates::Value(*value.string()));
        break;
      case hub::Config::Kind::dictionary:
        if (const auto content = value["content"].string())
          context.set(name, templates::Value(*content));
        break;
      case hub::Config::Kind::array: {
        templates::Values texts;
        const auto strings = value.stringList();
        for (const std::string& text : *strings) texts.emplace_back(text);
        context.set(name, templates::Value(std::move(texts)));
        break;
      }
      default:
        throw templates::TemplateError::runtime(std::string(kConversionFailure));
    }
  }
}

}  // namespace
}  // namespace internal

// Tests presence only. A list without a "default" entry still counts, though rendering throws
// unless a name or the tools pick another entry.
bool PreTrainedTokenizer::hasChatTemplate() const {
  return !tokenizerConfig_["chatTemplate"].isNull();
}

// The shorter overloads all end in the longest one. Where they take no such parameter, they fix
// the generation prompt on, truncation off and no maximum length.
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

// The text is taken as the template itself, not as a name: passing "default" here renders that
// word instead of looking up the configured entry.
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

// Supplies default-constructed render limits; callers that need their own use the overload below.
std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(
    const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
    bool addGenerationPrompt, bool truncation, std::optional<std::int64_t> maxLength,
    const Tools& tools, const std::optional<ChatMessage>& additionalContext) const {
  return applyChatTemplate(messages, chatTemplate, addGenerationPrompt, truncation, maxLength,
                           tools, additionalContext, templates::RenderLimits{});
}

std::vector<TokenId> PreTrainedTokenizer::applyChatTemplate(
    const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
    bool addGenerationPrompt, bool truncation, std::optional<std::int64_t> maxLength,
    const Tools& tools, const std::optional<ChatMessage>& additionalContext,
    const templates::RenderLimits& limits) const {
  const std::string rendered = renderChatTemplate(messages, chatTemplate, addGenerationPrompt,
                                                  tools, additionalContext, limits);
  std::vector<TokenId> ids = encode(rendered, false);
  // Without truncation both maxLength and the model's own maximum are ignored.
  if (!truncation) return ids;
  // Negative limits count as zero.
  const auto count = static_cast<std::int64_t>(ids.size());
  // With 10 ids, a maxLength of 6 and a model maximum of 8, 6 ids are kept; without maxLength the
  // limit is the count, 10, and 8 are kept. A maxLength of -1 keeps none.
  const std::int64_t limit = std::max<std::int64_t>(0, maxLength.value_or(count));
  // A missing model maximum falls back to the limit, which leaves the minimum below unchanged.
  const std::int64_t modelLimit =
      std::max<std::int64_t>(0, tokenizerConfig_["modelMaxLength"].integer().value_or(limit));
  const std::int64_t keep = std::min(limit, modelLimit);
  // The test keeps resize from growing the list: 10 ids with a limit of 20 would otherwise gain
  // ten zero ids. The cut drops ids from the end, so the text rendered last is lost first.
  if (keep < count) ids.resize(static_cast<std::size_t>(keep));
  return ids;
}

std::string PreTrainedTokenizer::renderChatTemplate(
    const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
    bool addGenerationPrompt, const Tools& tools,
    const std::optional<ChatMessage>& additionalContext,
    const templates::RenderLimits& limits) const {
  // The template is chosen and compiled before the context is built, so a missing or malformed
  // template is reported ahead of any value that cannot be converted. The shared pointer keeps the
  // template alive through the rendering.
  const auto compiled =
      compiledTemplate(internal::chooseTemplate(tokenizerConfig_, chatTemplate, tools));
  // Later writes replace earlier ones: the additional context may override the messages, and
  // the configuration's special tokens override the additional context.
  templates::ValueDictionary context;
  context.set("messages", internal::listValue(messages));
  context.set("add_generation_prompt", templates::Value(addGenerationPrompt));
  // Absent tools leave the variable unset, while an empty list sets it to an empty list, so a
  // template can tell the two apart.
  if (tools) context.set("tools", internal::listValue(*tools));
  if (additionalContext)
    for (const auto& [key, value] : *additionalContext) context.set(key, value.templateValue());
  internal::addSpecialTokenAttributes(tokenizerConfig_, context);
  return compiled->render(context, nullptr, limits);
}

// The cache maps the full template text to a shared future. The caller that inserts the entry
// compiles and fulfils the promise; the others find the future and wait on it, so callers arriving
// together share one compilation.
std::shared_ptr<const templates::Template> PreTrainedTokenizer::compiledTemplate(
    const std::string& text) const {
  std::promise<std::shared_ptr<const templates::Template>> promise;
  // Stays invalid for the caller that inserts the entry; that is how the code below tells the
  // compiling caller from the waiting ones.
  std::shared_future<std::shared_ptr<const templates::Template>> known;
  {
    std::lock_guard lock(cacheLock_);
    const auto found = compiledChatTemplateCache_.find(text);
    if (found != compiledChatTemplateCache_.end()) {
      known = found->second;
    } else {
      // Lookup and insertion happen under one lock. Releasing it between them would let two
      // callers both miss and compile the same text.
      compiledChatTemplateCache_.emplace(text, promise.get_future().share());
    }
  }
  // Compiled, or being compiled by another caller: wait for that one outside the lock.
  if (known.valid()) return known.get();
  // The first caller of a text compiles it without the lock; callers of the same text wait
  // for this result, callers of other texts go on.
  try {
    // Counted before compiling, so failed attempts are included.
    ++compilationCount_;
    auto compiled = std::make_shared<const templates::Template>(text);
    promise.set_value(compiled);
    return compiled;
  } catch (...) {
    // A failed text is not cached: the next caller tries again.
    {
      std::lock_guard lock(cacheLock_);
      // The entry is erased before the waiters are woken. In the other order, a waiter could get
      // the exception, retry at once and find the failed future still cached. Waiters hold their
      // own copy of the shared future, so the erase does not disturb them.
      compiledChatTemplateCache_.erase(text);
    }
    // Callers already waiting receive the same exception as the compiling caller.
    promise.set_exception(std::current_exception());
    throw;
  }
}

// Counts finished templates and leaves out those still compiling. A zero wait polls each future
// without blocking, which matters because the cache lock is held. Failed texts are not counted, as
// they leave the cache before their future becomes ready.
std::size_t internal::compiledTemplateCount(const PreTrainedTokenizer& tokenizer) {
  std::lock_guard lock(tokenizer.cacheLock_);
  return static_cast<std::size_t>(
      std::ranges::count_if(tokenizer.compiledChatTemplateCache_, [](const auto& entry) {
        return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
}

// Counts compilations started, so it can exceed the number of cached templates after a failure or
// while one is running. The counter is read without the cache lock, just as it is incremented
// without it.
std::size_t internal::templateCompilationCount(const PreTrainedTokenizer& tokenizer) {
  return tokenizer.compilationCount_.load();
}

}  // namespace tokenizers
