#pragma once
// Post-processors: put the tokenizer's special tokens around the model's tokens, and join a
// second sequence (the pair) when one is given. An absent pair and an empty pair differ.
//
// PostProcessorFactory::fromConfig builds one from its "post_processor" node by "type":
//
//   "TemplateProcessing"  TemplateProcessing      "single", "pair" (lists, both required)
//   "ByteLevel"           ByteLevelPostProcessor  the tokens unchanged
//   "RobertaProcessing"   RobertaProcessing       "sep", "cls" (tokens, required),
//                                                 "trimOffset" true, "addPrefixSpace" true
//   "BertProcessing"      BertProcessing          "sep", "cls" (tokens, required)
//   "Sequence"            SequenceProcessing      "processors" (list, required)
//
// Tokens are read by the token rule: ["[SEP]", 102] or a token node; a negative id is no
// token. Roberta's flag is "trimOffset", singular: a "trim_offsets" member is not consulted.
// A node without a "type" text gives no post-processor (nullptr); any other type text and
// the other malformed nodes are rejected with TokenizerConfigError. Post-processors are
// immutable and thread-safe; postProcess() fails only past the open HeldBytesBudget, charging
// every token it adds or copies before it stores it (TokenizerError::tooLong).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/config.h"

namespace tokenizers {

using TokenList = std::vector<std::string>;

// The name under which a post-processor's output is charged to the HeldBytesBudget.
inline constexpr std::string_view kPostProcessorStep = "the post-processor";

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual TokenList postProcess(const TokenList& tokens, const std::optional<TokenList>& tokensPair,
                                bool addSpecialTokens) const = 0;
  TokenList operator()(const TokenList& tokens, const std::optional<TokenList>& tokensPair,
                       bool addSpecialTokens) const {
    return postProcess(tokens, tokensPair, addSpecialTokens);
  }
  // The same, taking the tokens over: a post-processor that keeps them moves them into its
  // result instead of copying, so the tokens are held once. Only copies and added tokens are
  // charged to the open HeldBytesBudget.
  virtual TokenList postProcess(TokenList&& tokens, const std::optional<TokenList>& tokensPair,
                                bool addSpecialTokens) const {
    return postProcess(static_cast<const TokenList&>(tokens), tokensPair, addSpecialTokens);
  }
};

struct PostProcessorFactory {
  // nullptr when the node has no "type" text; throws TokenizerConfigError on a bad node.
  static std::shared_ptr<PostProcessor> fromConfig(const hub::Config& config);
};

class TemplateProcessing final : public PostProcessor {
 public:
  explicit TemplateProcessing(const hub::Config& config);
  TokenList postProcess(const TokenList& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;
  // The first "A" of the template takes the tokens over; another "A" copies them.
  TokenList postProcess(TokenList&& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;

 private:
  TokenList build(const TokenList& tokens, TokenList* owned,
                  const std::optional<TokenList>& tokensPair, bool addSpecialTokens) const;

  hub::Config::Array single_;
  hub::Config::Array pair_;
};

class ByteLevelPostProcessor final : public PostProcessor {
 public:
  explicit ByteLevelPostProcessor(const hub::Config& /*config*/ = {}) {}
  TokenList postProcess(const TokenList& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;
  TokenList postProcess(TokenList&& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;
};

class RobertaProcessing final : public PostProcessor {
 public:
  explicit RobertaProcessing(const hub::Config& config);
  // Always adds the special tokens: cls A sep, or cls A sep sep B sep.
  TokenList postProcess(const TokenList& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;
  TokenList postProcess(TokenList&& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;

  const hub::Config::TokenValue& sep() const { return sep_; }
  const hub::Config::TokenValue& cls() const { return cls_; }
  bool trimOffset() const { return trimOffset_; }
  bool addPrefixSpace() const { return addPrefixSpace_; }

 private:
  std::string trimmed(const std::string& token) const;

  hub::Config::TokenValue sep_;
  hub::Config::TokenValue cls_;
  bool trimOffset_;
  bool addPrefixSpace_;
};

class BertProcessing final : public PostProcessor {
 public:
  explicit BertProcessing(const hub::Config& config);
  TokenList postProcess(const TokenList& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;
  TokenList postProcess(TokenList&& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;

 private:
  hub::Config::TokenValue sep_;
  hub::Config::TokenValue cls_;
};

class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(const hub::Config& config);
  // The pair reaches only the first processor.
  TokenList postProcess(const TokenList& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;
  TokenList postProcess(TokenList&& tokens, const std::optional<TokenList>& tokensPair,
                        bool addSpecialTokens) const override;

 private:
  std::vector<std::shared_ptr<PostProcessor>> processors_;
};

}  // namespace tokenizers
