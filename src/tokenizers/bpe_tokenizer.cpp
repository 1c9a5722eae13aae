#include "tokenizers/bpe_tokenizer.h"

#include <cstdio>

#include "base/graphemes.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr char kMergeSeparator = ' ';

// Calls visit(a, b) for every merge of the list in order, or throws for an element that
// names fewer than two symbols. Elements other than strings and arrays take no rank.
template <typename Visit>
void forEachMerge(const hub::Config::Array& list, Visit visit) {
  std::int64_t rank = 0;
  std::string text;  // one buffer for every merge text
  for (const hub::Config& element : list) {
    if (element.kind() == hub::Config::Kind::string) {
      text.clear();
      appendUtf8(text, std::get<hub::BinaryDistinctString>(element.value().variant()).value());
      const std::size_t space = text.find(kMergeSeparator);
      if (space == std::string::npos)
        throw TokenizerConfigError("BPETokenizer merge needs two symbols: " + text);
      const std::size_t end = text.find(kMergeSeparator, space + 1);
      visit(std::string_view(text).substr(0, space),
            std::string_view(text).substr(
                space + 1, end == std::string::npos ? std::string::npos : end - space - 1),
            rank++);
    } else if (element.kind() == hub::Config::Kind::array) {
      const auto parts = element.stringList().value_or(std::vector<std::string>{});
      if (parts.size() < 2)
        throw TokenizerConfigError("BPETokenizer merge needs two symbols: " +
                                   element.description());
      visit(std::string_view(parts[0]), std::string_view(parts[1]), rank++);
    }
  }
}

}  // namespace
}  // namespace internal

bool BytePair::operator==(const BytePair& other) const {
  return base::canonicallyEqual(a, other.a) && base::canonicallyEqual(b, other.b);
}

std::size_t BytePairHash::operator()(const BytePair& pair) const {
  constexpr unsigned kMixShift = 1;
  return static_cast<std::size_t>(base::canonicalHash(pair.a) ^
                                  (base::canonicalHash(pair.b) << kMixShift));
}

std::optional<std::vector<std::vector<std::string>>> BPETokenizer::mergesFromConfig(
    const hub::Config& merges) {
  const auto list = merges.array();
  if (!list) return std::nullopt;
  std::vector<std::vector<std::string>> result;
  result.reserve(list->size());
  for (const hub::Config& element : *list) {
    if (element.kind() == hub::Config::Kind::string) {
      std::vector<std::string> parts;
      const std::string text = *element.string();
      std::size_t start = 0;
      for (std::size_t space = text.find(' '); space != std::string::npos;
           space = text.find(' ', start)) {
        parts.push_back(text.substr(start, space - start));
        start = space + 1;
      }
      parts.push_back(text.substr(start));
      result.push_back(std::move(parts));
    } else if (element.kind() == hub::Config::Kind::array) {
      result.push_back(element.stringList().value_or(std::vector<std::string>{}));
    }
  }
  return result;
}

BPETokenizer::BPETokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                           const AddedTokens& addedTokens) {
  const auto merges = tokenizerData["model"]["merges"].array();
  if (!merges) throw TokenizerConfigError("BPETokenizer requires merges");
  const auto vocab = tokenizerData["model"]["vocab"].dictionary();
  if (!vocab) throw TokenizerError::missingVocab();

  merges_.reserve(merges->size());
  internal::forEachMerge(*merges, [&](std::string_view a, std::string_view b, std::int64_t rank) {
    merges_.addMerge(a, b, rank);
  });

  tokensToIds_.reserve(vocab->size() + addedTokens.size());
  internal::forEachIntegerEntry(*vocab, [&](std::string token, TokenId id) {
    tokensToIds_.insert_or_assign(std::move(token), id);
  });
  for (const auto& [token, id] : addedTokens) tokensToIds_.insert_or_assign(token, id);
  idsToTokens_ = internal::IdToTokenIndex(tokensToIds_);

  const auto readToken = [&](const char* key, std::optional<std::string>& token,
                             std::optional<TokenId>& id) {
    token = internal::tokenText(tokenizerConfig[key]);
    if (token) id = internal::lookup(tokensToIds_, *token);
  };
  readToken("unkToken", unknownToken_, unknownTokenId_);
  readToken("eosToken", eosToken_, eosTokenId_);
  readToken("bosToken", bosToken_, bosTokenId_);
  fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean().value_or(false);
}

namespace {

// What merging a piece holds for each of its symbols while it works: the symbol, its
// character boundary, its two links, and a queued pair (rank and position).
constexpr std::size_t kMergeBytesPerSymbol =
    sizeof(internal::Symbol) + 3 * sizeof(std::size_t) + sizeof(std::int64_t) + sizeof(std::size_t);
// A word's merge holds a few kilobytes and gives them back at once; looking the budget up for
// each of the many words of a text would cost more than merging them. From this many
// symbols (under 60 KB of lists, well inside the budget's allowance) the merge is charged.
constexpr std::size_t kUnchargedMergeSymbols = 1024;

}  // namespace

std::optional<std::int64_t> BPETokenizer::rank(const BytePair& pair) const {
  const internal::MergeRule* rule = merges_.rule(merges_.find(pair.a), merges_.find(pair.b));
  if (!rule) return std::nullopt;
  return rule->rank;
}

std::string_view BPETokenizer::symbolText(std::string_view text,
                                          const std::vector<internal::Symbol>& symbols,
                                          std::size_t i, bool direct) const {
  const std::int32_t spelling = symbols[i].spelling;
  if (spelling >= 0) return merges_.spelling(spelling);
  if (spelling == internal::kCanonicalSpelling && !direct)
    return merges_.canonicalText(symbols[i].id);
  const std::size_t end = i + 1 < symbols.size() ? symbols[i + 1].start : text.size();
  return text.substr(symbols[i].start, end - symbols[i].start);
}

const std::vector<internal::Symbol>& BPETokenizer::mergedSymbols(std::string_view token,
                                                                 bool& direct) const {
  // Reused by every call on this thread: words are short and many.
  thread_local std::vector<internal::Symbol> symbols;
  symbols.clear();
  // Text made only of scalars below U+0300 (all of ASCII and the byte-level alphabet) has one
  // character per scalar, except "\r\n".
  direct = true;
  for (std::size_t offset = 0; offset < token.size();) {
    const std::size_t start = offset;
    const char32_t scalar = base::decodeUtf8(token, offset);
    if (scalar >= internal::MergeTable::kDirectScalars) {
      direct = false;
      break;
    }
    if (scalar == U'\r' && offset < token.size() && token[offset] == '\n') {
      ++offset;
      symbols.push_back({merges_.find(token.substr(start, offset - start)), start});
    } else {
      symbols.push_back({merges_.findDirect(scalar), start});
    }
  }
  if (!direct) {
    symbols.clear();
    const std::vector<std::size_t> bounds = base::graphemeBoundaries(token);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
      symbols.push_back(
          {merges_.find(token.substr(bounds[i], bounds[i + 1] - bounds[i])), bounds[i]});
  }
  if (symbols.size() < kUnchargedMergeSymbols) {
    internal::merge(merges_, symbols);
    return symbols;
  }
  HeldBytesCharge merging(kModelStep);
  merging.charge(symbols.size() * kMergeBytesPerSymbol);
  internal::merge(merges_, symbols);
  return symbols;
}

std::string BPETokenizer::bpe(std::string_view token) const {
  bool direct = true;
  const std::vector<internal::Symbol>& symbols = mergedSymbols(token, direct);
  std::string joined;
  joined.reserve(token.size() * 2);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(symbolText(token, symbols, i, direct));
  }
  return joined;
}

namespace {

// "<0xHH>": short enough to live inside the string, so building it allocates nothing.
std::string byteToken(char byte) {
  constexpr std::size_t kByteTokenSize = sizeof("<0xHH>");
  char buffer[kByteTokenSize];
  std::snprintf(buffer, sizeof buffer, "<0x%02X>", static_cast<unsigned char>(byte));
  return buffer;
}

}  // namespace

std::vector<std::string> BPETokenizer::hexaEncode(std::string_view text) {
  // The byte-level split pattern tiles the text, so its matches' bytes are the text's bytes.
  std::vector<std::string> tokens;
  tokens.reserve(text.size());
  for (const char byte : text) tokens.push_back(byteToken(byte));
  return tokens;
}

std::vector<std::string> BPETokenizer::tokenize(std::string_view text) const {
  ChargedTextList tokens(kModelStep);
  tokenizeInto(text, tokens);
  return tokens.release();
}

void BPETokenizer::tokenizeInto(std::string_view text, ChargedTextList& tokens) const {
  bool direct = true;
  const std::vector<internal::Symbol>& symbols = mergedSymbols(text, direct);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // Symbols are joined by spaces and cut again at every space: spaces inside vanish.
    const std::string_view symbol = symbolText(text, symbols, i, direct);
    std::size_t start = 0;
    while (start <= symbol.size()) {
      std::size_t space = symbol.find(' ', start);
      if (space == std::string_view::npos) space = symbol.size();
      if (space > start) {
        const std::string_view part = symbol.substr(start, space - start);
        const auto id = internal::lookup(tokensToIds_, part);
        if (id && (!unknownTokenId_ || *id != *unknownTokenId_)) {
          tokens.add(part);
        } else {
          // Six bytes for each byte: charged token by token, never built all at once.
          for (const char byte : part) tokens.take(byteToken(byte));
        }
      }
      start = space + 1;
    }
  }
}

std::optional<TokenId> BPETokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = internal::lookup(tokensToIds_, token)) return id;
  return unknownTokenId_;
}

std::optional<std::string_view> BPETokenizer::tokenView(TokenId id) const {
  const std::string* token = idsToTokens_.find(id);
  if (!token) return std::nullopt;
  return std::string_view(*token);
}

std::optional<std::string> BPETokenizer::convertIdToToken(TokenId id) const {
  const std::string* token = idsToTokens_.find(id);
  if (!token) return std::nullopt;
  return *token;
}

}  // namespace tokenizers
