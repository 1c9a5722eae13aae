/*
 * Exercises complete tokenizers built from a configuration and a definition: text is cut at added
 * tokens, normalized, pre-tokenized, run through the model and turned into ids, and ids are
 * decoded back. The first tests use a tiny byte-pair definition whose results can be worked out by
 * hand; later ones use larger fixtures for the engine, Llama, WordPiece and Unigram. The last
 * tests decode long id lists through a callback and compare the joined parts with decoding in one
 * go, counting work as well as text.
 */
#include "tokenizers/pre_trained_tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/process_temp_folder.h"
#include "tokenizers/auto_tokenizer.h"
#include "tokenizers/bpe_tokenizer.h"
#include "tokenizers/llama_tokenizer.h"
#include "tokenizers/text_corpus.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"
#include "tokenizers/unigram_tokenizer.h"
#include "tokenizers/wordpiece_tokenizer.h"
#include "tokenizers/work_counters.h"

namespace tokenizers {
namespace {

using testing::addedToken;
using testing::Json;
using testing::tree;
using Strings = std::vector<std::string>;
using Ids = std::vector<TokenId>;

// A small byte-pair definition: letters a, b, c and some added tokens.
Json smallDefinition(Json added = Json::array()) {
  // The only merge turns "a" and "b" into "ab" with id 4; "c" stays on its own. No byte tokens are
  // listed, so other characters become tokens without an id. "<unk>" is merely an entry here:
  // unless the configuration names it as unk_token, it does not stand in for anything.
  Json model = {{"vocab", {{"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"<unk>", 0}}},
                {"merges", Json::array({"a b"})}};
  return {{"added_tokens", std::move(added)}, {"model", std::move(model)}};
}

// The configuration selects the tokenizer class and flags, the definition supplies the vocabulary.
// Strict decides whether an unregistered class name is an error.
PreTrainedTokenizer make(const Json& config, const Json& definition, bool strict = true) {
  return PreTrainedTokenizer(tree(config), tree(definition), strict);
}

PreTrainedTokenizer makeSmall(Json added = Json::array(), Json config = Json::object()) {
  // A missing class is an error whatever the strictness, so a default is filled in; a caller's own
  // choice is left alone.
  if (!config.contains("tokenizer_class")) config["tokenizer_class"] = "GPT2Tokenizer";
  return make(config, smallDefinition(std::move(added)));
}

TEST(PreTrainedTokenizer, TokenizerClassChoice) {
  // The temporary tokenizer lives until the end of the full expression, so the model's address is
  // still valid while the cast looks at it. It must not be stored for later.
  EXPECT_NE(dynamic_cast<const BPETokenizer*>(
                &make({{"tokenizer_class", "VevaderTokenizerFast"}}, smallDefinition()).model()),
            nullptr);
  try {
    make({{"tokenizer_class", "FastTokenizerFast"}}, smallDefinition());
    ADD_FAILURE() << "accepted";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::unsupportedTokenizer);
    // Every "Fast" is removed from the name, not just the one at the end: "FastTokenizerFast" is
    // looked up, and reported, as "Tokenizer".
    EXPECT_EQ(error.payload(), "Tokenizer");
  }
  ::testing::internal::CaptureStdout();
  // Has to be built while output is being captured, since the warning is printed by the
  // constructor. The quote in the name must appear in the warning unchanged.
  const auto loose = make({{"tokenizer_class", "Odd'Tokenizer"}}, smallDefinition(), false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: Tokenizer model class Odd'Tokenizer is not registered, falling back to a "
            "standard BPE implementation.\n");
  EXPECT_NE(dynamic_cast<const BPETokenizer*>(&loose.model()), nullptr);
  // Registering or removing a tokenizer class means changing this number too.
  EXPECT_EQ(knownTokenizers().size(), 17u);
}

TEST(PreTrainedTokenizer, MissingClassIsReportedAfterTheComponents) {
  // Turning strictness off excuses an unknown class but not an absent one.
  for (const bool strict : {true, false}) {
    try {
      make(Json::object(), smallDefinition(), strict);
      ADD_FAILURE() << "accepted";
    } catch (const TokenizerError& error) {
      EXPECT_EQ(error.kind(), TokenizerError::Kind::missingTokenizerClassInConfig);
    }
  }
  // Has two faults at once, an unknown pre-tokenizer type and no class. The exception type shows
  // which is met first: the component's.
  Json broken = smallDefinition();
  broken["pre_tokenizer"] = {{"type", "Nope"}};
  EXPECT_THROW(make(Json::object(), broken), TokenizerConfigError);
}

// The class name alone selects the model; the casts check the concrete type behind the common
// interface.
TEST(PreTrainedTokenizer, ModelsByClass) {
  EXPECT_NE(dynamic_cast<const BertTokenizer*>(
                &make(testing::bertConfig(), testing::bertDefinition()).model()),
            nullptr);
  EXPECT_NE(dynamic_cast<const T5Tokenizer*>(
                &make({{"tokenizer_class", "T5Tokenizer"}}, testing::unigramDefinition()).model()),
            nullptr);
  // Without merges a byte-pair model cannot be built, and the error must say so instead of leaving
  // a model that never joins anything.
  Json noMerges = smallDefinition();
  noMerges["model"].erase("merges");
  try {
    make({{"tokenizer_class", "GPT2Tokenizer"}}, noMerges);
    ADD_FAILURE() << "accepted";
  } catch (const TokenizerConfigError& error) {
    EXPECT_STREQ(error.what(), "BPETokenizer requires merges");
  }
}

TEST(PreTrainedTokenizer, AddedAndSpecialTokens) {
  // The entries vary how "special" is written: "True" and 1 count as true, 2 does not. One entry
  // has no id, one has empty content, and "<x>" appears twice with different ids and flags.
  const auto tokenizer = makeSmall({addedToken(10, "<x>", false),
                                    {{"id", 11}, {"content", "<y>"}, {"special", "True"}},
                                    {{"id", 12}, {"content", "<z>"}, {"special", 1}},
                                    {{"id", 13}, {"content", "<w>"}, {"special", 2}},
                                    {{"content", "<noid>"}, {"special", true}},
                                    {{"id", 14}, {"content", ""}},
                                    addedToken(15, "<x>", true)});
  // "<x>" is special because its later entry says so, and it carries that entry's id.
  EXPECT_EQ(tokenizer.specialTokens(),
            (std::unordered_map<std::string, TokenId>{{"<y>", 11}, {"<z>", 12}, {"<x>", 15}}));
  EXPECT_FALSE(tokenizer.addedTokens().contains("<noid>"));
  // A token that is not special is still an added token: it has an id and is cut out of the text.
  EXPECT_TRUE(tokenizer.addedTokens().contains("<w>"));
  EXPECT_EQ(tokenizer.convertTokenToId("<x>"), 15);  // the later id
  EXPECT_EQ(tokenizer.convertTokenToId("<noid>"), std::nullopt);
  // "<noid>" is cut out as a section but has no id: its section goes through the model.
  EXPECT_EQ(tokenizer.tokenize("a<noid>b"),
            (Strings{"a", "<0x3C>", "<0x6E>", "<0x6F>", "<0x69>", "<0x64>", "<0x3E>", "b"}));
  // An empty content would match everywhere; it is left out.
  EXPECT_EQ(tokenizer.tokenize("ab"), Strings{"ab"});
}

TEST(PreTrainedTokenizer, SectionsAroundAddedTokens) {
  // The contents hold characters with a meaning in regular expressions, so they must be matched
  // literally. The last entry asks for the blanks on its left to be taken with it.
  const auto tokenizer = makeSmall({addedToken(10, "<a>"),
                                    addedToken(11, "<ab>"),
                                    addedToken(12, "[CLS]"),
                                    addedToken(13, "<|0.00|>"),
                                    {{"id", 14}, {"content", "<mask>"}, {"lstrip", true}}});
  EXPECT_EQ(tokenizer.tokenize("<ab>"), Strings{"<ab>"});
  EXPECT_EQ(tokenizer.tokenize("a<a><|0.00|>b"), (Strings{"a", "<a>", "<|0.00|>", "b"}));
  // Read as an expression, "[CLS]" would match the single letter "C". Here "C" is ordinary text
  // and, missing from the vocabulary, becomes its byte token.
  EXPECT_EQ(tokenizer.tokenize("C"), (Strings{"<0x43>"}));
  EXPECT_EQ(tokenizer.tokenize("<|0x00|>").size(), 8u);  // no metacharacter escapes its text
  EXPECT_EQ(tokenizer.tokenize("ab  <mask>"), (Strings{"ab", "<mask>"}));
  EXPECT_EQ(tokenizer.encode("ab <mask>c"), (Ids{4, 14, 3}));
}

// Records the options each pre-tokenized section gets.
class RecordingTokenizer : public PreTrainedTokenizer {
 public:
  using PreTrainedTokenizer::PreTrainedTokenizer;
  std::vector<std::string> preTokenize(std::string_view text,
                                       const PreTokenizerOptions& options) const override {
    // The view is copied into a string because the record outlives the call, and it is taken
    // before the base class does the real work.
    seen.emplace_back(std::string(text), options.contains(PreTokenizerOption::firstSection));
    return PreTrainedTokenizer::preTokenize(text, options);
  }
  // Mutable because the override is const. It grows in call order and is not reset by the
  // tokenizer, so a test clears it between texts.
  mutable std::vector<std::pair<std::string, bool>> seen;
};

TEST(PreTrainedTokenizer, FirstSectionOptionOnlyForSectionZero) {
  const Json config = {{"tokenizer_class", "GPT2Tokenizer"}};
  const Json definition = smallDefinition({addedToken(50, "<|endoftext|>")});
  // Constructed from the pieces directly because the helpers return the base class, which would
  // not record anything.
  RecordingTokenizer tokenizer(tree(config), tree(definition), true);
  // The tokens are ignored; only the recorded calls matter. The added token itself is never
  // recorded, as it skips pre-tokenization.
  tokenizer.tokenize("a<|endoftext|>b");
  EXPECT_EQ(tokenizer.seen, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}}));
  tokenizer.seen.clear();
  // Nothing is marked first here: the added token takes the start of the text, so "b" is a later
  // section even though it is the first one pre-tokenized.
  tokenizer.tokenize("<|endoftext|>b");
  EXPECT_EQ(tokenizer.seen, (std::vector<std::pair<std::string, bool>>{{"b", false}}));
  tokenizer.seen.clear();
  // Empty text still makes one section, an empty one at position zero, and it is pre-tokenized
  // like any other.
  tokenizer.tokenize("");
  EXPECT_EQ(tokenizer.seen, (std::vector<std::pair<std::string, bool>>{{"", true}}));
}

TEST(PreTrainedTokenizer, UnknownRunsFusePerSection) {
  const auto tokenizer =
      makeSmall({addedToken(9, "|")}, {{"unk_token", "<unk>"}, {"fuse_unk", true}});
  // "X" and "Y" are neighbors without an id, so the run shrinks to its first token. "Z" is a run
  // of its own because the known "b" lies between.
  EXPECT_EQ(tokenizer.fuseUnknown({"a", "X", "Y", "b", "Z"}), (Strings{"a", "X", "b", "Z"}));
  // Both unknown tokens survive because fusing happens inside a section and the added "|"
  // separates them. 0x58 and 0x59 are the bytes of "X" and "Y".
  EXPECT_EQ(tokenizer.tokenize("X|Y"), (Strings{"<0x58>", "|", "<0x59>"}));
  const auto noUnknown = makeSmall(Json::array(), {{"fuse_unk", true}});
  // Fusing does not depend on an unknown token being configured, only on the flag; the next check
  // shows that without the flag nothing is fused.
  EXPECT_EQ(noUnknown.fuseUnknown({"a", "X", "Y", "b"}), (Strings{"a", "X", "b"}));
  EXPECT_EQ(makeSmall().fuseUnknown({"X", "Y"}), (Strings{"X", "Y"}));
}

// "abcz" becomes "ab", "c" and a byte token for "z". The last has no id and is left out, so the
// result is shorter than the token list and the text cannot be restored from it.
TEST(PreTrainedTokenizer, EncodeDropsTokensWithoutId) {
  // Byte tokens the vocabulary lacks have no id and no unknown id stands in.
  EXPECT_EQ(makeSmall().encode("abcz"), (Ids{4, 3}));
}

TEST(PreTrainedTokenizer, DecodeSkipsOnlySpecialIdsAndUnknownIds) {
  const auto tokenizer = makeSmall({addedToken(10, "<s>", true), addedToken(11, "<n>", false)});
  // 999 belongs to no token and is passed over silently in both modes.
  EXPECT_EQ(tokenizer.decode({10, 1, 11, 2, 999}), "<s>a<n>b");
  // Only "<s>" goes: "<n>" was added without the special flag, so it counts as text.
  EXPECT_EQ(tokenizer.decode({10, 1, 11, 2, 999}, true), "a<n>b");
  EXPECT_EQ(tokenizer.decode({}), "");
  EXPECT_EQ(tokenizer.decode({10, 1}), tokenizer.decode({10, 1}, false));
}

TEST(PreTrainedTokenizer, CleanUpRules) {
  // The configuration says nothing about clean-up, so this also fixes that it is on by default.
  const auto on = makeSmall();
  // The rules remove one blank before a mark, not a run: "a  ." keeps one of its two. A lone
  // apostrophe loses the blanks on both sides, so "it ' s" becomes "it's".
  const std::pair<const char*, const char*> cases[] = {
      {"Hello , world !", "Hello, world!"},
      {"I do n't know", "I don't know"},
      {"it ' s", "it's"},
      {"a  .", "a ."},
      {"I 'm sure you 're right , they 've said he 's ok ?",
       "I'm sure you're right, they've said he's ok?"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(on.cleanUp(text), expected) << text;
  // The flag is given as the string "false", which has to count as false and not as a non-empty,
  // hence true, value.
  EXPECT_EQ(makeSmall(Json::array(), {{"clean_up_tokenization_spaces", "false"}}).cleanUp("a ."),
            "a .");
}

// --- the engine's tokenizer ---

class EngineTokenizer : public ::testing::Test {
 protected:
  // Builds the tokenizer once for all tests of the fixture. Sharing it is fine because the tests
  // only get a const reference.
  static void SetUpTestSuite() {
    tokenizer_ = new PreTrainedTokenizer(tree(testing::engineConfig()),
                                         tree(testing::engineDefinition()), true);
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    // Cleared so that no stale pointer is left if the suite is set up again, as when tests are
    // repeated in one process.
    tokenizer_ = nullptr;
  }
  static const PreTrainedTokenizer& tokenizer() { return *tokenizer_; }

 private:
  static PreTrainedTokenizer* tokenizer_;
};
// A static member needs this definition outside the class; it stays null until SetUpTestSuite
// runs.
PreTrainedTokenizer* EngineTokenizer::tokenizer_ = nullptr;

TEST_F(EngineTokenizer, SpecialTokensByText) {
  EXPECT_EQ(tokenizer().convertTokenToId("<|startoftranscript|>"), testing::kStartOfTranscript);
  EXPECT_EQ(tokenizer().convertTokenToId("<|0.00|>"), testing::kFirstTimestamp);
  // Timestamp ids are consecutive in steps of 0.02: 1500 steps from "<|0.00|>" reach "<|30.00|>".
  EXPECT_EQ(tokenizer().convertIdToToken(testing::kFirstTimestamp + 1500), "<|30.00|>");
  EXPECT_EQ(tokenizer().eosTokenId(), testing::kEndOfText);
}

TEST_F(EngineTokenizer, EncodesWordsAndSpecialTokens) {
  const auto& t = tokenizer();
  const Ids prompt = t.encode("<|startoftranscript|><|en|><|transcribe|><|notimestamps|>");
  // Adjacent special tokens leave no empty section between them that would add an id.
  EXPECT_EQ(prompt, (Ids{testing::kStartOfTranscript, testing::kEnglish, testing::kTranscribe,
                         testing::kNoTimestamps}));
  const Strings tokens = t.tokenize("Hello world, the quick brown fox<|endoftext|>");
  const std::string G = "\u0120";
  // The space belongs to the word after it, as the mark in front of it, so "Hello" and the comma
  // have none.
  EXPECT_EQ(tokens, (Strings{"Hello", G + "world", ",", G + "the", G + "quick", G + "brown",
                             G + "fox", "<|endoftext|>"}));
  EXPECT_EQ(t.encode(""), Ids{});
  // Skipping special tokens removes both markers but keeps the blank that followed the first, so
  // the text starts with a space.
  EXPECT_EQ(t.decode(t.encode("<|0.00|> Hello world<|endoftext|>"), true), " Hello world");
}

TEST_F(EngineTokenizer, RoundTripsAnyText) {
  std::mt19937 random(42);
  // Mixes blanks, line ends, combining marks, text outside ASCII and contractions. "<|en|>" is a
  // real token and "<|nope|>" only looks like one; both must come back unchanged.
  const std::vector<std::string> pieces = {
      " the",   "quick",     "\n",      "\r\n",         "\t",
      " ",      "caf\u00e9", "e\u0301", "\u4e2d\u6587", "\U0001F44B\U0001F3FD",
      "'s",     "don't",     "123",     "<|en|>",       "<|nope|>",
      "\u00a0", "!?",        ".."};
  // Both bounds are included, hence the last index rather than the size.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Clean-up is off because it rewrites text by design: a blank before "!?" would be removed and
  // the round trip would fail.
  const PreTrainedTokenizer noCleanUp(
      tree({{"tokenizer_class", "VevaderTokenizer"}, {"clean_up_tokenization_spaces", false}}),
      tree(testing::engineDefinition()), true);
  for (int trial = 0; trial < 200; ++trial) {
    std::string text;
    for (int n = 0; n < 12; ++n) text += pieces[pick(random)];
    // Random neighbors place pieces against each other in ways no fixed list would. ASSERT ends
    // the test at the first text that differs.
    ASSERT_EQ(noCleanUp.decode(noCleanUp.encode(text)), text);
  }
}

// --- Llama ---

TEST(LlamaTokenizer, LegacyKeepsNormalizerAndAddsBeginning) {
  // Uses the factory taking two trees, which picks the Llama class. The configuration is the
  // fixture's own, without a "legacy" override.
  const auto tokenizer =
      AutoTokenizer::from(tree(testing::llamaConfig()), tree(testing::llamaDefinition()), true);
  const auto* llama = dynamic_cast<const LlamaPreTrainedTokenizer*>(tokenizer.get());
  ASSERT_NE(llama, nullptr);
  EXPECT_TRUE(llama->isLegacy());
  EXPECT_EQ(tokenizer->tokenize("Hello world"), (Strings{"\u2581Hello", "\u2581world"}));
  const Ids ids = tokenizer->encode("Hello world");
  ASSERT_FALSE(ids.empty());
  // The beginning token comes from encode, not tokenize: the token list above has no such entry.
  // Its id is 1.
  EXPECT_EQ(ids.front(), 1);
  // Decoding drops the beginning token as special and also the blank that the first word's mark
  // would give.
  EXPECT_EQ(tokenizer->decode(ids, true), "Hello world");
}

TEST(LlamaTokenizer, ByteFallbackForMissingPieces) {
  const auto tokenizer =
      AutoTokenizer::from(tree(testing::llamaConfig()), tree(testing::llamaDefinition()), true);
  // "i" has no piece and becomes its byte 0x69; the accented letter is two bytes in UTF-8 and so
  // becomes two tokens.
  EXPECT_EQ(tokenizer->tokenize("Hi\u00e9"), (Strings{"\u2581H", "<0x69>", "<0xC3>", "<0xA9>"}));
  // The byte tokens have to be joined before they are read as UTF-8, since 0xC3 alone is no
  // character.
  EXPECT_EQ(tokenizer->decode(tokenizer->encode("Hi\u00e9 world"), true), "Hi\u00e9 world");
}

TEST(LlamaTokenizer, NonLegacyUsesMetaspaceAndDropsMarkBeforeSpecialToken) {
  Json config = testing::llamaConfig();
  // This flag alone swaps the normalizer for a Metaspace pre-tokenizer, as the two checks on the
  // components show.
  config["legacy"] = false;
  const auto tokenizer = AutoTokenizer::from(tree(config), tree(testing::llamaDefinition()), true);
  // Casting a reference throws if the type is wrong, which fails the test without a separate null
  // check.
  const auto& llama = dynamic_cast<const LlamaPreTrainedTokenizer&>(*tokenizer);
  EXPECT_EQ(llama.normalizer(), nullptr);
  EXPECT_NE(dynamic_cast<const MetaspacePreTokenizer*>(llama.preTokenizer().get()), nullptr);
  EXPECT_EQ(tokenizer->tokenize("Hello"), Strings{"\u2581Hello"});
  const Strings special = tokenizer->tokenize("<s>Hello");
  // Guards front() on the next check, which is undefined for an empty list.
  ASSERT_FALSE(special.empty());
  EXPECT_EQ(special.front(), "<s>");
  const Strings ordinary = tokenizer->tokenize(" Hello");
  ASSERT_GE(ordinary.size(), 2u);
  // The leading lone mark stays here because it stands for a real blank and no special token comes
  // before it.
  EXPECT_EQ(ordinary.front(), "\u2581");
}

TEST(LlamaTokenizer, PostProcessorFromFlags) {
  const Json config = {
      {"add_bos_token", "true"}, {"bos_token", {{"content", "<s>"}}}, {"add_eos_token", false}};
  // A processor of another type is replaced by a template built from the flags. The flag is the
  // string "true" and the token is an object with "content"; both forms are accepted.
  const auto updated = maybeUpdatePostProcessor(tree(config), tree({{"type", "ByteLevel"}}));
  ASSERT_TRUE(updated);
  const Json expected = {{"type", "TemplateProcessing"},
                         {"single",
                          {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                           {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
                         {"pair",
                          {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                           {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                           {{"SpecialToken", {{"id", "<s>"}, {"type_id", 1}}}},
                           {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}}};
  // The beginning token is repeated before the second text of a pair and takes that text's type
  // id, 1. No end token appears, as its flag is false.
  EXPECT_EQ(*updated, tree(expected));
  EXPECT_EQ(maybeUpdatePostProcessor(tree(config), tree({{"type", "TemplateProcessing"},
                                                         {"single", Json::array()},
                                                         {"pair", Json::array()}})),
            std::nullopt);
  // With neither flags nor an existing processor a template is still returned, holding just the
  // text itself, hence one entry in "single".
  const auto none = maybeUpdatePostProcessor(tree(Json::object()), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["single"].array()->size(), 1u);
  try {
    // Both tokens are missing, yet the message names the beginning token, so that one is checked
    // first.
    maybeUpdatePostProcessor(tree({{"add_bos_token", true}, {"add_eos_token", true}}),
                             std::nullopt);
    ADD_FAILURE() << "accepted";
  } catch (const TokenizerError& error) {
    EXPECT_STREQ(error.what(),
                 "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil");
  }
  // The number 1 counts as true here too, and a missing end token is refused just like a missing
  // beginning token.
  EXPECT_THROW(maybeUpdatePostProcessor(tree({{"add_eos_token", 1}}), std::nullopt),
               TokenizerError);
}

TEST(AutoTokenizerFolder, BuildsPlainTokenizerFromFolderFiles) {
  const std::filesystem::path folder = quillo_test::processTempFolder() / "tokenizer-folder";
  std::filesystem::create_directories(folder);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the tokenizer reads it. The same holds for the configuration below.
  std::ofstream(folder / "tokenizer.json") << testing::llamaDefinition().dump();
  // No tokenizer configuration and no model type to complete one from.
  EXPECT_THROW(AutoTokenizer::from(folder, hub::HubApi(), true), TokenizerError);
  // With the configuration now in the same folder, the very call that threw above succeeds.
  std::ofstream(folder / "tokenizer_config.json") << testing::llamaConfig().dump();
  const auto built = AutoTokenizer::from(folder, hub::HubApi(), true);
  EXPECT_NE(dynamic_cast<const PreTrainedTokenizer*>(built.get()), nullptr);
  // Building from a folder gives the plain class even for a Llama configuration, unlike the
  // factory that takes two trees.
  EXPECT_EQ(dynamic_cast<const LlamaPreTrainedTokenizer*>(built.get()), nullptr);
  EXPECT_EQ(built->decode(built->encode("Hello world"), true), "Hello world");
  std::filesystem::remove_all(folder);
}

// --- WordPiece and Unigram through the whole pipeline ---

TEST(BertPipeline, EncodesWithClsAndSep) {
  const auto tokenizer =
      AutoTokenizer::from(tree(testing::bertConfig()), tree(testing::bertDefinition()));
  const Ids ids = tokenizer->encode("Hello, World!");
  // The post-processor adds 101 in front and 102 at the end; the words are lowercased before the
  // lookup, so decoding gives "hello, world!".
  EXPECT_EQ(ids, (Ids{101, 7592, 1010, 2088, 999, 102}));
  // Empty text still gets its two framing tokens.
  EXPECT_EQ(tokenizer->encode(""), (Ids{101, 102}));
  EXPECT_EQ(tokenizer->decode(ids, true), "hello, world!");
  // The second argument turns the framing off. "[MASK]" in the text is still recognized as the
  // single token 103, and "unaffable" takes three word pieces.
  EXPECT_EQ(tokenizer->encode("unaffable [MASK]", false), (Ids{4895, 10354, 3085, 103}));
}

TEST(UnigramPipeline, SegmentsAndFusesUnknownRuns) {
  const auto tokenizer = AutoTokenizer::from(tree({{"tokenizer_class", "XLMRobertaTokenizer"}}),
                                             tree(testing::unigramDefinition()), true);
  EXPECT_EQ(tokenizer->tokenize("the cat"), (Strings{"\u2581the", "\u2581cat"}));
  // The three unknown "z" are fused into the first of them, while the mark, which the vocabulary
  // does have, stays a token of its own.
  EXPECT_EQ(tokenizer->tokenize("the zzz"), (Strings{"\u2581the", "\u2581", "z"}));
  EXPECT_EQ(tokenizer->encode("the cat"), (Ids{4, 10}));
  // Each mark turns into a blank and the one at the very start is dropped.
  EXPECT_EQ(tokenizer->decode({4, 10}), "the cat");
}

// A decode works through its ids in parts of about 64 KB of token text, cut only where
// the decoder and the clean-up give the same text apart as together: before a byte that begins
// a character (byte-level and byte-fallback tokens), anywhere for decoders that work token by
// token (their first token treated as one that follows), and the clean-up before a byte none of
// its rules reads. Over 320 KB of tokens, whose characters, contractions and
// blanks before punctuation meet the cuts, the parts joined are the text of decoding the whole.
TEST(PreTrainedTokenizer, DecodingInPartsGivesTheTextOfTheWhole) {
  std::mt19937 random(3);
  struct Case {
    const char* what;
    testing::Shape shape;
    bool cleanUp;
    // Tells whether the decoder can be cut at all; where it cannot, the whole text must arrive as
    // a single part.
    bool inParts;
    // Tokens repeated in this order instead of drawn at random.
    std::vector<std::string> run = {};
  };
  // The two fixed runs aim at the cuts. One spells a three-byte character over three tokens, so
  // many positions fall inside it; the other keeps blanks, periods and apostrophes so dense that a
  // clean-up rule is near any cut.
  const Case cases[] = {
      {"byte-level, no clean-up", testing::Shape::byteLevelSplit, false, true},
      {"byte-level, clean-up", testing::Shape::byteLevelSplit, true, true},
      {"characters across cuts",
       testing::Shape::byteLevelSplit,
       false,
       true,
       {testing::byteLevel("\xe4"), testing::byteLevel("\xb8"), testing::byteLevel("\xad"), "x"}},
      {"clean-up at every cut",
       testing::Shape::byteLevelSplit,
       true,
       true,
       {"\u0120", ".", "\u0120", "n", "'", "t", "x", "\u0120", "'", "\u0120", "s", "e", "x"}},
      {"WordPiece", testing::Shape::wordPiece, true, true},
      {"Metaspace", testing::Shape::unigram, true, true},
      {"byte fallback, fused and stripped", testing::Shape::byteFallback, true, false},
  };
  for (const Case& c : cases) {
    Json config = testing::shapeConfig(c.shape);
    config["clean_up_tokenization_spaces"] = c.cleanUp;
    const PreTrainedTokenizer tokenizer(tree(config), tree(testing::shapeDefinition(c.shape)),
                                        true);
    // Tokens drawn at random: byte tokens of CJK text cut inside characters, word pieces, and
    // the marks and punctuation clean-up removes blanks before.
    const auto& model = tokenizer.model();
    std::vector<TokenId> ids;
    std::size_t tokenBytes = 0;
    // Each word has a blank in front, the first included, so the loop below can always start on
    // one.
    const std::string words =
        " n't 's . , ! ? ' \u2581 \u4e2d\u6587 caf\u00e9 hello ##ing <0xE4> <0xB8> <0xAD>";
    std::vector<TokenId> pool;
    for (std::size_t start = 0; start < words.size();) {
      std::size_t end = words.find(' ', start + 1);
      if (end == std::string::npos) end = words.size();
      // Tries three spellings, since vocabularies differ in how they mark a word's start: "
      // hello", "hello" and the byte-level form of the first.
      for (const std::string& token :
           {words.substr(start, end - start), words.substr(start + 1, end - start - 1),
            testing::byteLevel(words.substr(start, end - start))}) {
        // The id must map back to the same text. Otherwise a lookup answered with the unknown id
        // would fill the pool with that one token.
        if (const auto id = model.convertTokenToId(token);
            id && model.convertIdToToken(*id) == token)
          pool.push_back(*id);
      }
      start = end;
    }
    // Adds low ids whatever their text, skipping those that have no token.
    for (TokenId id = 0; id < 300; ++id) {
      if (model.convertIdToToken(id)) pool.push_back(id);
    }
    // Blanks and what the clean-up removes them before, often enough to meet every cut.
    for (const std::string text : {" ", ".", ",", "'", "n", "t", "s", "!", "?"}) {
      // Thirty copies raise the odds of drawing these tokens, so blanks and punctuation meet often
      // in a large pool.
      for (const std::string& token : {text, testing::byteLevel(text), "\u2581" + text}) {
        if (const auto id = model.convertTokenToId(token);
            id && model.convertIdToToken(*id) == token)
          pool.insert(pool.end(), 30, *id);
      }
    }
    std::vector<TokenId> run;
    // The lookup is dereferenced unchecked, so tokens listed in a run must exist in the vocabulary
    // of that shape.
    for (const std::string& token : c.run) run.push_back(*model.convertTokenToId(token));
    // Five times 65536 is 327680 bytes of token text, enough for about five parts. The size is
    // counted in the vocabulary's spelling, not in decoded text.
    while (tokenBytes < (std::size_t{5} << 16)) {
      const TokenId id =
          run.empty() ? pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)]
                      : run[ids.size() % run.size()];
      ids.push_back(id);
      tokenBytes += model.convertIdToToken(id)->size();
    }
    std::vector<std::string> tokens;
    for (const TokenId id : ids) tokens.push_back(*model.convertIdToToken(id));
    std::string joined;
    // The reference decodes all tokens in one call and cleans the joined text once, so no cut can
    // influence it.
    for (const std::string& piece : tokenizer.decodeTokens(tokens)) joined += piece;
    const std::string whole = tokenizer.cleanUp(joined);

    std::size_t parts = 0;
    std::string text;
    // Made right before the decode and read after it, so the work of preparing the reference is
    // not included.
    const base::internal::WorkCount counted;
    tokenizer.decode(ids, false, [&](std::string_view part) {
      ++parts;
      text.append(part);
    });
    // Compares with == and prints only the sizes; EXPECT_EQ would dump hundreds of kilobytes on
    // failure.
    EXPECT_TRUE(text == whole) << c.what << ": " << text.size() << " bytes, not " << whole.size();
    if (c.inParts) {
      // One less than the five parts the size suggests, because a cut moves to where the text
      // allows one.
      EXPECT_GE(parts, 4u) << c.what;
    } else {
      // A decoder that cannot be cut is not asked where to cut, token after token.
      EXPECT_EQ(parts, 1u) << c.what;
      EXPECT_EQ(counted[internal::kCutQuestions], 0u) << c.what;
    }
  }
}

// Text the clean-up may not cut (a run of blanks, which every rule reads) is held back from
// part to part; each part reads only its own new bytes for a place to cut, so a long run is
// read once rather than once a part.
TEST(PreTrainedTokenizer, DecodingInPartsReadsHeldBackTextOnce) {
  Json config = testing::shapeConfig(testing::Shape::byteLevelSplit);
  config["clean_up_tokenization_spaces"] = true;
  const PreTrainedTokenizer tokenizer(
      tree(config), tree(testing::shapeDefinition(testing::Shape::byteLevelSplit)), true);
  // This token's text is two bytes long, so the 393216 copies below make 786432 bytes, which is
  // twelve times 64 KB.
  const TokenId blank = *tokenizer.model().convertTokenToId("\u0120");
  // Twelve parts of blanks, then one a rule reads the blank before.
  std::vector<TokenId> ids(std::size_t{6} << 16, blank);
  ids.push_back(*tokenizer.model().convertTokenToId("."));
  base::internal::WorkCount counted;
  std::string text;
  tokenizer.decode(ids, false, [&](std::string_view part) { text.append(part); });
  // Of the blanks only the last is removed, the one before the period. That leaves two fewer than
  // the number of ids, as the period is an id as well.
  EXPECT_EQ(text, std::string(ids.size() - 2, ' ') + ".");
  // Each token decodes to one byte, so the bound is one read per byte. Reading the held-back text
  // again with each of twelve parts would cost about six times as much.
  EXPECT_LE(counted[internal::kCleanUpReads], ids.size());
}

}  // namespace
}  // namespace tokenizers
