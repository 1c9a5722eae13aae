#pragma once
// The contracts of a whole tokenizer and of the model inside it.
//
// Tokenizer: text to ids and back, token/id conversion, special tokens and chat templates.
// The speech engine uses encode, decode, convertTokenToId and convertIdToToken.
// TokenizingModel: turns one pre-tokenized piece into tokens and maps tokens to ids.
//
// Operations with a shared behaviour are virtual with that behaviour as their default
// (the list conversions apply the single conversion element by element, absent results kept
// in place; decode(tokens) is decode(tokens, skipSpecialTokens = false); hasChatTemplate is
// false); the rest are pure. Implementations are immutable after construction and may be
// used from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/config.h"
#include "tokenizers/chat_message.h"
#include "tokenizers/held_bytes_budget.h"

namespace tokenizers {

using TokenId = std::int64_t;
static_assert(HeldBytesBudget::kIdBytes == sizeof(TokenId),
              "a token is charged for the id it becomes");

// The choice of a chat template: a literal template text, or the name of a template in the
// tokenizer configuration.
struct ChatTemplateArgument {
  enum class Kind { literal, name };
  Kind kind = Kind::literal;
  std::string text;

  static ChatTemplateArgument literal(std::string text) { return {Kind::literal, std::move(text)}; }
  static ChatTemplateArgument name(std::string text) { return {Kind::name, std::move(text)}; }
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  virtual std::vector<TokenId> encode(std::string_view text) const = 0;
  virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
  virtual std::vector<TokenId> operator()(std::string_view text, bool addSpecialTokens) const {
    return encode(text, addSpecialTokens);
  }

  virtual std::string decode(const std::vector<TokenId>& tokens) const {
    return decode(tokens, false);
  }
  virtual std::string decode(const std::vector<TokenId>& tokens, bool skipSpecialTokens) const = 0;

  virtual std::optional<TokenId> convertTokenToId(std::string_view token) const = 0;
  virtual std::vector<std::optional<TokenId>> convertTokensToIds(
      const std::vector<std::string>& tokens) const;
  virtual std::optional<std::string> convertIdToToken(TokenId id) const = 0;
  virtual std::vector<std::optional<std::string>> convertIdsToTokens(
      const std::vector<TokenId>& ids) const;

  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<TokenId> bosTokenId() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<TokenId> eosTokenId() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  virtual std::optional<TokenId> unknownTokenId() const = 0;

  virtual bool hasChatTemplate() const { return false; }

  // Chat templates; each form may throw (TokenizerError or the template engine's error).
  using Messages = std::vector<ChatMessage>;
  using Tools = std::optional<std::vector<ChatMessage>>;
  virtual std::vector<TokenId> applyChatTemplate(const Messages& messages) const = 0;
  virtual std::vector<TokenId> applyChatTemplate(const Messages& messages,
                                                 const Tools& tools) const = 0;
  virtual std::vector<TokenId> applyChatTemplate(
      const Messages& messages, const Tools& tools,
      const std::optional<ChatMessage>& additionalContext) const = 0;
  virtual std::vector<TokenId> applyChatTemplate(
      const Messages& messages, const ChatTemplateArgument& chatTemplate) const = 0;
  virtual std::vector<TokenId> applyChatTemplate(const Messages& messages,
                                                 std::string_view chatTemplate) const = 0;
  virtual std::vector<TokenId> applyChatTemplate(
      const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
      bool addGenerationPrompt, bool truncation, std::optional<std::int64_t> maxLength,
      const Tools& tools) const = 0;
  virtual std::vector<TokenId> applyChatTemplate(
      const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
      bool addGenerationPrompt, bool truncation, std::optional<std::int64_t> maxLength,
      const Tools& tools, const std::optional<ChatMessage>& additionalContext) const = 0;
};

// The name under which a model's tokens are charged to the HeldBytesBudget.
inline constexpr std::string_view kModelStep = "the tokenizing model";

class TokenizingModel {
 public:
  virtual ~TokenizingModel() = default;

  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  virtual std::vector<std::string> operator()(std::string_view text) const {
    return tokenize(text);
  }
  // Appends tokenize(text) to `tokens`, each token charged to the open HeldBytesBudget before it
  // is stored; models on the encoding road avoid the extra list, and a model whose tokens can
  // be larger than the text they came from (a byte token for each byte) appends them here.
  virtual void tokenizeInto(std::string_view text, ChargedTextList& tokens) const {
    for (std::string& token : tokenize(text)) tokens.take(std::move(token));
  }

  virtual std::optional<TokenId> convertTokenToId(std::string_view token) const = 0;
  virtual std::vector<std::optional<TokenId>> convertTokensToIds(
      const std::vector<std::string>& tokens) const;
  virtual std::optional<std::string> convertIdToToken(TokenId id) const = 0;
  virtual std::vector<std::optional<std::string>> convertIdsToTokens(
      const std::vector<TokenId>& ids) const;
  // convertIdToToken(id) without a copy: a view of the model's own text, or (by default) of a
  // copy that lives until the next call on the calling thread.
  virtual std::optional<std::string_view> tokenView(TokenId id) const;

  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<TokenId> bosTokenId() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<TokenId> eosTokenId() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  virtual std::optional<TokenId> unknownTokenId() const = 0;
  virtual bool fuseUnknownTokens() const = 0;
};

// A model built from the two configuration trees ("tokenizer_config.json" and
// "tokenizer.json") and the added tokens (text -> id). Models register a constructor of this
// shape; it throws on a configuration it cannot use.
class PreTrainedTokenizerModel : public TokenizingModel {};

using AddedTokens = std::unordered_map<std::string, TokenId>;
using PreTrainedTokenizerModelFactory = std::function<std::shared_ptr<PreTrainedTokenizerModel>(
    const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
    const AddedTokens& addedTokens)>;

}  // namespace tokenizers
