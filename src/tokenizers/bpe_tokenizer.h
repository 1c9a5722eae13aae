#pragma once
// BPETokenizer: the byte-pair model. One pre-tokenized piece is cut into characters (grapheme
// clusters), adjacent symbols are merged by the ranked merge list (lowest rank first, every
// occurrence of a pair in one round, left to right), and each final symbol becomes a token.
//
// Two comparisons meet here: merges match symbols under canonical equivalence ("é" and
// "e\u0301" are one symbol), while the vocabulary looks tokens up by their exact code units.
// A symbol the vocabulary lacks, or that carries the unknown id, is written as its UTF-8
// bytes, "<0xHH>" each; the model never emits the unknown token itself.
//
// Built once from the two configuration trees, immutable afterwards, safe to share between
// threads. Construction rejects: no merge list ("BPETokenizer requires merges",
// TokenizerConfigError); a vocabulary that is no object (TokenizerError::missingVocab); a
// merge with fewer than two symbols (TokenizerConfigError).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "hub/config.h"
#include "tokenizers/bpe_merges.h"
#include "tokenizers/model_support.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

// One merge: the left and the right symbol.
struct BytePair {
  std::string a;
  std::string b;
  // Canonical equivalence of both symbols.
  bool operator==(const BytePair& other) const;
};

struct BytePairHash {
  std::size_t operator()(const BytePair& pair) const;
};

class BPETokenizer : public PreTrainedTokenizerModel {
 public:
  BPETokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
               const AddedTokens& addedTokens);
  // Not copyable: the id map views the keys of the token map.
  BPETokenizer(const BPETokenizer&) = delete;
  BPETokenizer& operator=(const BPETokenizer&) = delete;

  std::vector<std::string> tokenize(std::string_view text) const override;
  void tokenizeInto(std::string_view text, ChargedTextList& tokens) const override;
  // The merged symbols of one piece joined by single spaces.
  std::string bpe(std::string_view token) const;
  // The UTF-8 bytes of the text as "<0xHH>" tokens.
  static std::vector<std::string> hexaEncode(std::string_view text);

  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;
  std::optional<std::string_view> tokenView(TokenId id) const override;

  std::optional<std::string> bosToken() const override { return bosToken_; }
  std::optional<TokenId> bosTokenId() const override { return bosTokenId_; }
  std::optional<std::string> eosToken() const override { return eosToken_; }
  std::optional<TokenId> eosTokenId() const override { return eosTokenId_; }
  std::optional<std::string> unknownToken() const override { return unknownToken_; }
  std::optional<TokenId> unknownTokenId() const override { return unknownTokenId_; }
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

  // The merge list of a "merges" node: strings cut at every U+0020 (empty parts kept), or
  // arrays of strings (other members dropped); other elements skipped. nullopt when the node
  // is no array.
  static std::optional<std::vector<std::vector<std::string>>> mergesFromConfig(
      const hub::Config& merges);

  // The rank of a merge, when the list names it.
  std::optional<std::int64_t> rank(const BytePair& pair) const;

 private:
  // The final symbols of one piece (start = byte offset), in a buffer of the calling thread;
  // `direct` tells whether every character of the piece is below U+0300.
  // The merge's working lists are held within the open HeldBytesBudget while it merges.
  const std::vector<internal::Symbol>& mergedSymbols(std::string_view token, bool& direct) const;
  // The text of symbols[i]: a merged symbol's merge spelling, else the text's own characters.
  std::string_view symbolText(std::string_view text, const std::vector<internal::Symbol>& symbols,
                              std::size_t i, bool direct) const;

  internal::MergeTable merges_;
  TokenToIdMap tokensToIds_;
  internal::IdToTokenIndex idsToTokens_;  // points into tokensToIds_
  std::optional<std::string> bosToken_;
  std::optional<TokenId> bosTokenId_;
  std::optional<std::string> eosToken_;
  std::optional<TokenId> eosTokenId_;
  std::optional<std::string> unknownToken_;
  std::optional<TokenId> unknownTokenId_;
  bool fuseUnknownTokens_ = false;
};

}  // namespace tokenizers
