/*
 * Checks what the tokenizer types promise whatever model stands behind them: the error texts, the
 * behaviour the base classes build on their virtual methods, and the table between bytes and
 * characters. Two small classes override the virtual methods, so the list conversions, the call
 * operators and the one-argument decode are those of TokenizingModel and Tokenizer. The table
 * tests go from the range of the characters to round trips and then to single entries, and show
 * that 256 bytes and 256 characters pair off in both directions.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/text.h"
#include "base/utf.h"
#include "tokenizers/byte_level_table.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {
namespace {

TEST(TokenizerErrorTest, Messages) {
  // Each row pairs an error with its whole text. The argument goes in as it is: O'Brien keeps its
  // apostrophe inside the quotes, and an empty argument leaves the fixed text with its trailing
  // space.
  const std::pair<TokenizerError, const char*> cases[] = {
      {TokenizerError::unsupportedTokenizer("O'Brien"),
       "The tokenizer type 'O'Brien' is not supported."},
      {TokenizerError::chatTemplate(""), "Chat template error: "},
      {TokenizerError::chatTemplate("x"), "Chat template error: x"},
      {TokenizerError::tooLong("9 > 8"), "Input is too long: 9 > 8"},
      {TokenizerError::mismatchedConfig("bos"), "Tokenizer configuration mismatch: bos"},
      {TokenizerError::missingConfig(), "Tokenizer configuration is missing."},
      {TokenizerError::missingTokenizerClassInConfig(),
       "The tokenizer class is not specified in the configuration."},
      {TokenizerError::missingVocab(),
       "Vocabulary file is missing from the tokenizer configuration."},
      {TokenizerError::malformedVocab(), "The vocabulary file is malformed or corrupted."},
      {TokenizerError::missingChatTemplate(),
       "This tokenizer does not have a chat template, and no template was passed."},
  };
  for (const auto& [error, message] : cases) {
    // Both sides are C strings, whose addresses EXPECT_EQ would compare; EXPECT_STREQ compares the
    // characters.
    EXPECT_STREQ(error.what(), message);
    EXPECT_EQ(error.errorDescription(), message);
  }
  EXPECT_EQ(TokenizerError::unsupportedTokenizer("X").kind(),
            TokenizerError::Kind::unsupportedTokenizer);
  // The payload is the bare argument, without the fixed text that what() puts before it.
  EXPECT_EQ(TokenizerError::tooLong("p").payload(), "p");
}

// A two-token model, to check the shared list conversions.
class TinyModel final : public TokenizingModel {
 public:
  std::vector<std::string> tokenize(std::string_view text) const override {
    return {std::string(text)};
  }
  // 0 is a real id, so a missing token is told by nullopt; callers must test the optional and not
  // the number in it.
  std::optional<TokenId> convertTokenToId(std::string_view token) const override {
    if (token == "a") return 0;
    if (token == "b") return 1;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenId id) const override {
    if (id == 0) return "a";
    if (id == 1) return "b";
    return std::nullopt;
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<TokenId> bosTokenId() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<TokenId> eosTokenId() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::optional<TokenId> unknownTokenId() const override { return std::nullopt; }
  bool fuseUnknownTokens() const override { return false; }
};

TEST(TokenizingModelTest, ListConversionsKeepAbsentEntriesInPlace) {
  const TinyModel model;
  // The unknown token stands between two known ones, so {1, nullopt, 0} shows that an entry is
  // neither dropped nor moved.
  EXPECT_EQ(model.convertTokensToIds({"b", "zzz", "a"}),
            (std::vector<std::optional<TokenId>>{1, std::nullopt, 0}));
  EXPECT_TRUE(model.convertTokensToIds({}).empty());
  EXPECT_EQ(model.convertIdsToTokens({7, 0}),
            (std::vector<std::optional<std::string>>{std::nullopt, "a"}));
  EXPECT_EQ(model("ab"), model.tokenize("ab"));
}

// A tokenizer over single letters: "a" is 0, "b" is 1, and "<s>" (2) is its only special
// token. It defines what the contract requires and takes the shared behaviour for the rest.
class LetterTokenizer final : public Tokenizer {
 public:
  std::vector<std::string> tokenize(std::string_view text) const override {
    std::vector<std::string> tokens;
    // Cuts by char, so a token is one byte. "<s>" written in the text becomes "<", "s" and ">",
    // none of which has an id: encode gives the special id through its flag only.
    for (const char c : text) tokens.emplace_back(1, c);
    return tokens;
  }
  std::vector<TokenId> encode(std::string_view text) const override { return encode(text, true); }
  std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override {
    std::vector<TokenId> ids;
    if (addSpecialTokens) ids.push_back(kSpecial);
    for (const auto& token : tokenize(text)) {
      // A token without an id is dropped in silence, so there may be fewer ids than letters:
      // encode("axb", false) gives {0, 1}.
      if (const auto id = convertTokenToId(token)) ids.push_back(*id);
    }
    return ids;
  }
  std::string decode(const std::vector<TokenId>& tokens, bool skipSpecialTokens) const override {
    std::string text;
    for (const TokenId id : tokens) {
      // Skipping comes before the lookup, so the special token leaves nothing in the text. An id
      // without a token, such as 9, becomes "?" in either mode.
      if (skipSpecialTokens && id == kSpecial) continue;
      text += convertIdToToken(id).value_or("?");
    }
    return text;
  }
  std::optional<TokenId> convertTokenToId(std::string_view token) const override {
    if (token == "a") return 0;
    if (token == "b") return 1;
    if (token == "<s>") return kSpecial;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenId id) const override {
    if (id == 0) return "a";
    if (id == 1) return "b";
    if (id == kSpecial) return "<s>";
    return std::nullopt;
  }
  std::optional<std::string> bosToken() const override { return "<s>"; }
  std::optional<TokenId> bosTokenId() const override { return kSpecial; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<TokenId> eosTokenId() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::optional<TokenId> unknownTokenId() const override { return std::nullopt; }

  // Every overload ends in noTemplate, so whichever one a call resolves to, the caller gets the
  // missingChatTemplate error and never an empty list.
  std::vector<TokenId> applyChatTemplate(const Messages&) const override { return noTemplate(); }
  std::vector<TokenId> applyChatTemplate(const Messages&, const Tools&) const override {
    return noTemplate();
  }
  std::vector<TokenId> applyChatTemplate(const Messages&, const Tools&,
                                         const std::optional<ChatMessage>&) const override {
    return noTemplate();
  }
  std::vector<TokenId> applyChatTemplate(const Messages&,
                                         const ChatTemplateArgument&) const override {
    return noTemplate();
  }
  std::vector<TokenId> applyChatTemplate(const Messages&, std::string_view) const override {
    return noTemplate();
  }
  std::vector<TokenId> applyChatTemplate(const Messages&,
                                         const std::optional<ChatTemplateArgument>&, bool, bool,
                                         std::optional<std::int64_t>, const Tools&) const override {
    return noTemplate();
  }
  std::vector<TokenId> applyChatTemplate(const Messages&,
                                         const std::optional<ChatTemplateArgument>&, bool, bool,
                                         std::optional<std::int64_t>, const Tools&,
                                         const std::optional<ChatMessage>&) const override {
    return noTemplate();
  }

 private:
  // Has to stay apart from 0 and 1, the ids of the letters, because decode skips whatever equals
  // it.
  static constexpr TokenId kSpecial = 2;
  // Never returns, yet has the vector type so that the overrides can use it in a return statement.
  [[noreturn]] static std::vector<TokenId> noTemplate() {
    throw TokenizerError::missingChatTemplate();
  }
};

TEST(TokenizerTest, SharedBehaviour) {
  const LetterTokenizer tokenizer;
  // The one-argument decode can be called through the base only: LetterTokenizer's own decode
  // hides the inherited ones and takes two arguments.
  const Tokenizer& contract = tokenizer;
  EXPECT_FALSE(contract.hasChatTemplate());
  // decode(tokens) is decode(tokens, skipSpecialTokens = false), the empty list included.
  for (const std::vector<TokenId>& ids :
       {std::vector<TokenId>{}, std::vector<TokenId>{2, 0, 1}, std::vector<TokenId>{9}}) {
    EXPECT_EQ(contract.decode(ids), contract.decode(ids, false));
  }
  EXPECT_EQ(contract.decode({2, 0, 1}), "<s>ab");
  EXPECT_EQ(contract.decode({2, 0, 1}, true), "ab");
  // The call operator is encode(text, addSpecialTokens).
  EXPECT_EQ(contract("ab", true), contract.encode("ab", true));
  EXPECT_EQ(contract("ab", false), contract.encode("ab", false));
  // The two checks above compare one call with another, and both could be wrong alike; this one
  // fixes the ids themselves, without the leading 2.
  EXPECT_EQ(contract("ab", false), (std::vector<TokenId>{0, 1}));
  // List conversions keep their length; entries without an answer stay, absent.
  EXPECT_EQ(contract.convertTokensToIds({"a", "zz"}),
            (std::vector<std::optional<TokenId>>{0, std::nullopt}));
  EXPECT_TRUE(contract.convertTokensToIds({}).empty());
  // A negative id is answered like an unknown one, absent in its place, and not with an exception.
  EXPECT_EQ(contract.convertIdsToTokens({1, -1, 2}),
            (std::vector<std::optional<std::string>>{"b", std::nullopt, "<s>"}));
  EXPECT_TRUE(contract.convertIdsToTokens({}).empty());
  try {
    contract.applyChatTemplate(Tokenizer::Messages{});
    ADD_FAILURE() << "a tokenizer without a template applied one";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::missingChatTemplate);
  }
}

TEST(ByteLevelTableTest, CharactersArePrintableAndOutsideWhiteSpace) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::u32string scalars = base::toUtf32(byteEncoder()[byte]);
    // Stops the test before scalars[0] is read, which stands for the whole entry only if there is
    // exactly one scalar.
    ASSERT_EQ(scalars.size(), 1u) << byte;
    const char32_t c = scalars[0];
    EXPECT_GE(c, U'\u0021') << byte;
    // The bound follows from a count: 33 bytes up to 0x20, 34 from 0x7F to 0xA0, and 0xAD have no
    // character of their own. These 68 take U+0100 to U+0143.
    EXPECT_LE(c, U'\u0143') << byte;
    EXPECT_FALSE(base::isWhitespace(c)) << byte;
    EXPECT_FALSE(base::isControl(c)) << byte;
    // This character and the next lie between the two bounds, so the range checks alone would let
    // them through.
    EXPECT_NE(c, U'\u00A0');
    EXPECT_NE(c, U'\u00AD');
  }
}

TEST(ByteLevelTableTest, RoundTripsAllBytesAndCharacters) {
  const auto& encoder = byteEncoder();
  const auto& decoder = byteDecoder();
  ASSERT_EQ(decoder.size(), 256u);
  // Counts distinct characters: if two bytes shared one, the set would end with fewer than 256.
  std::set<std::string> characters;
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string& character = encoder[byte];
    characters.insert(character);
    EXPECT_EQ(decoder.at(character), byte);
    EXPECT_EQ(decodeByteLevelCharacter(character), byte);
    EXPECT_EQ(decodeByteLevelScalar(base::toUtf32(character).at(0)), byte);
  }
  EXPECT_EQ(characters.size(), 256u);
  // The loop above goes from bytes to characters; this one starts from the decoder's entries and
  // leads back.
  for (const auto& [character, byte] : decoder) EXPECT_EQ(encoder[byte], character);
}

TEST(ByteLevelTableTest, KnownEntries) {
  const auto& encoder = byteEncoder();
  // Bytes without a character of their own are numbered from U+0100 in byte order. 0x20 has 32
  // such bytes before it and gets U+0120; 0x7F is the next, since 0x21 to 0x7E stand for
  // themselves, and gets U+0121.
  const std::map<unsigned, const char*> cases = {
      {0x41, "A"},      {0x20, "\u0120"}, {0x0A, "\u010A"}, {0x0D, "\u010D"},
      {0x00, "\u0100"}, {0x7F, "\u0121"}, {0x80, "\u0122"}, {0xA0, "\u0142"},
      {0xAD, "\u0143"}, {0xA1, "\u00A1"}, {0xFF, "\u00FF"}, {0x21, "!"},
  };
  for (const auto& [byte, character] : cases) EXPECT_EQ(encoder[byte], character) << byte;
  // A plain space is refused although byte 0x20 has an entry, because that byte is spelled U+0120.
  // U+0144 is the first character past the end, and "AB" is two characters where the lookup takes
  // one.
  for (const char* absent : {" ", "\u00A0", "\u00AD", "\u0144", "\u0200", "AB", ""}) {
    EXPECT_EQ(decodeByteLevelCharacter(absent), std::nullopt) << absent;
  }
  for (const char32_t absent :
       {U' ', U'\u007F', U'\u0080', U'\u00A0', U'\u00AD', U'\u0144', U'\uFFFD', U'\U0010FFFF'}) {
    EXPECT_EQ(decodeByteLevelScalar(absent), std::nullopt) << static_cast<unsigned>(absent);
  }
}

}  // namespace
}  // namespace tokenizers
