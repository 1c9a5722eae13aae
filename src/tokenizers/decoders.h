#pragma once
// Decoders: turn the token strings a model gives back for ids into pieces of text.
//
// DecoderFactory::fromConfig builds one from its "decoder" node by "type":
//
//   "Sequence"      DecoderSequence       "decoders" (list, required); members get no added tokens
//   "WordPiece"     WordPieceDecoder      "prefix" (required), "cleanup" false
//   "ByteLevel"     ByteLevelDecoder      the added tokens given to the factory
//   "Replace"       ReplaceDecoder        "content" + "pattern", as the Replace normalizer
//   "ByteFallback"  ByteFallbackDecoder   <0xHH> tokens become UTF-8 text
//   "Fuse"          FuseDecoder           everything joined into one string
//   "Strip"         StripDecoder          "content" (text), "start", "stop" (integers), required
//   "Metaspace"     MetaspaceDecoder      "addPrefixSpace" false, "replacement" "_"
//
// A node without a "type" text gives no decoder (nullptr); any other type text and the
// other malformed nodes are rejected with TokenizerConfigError. Text comparisons (added
// tokens, the WordPiece prefix, the Strip content) are by canonical equivalence. Decoders are
// immutable and thread-safe; decode() never fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/regex.h"
#include "base/unicode.h"
#include "hub/config.h"
#include "tokenizers/string_replace_pattern.h"

namespace tokenizers {

// A set of texts compared by canonical equivalence.
using CanonicalStringSet =
    std::unordered_set<std::string, base::CanonicalHash, base::CanonicalEqual>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // The decoded pieces, charged to the open HeldBytesBudget (what the step did not charge itself).
  std::vector<std::string> decode(const std::vector<std::string>& tokens) const;
  std::vector<std::string> operator()(const std::vector<std::string>& tokens) const {
    return decode(tokens);
  }
  // How errors name this step: "the Replace decoder".
  const std::string& step() const { return step_; }

  // The step's own work, without the charge.
  virtual std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const = 0;

  // Decoding in parts. A list may be cut before a token for which cutsBefore() holds: the
  // tokens before it decoded by decode(), those from it on by decodeFollowing(), give texts
  // that joined are the text decode() gives the whole list, whatever the tokens around.
  //
  //   decode({a, b, c, d}) joined == decode({a, b}) joined + decodeFollowing({c, d}) joined
  //                                                          (when cutsBefore(c))
  virtual bool cutsBefore(std::string_view /*token*/) const { return cutsAnywhere(); }
  // Whether each piece comes from one token alone (and whether it is the first), so that the
  // list can be cut before any token.
  virtual bool cutsAnywhere() const { return false; }
  // Whether cutsBefore() holds before some token at all; a list for a decoder that is never cut
  // is decoded whole, without asking of each token.
  virtual bool cutsSomewhere() const { return cutsAnywhere(); }
  // decode() of tokens that follow tokens decoded already, charged as decode() is.
  std::vector<std::string> decodeFollowing(const std::vector<std::string>& tokens) const;

 protected:
  // decodePieces() of tokens that follow others: the same unless the first token is special.
  virtual std::vector<std::string> followingPieces(const std::vector<std::string>& tokens) const {
    return decodePieces(tokens);
  }

 private:
  friend struct DecoderFactory;
  std::string step_ = "a decoder";
};

struct DecoderFactory {
  // nullptr when the node has no "type" text; throws TokenizerConfigError on a bad node.
  static std::shared_ptr<Decoder> fromConfig(
      const hub::Config& config,
      const std::optional<std::vector<std::string>>& addedTokens = std::nullopt);

 private:
  static std::shared_ptr<Decoder> build(const hub::Config& config,
                                        const std::optional<std::vector<std::string>>& addedTokens);
};

class WordPieceDecoder final : public Decoder {
 public:
  explicit WordPieceDecoder(const hub::Config& config);
  // Continuation pieces lose `prefix` and attach to the piece before; others get a space.
  // An empty list gives an empty list; an empty prefix attaches every later piece unchanged.
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  bool cutsAnywhere() const override { return true; }

  const std::string& prefix() const { return prefix_; }
  bool cleanup() const { return cleanup_; }

 protected:
  std::vector<std::string> followingPieces(const std::vector<std::string>& tokens) const override;

 private:
  std::vector<std::string> pieces(const std::vector<std::string>& tokens, bool following) const;
  std::string cleanUp(std::string text) const;

  std::string prefix_;
  bool cleanup_;
  base::Regex re_;
};

class DecoderSequence final : public Decoder {
 public:
  explicit DecoderSequence(const hub::Config& config);
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  // Every member but the last must work token by token; the last decides on the token as the
  // others have made it.
  bool cutsBefore(std::string_view token) const override;
  bool cutsAnywhere() const override;
  bool cutsSomewhere() const override;

 protected:
  std::vector<std::string> followingPieces(const std::vector<std::string>& tokens) const override;

 private:
  std::vector<std::shared_ptr<Decoder>> decoders_;
};

class ByteLevelDecoder final : public Decoder {
 public:
  explicit ByteLevelDecoder(
      const hub::Config& config,
      const std::optional<std::vector<std::string>>& addedTokens = std::nullopt);
  // Runs of tokens between added tokens are joined, mapped back to bytes through the byte
  // table and read as UTF-8 (ill-formed parts become U+FFFD); added tokens pass unchanged. A
  // character outside the table contributes its own UTF-8 bytes.
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  // Before an added token, or a token whose first byte begins a character: the bytes before it
  // then read as UTF-8 the same on their own.
  bool cutsBefore(std::string_view token) const override;
  bool cutsSomewhere() const override { return true; }

 private:
  CanonicalStringSet addedTokens_;
};

class ReplaceDecoder final : public Decoder {
 public:
  explicit ReplaceDecoder(const hub::Config& config);
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  bool cutsAnywhere() const override { return true; }

 private:
  std::optional<StringReplacePattern> pattern_;
};

class ByteFallbackDecoder final : public Decoder {
 public:
  explicit ByteFallbackDecoder(const hub::Config& /*config*/ = {}) {}
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  // Before a token that is no byte token, or whose byte begins a character.
  bool cutsBefore(std::string_view token) const override;
  bool cutsSomewhere() const override { return true; }

  // The byte of a "<0xHH>" token (sign allowed, value 0 to 255); nullopt for other tokens.
  static std::optional<std::uint8_t> byteValue(std::string_view token);
};

class FuseDecoder final : public Decoder {
 public:
  explicit FuseDecoder(const hub::Config& /*config*/ = {}) {}
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  // The joined text is the same, though a part makes a piece of its own.
  bool cutsBefore(std::string_view /*token*/) const override { return true; }
  bool cutsSomewhere() const override { return true; }
};

class StripDecoder final : public Decoder {
 public:
  explicit StripDecoder(const hub::Config& config);
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  bool cutsAnywhere() const override { return true; }

 private:
  std::string content_;
  std::int64_t start_;
  std::int64_t stop_;
};

class MetaspaceDecoder final : public Decoder {
 public:
  explicit MetaspaceDecoder(const hub::Config& config);
  std::vector<std::string> decodePieces(const std::vector<std::string>& tokens) const override;
  bool cutsAnywhere() const override { return true; }

 protected:
  std::vector<std::string> followingPieces(const std::vector<std::string>& tokens) const override;

 private:
  std::vector<std::string> pieces(const std::vector<std::string>& tokens, bool following) const;
  bool addPrefixSpace_;
  std::string replacement_;
};

}  // namespace tokenizers
