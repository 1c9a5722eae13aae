#pragma once
// BertTokenizer: the WordPiece model of BERT-style vocabularies.
//
// One piece of text goes through two stages:
//   BasicTokenizer      Chinese characters isolated, the text cut at blanks (category Zs and
//                       tab; newlines stay inside words), punctuation split off, letters
//                       lower-cased and accents folded when lower-casing is on; the five
//                       never-split tokens pass whole, but only as whole components.
//   WordpieceTokenizer  every basic token cut greedily into the longest vocabulary pieces
//                       from the left, continuations written "##piece"; a word that cannot be
//                       cut, or is longer than 100 characters, becomes "[UNK]".
//
// The vocabulary compares keys under canonical equivalence: a composed and a decomposed
// spelling find the same entry, and equivalent keys share one entry (the later id wins).
// The unknown token is always "[UNK]", whatever the configuration names. Immutable after
// construction, safe to share between threads.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unicode.h"
#include "hub/config.h"
#include "tokenizers/model_support.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

using CanonicalVocabulary =
    std::unordered_map<std::string, TokenId, base::CanonicalHash, base::CanonicalEqual>;

class BasicTokenizer {
 public:
  explicit BasicTokenizer(bool doLowerCase) : doLowerCase_(doLowerCase) {}
  std::vector<std::string> tokenize(std::string_view text) const;
  bool doLowerCase() const { return doLowerCase_; }
  static const std::vector<std::string>& neverSplit();

 private:
  bool doLowerCase_;
};

class WordpieceTokenizer {
 public:
  static constexpr std::size_t kMaxInputCharsPerWord = 100;
  static constexpr std::string_view kUnknownToken = "[UNK]";

  explicit WordpieceTokenizer(const CanonicalVocabulary* vocab) : vocab_(vocab) {}
  std::vector<std::string> tokenize(std::string_view word) const;

 private:
  const CanonicalVocabulary* vocab_;  // owned by the BertTokenizer
};

class BertTokenizer : public PreTrainedTokenizerModel {
 public:
  static constexpr std::int64_t kMaxLen = 512;  // kept from the format; nothing truncates

  BertTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                const AddedTokens& addedTokens);
  // From values; `merges` has no effect.
  BertTokenizer(CanonicalVocabulary vocab, const std::optional<std::vector<std::string>>& merges,
                bool tokenizeChineseChars, std::optional<std::string> bosToken,
                std::optional<std::string> eosToken, bool fuseUnknownTokens, bool doLowerCase);
  BertTokenizer(const BertTokenizer&) = delete;
  BertTokenizer& operator=(const BertTokenizer&) = delete;

  std::vector<std::string> tokenize(std::string_view text) const override;

  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;
  std::optional<std::string_view> tokenView(TokenId id) const override;

  std::optional<std::string> bosToken() const override { return bosToken_; }
  std::optional<TokenId> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<TokenId> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override {
    return std::string(WordpieceTokenizer::kUnknownToken);
  }
  std::optional<TokenId> unknownTokenId() const override;
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }
  bool tokenizeChineseChars() const { return tokenizeChineseChars_; }

 private:
  void finish(std::optional<std::string> bosToken, std::optional<std::string> eosToken);

  CanonicalVocabulary vocab_;
  IdToTokenMap idsToTokens_;
  BasicTokenizer basicTokenizer_{true};
  WordpieceTokenizer wordpieceTokenizer_{&vocab_};
  bool tokenizeChineseChars_ = true;
  std::optional<std::string> bosToken_;
  std::optional<TokenId> bosTokenId_;
  std::optional<std::string> eosToken_;
  std::optional<TokenId> eosTokenId_;
  bool fuseUnknownTokens_ = false;
};

}  // namespace tokenizers
