/*
 * Resolves the special and language token ids once, at construction, and cuts token sequences into
 * words for timing. A split first picks its road by the language of the decoded text:
 * splitTokensOnUnicode groups tokens into pieces that hold complete characters, and
 * splitTokensOnSpaces runs the same grouping and then merges the pieces into blank-separated
 * words. Id lookups, the constructor's included, pass through convertTokenToId, which reports text
 * outside the vocabulary as absent.
 */
#include "engine/models/vevader_tokenizer.h"

#include <array>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/utf.h"
#include "engine/core/constants.h"
#include "engine/core/text_helpers.h"

namespace engine {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The ids of the multilingual vocabulary, used when a vocabulary lacks the token.
struct SpecialTokenFallback {
  std::string_view text;
  std::int64_t id;
};
constexpr SpecialTokenFallback kEndToken{"<|endoftext|>", 50257};
constexpr SpecialTokenFallback kEnglishToken{"<|en|>", 50259};
constexpr SpecialTokenFallback kNoSpeechToken{"<|nospeech|>", 50362};
constexpr SpecialTokenFallback kNoTimestampsToken{"<|notimestamps|>", 50363};
constexpr SpecialTokenFallback kStartOfPreviousToken{"<|startofprev|>", 50361};
constexpr SpecialTokenFallback kStartOfTranscriptToken{"<|startoftranscript|>", 50258};
constexpr SpecialTokenFallback kTimeTokenBegin{"<|0.00|>", 50364};
constexpr SpecialTokenFallback kTranscribeToken{"<|transcribe|>", 50359};
constexpr SpecialTokenFallback kTranslateToken{"<|translate|>", 50358};
constexpr SpecialTokenFallback kWhitespaceToken{" ", 220};

// Languages whose words are not separated by blanks.
constexpr std::array<std::string_view, 6> kUnspacedLanguages = {"zh", "ja", "th",
                                                                "lo", "my", "yue"};

// The grapheme index of the first U+FFFD in `text`, if any.
std::optional<std::size_t> firstReplacementIndex(std::string_view text) {
  if (text.find(kReplacementCharacter) == std::string_view::npos) return std::nullopt;
  std::size_t index = 0;
  for (base::GraphemeIterator it(text); !it.done(); it.next(), ++index) {
    // Searches inside the grapheme instead of comparing it whole, since a combining mark after
    // U+FFFD belongs to the same grapheme.
    if (it.current().find(kReplacementCharacter) != std::string_view::npos) return index;
  }
  return std::nullopt;
}

// Blanks around the mark are ignored, so " ," counts as punctuation; "..." does not, being three
// scalars, and neither does empty text.
bool isPunctuationPiece(std::string_view text) {
  std::u32string scalars = base::toUtf32(base::trimBlanks(text));
  return scalars.size() == 1 && base::isPunctuation(scalars[0]);
}

}  // namespace

VevaderTokenizerWrapper::VevaderTokenizerWrapper(
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer,
    std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(tokenizerFolder)) {
  // Needs a non-null tokenizer, already moved into tokenizer_ by the initializer list. The raw
  // lookup may answer the unknown token's id, and value_or would then not reach the fallback, so
  // this goes through convertTokenToId.
  auto lookUp = [this](const SpecialTokenFallback& token) {
    return convertTokenToId(token.text).value_or(token.id);
  };
  specialTokens_.endToken = lookUp(kEndToken);
  specialTokens_.englishToken = lookUp(kEnglishToken);
  specialTokens_.noSpeechToken = lookUp(kNoSpeechToken);
  specialTokens_.noTimestampsToken = lookUp(kNoTimestampsToken);
  specialTokens_.specialTokenBegin = lookUp(kEndToken);
  specialTokens_.startOfPreviousToken = lookUp(kStartOfPreviousToken);
  specialTokens_.startOfTranscriptToken = lookUp(kStartOfTranscriptToken);
  specialTokens_.timeTokenBegin = lookUp(kTimeTokenBegin);
  specialTokens_.transcribeToken = lookUp(kTranscribeToken);
  specialTokens_.translateToken = lookUp(kTranslateToken);
  specialTokens_.whitespaceToken = lookUp(kWhitespaceToken);
  for (const auto& [name, code] : Constants::languages()) {
    std::optional<std::int64_t> id = convertTokenToId("<|" + code + "|>");
    // A code missing from the vocabulary is left out, with no fallback id, and so is an id that
    // falls among the ordinary text tokens.
    if (id && *id > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*id);
  }
}

std::vector<std::int64_t> VevaderTokenizerWrapper::encode(std::string_view text) const {
  return tokenizer_->encode(text);
}

std::string VevaderTokenizerWrapper::decode(const std::vector<std::int64_t>& tokens) const {
  return tokenizer_->decode(tokens);
}

std::optional<std::int64_t> VevaderTokenizerWrapper::convertTokenToId(
    std::string_view token) const {
  std::optional<std::int64_t> id = tokenizer_->convertTokenToId(token);
  // Models answer the unknown token's id for any text outside the vocabulary; to the engine
  // that text is absent, so its fallbacks (English, the fixed special ids) apply.
  if (id && id == tokenizer_->unknownTokenId() && token != tokenizer_->unknownToken()) {
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> VevaderTokenizerWrapper::convertIdToToken(std::int64_t id) const {
  return tokenizer_->convertIdToToken(id);
}

WordTokens VevaderTokenizerWrapper::splitToWordTokens(
    const std::vector<std::int64_t>& tokenIds) const {
  std::vector<std::int64_t> textTokens;
  for (std::int64_t token : tokenIds) {
    // Special and timestamp tokens would put their markup into the text whose language is judged.
    // They are dropped for that alone: the split below still gets the full list.
    if (token < specialTokens_.specialTokenBegin) textTokens.push_back(token);
  }
  std::optional<std::string> language = dominantLanguage(decode(textTokens));
  for (std::string_view unspaced : kUnspacedLanguages) {
    // An undetected language is nullopt, equals none of the codes and so takes the space road.
    if (language == unspaced) return splitTokensOnUnicode(tokenIds);
  }
  return splitTokensOnSpaces(tokenIds);
}

WordTokens VevaderTokenizerWrapper::splitTokensOnUnicode(
    const std::vector<std::int64_t>& tokens) const {
  WordTokens result;
  if (tokens.empty()) return result;
  std::vector<std::string_view> full;
  std::string fullText = decode(tokens);
  full = base::graphemes(fullText);
  std::size_t offset = 0;
  std::vector<std::int64_t> current;
  for (std::int64_t token : tokens) {
    current.push_back(token);
    // Decodes all pending tokens together, as one token may carry only part of a character. With a
    // character spread over two tokens, the first decodes to U+FFFD at index 0 while full[0] is
    // the real character, so the loop goes on; the second completes it and both form one piece.
    std::string decoded = decode(current);
    if (std::optional<std::size_t> k = firstReplacementIndex(decoded)) {
      // A U+FFFD that the full text has at the same place is part of the text; any other
      // means the pending tokens end inside a multi-byte character.
      std::size_t at = offset + *k;
      bool inText =
          at < full.size() && full[at].find(kReplacementCharacter) != std::string_view::npos;
      if (!inText) continue;
    }
    // offset is the place in `full` where the next piece starts. It has to be advanced before
    // `decoded` is moved away below.
    offset += base::graphemeCount(decoded);
    result.words.push_back(std::move(decoded));
    result.wordTokens.push_back(std::move(current));
    // A moved-from vector has no promised contents; clear makes it empty for the next piece.
    current.clear();
  }
  return result;
}

WordTokens VevaderTokenizerWrapper::splitTokensOnSpaces(
    const std::vector<std::int64_t>& tokens) const {
  WordTokens pieces = splitTokensOnUnicode(tokens);
  WordTokens result;
  for (std::size_t i = 0; i < pieces.words.size(); ++i) {
    const std::string& text = pieces.words[i];
    std::vector<std::int64_t>& pieceTokens = pieces.wordTokens[i];
    // front() is valid because a piece is stored only after a token was pushed to it.
    bool special = pieceTokens.front() >= specialTokens_.specialTokenBegin;
    bool startsWithSpace = !text.empty() && text.front() == ' ';
    if (special || startsWithSpace || isPunctuationPiece(text) || result.words.empty()) {
      result.words.push_back(text);
      result.wordTokens.push_back(std::move(pieceTokens));
    } else {
      // An empty result takes the branch above, so back() is valid here. The piece joins whatever
      // came last, even a punctuation word: " 3", ".", "5" gives " 3" and ".5".
      result.words.back() += text;
      result.wordTokens.back().insert(result.wordTokens.back().end(), pieceTokens.begin(),
                                      pieceTokens.end());
    }
  }
  return result;
}

}  // namespace engine
