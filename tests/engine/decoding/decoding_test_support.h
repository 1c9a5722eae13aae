/*
 * Gives the decoding tests a vocabulary held in two maps and logits arrays filled with one value,
 * so that no tokenizer files are needed. FakeTokenizer decodes through the map from id to text and
 * looks tokens up through the map from text to id; add() writes both, while texts passed to the
 * constructor reach only the first. makeTokenizer() puts it behind the wrapper that the engine
 * code takes. The logits helpers index the flat array by token id, which works because the leading
 * dimensions are 1.
 */
#pragma once
// Shared fixtures of the decoding tests: a scripted general tokenizer with the multilingual
// Vevader layout, scripted logits, and helpers around half-precision arrays.
//
//   auto tokenizer = makeTokenizer();                  // VevaderTokenizerWrapper over
//   FakeTokenizer ml::MultiArray logits = makeLogits(51865, 0.0f);   // [1, 1, V] float16
//   logitAt(logits, 220) == -INFINITY

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf.h"
#include "engine/models/vevader_tokenizer.h"
#include "ml/half.h"
#include "ml/multi_array.h"
#include "ml/test_model.h"
#include "tokenizers/tokenizer.h"

namespace engine_test {

using tokenizers::TokenId;

// Multilingual ids (the fallback ids of the wrapper).
constexpr std::int64_t kEnd = 50257;
constexpr std::int64_t kStart = 50258;
// Language ids count up from here in the order of the test language codes. kTranslate leaves room
// for 99 of them (50259 to 50357); with more, the later add() calls would replace the text of the
// surplus languages.
constexpr std::int64_t kEnglish = 50259;
constexpr std::int64_t kTranslate = 50358;
constexpr std::int64_t kTranscribe = 50359;
constexpr std::int64_t kPrevious = 50361;
constexpr std::int64_t kNoSpeech = 50362;
constexpr std::int64_t kNoTimestamps = 50363;
constexpr std::int64_t kTime = 50364;
constexpr std::int64_t kVocabulary = 51865;
// Timestamps run from 0.00 to 30.00 in steps of 0.02, both ends included, and fill the vocabulary
// exactly: 50364 + 1501 = 51865.
constexpr std::int64_t kTimestampCount = 1501;

// A tokenizer whose ids decode to fixed byte strings; ids without an entry below kEnd decode to
// " t<id>". Decoding joins the bytes and repairs broken UTF-8 with U+FFFD, as byte-level
// tokenizers do.
class FakeTokenizer : public tokenizers::Tokenizer {
 public:
  // The special entries are added after the caller's texts, so they win when a caller uses the
  // same id, 220 included.
  explicit FakeTokenizer(bool withSpecialTokens = true, std::map<TokenId, std::string> text = {}) {
    text_ = std::move(text);
    if (withSpecialTokens) {
      add(kEnd, "<|endoftext|>");
      add(kStart, "<|startoftranscript|>");
      const auto& codes = ml::testLanguageCodes();
      for (std::size_t i = 0; i < codes.size(); ++i) {
        add(kEnglish + static_cast<TokenId>(i), "<|" + codes[i] + "|>");
      }
      add(kTranslate, "<|translate|>");
      add(kTranscribe, "<|transcribe|>");
      add(kPrevious, "<|startofprev|>");
      add(kNoSpeech, "<|nospeech|>");
      add(kNoTimestamps, "<|notimestamps|>");
      for (TokenId k = 0; k < kTimestampCount; ++k) {
        char name[32];
        // Two decimals give each step its own name: k = 50 becomes "<|1.00|>" with id 50414.
        std::snprintf(name, sizeof name, "<|%.2f|>", static_cast<double>(k) * 0.02);
        add(kTime + k, name);
      }
      add(220, " ");
    }
  }

  void add(TokenId id, std::string text) {
    // The text must be copied in as a key before the next line moves it away.
    ids_[text] = id;
    text_[id] = std::move(text);
  }

  // Never fails: an id without an entry gets a made-up text, for example 9 gives " t9", whose
  // leading blank makes it look like the start of a word.
  std::string pieceOf(TokenId id) const {
    auto it = text_.find(id);
    if (it != text_.end()) return it->second;
    return " t" + std::to_string(id);
  }

  // Encoding yields no tokens for any text, so a test has to supply its ids directly.
  std::vector<std::string> tokenize(std::string_view) const override { return {}; }
  std::vector<TokenId> encode(std::string_view) const override { return {}; }
  std::vector<TokenId> encode(std::string_view, bool) const override { return {}; }
  // The repair runs on the joined bytes, not on each piece, so a character split over two tokens
  // comes out whole when both are present. The flag is ignored: special tokens stay in the text.
  std::string decode(const std::vector<TokenId>& tokens, bool) const override {
    std::string bytes;
    for (TokenId t : tokens) bytes += pieceOf(t);
    return base::repairUtf8(bytes);
  }
  // Finds only texts registered through add(). A text given to the constructor decodes but cannot
  // be looked up here.
  std::optional<TokenId> convertTokenToId(std::string_view token) const override {
    auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  // Unlike pieceOf(), this reports an id without an entry as absent.
  std::optional<std::string> convertIdToToken(TokenId id) const override {
    auto it = text_.find(id);
    if (it == text_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<TokenId> bosTokenId() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<TokenId> eosTokenId() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::optional<TokenId> unknownTokenId() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const Messages&) const override { return {}; }
  std::vector<TokenId> applyChatTemplate(const Messages&, const Tools&) const override {
    return {};
  }
  std::vector<TokenId> applyChatTemplate(
      const Messages&, const Tools&, const std::optional<tokenizers::ChatMessage>&) const override {
    return {};
  }
  std::vector<TokenId> applyChatTemplate(const Messages&,
                                         const tokenizers::ChatTemplateArgument&) const override {
    return {};
  }
  std::vector<TokenId> applyChatTemplate(const Messages&, std::string_view) const override {
    return {};
  }
  std::vector<TokenId> applyChatTemplate(const Messages&,
                                         const std::optional<tokenizers::ChatTemplateArgument>&,
                                         bool, bool, std::optional<std::int64_t>,
                                         const Tools&) const override {
    return {};
  }
  std::vector<TokenId> applyChatTemplate(
      const Messages&, const std::optional<tokenizers::ChatTemplateArgument>&, bool, bool,
      std::optional<std::int64_t>, const Tools&,
      const std::optional<tokenizers::ChatMessage>&) const override {
    return {};
  }

 private:
  std::map<TokenId, std::string> text_;
  std::map<std::string, TokenId> ids_;
};

inline std::shared_ptr<engine::VevaderTokenizerWrapper> makeTokenizer(
    std::map<TokenId, std::string> text = {}) {
  return std::make_shared<engine::VevaderTokenizerWrapper>(
      std::make_shared<FakeTokenizer>(true, std::move(text)), std::nullopt);
}

inline ml::MultiArray makeLogits(std::int64_t size, float value = 0.0f) {
  ml::MultiArray logits({1, 1, size}, ml::MultiArrayDataType::float16);
  logits.fill(value);
  return logits;
}

// The index is flat; with shape [1, 1, V] it equals the token id.
inline float logitAt(const ml::MultiArray& logits, std::int64_t id) {
  return static_cast<float>(logits.value(id));
}

// Only negative infinity counts as masked; a very low finite value or positive infinity does not.
inline bool isMasked(const ml::MultiArray& logits, std::int64_t id) {
  return std::isinf(logitAt(logits, id)) && logitAt(logits, id) < 0;
}

}  // namespace engine_test
