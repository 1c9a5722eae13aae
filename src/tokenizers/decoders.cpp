/*
 * Turns a model's token strings into pieces of text by a rule picked from the configuration's
 * "type" text. decode() and decodeFollowing() wrap the chosen rule's virtual method and charge its
 * result to the thread's HeldBytesBudget. A sequence feeds the list one member returns into the
 * next. Each rule also answers where a token list may be cut, and that answer has to agree with
 * how its pieces are made, so the two must be changed together.
 */
#include "tokenizers/decoders.h"

#include "base/graphemes.h"
#include "base/utf.h"
#include "tokenizers/byte_level_table.h"
#include "tokenizers/config_reading.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/string_split.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

// A whitespace character followed by punctuation or a contraction ending. Group 1 holds what
// follows the whitespace, so replacing the match by "$1" drops just that whitespace: "Hello ,"
// becomes "Hello,".
constexpr std::string_view kWordPieceCleanupPattern = R"(\s(\.|\?|\!|\,|'\s|n't|'m|'s|'ve|'re))";
constexpr std::string_view kByteTokenPrefix = "<0x";
constexpr std::string_view kByteTokenSuffix = ">";
// "<0x" + two characters + ">".
constexpr std::size_t kByteTokenLength = 6;
constexpr int kHexBase = 16;
constexpr int kLargestByte = 255;

// The byte length of the first `count` characters of `text` when they are, one by one,
// canonically equivalent to the characters of `prefix`; nullopt otherwise.
std::optional<std::size_t> canonicalPrefixLength(std::string_view text, std::string_view prefix) {
  const std::vector<std::string_view> wanted = base::graphemes(prefix);
  // Stays 0 for an empty prefix, so the caller then cuts nothing off and the token still counts as
  // a continuation.
  std::size_t offset = 0;
  base::GraphemeIterator it(text);
  for (const auto& character : wanted) {
    if (it.done() || !base::canonicallyEqual(it.current(), character)) return std::nullopt;
    // Measured in `text`, not in `prefix`: equivalent characters can differ in length, as a
    // composed é takes 2 bytes and a decomposed one 3.
    offset = it.offset() + it.current().size();
    it.next();
  }
  return offset;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the two middle characters as a base-16 integer with an optional sign.
std::optional<int> readHex(std::string_view digits) {
  int sign = 1;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    sign = digits[0] == '-' ? -1 : 1;
    digits.remove_prefix(1);
  }
  // Catches a lone sign as well as empty input, since the sign has been removed by now.
  if (digits.empty()) return std::nullopt;
  int value = 0;
  for (const char c : digits) {
    const int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    // "E4" goes 0, 14, 14 * 16 + 4 = 228. The one caller passes two characters, so the value
    // cannot overflow.
    value = value * kHexBase + digit;
  }
  return sign * value;
}

// A byte that continues a UTF-8 character rather than beginning one.
bool isContinuationByte(unsigned char byte) {
  // The top two bits decide: 0xA9 & 0xC0 is 0x80, a continuation; 0xC3 & 0xC0 is 0xC0, the start
  // of a character.
  constexpr unsigned char kMask = 0xC0, kContinuation = 0x80;
  return (byte & kMask) == kContinuation;
}

// Callers gather a whole run of bytes first. Given half of a multi-byte character, the repair
// would treat it as ill-formed although the other half is in the next token.
std::string decodeBytes(const std::string& bytes) {
  return base::repairUtf8(bytes);
}

}  // namespace
}  // namespace internal

// --- factory -------------------------------------------------------------------------------

std::vector<std::string> Decoder::decode(const std::vector<std::string>& tokens) const {
  // Taken before the work so that chargeRest() can tell what the step charged by itself and add
  // just the difference.
  const std::size_t spentBefore = HeldBytesBudget::spent();
  std::vector<std::string> pieces = decodePieces(tokens);
  HeldBytesBudget::chargeRest(HeldBytesBudget::heldSize(pieces), spentBefore, step_);
  return pieces;
}

std::vector<std::string> Decoder::decodeFollowing(const std::vector<std::string>& tokens) const {
  const std::size_t spentBefore = HeldBytesBudget::spent();
  std::vector<std::string> pieces = followingPieces(tokens);
  HeldBytesBudget::chargeRest(HeldBytesBudget::heldSize(pieces), spentBefore, step_);
  return pieces;
}

std::shared_ptr<Decoder> DecoderFactory::fromConfig(
    const hub::Config& config, const std::optional<std::vector<std::string>>& addedTokens) {
  std::shared_ptr<Decoder> made = build(config, addedTokens);
  // build() returns a decoder only when the type text exists, so the dereference has a value here.
  // The name is set after construction, so a constructor still sees the default step name.
  if (made) made->step_ = "the " + *internal::componentType(config) + " decoder";
  return made;
}

std::shared_ptr<Decoder> DecoderFactory::build(
    const hub::Config& config, const std::optional<std::vector<std::string>>& addedTokens) {
  const auto type = internal::componentType(config);
  if (!type) return nullptr;
  if (*type == "Sequence") return std::make_shared<DecoderSequence>(config);
  if (*type == "WordPiece") return std::make_shared<WordPieceDecoder>(config);
  if (*type == "ByteLevel") return std::make_shared<ByteLevelDecoder>(config, addedTokens);
  if (*type == "Replace") return std::make_shared<ReplaceDecoder>(config);
  if (*type == "ByteFallback") return std::make_shared<ByteFallbackDecoder>(config);
  if (*type == "Fuse") return std::make_shared<FuseDecoder>(config);
  if (*type == "Strip") return std::make_shared<StripDecoder>(config);
  if (*type == "Metaspace") return std::make_shared<MetaspaceDecoder>(config);
  throw TokenizerConfigError("Unsupported Decoder type: " + *type);
}

// --- WordPiece -----------------------------------------------------------------------------

WordPieceDecoder::WordPieceDecoder(const hub::Config& config)
    : cleanup_(internal::readFlag(config, "cleanup", false)),
      re_(internal::kWordPieceCleanupPattern) {
  const auto prefix = config["prefix"].string();
  // The key must be present, but an empty text is accepted.
  if (!prefix) throw TokenizerConfigError("Missing `prefix` configuration for WordPieceDecoder.");
  prefix_ = *prefix;
}

std::string WordPieceDecoder::cleanUp(std::string text) const {
  // The whitespace rule runs first, then the literal replacement. Both look at one piece at a
  // time, which keeps pieces independent of each other as cutsAnywhere() promises.
  return replacingOccurrences(re_.replaceAll(text, "$1"), " do not", " don't");
}

std::vector<std::string> WordPieceDecoder::decodePieces(
    const std::vector<std::string>& tokens) const {
  return pieces(tokens, false);
}

std::vector<std::string> WordPieceDecoder::followingPieces(
    const std::vector<std::string>& tokens) const {
  return pieces(tokens, true);
}

std::vector<std::string> WordPieceDecoder::pieces(const std::vector<std::string>& tokens,
                                                  bool following) const {
  std::vector<std::string> result;
  result.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string piece;
    // The first token of a whole list gets no space and keeps even a leading prefix. With prefix
    // "##", {"play", "##ing", "now"} gives "play", "ing", " now". When `following` is set, index 0
    // is not the start of the text and takes the branches below.
    if (i == 0 && !following) {
      piece = tokens[i];
    } else if (const auto length = internal::canonicalPrefixLength(tokens[i], prefix_)) {
      piece = tokens[i].substr(*length);
    } else {
      piece = " " + tokens[i];
    }
    result.push_back(cleanup_ ? cleanUp(std::move(piece)) : std::move(piece));
  }
  return result;
}

// --- Sequence ------------------------------------------------------------------------------

DecoderSequence::DecoderSequence(const hub::Config& config) {
  const auto list = config["decoders"].array();
  if (!list) throw TokenizerConfigError("No decoders in Sequence");
  for (const auto& entry : *list) {
    // An entry without a "type" text yields nullptr and is skipped, while an unsupported type
    // throws out of this constructor. Going through fromConfig() also gives each member its own
    // step name for errors.
    if (auto member = DecoderFactory::fromConfig(entry)) decoders_.push_back(std::move(member));
  }
}

std::vector<std::string> DecoderSequence::decodePieces(
    const std::vector<std::string>& tokens) const {
  std::vector<std::string> current = tokens;
  // Calls decode(), not decodePieces(), so every intermediate list is charged under its member's
  // name. The sequence's own decode() then finds those charges made and does not count the last
  // list again.
  for (const auto& member : decoders_) current = member->decode(current);
  return current;
}

std::vector<std::string> DecoderSequence::followingPieces(
    const std::vector<std::string>& tokens) const {
  std::vector<std::string> current = tokens;
  // Every member is told that the list follows others, since any of them may treat a first token
  // differently.
  for (const auto& member : decoders_) current = member->decodeFollowing(current);
  return current;
}

bool DecoderSequence::cutsAnywhere() const {
  for (const auto& member : decoders_) {
    if (!member->cutsAnywhere()) return false;
  }
  // Also the answer for a sequence without members, which returns its tokens unchanged, one piece
  // for each.
  return true;
}

bool DecoderSequence::cutsSomewhere() const {
  if (decoders_.empty()) return true;
  // A member before the last that merges tokens breaks the link between a token and the piece the
  // last one sees. Replace then Fuse can be cut; Replace, ByteFallback, Fuse cannot, because
  // ByteFallback may join several tokens into one piece.
  for (std::size_t i = 0; i + 1 < decoders_.size(); ++i) {
    if (!decoders_[i]->cutsAnywhere()) return false;
  }
  return decoders_.back()->cutsSomewhere();
}

bool DecoderSequence::cutsBefore(std::string_view token) const {
  if (decoders_.empty()) return true;
  // The token as the members before the last make it is looked at, then let go.
  const std::size_t spentBefore = HeldBytesBudget::spent();
  // Every return below goes through this, giving back what the trial decoding charged. Otherwise
  // asking about many tokens would use up the budget without any text being kept.
  const auto answer = [&](bool cuts) {
    HeldBytesBudget::release(HeldBytesBudget::spent() - spentBefore);
    return cuts;
  };
  std::vector<std::string> made{std::string(token)};
  for (std::size_t i = 0; i + 1 < decoders_.size(); ++i) {
    if (!decoders_[i]->cutsAnywhere()) return answer(false);
    // decodeFollowing() because a token with a cut before it has others in front; decode() could
    // drop a leading space that the real decoding keeps.
    made = decoders_[i]->decodeFollowing(made);
    // The last member judges exactly one token, and front() below needs the list to be non-empty.
    if (made.size() != 1) return answer(false);
  }
  return answer(decoders_.back()->cutsBefore(made.front()));
}

// --- ByteLevel -----------------------------------------------------------------------------

ByteLevelDecoder::ByteLevelDecoder(const hub::Config& /*config*/,
                                   const std::optional<std::vector<std::string>>& addedTokens) {
  if (addedTokens) addedTokens_.insert(addedTokens->begin(), addedTokens->end());
}

std::vector<std::string> ByteLevelDecoder::decodePieces(
    const std::vector<std::string>& tokens) const {
  std::vector<std::string> result;
  std::string pendingBytes;
  // Kept apart from pendingBytes because a run of empty tokens adds no bytes yet still yields one
  // empty piece.
  bool pending = false;
  auto flush = [&] {
    if (!pending) return;
    result.push_back(internal::decodeBytes(pendingBytes));
    pendingBytes.clear();
    pending = false;
  };
  for (const auto& token : tokens) {
    if (!addedTokens_.empty() && addedTokens_.contains(token)) {
      // The bytes gathered so far come before this token in the text, so they are written out
      // first. An added token also ends the run: bytes on its two sides are never read as one
      // character.
      flush();
      result.push_back(token);
      continue;
    }
    // Bytes collect across tokens, because a character may be split between them: 0xC3 from one
    // token and 0xA9 from the next read together as é.
    pending = true;
    // Table characters never join a neighbour into one grapheme cluster, so the lookup goes
    // scalar by scalar. A scalar outside the table (no byte-level vocabulary holds one)
    // keeps its own UTF-8 bytes rather than being dropped.
    for (std::size_t offset = 0; offset < token.size();) {
      const std::size_t start = offset;
      // Moves `offset` past the scalar, which is why the loop has no step of its own and [start,
      // offset) is the scalar's own bytes.
      const char32_t scalar = base::decodeUtf8(token, offset);
      if (const auto byte = decodeByteLevelScalar(scalar)) {
        pendingBytes.push_back(static_cast<char>(*byte));
      } else {
        pendingBytes.append(token, start, offset - start);
      }
    }
  }
  flush();
  return result;
}

bool ByteLevelDecoder::cutsBefore(std::string_view token) const {
  // decodePieces() flushes before an added token, so a cut here leaves the earlier bytes as they
  // were.
  if (!addedTokens_.empty() && addedTokens_.contains(std::string(token))) return true;
  // An empty token has no first byte to judge, and what follows it may continue the character
  // before it.
  if (token.empty()) return false;
  std::size_t offset = 0;
  const char32_t scalar = base::decodeUtf8(token, offset);
  const auto byte = decodeByteLevelScalar(scalar);
  // Mirrors decodePieces(): a scalar outside the table contributes its own UTF-8 bytes, the first
  // of which is the token's first byte.
  const auto first = byte ? *byte : static_cast<unsigned char>(token.front());
  return !internal::isContinuationByte(first);
}

// --- Replace -------------------------------------------------------------------------------

ReplaceDecoder::ReplaceDecoder(const hub::Config& config)
    : pattern_(StringReplacePattern::from(config)) {}

std::vector<std::string> ReplaceDecoder::decodePieces(
    const std::vector<std::string>& tokens) const {
  // Without a usable pattern the tokens pass through unchanged.
  if (!pattern_) return tokens;
  std::vector<std::string> result;
  result.reserve(tokens.size());
  for (const auto& token : tokens) result.push_back(pattern_->apply(token, step()));
  return result;
}

// --- ByteFallback --------------------------------------------------------------------------

std::optional<std::uint8_t> ByteFallbackDecoder::byteValue(std::string_view token) {
  // The exact length makes the two characters at offset 3 the whole number: "<0xE4>" gives "E4",
  // which is 228. The prefix is compared by case, so "<0XE4>" is an ordinary token.
  if (token.size() != internal::kByteTokenLength ||
      !token.starts_with(internal::kByteTokenPrefix) ||
      !token.ends_with(internal::kByteTokenSuffix)) {
    return std::nullopt;
  }
  const auto value = internal::readHex(token.substr(internal::kByteTokenPrefix.size(), 2));
  // A negative reading is no byte: such a token is an ordinary one.
  if (!value || *value < 0 || *value > internal::kLargestByte) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

bool ByteFallbackDecoder::cutsBefore(std::string_view token) const {
  const auto byte = byteValue(token);
  // An ordinary token flushes the bytes before it, and a byte that begins a character does not
  // complete an earlier one. For é as "<0xC3>", "<0xA9>", a cut is allowed before the first token
  // but not before the second.
  return !byte || !internal::isContinuationByte(*byte);
}

std::vector<std::string> ByteFallbackDecoder::decodePieces(
    const std::vector<std::string>& tokens) const {
  std::vector<std::string> result;
  std::string pendingBytes;
  for (const auto& token : tokens) {
    if (const auto byte = byteValue(token)) {
      // Adds no piece yet: {"a", "<0xC3>", "<0xA9>", "b"} comes out as three pieces, "a", "é",
      // "b". Each byte token adds one byte, so a non-empty buffer is enough to show an open run.
      pendingBytes.push_back(static_cast<char>(*byte));
      continue;
    }
    if (!pendingBytes.empty()) {
      result.push_back(internal::decodeBytes(pendingBytes));
      pendingBytes.clear();
    }
    result.push_back(token);
  }
  // A run that reaches the end of the list has no ordinary token after it to flush it.
  if (!pendingBytes.empty()) result.push_back(internal::decodeBytes(pendingBytes));
  return result;
}

// --- Fuse ----------------------------------------------------------------------------------

std::vector<std::string> FuseDecoder::decodePieces(const std::vector<std::string>& tokens) const {
  std::string joined;
  for (const auto& token : tokens) joined += token;
  // One piece whatever the input; an empty list gives a single empty string.
  return {joined};
}

// --- Strip ---------------------------------------------------------------------------------

StripDecoder::StripDecoder(const hub::Config& config) {
  const auto content = config["content"].string();
  if (!content) {
    throw TokenizerConfigError("Incorrect StripDecoder configuration: can't parse `content`.");
  }
  const auto start = config["start"].integer();
  if (!start)
    throw TokenizerConfigError("Incorrect StripDecoder configuration: can't parse `start`.");
  const auto stop = config["stop"].integer();
  if (!stop)
    throw TokenizerConfigError("Incorrect StripDecoder configuration: can't parse `stop`.");
  content_ = *content;
  // Both are counts, not positions: `start` limits the characters removed at the front, `stop`
  // those removed at the end. A negative count removes nothing, as its loop never starts.
  start_ = *start;
  stop_ = *stop;
}

std::vector<std::string> StripDecoder::decodePieces(const std::vector<std::string>& tokens) const {
  std::vector<std::string> result;
  result.reserve(tokens.size());
  for (const auto& token : tokens) {
    const std::vector<std::string_view> characters = base::graphemes(token);
    std::size_t first = 0;
    std::size_t last = characters.size();
    // Stops at the first character that differs, so start_ is an upper limit: with content "_" and
    // start 1, "__a" becomes "_a".
    for (std::int64_t n = 0; n < start_ && first < last; ++n) {
      if (!base::canonicallyEqual(characters[first], content_)) break;
      ++first;
    }
    // Works on what the front pass left and cannot cross it. For "___" with start and stop both 2,
    // `first` reaches 2, then `last` goes from 3 to 2 and nothing remains.
    for (std::int64_t n = 0; n < stop_ && last > first; ++n) {
      if (!base::canonicallyEqual(characters[last - 1], content_)) break;
      --last;
    }
    if (first == last) {
      // Keeps one piece for each token. It also covers an empty token, for which characters[first]
      // below would be out of range.
      result.emplace_back();
      continue;
    }
    // The characters are views into `token`, in order and adjacent, so one range from the first
    // kept to the end of the last holds them all.
    const char* begin = characters[first].data();
    const char* end = characters[last - 1].data() + characters[last - 1].size();
    result.emplace_back(begin, end);
  }
  return result;
}

// --- Metaspace -----------------------------------------------------------------------------

MetaspaceDecoder::MetaspaceDecoder(const hub::Config& config)
    : addPrefixSpace_(internal::readFlag(config, "addPrefixSpace", false)),
      replacement_(config["replacement"].string("_")) {}

std::vector<std::string> MetaspaceDecoder::decodePieces(
    const std::vector<std::string>& tokens) const {
  return pieces(tokens, false);
}

std::vector<std::string> MetaspaceDecoder::followingPieces(
    const std::vector<std::string>& tokens) const {
  return pieces(tokens, true);
}

std::vector<std::string> MetaspaceDecoder::pieces(const std::vector<std::string>& tokens,
                                                  bool following) const {
  std::vector<std::string> result;
  result.reserve(tokens.size());
  for (const auto& token : tokens) {
    // Charged before the text is built, so a replacement that would pass the bound throws first.
    // decode() later adds what this leaves out, such as the string objects that hold the pieces.
    HeldBytesBudget::charge(replacedSize(token, replacement_, " "), step());
    result.push_back(replacingOccurrences(token, replacement_, " "));
  }
  // Drops one space at the very start of the text. With replacement "▁", {"▁Hello", "▁world"}
  // gives "Hello", " world"; as a following part it gives " Hello", " world", since that space
  // separates it from the text before.
  if (!following && addPrefixSpace_ && !result.empty() && result.front().starts_with(' ')) {
    result.front().erase(0, 1);
  }
  return result;
}

}  // namespace tokenizers
