/*
 * Cuts text into vocabulary pieces and maps pieces to ids and back. BertTokenizer::tokenize sets
 * blanks around Chinese characters, passes the result to BasicTokenizer for words and punctuation,
 * then passes each word to WordpieceTokenizer, which looks its candidates up in the vocabulary
 * that the BertTokenizer owns. Both constructors fill vocab_ first and call finish last, because
 * the id-to-token map and the BOS and EOS ids are derived from it there. Characters are graphemes
 * here, except where text is cut at blanks or stripped of marks, which goes scalar by scalar.
 */
#include "tokenizers/wordpiece_tokenizer.h"

#include <array>
#include <utility>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/utf.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr std::string_view kContinuationPrefix = "##";

struct ScalarRange {
  char32_t first;
  char32_t last;
};

// The CJK ideograph blocks whose characters are cut apart before splitting.
constexpr std::array<ScalarRange, 6> kChineseRanges = {{{0x4E00, 0x9FFF},
                                                        {0x3400, 0x4DBF},
                                                        {0x20000, 0x2A6DF},
                                                        {0x2A700, 0x2CEAF},
                                                        {0xF900, 0xFAFF},
                                                        {0x2F800, 0x2FA1F}}};

// ASCII symbols that count as punctuation besides the Unicode P* categories.
constexpr std::array<ScalarRange, 4> kAsciiPunctuation = {
    {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}};

// Both ends of a range belong to it: 0x9FFF is found in the first Chinese range, 0xA000 in none. N
// is deduced, so tables of different lengths share this search.
template <std::size_t N>
bool inRanges(char32_t scalar, const std::array<ScalarRange, N>& ranges) {
  for (const ScalarRange& range : ranges)
    if (scalar >= range.first && scalar <= range.last) return true;
  return false;
}

// Classifies a grapheme by its first scalar, so combining marks that follow do not change the
// answer. Callers pass graphemes, which hold at least one scalar.
char32_t firstScalar(std::string_view character) {
  std::size_t offset = 0;
  return base::decodeUtf8(character, offset);
}

// The ASCII table adds symbols outside the P* categories: '$' (0x24) is a currency symbol in
// Unicode but lies in 0x21 to 0x2F, so it is split off like a comma.
bool isPunctuationCharacter(std::string_view character) {
  const char32_t scalar = firstScalar(character);
  return base::isPunctuation(scalar) || inRanges(scalar, kAsciiPunctuation);
}

// Diacritics removed: the decomposed text without its nonspacing marks, composed again.
std::string foldDiacritics(std::string_view text) {
  // ASCII holds no combining marks and is its own normal form, so the two normalizations can be
  // skipped.
  if (base::isAscii(text)) return std::string(text);
  const std::string decomposed = base::nfd(text);
  std::string kept;
  kept.reserve(decomposed.size());
  for (std::size_t offset = 0; offset < decomposed.size();) {
    const char32_t scalar = base::decodeUtf8(decomposed, offset);
    // "é" decomposes into 'e' and U+0301; the mark is dropped and 'e' stays.
    if (!base::isNonspacingMark(scalar)) base::appendUtf8(kept, scalar);
  }
  // Decomposing also takes apart what carries no nonspacing mark, such as Hangul syllables, so the
  // rest has to be composed again.
  return base::nfc(kept);
}

// "a中b" becomes "a 中 b". Two neighbours get two blanks between them, which yields an empty
// component that emits nothing.
std::string isolateChineseCharacters(std::string_view text) {
  if (base::isAscii(text)) return std::string(text);
  std::string rewritten;
  rewritten.reserve(text.size());
  for (const std::string_view character : base::graphemes(text)) {
    if (inRanges(firstScalar(character), kChineseRanges)) {
      rewritten.push_back(' ');
      rewritten.append(character);
      rewritten.push_back(' ');
    } else {
      rewritten.append(character);
    }
  }
  return rewritten;
}

}  // namespace
}  // namespace internal

const std::vector<std::string>& BasicTokenizer::neverSplit() {
  static const std::vector<std::string> tokens = {"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"};
  return tokens;
}

std::vector<std::string> BasicTokenizer::tokenize(std::string_view text) const {
  const std::string folded = doLowerCase_ ? internal::foldDiacritics(text) : std::string(text);
  std::vector<std::string> tokens;
  const auto splitComponent = [&](std::string_view component) {
    for (const std::string& never : neverSplit()) {
      // Compared before lower-casing, which would turn "[SEP]" into "[sep]". With lower-casing on,
      // "[SEP]." is no whole component and falls apart into "[", "sep", "]" and ".".
      if (base::canonicallyEqual(component, never)) {
        tokens.emplace_back(component);
        return;
      }
    }
    const std::string lowered = doLowerCase_ ? base::toLower(component) : std::string(component);
    std::string current;
    for (const std::string_view character : base::graphemes(lowered)) {
      if (!internal::isPunctuationCharacter(character)) {
        current.append(character);
        continue;
      }
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // word.
      current.clear();
      tokens.emplace_back(character);
    }
    if (!current.empty()) tokens.push_back(std::move(current));
  };
  // Components between blanks, empty ones included (they emit nothing).
  std::size_t start = 0;
  for (std::size_t offset = 0; offset < folded.size();) {
    // decodeUtf8 moves offset past the scalar, so the start of the blank is kept here: in "a b"
    // the component ends at 1 and the next one starts at 2.
    const std::size_t at = offset;
    const char32_t scalar = base::decodeUtf8(folded, offset);
    if (base::isBlank(scalar)) {
      splitComponent(std::string_view(folded).substr(start, at - start));
      start = offset;
    }
  }
  // No blank follows the last component, so the loop leaves it for this call.
  splitComponent(std::string_view(folded).substr(start));
  return tokens;
}

// Takes the longest match at each start and never goes back on it. With "un" and "##able" in the
// vocabulary, "unable" shrinks to "un", then the rest matches as "##able". A word of 100
// characters costs at most 5050 lookups.
std::vector<std::string> WordpieceTokenizer::tokenize(std::string_view word) const {
  // The bounds include both ends of the word, so n characters give n + 1 entries and character i
  // spans bounds[i] to bounds[i + 1].
  const std::vector<std::size_t> bounds = base::graphemeBoundaries(word);
  const std::size_t characters = bounds.size() - 1;
  if (characters > kMaxInputCharsPerWord) return {std::string(kUnknownToken)};
  std::vector<std::string> pieces;
  std::string candidate;
  for (std::size_t start = 0; start < characters;) {
    bool found = false;
    for (std::size_t end = characters; end > start; --end) {
      candidate.assign(start > 0 ? internal::kContinuationPrefix : std::string_view());
      candidate.append(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (vocab_->contains(candidate)) {
        pieces.push_back(candidate);
        start = end;
        found = true;
        break;
      }
    }
    // One stretch without a match discards the pieces already found, so the whole word gives a
    // single unknown token.
    if (!found) return {std::string(kUnknownToken)};
  }
  return pieces;
}

// Sources are merged with insert_or_assign, so a later one overrides an earlier one: the model's
// vocabulary, then the "addedTokens" of the data, then the addedTokens argument. Entries without
// an id or content are skipped, and a missing vocabulary throws.
BertTokenizer::BertTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                             const AddedTokens& addedTokens) {
  const auto vocab = tokenizerData["model"]["vocab"].dictionary();
  if (!vocab) throw TokenizerError::missingVocab();
  tokenizeChineseChars_ = tokenizerConfig["handleChineseChars"].boolean().value_or(true);
  fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean().value_or(false);
  basicTokenizer_ = BasicTokenizer(tokenizerConfig["doLowerCase"].boolean().value_or(true));

  vocab_.reserve(vocab->size() + addedTokens.size());
  internal::forEachIntegerEntry(*vocab, [&](std::string token, TokenId id) {
    vocab_.insert_or_assign(std::move(token), id);
  });
  if (const auto added = tokenizerData["addedTokens"].array()) {
    for (const hub::Config& entry : *added) {
      const auto id = entry["id"].integer();
      const auto content = entry["content"].string();
      if (id && content) vocab_.insert_or_assign(*content, *id);
    }
  }
  for (const auto& [token, id] : addedTokens) vocab_.insert_or_assign(token, id);
  finish(tokenizerConfig["bosToken"].string(), tokenizerConfig["eosToken"].string());
}

BertTokenizer::BertTokenizer(CanonicalVocabulary vocab,
                             const std::optional<std::vector<std::string>>& /*merges*/,
                             bool tokenizeChineseChars, std::optional<std::string> bosToken,
                             std::optional<std::string> eosToken, bool fuseUnknownTokens,
                             bool doLowerCase)
    : vocab_(std::move(vocab)),
      basicTokenizer_(doLowerCase),
      tokenizeChineseChars_(tokenizeChineseChars),
      fuseUnknownTokens_(fuseUnknownTokens) {
  finish(std::move(bosToken), std::move(eosToken));
}

// Runs once vocab_ is complete. A BOS or EOS token that the vocabulary lacks keeps its text but
// gets no id.
void BertTokenizer::finish(std::optional<std::string> bosToken,
                           std::optional<std::string> eosToken) {
  idsToTokens_ = Utils::invert(vocab_);
  const auto idOf = [this](const std::optional<std::string>& token) -> std::optional<TokenId> {
    if (!token) return std::nullopt;
    return internal::lookup(vocab_, *token);
  };
  bosToken_ = std::move(bosToken);
  eosToken_ = std::move(eosToken);
  bosTokenId_ = idOf(bosToken_);
  eosTokenId_ = idOf(eosToken_);
}

std::vector<std::string> BertTokenizer::tokenize(std::string_view text) const {
  const std::string prepared =
      tokenizeChineseChars_ ? internal::isolateChineseCharacters(text) : std::string(text);
  std::vector<std::string> pieces;
  for (const std::string& word : basicTokenizer_.tokenize(prepared)) {
    for (std::string& piece : wordpieceTokenizer_.tokenize(word))
      pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::optional<TokenId> BertTokenizer::unknownTokenId() const {
  return internal::lookup(vocab_, WordpieceTokenizer::kUnknownToken);
}

// A token that is not found gets the id of "[UNK]"; the result is empty only if the vocabulary
// lacks that too.
std::optional<TokenId> BertTokenizer::convertTokenToId(std::string_view token) const {
  if (const auto id = internal::lookup(vocab_, token)) return id;
  return unknownTokenId();
}

// The view points into idsToTokens_, so it must not outlive the tokenizer.
std::optional<std::string_view> BertTokenizer::tokenView(TokenId id) const {
  const auto found = idsToTokens_.find(id);
  if (found == idsToTokens_.end()) return std::nullopt;
  return std::string_view(found->second);
}

std::optional<std::string> BertTokenizer::convertIdToToken(TokenId id) const {
  const auto found = idsToTokens_.find(id);
  if (found == idsToTokens_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tokenizers
