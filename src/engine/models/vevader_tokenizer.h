#pragma once
// VevaderTokenizer: the engine's only view of a tokenizer. Beside plain encoding and decoding it
// knows the fixed Vevader special tokens, the set of language tokens, and how a token sequence
// splits into words for word timings. VevaderTokenizerWrapper is the one implementation; it
// wraps any tokenizers::Tokenizer and is immutable after construction, so one wrapper may serve
// several decoding passes at once.
//
//   auto tokenizer = std::make_shared<VevaderTokenizerWrapper>(general, folder);
//   tokenizer->specialTokens().endToken;                 // id of "<|endoftext|>", else 50257
//   auto [words, wordTokens] = tokenizer->splitToWordTokens(ids);  // equal lengths
//
// Invariants: specialTokenBegin == endToken (both are looked up as "<|endoftext|>"); every id
// at or above specialTokenBegin is a special token, every id at or above timeTokenBegin a
// timestamp; allLanguageTokens holds only ids above specialTokenBegin.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizers/tokenizer.h"

namespace engine {

struct SpecialTokens {
  std::int64_t endToken = 0;
  std::int64_t englishToken = 0;
  std::int64_t noSpeechToken = 0;
  std::int64_t noTimestampsToken = 0;
  std::int64_t specialTokenBegin = 0;
  std::int64_t startOfPreviousToken = 0;
  std::int64_t startOfTranscriptToken = 0;
  std::int64_t timeTokenBegin = 0;
  std::int64_t transcribeToken = 0;
  std::int64_t translateToken = 0;
  std::int64_t whitespaceToken = 0;

  bool operator==(const SpecialTokens&) const = default;
};

// Words and the tokens each is made of; both lists have the same length.
struct WordTokens {
  std::vector<std::string> words;
  std::vector<std::vector<std::int64_t>> wordTokens;
};

class VevaderTokenizer {
 public:
  virtual ~VevaderTokenizer() = default;

  virtual std::vector<std::int64_t> encode(std::string_view text) const = 0;
  virtual std::string decode(const std::vector<std::int64_t>& tokens) const = 0;
  virtual std::optional<std::int64_t> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
  virtual const SpecialTokens& specialTokens() const = 0;
  virtual const std::set<std::int64_t>& allLanguageTokens() const = 0;
  virtual WordTokens splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const = 0;
};

class VevaderTokenizerWrapper : public VevaderTokenizer {
 public:
  // Looks up every special token (fixed fallback ids for missing ones) and the language tokens
  // of Constants::languages(). Cannot fail.
  VevaderTokenizerWrapper(std::shared_ptr<const tokenizers::Tokenizer> tokenizer,
                          std::optional<std::filesystem::path> tokenizerFolder);

  std::vector<std::int64_t> encode(std::string_view text) const override;
  std::string decode(const std::vector<std::int64_t>& tokens) const override;
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(std::int64_t id) const override;
  const SpecialTokens& specialTokens() const override { return specialTokens_; }
  const std::set<std::int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }

  // Text recognised as Chinese, Japanese, Cantonese, Thai, Lao or Burmese splits into complete
  // characters; anything else into blank-separated words with lone punctuation on its own.
  WordTokens splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const override;

  const std::shared_ptr<const tokenizers::Tokenizer>& tokenizer() const { return tokenizer_; }
  const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

 private:
  WordTokens splitTokensOnUnicode(const std::vector<std::int64_t>& tokens) const;
  WordTokens splitTokensOnSpaces(const std::vector<std::int64_t>& tokens) const;

  std::shared_ptr<const tokenizers::Tokenizer> tokenizer_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  SpecialTokens specialTokens_;
  std::set<std::int64_t> allLanguageTokens_;
};

}  // namespace engine
