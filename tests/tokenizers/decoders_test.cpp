/*
 * Feeds token lists to the decoders and compares the pieces that come out. A row's JSON text goes
 * through node and DecoderFactory::fromConfig into a decoder, which is then called on the row's
 * tokens; decoded does this once, runTable for a whole table. Results are lists, so the tests fix
 * where pieces are joined or kept apart as well as their text. The last tests turn to the factory
 * itself: null for a configuration without a usable type, an exception with an exact message for
 * one it cannot build.
 */
#include "tokenizers/decoders.h"

#include <gtest/gtest.h>

#include "tokenizers/byte_level_table.h"
#include "tokenizers/components_test_util.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {
namespace {

using testing::expectRejected;
using testing::node;
using testing::Strings;

const std::string G = "\u0120";  // the byte-level space
const std::string M = "\u2581";  // the word-boundary mark

// The configuration is a bare pointer that owns nothing, so rows have to point at string literals
// or at text that outlives the table.
struct Case {
  const char* json;
  Strings tokens;
  Strings expected;
};

// Leaving out addedTokens means there is no set of added tokens at all.
Strings decoded(const std::string& json, const Strings& tokens,
                const std::optional<Strings>& addedTokens = std::nullopt) {
  const auto decoder = DecoderFactory::fromConfig(node(json), addedTokens);
  // A fatal ASSERT cannot be used in a function that returns a value. The failure is recorded here
  // and a marker list returned, so the null decoder is not called and the table goes on to its
  // next row.
  EXPECT_NE(decoder, nullptr) << json;
  if (!decoder) return {"<no decoder>"};
  return (*decoder)(tokens);
}

void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const Strings result = decoded(c.json, c.tokens);
    EXPECT_EQ(result, c.expected) << c.json << " on " << ::testing::PrintToString(c.tokens);
  }
}

TEST(DecoderTest, WordPiece) {
  const char* cleanup = R"j({"type": "WordPiece", "prefix": "##", "cleanup": true})j";
  const char* plain = R"j({"type": "WordPiece", "prefix": "##"})j";
  // The first piece stays as it is. A later piece loses one prefix, so "###c" gives "#c", or gets
  // a space in front if it has none. Cleanup then works inside each piece: " !" becomes "!", and
  // "do not" becomes "don't" only where one piece holds both words, so "do" and "not" as separate
  // tokens keep their spaces.
  runTable({
      {cleanup, {"un", "##aff", "##able", "!"}, {"un", "aff", "able", "!"}},
      {plain, {"un", "##aff", "##able", "!"}, {"un", "aff", "able", " !"}},
      {R"j({"type": "WordPiece", "prefix": "##", "cleanup": "1"})j", {"a", "."}, {"a", "."}},
      {R"j({"type": "WordPiece", "prefix": "##", "cleanup": 0})j", {"a", "."}, {"a", " ."}},
      {cleanup, {"it", "'s"}, {"it", "'s"}},
      {cleanup, {"do", "n't"}, {"do", "n't"}},
      {cleanup, {"i", "do", "not"}, {"i", " do", " not"}},
      {cleanup, {"i do not know ."}, {"i don't know."}},
      {cleanup, {"a", "?", "!", ",", "'m", "'ve", "'re"}, {"a", "?", "!", ",", "'m", "'ve", "'re"}},
      {cleanup, {"x ' y"}, {"x' y"}},  // the space before an apostrophe and white space goes
      // A piece that only begins like the prefix keeps everything.
      {plain, {"a", "#b", "###c"}, {"a", " #b", "#c"}},
      {plain, {"\u4E2D", "##\u6587", "\U0001F44D"}, {"\u4E2D", "\u6587", " \U0001F44D"}},
      {plain, {"##x", "##y"}, {"##x", "y"}},  // the first piece keeps its prefix
      {plain, {"caf", "##e\u0301"}, {"caf", "e\u0301"}},
      // The prefix test is by characters: "##" followed by a combining mark is no prefix.
      {plain, {"a", "##\u0301b"}, {"a", " ##\u0301b"}},
      {R"j({"type": "WordPiece", "prefix": "\u00E9"})j", {"a", "e\u0301x"}, {"a", "x"}},
  });
}

TEST(DecoderTest, WordPieceEdgeCases) {
  // No first piece: nothing to return.
  EXPECT_EQ(decoded(R"j({"type": "WordPiece", "prefix": "##", "cleanup": true})j", {}), Strings{});
  // An empty prefix begins every piece: every later piece is attached as it is.
  EXPECT_EQ(decoded(R"j({"type": "WordPiece", "prefix": ""})j", {"a", "b", " c"}),
            (Strings{"a", "b", " c"}));
}

TEST(DecoderTest, ByteLevel) {
  const char* json = R"j({"type": "ByteLevel"})j";
  // The tokens are joined first, then each table character is turned into its byte and the bytes
  // are read as UTF-8; hence a single piece comes out. That order is what lets a character split
  // over two tokens come back whole. Bytes that form no character give U+FFFD. An empty list gives
  // no piece.
  runTable({
      {json, {G + "hello", G + "world"}, {" hello world"}},
      {json, {}, {}},
      {json, {""}, {""}},
      // Bytes E2 80 | 94 split over two tokens are reunited: U+2014.
      {json, {"\u00E2\u0122", "\u0136"}, {"\u2014"}},
      {json, {"\u00E2"}, {"\uFFFD"}},                        // a lone lead byte
      {json, {"\u00C3\u00A9", "\u00C3"}, {"\u00E9\uFFFD"}},  // é, then a truncated sequence
      {json, {"\u010A\u0109\u010D"}, {"\n\t\r"}},
      {json, {"\u00E4\u00B8\u0143\u00E6\u0138\u0129"}, {"\u4E2D\u6587"}},
      {json, {"\u00F0\u0141\u0133\u012F"}, {"\U0001F44D"}},
      // A character outside the table (not produced by a byte-level vocabulary) keeps its
      // own UTF-8 bytes instead of being lost.
      {json, {G + "\u4E2D", "a b"}, {" \u4E2Da b"}},
      {json, {"e\u0301"}, {"e\u0301"}},
  });
}

TEST(DecoderTest, ByteLevelAddedTokensStandAlone) {
  const Strings added = {"<|x|>", "\u00E9"};
  const char* json = R"j({"type": "ByteLevel"})j";
  // An added token ends the run of bytes before it, is passed through as its own piece, and a new
  // run starts after it. Without the set these three tokens would come out as one piece.
  EXPECT_EQ(decoded(json, {G + "hello", "<|x|>", G + "world"}, added),
            (Strings{" hello", "<|x|>", " world"}));
  // No empty piece is made for the run of no tokens between two added ones.
  EXPECT_EQ(decoded(json, {"<|x|>", "<|x|>"}, added), (Strings{"<|x|>", "<|x|>"}));
  // An added token between the halves of a character leaves two broken halves.
  EXPECT_EQ(decoded(json, {"\u00E2\u0122", "<|x|>", "\u0136"}, added),
            (Strings{"\uFFFD", "<|x|>", "\uFFFD"}));
  // Membership is by canonical equivalence.
  EXPECT_EQ(decoded(json, {"e\u0301", G}, added), (Strings{"e\u0301", " "}));
  // Without a set, and inside a sequence, nothing is an added token.
  EXPECT_EQ(decoded(json, {"<|x|>"}), (Strings{"<|x|>"}));
  // The set given to the factory has no effect on the inner decoder, so "<|x|>" is joined with its
  // neighbours like any other token.
  EXPECT_EQ(decoded(R"j({"type": "Sequence", "decoders": [{"type": "ByteLevel"}]})j",
                    {G + "a", "<|x|>", G + "b"}, added),
            (Strings{" a<|x|> b"}));
}

TEST(DecoderTest, ByteLevelDecodesEveryByteOfTheTable) {
  // Every byte spelled by its table character comes back as that byte.
  const auto& encoder = byteEncoder();
  std::string spelled;
  std::string bytes;
  // Runs from 0x20 to 0x7E, where one byte is a whole UTF-8 character. Lone bytes from 0x80 up
  // would come back as U+FFFD, as the truncated rows of the ByteLevel test show.
  for (unsigned byte = 0x20; byte < 0x7F; ++byte) {
    spelled += encoder[byte];
    bytes.push_back(static_cast<char>(byte));
  }
  // Built without the factory, from an empty configuration. The braces matter: with hub::Config()
  // the line would declare a function.
  const ByteLevelDecoder decoder(hub::Config{});
  EXPECT_EQ(decoder({spelled}), Strings{bytes});
}

TEST(DecoderTest, ReplaceFuseAndStrip) {
  runTable({
      {R"j({"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "})j",
       {M + "Hello", M + M + "w", "x"},
       {" Hello", "  w", "x"}},
      {R"j({"type": "Replace", "pattern": {"Regex": "\\d+"}, "content": "#"})j",
       {"a12", "3", ""},
       {"a#", "#", ""}},
      {R"j({"type": "Replace", "pattern": {"String": " "}})j", {"a b"}, {"a b"}},
      {R"j({"type": "Fuse"})j", {}, {""}},
      {R"j({"type": "Fuse"})j", {"a", "b", "", "\u4E2D"}, {"ab\u4E2D"}},
      {R"j({"type": "Strip", "content": " ", "start": 1, "stop": 0})j",
       {" hello", "  a", "b ", " "},
       {"hello", " a", "b ", ""}},
      {R"j({"type": "Strip", "content": " ", "start": 5, "stop": 2})j",
       {"  a   ", "    "},
       {"a ", ""}},
      {R"j({"type": "Strip", "content": " ", "start": -1, "stop": 0})j", {" a "}, {" a "}},
      {R"j({"type": "Strip", "content": "\u00E9", "start": 1, "stop": 1})j",
       {"e\u0301xe\u0301", "e\u0301\u0301x"},
       {"x", "e\u0301\u0301x"}},
      {R"j({"type": "Strip", "content": "", "start": 3, "stop": 3})j", {"abc"}, {"abc"}},
      {R"j({"type": "Strip", "content": "\u2581", "start": 1, "stop": 1})j",
       {M + "\u4E2D" + M},
       {"\u4E2D"}},
  });
}

TEST(DecoderTest, ByteFallback) {
  const char* json = R"j({"type": "ByteFallback"})j";
  // Tokens of the form <0xHH> are gathered into a run of bytes and read as UTF-8 when another
  // token or the end closes the run: E2 96 81 gives one mark, while C3 and FF on either side of
  // "x" give a U+FFFD each. The form needs exactly two places between "<0x" and ">", so "<0x1>"
  // and "<0x123>" stay text. A sign is accepted as one of the two, which is why "<0x+F>" reads as
  // 15.
  runTable({
      {json, {"<0xE2>", "<0x96>", "<0x81>"}, {M}},
      {json, {"<0x41>", "b"}, {"A", "b"}},
      {json, {"a", "<0x41>"}, {"a", "A"}},
      {json, {"<0xZZ>", "<0x123>", "<0x1>"}, {"<0xZZ>", "<0x123>", "<0x1>"}},
      {json, {"<0x0a>", "<0xC3>", "<0xa9>"}, {"\n\u00E9"}},
      {json, {"<0x+F>"}, {"\x0F"}},
      // A negative reading is no byte value: the token stays as it is.
      {json, {"<0x-1>"}, {"<0x-1>"}},
      {json, {"<0xC3>", "x", "<0xFF>"}, {"\uFFFD", "x", "\uFFFD"}},
      {json, {"<0XAA>", "<0x41)"}, {"<0XAA>", "<0x41)"}},
      {json, {}, {}},
  });
  EXPECT_EQ(ByteFallbackDecoder::byteValue("<0xff>"), 255);
  // Zero is a value like any other and has to differ from nullopt, which means that the token is
  // not a byte.
  EXPECT_EQ(ByteFallbackDecoder::byteValue("<0x00>"), 0);
  EXPECT_EQ(ByteFallbackDecoder::byteValue("<0x 1>"), std::nullopt);
  EXPECT_EQ(ByteFallbackDecoder::byteValue("<0x41>>"), std::nullopt);
}

TEST(DecoderTest, Metaspace) {
  // Every replacement mark, "_" unless the configuration names another, becomes a space. With the
  // prefix option the first token then loses one leading space: {"_hello", "_world"} gives
  // {"hello", " world"}, and a first token with two marks keeps one space.
  runTable({
      {R"j({"type": "Metaspace"})j", {"_hello", "_world"}, {" hello", " world"}},
      {R"j({"type": "Metaspace", "add_prefix_space": true})j",
       {"_hello", "_world"},
       {"hello", " world"}},
      {R"j({"type": "Metaspace", "add_prefix_space": "T"})j", {"hi", "_x"}, {"hi", " x"}},
      {R"j({"type": "Metaspace", "replacement": "\u2581"})j",
       {"_a" + M + "b", M + M},
       {"_a b", "  "}},
      {R"j({"type": "Metaspace", "replacement": "\u2581", "addPrefixSpace": true})j",
       {M + M + "\u4E2D"},
       {" \u4E2D"}},
      {R"j({"type": "Metaspace", "add_prefix_space": true})j", {}, {}},
      {R"j({"type": "Metaspace", "replacement": ""})j", {"ab"}, {"ab"}},
      // A prepend scheme plays no part in decoding.
      {R"j({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never",
           "add_prefix_space": true})j",
       {M + "a"},
       {"a"}},
  });
}

TEST(DecoderTest, Sequence) {
  // Each member gets the list the one before it made. In the second row Replace gives " Hello" and
  // "<0x21>", ByteFallback turns the latter into "!", Fuse joins them to " Hello!" and Strip takes
  // the leading space. Fusing before ByteFallback would hide the byte token inside a longer text.
  // A member without a type is passed over.
  runTable({
      {R"j({"type": "Sequence", "decoders": []})j", {"a", " b"}, {"a", " b"}},
      {R"j({"type": "Sequence", "decoders": [
           {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
           {"type": "ByteFallback"},
           {"type": "Fuse"},
           {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})j",
       {M + "Hello", "<0x21>"},
       {"Hello!"}},
      {R"j({"type": "Sequence", "decoders": [{"comment": "skipped"}, {"type": "Fuse"}]})j",
       {"a", "b"},
       {"ab"}},
      {R"j({"type": "Sequence", "decoders": [{"type": "Sequence", "decoders": [
           {"type": "Fuse"}]}, {"type": "Metaspace", "add_prefix_space": true}]})j",
       {"_a", "_b"},
       {"a b"}},
  });
}

// Whether a sequence may cut before a token is found by running the token through its members;
// what they make for that is let go, so asking before every token of a decode costs nothing
// the decode's budget keeps.
TEST(DecoderTest, SequenceGivesBackWhatItMakesToDecideACut) {
  const auto decoder = DecoderFactory::fromConfig(node(R"j({"type": "Sequence", "decoders": [
      {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
      {"type": "Metaspace", "replacement": "\u2581"}]})j"));
  // Fatal, because the loop below dereferences the decoder.
  ASSERT_NE(decoder, nullptr);
  // The count is read through the static spent() and not through this object, so it has to exist
  // before the first reading and stay alive until the loop ends.
  const HeldBytesBudget budget(HeldBytesBudget::Operation::decode, 8, TextLimits{});
  const std::size_t spentBefore = HeldBytesBudget::spent();
  for (const std::string& token : Strings{M + "hello", "world", M}) {
    EXPECT_TRUE(decoder->cutsBefore(token)) << token;
    // Compared after every token and not once at the end, so that a failure names the token whose
    // bytes were kept.
    EXPECT_EQ(HeldBytesBudget::spent(), spentBefore) << token;
  }
}

TEST(DecoderTest, FactoryGivesNothingWithoutAType) {
  // An absent type and one that is not a string both give null, as does a null node. A caller has
  // to check for it; only a type that is a string but unknown throws, as the next test shows.
  EXPECT_EQ(DecoderFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(DecoderFactory::fromConfig(node(R"j({"prefix": "##"})j")), nullptr);
  EXPECT_EQ(DecoderFactory::fromConfig(node(R"j({"type": ["Fuse"]})j")), nullptr);
  EXPECT_EQ(DecoderFactory::fromConfig(node(R"j({"decoder": null})j")["decoder"]), nullptr);
}

TEST(DecoderTest, FactoryRejections) {
  const auto build = [](const std::string& json) { DecoderFactory::fromConfig(node(json)); };
  // Values are not converted: a number for the prefix counts as missing, and "1" or 1.5 is no
  // start. An error in a nested decoder comes out of the Sequence with its own message unchanged,
  // and a pattern that does not compile is refused when the decoder is built, before any token is
  // seen.
  const std::pair<const char*, const char*> cases[] = {
      {R"j({"type": "BPE"})j", "Unsupported Decoder type: BPE"},
      {R"j({"type": ""})j", "Unsupported Decoder type: "},
      {R"j({"type": "Sequence"})j", "No decoders in Sequence"},
      {R"j({"type": "Sequence", "decoders": "Fuse"})j", "No decoders in Sequence"},
      {R"j({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "Nope"}]})j",
       "Unsupported Decoder type: Nope"},
      {R"j({"type": "WordPiece"})j", "Missing `prefix` configuration for WordPieceDecoder."},
      {R"j({"type": "WordPiece", "prefix": 2})j",
       "Missing `prefix` configuration for WordPieceDecoder."},
      {R"j({"type": "Strip", "start": 1, "stop": 0})j",
       "Incorrect StripDecoder configuration: can't parse `content`."},
      {R"j({"type": "Strip", "content": 32, "start": 1, "stop": 0})j",
       "Incorrect StripDecoder configuration: can't parse `content`."},
      {R"j({"type": "Strip", "content": " ", "start": "1", "stop": 0})j",
       "Incorrect StripDecoder configuration: can't parse `start`."},
      {R"j({"type": "Strip", "content": " ", "start": 1.5, "stop": 0})j",
       "Incorrect StripDecoder configuration: can't parse `start`."},
      {R"j({"type": "Strip", "content": " ", "start": 1})j",
       "Incorrect StripDecoder configuration: can't parse `stop`."},
      // "content" is read first, then "start", then "stop".
      {R"j({"type": "Strip"})j", "Incorrect StripDecoder configuration: can't parse `content`."},
      {R"j({"type": "Strip", "content": " "})j",
       "Incorrect StripDecoder configuration: can't parse `start`."},
      {R"j({"type": "Replace", "pattern": {"Regex": "(("}, "content": ""})j",
       "Cannot build regexp from (("},
  };
  // Both C strings become std::string parameters here, so expectRejected compares the text of the
  // message and not addresses.
  for (const auto& [json, message] : cases) expectRejected(build, json, message);
}

}  // namespace
}  // namespace tokenizers
