#pragma once
// What the three tokenizing models share: reading their configuration (token texts, the
// integer vocabulary object) and the id-keyed reverse map.
//
// Token maps key by the token's exact text (UTF-8 of the configuration's UTF-16 units), so
// "\u00E9" and "e\u0301" stay two tokens. Ids are 64-bit and may be negative, sparse or huge:
// every id-keyed structure is hashed, never a table sized by the largest id.
//
//   TokenToIdMap vocab = internal::integerVocabulary(data["model"]["vocab"]);
//   IdToTokenMap ids = Utils::invert(vocab);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hub/config.h"
#include "tokenizers/tokenizer.h"

namespace tokenizers {

// Hashing std::string keys and looking them up by std::string_view without a copy.
struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

using TokenToIdMap =
    std::unordered_map<std::string, TokenId, TransparentStringHash, std::equal_to<>>;
using IdToTokenMap = std::unordered_map<TokenId, std::string>;

struct Utils {
  // Every entry k -> v becomes v -> k; when several keys share one value, the key visited
  // last wins (the visiting order is the source map's).
  template <typename Map>
  static auto invert(const Map& map) {
    std::unordered_map<typename Map::mapped_type, typename Map::key_type> inverted;
    inverted.reserve(map.size());
    for (const auto& [key, value] : map) inverted.insert_or_assign(value, key);
    return inverted;
  }
};

namespace internal {

// The splitmix64 finalizer: every input bit reaches the low bits that a power-of-two table
// keeps.
inline std::uint64_t mix64(std::uint64_t value) {
  constexpr std::uint64_t kMix1 = 0xBF58476D1CE4E5B9ULL, kMix2 = 0x94D049BB133111EBULL;
  constexpr unsigned kShift1 = 30, kShift2 = 27, kShift3 = 31;
  value = (value ^ (value >> kShift1)) * kMix1;
  value = (value ^ (value >> kShift2)) * kMix2;
  return value ^ (value >> kShift3);
}

// Id -> token text of a token map, built once; the map must outlive the index and never
// change. Open-addressed with linear probing, at most half full: no allocation per id, and
// any id (negative, sparse, huge) hashes into a table sized by the number of tokens. When
// several tokens share an id, the one the map visits last wins.
class IdToTokenIndex {
 public:
  IdToTokenIndex() = default;
  explicit IdToTokenIndex(const TokenToIdMap& tokens);
  const std::string* find(TokenId id) const;

 private:
  struct Slot {
    TokenId id = 0;
    const std::string* token = nullptr;  // nullptr: empty slot
  };
  std::vector<Slot> slots_;
};

// Appends the UTF-8 text of configuration code units to `out`, an unpaired surrogate as
// U+FFFD: what BinaryDistinctString::string() gives, without a string per call.
void appendUtf8(std::string& out, std::u16string_view units);

// A token setting given as a text, or as an object whose "content" is a text.
inline std::optional<std::string> tokenText(const hub::Config& entry) {
  if (auto content = entry["content"].string()) return content;
  return entry.string();
}

// The integer-valued entries of a vocabulary object, in document order; a later key with
// the same text replaces the earlier id. `visit(text, id)` sees every kept entry.
template <typename Visit>
void forEachIntegerEntry(const hub::Config::Dictionary& vocab, Visit visit) {
  for (const auto& [key, value] : vocab) {
    if (value.kind() != hub::Config::Kind::integer) continue;
    std::string text;
    appendUtf8(text, key.value());
    visit(std::move(text), std::get<std::int64_t>(value.value().variant()));
  }
}

// The configuration's tokenizer class with every "Fast" removed ("FastTokenizerFast" ->
// "Tokenizer"); nullopt when it is not a text.
inline std::optional<std::string> tokenizerClassName(const hub::Config& tokenizerConfig) {
  constexpr std::string_view kFast = "Fast";
  auto name = tokenizerConfig["tokenizerClass"].string();
  if (!name) return name;
  for (std::size_t at = name->find(kFast); at != std::string::npos; at = name->find(kFast, at))
    name->erase(at, kFast.size());
  return name;
}

// The id of `token` in any vocabulary map that looks keys up by std::string_view.
template <typename Vocabulary>
std::optional<TokenId> lookup(const Vocabulary& map, std::string_view token) {
  const auto found = map.find(token);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace internal
}  // namespace tokenizers
