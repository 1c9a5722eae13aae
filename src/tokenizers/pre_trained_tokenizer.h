#pragma once
// PreTrainedTokenizer: the configurable tokenizer. Built from "tokenizer_config.json" (the
// configuration) and "tokenizer.json" (the definition), it holds a tokenizing model, the added
// and special tokens, a matcher that finds added tokens in text, and four optional pipeline
// components.
//
// An encode and a decode each make at most the text their TextLimits allow (HeldBytesBudget).
//
//   encode:  text -> sections (cut at added tokens)
//                 -> per section: added token as is, or normalize -> pre-tokenize -> model
//                    -> runs of unknown tokens fused
//                 -> post-process -> ids (a token without id is dropped)
//   decode:  ids -> special ids dropped on request -> tokens (ids without one dropped)
//                -> decoder -> joined -> blanks before punctuation removed
//
// A decode works through its tokens a part at a time (cut where the decoder allows), so it
// holds a part's tokens and pieces, not all of them; the tokens of all its ids are charged
// first, from their sizes, so ids of long tokens are refused before any is decoded.
//
// Construction builds the components first, then reads the tokenizer class, so a broken
// component is reported before a missing class. Everything but the chat-template cache is
// fixed at construction; the cache has its own lock, never held while compiling. Encoding
// and decoding are safe from several threads at once.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub/config.h"
#include "templates/limits.h"
#include "tokenizers/added_token_matcher.h"
#include "tokenizers/decoders.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/normalizers.h"
#include "tokenizers/post_processors.h"
#include "tokenizers/pre_tokenizers.h"
#include "tokenizers/tokenizer.h"

namespace templates {
class Template;
}

namespace tokenizers {

// Tokenizer class name -> model constructor; seventeen names, matched exactly.
const std::unordered_map<std::string, PreTrainedTokenizerModelFactory>& knownTokenizers();

class PreTrainedTokenizer;

namespace internal {
// For tests of the chat-template cache: how many compiled templates it holds, and how many
// compilations ran so far (failed ones included).
std::size_t compiledTemplateCount(const PreTrainedTokenizer& tokenizer);
std::size_t templateCompilationCount(const PreTrainedTokenizer& tokenizer);
}  // namespace internal

class PreTrainedTokenizer : public Tokenizer {
 public:
  // Throws TokenizerError, TokenizerConfigError or a model's error. Not strict: an
  // unregistered class prints a warning on standard output and takes the byte-pair model.
  // `limits` bound the text each encode and decode may make (HeldBytesBudget).
  PreTrainedTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                      bool strict, const TextLimits& limits = {});
  ~PreTrainedTokenizer() override;
  PreTrainedTokenizer(const PreTrainedTokenizer&) = delete;
  PreTrainedTokenizer& operator=(const PreTrainedTokenizer&) = delete;

  // --- pipeline steps ---
  virtual std::vector<std::string> preTokenize(std::string_view text,
                                               const PreTokenizerOptions& options) const;
  virtual std::string normalize(std::string_view text) const;
  virtual std::vector<std::string> postProcess(std::vector<std::string> tokens,
                                               bool addSpecialTokens) const;
  virtual std::vector<std::string> decodeTokens(const std::vector<std::string>& tokens) const;
  virtual std::string cleanUp(std::string_view text) const;
  virtual std::vector<std::string> fuseUnknown(std::vector<std::string> tokens) const;

  // --- Tokenizer ---
  std::vector<std::string> tokenize(std::string_view text) const override;
  std::vector<TokenId> encode(std::string_view text) const override { return encode(text, true); }
  std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
  using Tokenizer::decode;
  std::string decode(const std::vector<TokenId>& tokens, bool skipSpecialTokens) const override;
  // The text decode(tokens, skipSpecialTokens) gives, handed to `sink` in parts as it is made:
  // a part at a time where the decoder allows the ids to be cut, the whole at the end where it
  // does not. Refused as decode() is; a refusal may come after parts were handed over.
  void decode(const std::vector<TokenId>& tokens, bool skipSpecialTokens,
              const std::function<void(std::string_view)>& sink) const;
  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;

  std::optional<std::string> bosToken() const override { return model_->bosToken(); }
  std::optional<TokenId> bosTokenId() const override { return model_->bosTokenId(); }
  std::optional<std::string> eosToken() const override { return model_->eosToken(); }
  std::optional<TokenId> eosTokenId() const override { return model_->eosTokenId(); }
  std::optional<std::string> unknownToken() const override { return model_->unknownToken(); }
  std::optional<TokenId> unknownTokenId() const override { return model_->unknownTokenId(); }
  virtual bool fuseUnknownTokens() const { return model_->fuseUnknownTokens(); }

  // --- chat templates ---
  bool hasChatTemplate() const override;
  std::vector<TokenId> applyChatTemplate(const Messages& messages) const override;
  std::vector<TokenId> applyChatTemplate(const Messages& messages,
                                         const Tools& tools) const override;
  std::vector<TokenId> applyChatTemplate(
      const Messages& messages, const Tools& tools,
      const std::optional<ChatMessage>& additionalContext) const override;
  std::vector<TokenId> applyChatTemplate(const Messages& messages,
                                         const ChatTemplateArgument& chatTemplate) const override;
  std::vector<TokenId> applyChatTemplate(const Messages& messages,
                                         std::string_view chatTemplate) const override;
  std::vector<TokenId> applyChatTemplate(const Messages& messages,
                                         const std::optional<ChatTemplateArgument>& chatTemplate,
                                         bool addGenerationPrompt, bool truncation,
                                         std::optional<std::int64_t> maxLength,
                                         const Tools& tools) const override;
  std::vector<TokenId> applyChatTemplate(
      const Messages& messages, const std::optional<ChatTemplateArgument>& chatTemplate,
      bool addGenerationPrompt, bool truncation, std::optional<std::int64_t> maxLength,
      const Tools& tools, const std::optional<ChatMessage>& additionalContext) const override;
  // The full form with the render's budgets set by the caller (the other forms render within
  // the default RenderLimits).
  std::vector<TokenId> applyChatTemplate(const Messages& messages,
                                         const std::optional<ChatTemplateArgument>& chatTemplate,
                                         bool addGenerationPrompt, bool truncation,
                                         std::optional<std::int64_t> maxLength, const Tools& tools,
                                         const std::optional<ChatMessage>& additionalContext,
                                         const templates::RenderLimits& limits) const;
  // The rendered text, before encoding (what the full form encodes).
  std::string renderChatTemplate(const Messages& messages,
                                 const std::optional<ChatTemplateArgument>& chatTemplate,
                                 bool addGenerationPrompt, const Tools& tools,
                                 const std::optional<ChatMessage>& additionalContext,
                                 const templates::RenderLimits& limits = {}) const;

  // --- what construction fixed ---
  const TokenizingModel& model() const { return *model_; }
  const std::unordered_set<std::string>& addedTokens() const { return addedTokens_; }
  const std::unordered_map<std::string, TokenId>& specialTokens() const { return specialTokens_; }
  // Absent when no added token has text, or the alternatives did not compile.
  const std::optional<AddedTokenMatcher>& addedTokensMatcher() const { return addedTokensMatcher_; }
  const std::shared_ptr<PreTokenizer>& preTokenizer() const { return preTokenizer_; }
  const std::shared_ptr<Normalizer>& normalizer() const { return normalizer_; }
  const std::shared_ptr<PostProcessor>& postProcessor() const { return postProcessor_; }
  const std::shared_ptr<Decoder>& decoder() const { return decoder_; }
  const hub::Config& tokenizerConfig() const { return tokenizerConfig_; }
  bool cleanUpTokenizationSpaces() const { return cleanUpTokenizationSpaces_; }
  const TextLimits& textLimits() const { return textLimits_; }

 private:
  std::shared_ptr<const templates::Template> compiledTemplate(const std::string& text) const;
  // The sections of the text: stretches between added tokens, and the added tokens.
  std::vector<std::string> sections(std::string_view text) const;

  std::shared_ptr<TokenizingModel> model_;
  std::unordered_set<std::string> addedTokens_;
  std::unordered_map<std::string, TokenId> specialTokens_;
  std::unordered_set<TokenId> specialTokenIds_;
  std::optional<AddedTokenMatcher> addedTokensMatcher_;
  std::shared_ptr<PreTokenizer> preTokenizer_;
  std::shared_ptr<Normalizer> normalizer_;
  std::shared_ptr<PostProcessor> postProcessor_;
  std::shared_ptr<Decoder> decoder_;
  hub::Config tokenizerConfig_;
  bool cleanUpTokenizationSpaces_ = true;
  TextLimits textLimits_;

  // Template text -> its compiled template, or the pending result of the one caller that is
  // compiling it. Guarded by cacheLock_, which is never held while compiling.
  mutable std::mutex cacheLock_;
  mutable std::unordered_map<std::string,
                             std::shared_future<std::shared_ptr<const templates::Template>>>
      compiledChatTemplateCache_;
  mutable std::atomic<std::size_t> compilationCount_{0};

  friend std::size_t internal::compiledTemplateCount(const PreTrainedTokenizer& tokenizer);
  friend std::size_t internal::templateCompilationCount(const PreTrainedTokenizer& tokenizer);
};

}  // namespace tokenizers
