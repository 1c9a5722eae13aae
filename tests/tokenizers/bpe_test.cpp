/*
 * Checks byte-pair tokenization from the model's JSON to the final tokens: reading merges and
 * vocabulary, joining neighbouring symbols by rank, and writing pieces without a usable id as byte
 * tokens. The tokenizer tests build small models from JSON text and read back ranks, ids and
 * tokens; one of them goes through PreTrainedTokenizer and counts the work done. The BPEMerging
 * tests call the internal tables and loops directly and hold each against a simpler way to the
 * same answer, such as a plain loop or a standard map. Random input comes from fixed seeds, so a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>

#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "tokenizers/bpe_merges.h"
#include "tokenizers/bpe_tokenizer.h"
#include "tokenizers/components_test_util.h"
#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"

namespace tokenizers {
namespace {

using testing::node;
using testing::Strings;

// Puts the model text under the "model" key of a tokenizer definition. Taking JSON text and not
// typed arguments lets tests pass merges and vocabularies of the wrong type.
BPETokenizer makeBpe(const std::string& model, const std::string& config = "{}",
                     const AddedTokens& added = {}) {
  return BPETokenizer(node(config), node(R"({"model": )" + model + "}"), added);
}

// "abc" has an id although the merges used with this vocabulary never produce it, so the results
// show that merges, not vocabulary entries, decide what is joined.
constexpr const char* kAbcVocab = R"({"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4, "abc": 5})";

// A merge's rank is its place in the list. In "abc" the pair "a b" has rank 0 and goes first; that
// uses up the b, so "b c" no longer applies and c is left over. With "b c" alone, a is left over
// instead.
TEST(BPETokenizer, LowerRankMergesFirst) {
  const auto both =
      makeBpe(std::string(R"({"merges": ["a b", "b c"], "vocab": )") + kAbcVocab + "}");
  EXPECT_EQ(both.tokenize("abc"), (Strings{"ab", "c"}));
  EXPECT_EQ(both.bpe("abc"), "ab c");
  const auto onlyBc = makeBpe(std::string(R"({"merges": ["b c"], "vocab": )") + kAbcVocab + "}");
  EXPECT_EQ(onlyBc.tokenize("abc"), (Strings{"a", "bc"}));
}

TEST(BPETokenizer, MergeListForms) {
  // Ranks count the entries that are kept: "a b" 0, "x y z" 1, the array 2, "b c" 3, the second "a
  // b" 4 and "p  q" 5. The first two parts of an entry form its pair.
  const auto bpe = makeBpe(R"({"merges": ["a b", "x y z", ["c", "d"], 7, "b c", "a b", "p  q"],
                              "vocab": {}})");
  EXPECT_EQ(bpe.rank({"a", "b"}), 4);  // repeated: the later position
  EXPECT_EQ(bpe.rank({"x", "y"}), 1);  // a third part is ignored
  EXPECT_EQ(bpe.rank({"c", "d"}), 2);  // the array form
  EXPECT_EQ(bpe.rank({"b", "c"}), 3);  // the number took no rank
  EXPECT_EQ(bpe.rank({"p", ""}), 5);   // two spaces keep an empty part
  EXPECT_EQ(bpe.rank({"y", "z"}), std::nullopt);

  // At this stage entries keep all their string parts, however many there are. Numbers are
  // dropped, both as entries and inside an array, and the single part "e" passes here although the
  // constructor refuses such a merge.
  const auto parsed = BPETokenizer::mergesFromConfig(node(R"(["a  b", ["c", 1, "d"], "e", 2])"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<Strings>{{"a", "", "b"}, {"c", "d"}, {"e"}}));
  // A node that is not a list gives no result, which differs from an empty list of merges: the
  // constructor refuses the first and accepts the second.
  EXPECT_EQ(BPETokenizer::mergesFromConfig(node("{}")), std::nullopt);
  EXPECT_EQ(BPETokenizer::mergesFromConfig(node("[]")), std::vector<Strings>{});
}

TEST(BPETokenizer, MergesMatchCanonicallyEquivalentSymbols) {
  // The pair matches in either spelling; the merged symbol is the merge's own a + b, so the
  // vocabulary needs only that spelling.
  struct Case {
    std::string merge, vocabEntry, text;
  };
  const std::vector<Case> cases = {
      {"x \u00e9", "x\u00e9", "x\u00e9"},    // composed merge, composed text
      {"x \u00e9", "x\u00e9", "xe\u0301"},   // composed merge, decomposed text
      {"e\u0301 x", "e\u0301x", "\u00e9x"},  // decomposed merge, composed text
      {"e\u0301 x", "e\u0301x", "e\u0301x"},
  };
  for (const Case& c : cases) {
    const auto bpe = makeBpe(R"({"merges": [")" + c.merge + R"("], "vocab": {"x": 3, ")" +
                             c.vocabEntry + R"(": 5}})");
    const auto tokens = bpe.tokenize(c.text);
    // A single token shows that the pair was joined despite its spelling. Vocabulary lookup is
    // exact, so id 5 below also shows that the token took the merge's spelling and not the text's.
    ASSERT_EQ(tokens.size(), 1u) << c.merge << " on " << c.text;
    EXPECT_EQ(bpe.convertTokenToId(tokens[0]), 5) << c.merge << " on " << c.text;
    EXPECT_EQ(bpe.bpe(c.text), tokens[0]);
  }
  // A symbol no merge touches keeps the text's spelling.
  const auto bpe = makeBpe(R"({"merges": ["x \u00e9"], "vocab": {"x": 3, "e\u0301": 4}})");
  EXPECT_EQ(bpe.tokenize("e\u0301"), Strings{"e\u0301"});
  // Either spelling of a symbol finds the rank, but the order of the pair still counts.
  EXPECT_EQ(bpe.rank({"\u00e9", "x"}), std::nullopt);
  EXPECT_EQ(bpe.rank({"x", "e\u0301"}), 0);
}

TEST(BPETokenizer, VocabularyLookupIsExact) {
  // The vocabulary holds only the decomposed spelling. The composed one is not found and falls
  // back to its two UTF-8 bytes, C3 and A9.
  const auto bpe = makeBpe("{\"merges\": [], \"vocab\": {\"e\u0301\": 1}}");
  EXPECT_EQ(bpe.tokenize("\u00e9"), (Strings{"<0xC3>", "<0xA9>"}));
  EXPECT_EQ(bpe.convertTokenToId("e\u0301"), 1);
  EXPECT_EQ(bpe.convertTokenToId("\u00e9"), std::nullopt);
}

TEST(BPETokenizer, ConstructionRejections) {
  // Returns the error's message, or "accepted" when construction succeeds, so a model that is
  // wrongly let through shows up as a readable mismatch.
  const auto rejectedWith = [](const std::string& model) -> std::string {
    try {
      makeBpe(model);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "accepted";
  };
  // Both parts are absent here and the message names the merges, so they are checked before the
  // vocabulary.
  EXPECT_EQ(rejectedWith("{}"), "BPETokenizer requires merges");
  EXPECT_EQ(rejectedWith(R"({"merges": "a b", "vocab": {}})"), "BPETokenizer requires merges");
  EXPECT_EQ(rejectedWith(R"({"merges": []})"), TokenizerError::missingVocab().what());
  EXPECT_EQ(rejectedWith(R"({"merges": [], "vocab": []})"), TokenizerError::missingVocab().what());
  // A merge needs two string parts. "ab" has no space to split at, and ["a", 1] is left with one
  // part once the number is dropped.
  EXPECT_THROW(makeBpe(R"({"merges": ["ab"], "vocab": {}})"), TokenizerConfigError);
  EXPECT_THROW(makeBpe(R"({"merges": [["a", 1]], "vocab": {}})"), TokenizerConfigError);
  EXPECT_THROW(BPETokenizer(node("{}"), node("{}"), {}), TokenizerConfigError);
}

TEST(BPETokenizer, VocabularyAndAddedTokens) {
  // The large id is 2^53 + 1, which a double would round to 9007199254740992, so it survives only
  // if ids stay integers all the way.
  const auto bpe =
      makeBpe(R"({"merges": [], "vocab": {"a": 1, "b": "2", "<u>": 3, "big": 9007199254740993}})",
              R"({"unk_token": "<u>"})", {{"a", 10}, {"<x>", -5}});
  EXPECT_EQ(bpe.convertTokenToId("a"), 10);    // the added token's id wins
  EXPECT_EQ(bpe.convertTokenToId("b"), 3);     // not an integer: the unknown id
  EXPECT_EQ(bpe.convertTokenToId("<x>"), -5);  // ids may be negative or huge
  EXPECT_EQ(bpe.convertTokenToId("big"), 9007199254740993);
  EXPECT_EQ(bpe.convertIdToToken(-5), "<x>");
  EXPECT_EQ(bpe.convertIdToToken(9007199254740993), "big");
  // The entry "b": "2" is left out altogether, so its text does not turn into id 2 in this
  // direction either.
  EXPECT_EQ(bpe.convertIdToToken(2), std::nullopt);
  EXPECT_EQ(bpe.unknownToken(), "<u>");
  EXPECT_EQ(bpe.unknownTokenId(), 3);
}

// Both configurations must give the same settings: keys in snake or camel case, tokens as a string
// or as an object with "content", and fuse_unk as the string "true" or the number 1.
TEST(BPETokenizer, SpecialTokenSettingForms) {
  const std::string model = R"({"merges": [], "vocab": {"<u>": 3, "<s>": 4, "u": 5}})";
  const auto plain =
      makeBpe(model, R"({"unk_token": "<u>", "bos_token": "<s>", "fuse_unk": "true"})");
  const auto object = makeBpe(
      model, R"({"unkToken": {"content": "<u>"}, "bos_token": {"content": "<s>"}, "fuse_unk": 1})");
  for (const auto* bpe : {&plain, &object}) {
    EXPECT_EQ(bpe->unknownTokenId(), 3);
    EXPECT_EQ(bpe->bosTokenId(), 4);
    EXPECT_TRUE(bpe->fuseUnknownTokens());
    EXPECT_EQ(bpe->eosToken(), std::nullopt);
  }
  // A special token that the vocabulary lacks keeps its text but has no id. Without an unknown
  // token, looking up a missing token gives nothing in place of a fallback id.
  const auto none = makeBpe(model, R"({"eos_token": "<none>"})");
  EXPECT_FALSE(none.fuseUnknownTokens());
  EXPECT_EQ(none.eosToken(), "<none>");
  EXPECT_EQ(none.eosTokenId(), std::nullopt);
  EXPECT_EQ(none.convertTokenToId("zz"), std::nullopt);
  EXPECT_EQ(none.tokenize("u"), Strings{"u"});  // no unknown id: any vocabulary id counts
}

TEST(BPETokenizer, PiecesWithoutUsableIdBecomeBytes) {
  // The merges build "<u>" from its three letters, and that is the unknown token itself. A piece
  // whose id equals the unknown id counts as not found, so it is written as bytes although the
  // vocabulary contains it.
  const auto bpe = makeBpe(R"({"merges": ["< u", "<u >"], "vocab": {"<u>": 3, "a": 1}})",
                           R"({"unk_token": "<u>"})");
  EXPECT_EQ(bpe.tokenize("<u>"), (Strings{"<0x3C>", "<0x75>", "<0x3E>"}));
  EXPECT_EQ(bpe.tokenize("\n"), Strings{"<0x0A>"});
  EXPECT_EQ(bpe.tokenize("a"), Strings{"a"});
  EXPECT_EQ(bpe.tokenize(""), Strings{});
  EXPECT_EQ(bpe.tokenize(" "), Strings{});
  EXPECT_EQ(bpe.tokenize("a a"), (Strings{"a", "a"}));  // the space symbol vanishes
  EXPECT_EQ(BPETokenizer::hexaEncode("\xE2\x96\x81"), (Strings{"<0xE2>", "<0x96>", "<0x81>"}));
}

// In "aaa" both pairs have the same rank and share the middle letter. The left pair wins and uses
// that letter up, which leaves the last a alone.
TEST(BPETokenizer, RepeatedSymbolsMergeLeftToRightWithoutOverlap) {
  const auto bpe = makeBpe(R"({"merges": ["a a"], "vocab": {"a": 0, "aa": 1}})");
  EXPECT_EQ(bpe.tokenize("aaa"), (Strings{"aa", "a"}));
  EXPECT_EQ(bpe.tokenize("aaaaa"), (Strings{"aa", "aa", "a"}));
}

TEST(BPETokenizer, LongSingleWordFinishes) {
  // Doubling merges: a word of 2^k letters ends as one symbol after k rounds.
  std::string merges = R"("a a")";
  std::string symbol = "a";
  std::string vocab = R"("a": 0)";
  constexpr int kRounds = 17;
  // Each round doubles the symbol, adds the merge that joins two of them and gives the symbol the
  // round's number as its id. Round 1 handles "aa": merge "aa aa", id 1.
  for (int round = 1; round < kRounds; ++round) {
    symbol += symbol;
    merges += ",\"" + symbol + " " + symbol + "\"";
    vocab += ",\"" + symbol + "\": " + std::to_string(round);
  }
  // The last merge yields a symbol of 2^17 letters that no round has named, so its entry is added
  // here. Without it the finished word would have no id and fall apart into bytes.
  vocab += ",\"" + symbol + symbol + "\": " + std::to_string(kRounds);
  const auto bpe = makeBpe("{\"merges\": [" + merges + "], \"vocab\": {" + vocab + "}}");
  // The word has 131,072 letters and takes 131,071 joins to become one symbol, so going over the
  // whole word again for each join would be far too slow.
  const std::string word(std::size_t{1} << kRounds, 'a');
  EXPECT_EQ(bpe.tokenize(word), Strings{word});
  // Joining from the left leaves the extra letter at the end, where no merge can take it.
  EXPECT_EQ(bpe.tokenize(word + "a"), (Strings{word, "a"}));
}

// One character with thousands of combining marks after it, in the reverse of canonical
// order once decomposed (U+0F73 is two marks), is one symbol: its lookup among the merges
// hands the normalizer its marks in order, so the work grows with the run, not its square;
// the bytes of it become byte tokens.
TEST(BPETokenizer, OneCharacterWithManyMarks) {
  // The vocabulary holds only the byte tokens these texts need. The merge never applies, as no
  // text contains a b, but symbols are still looked up among the merges, which is the work being
  // measured.
  const testing::Json definition = {{"model",
                                     {{"type", "BPE"},
                                      {"vocab",
                                       {{"<0x61>", 0},
                                        {"<0xCC>", 1},
                                        {"<0x81>", 2},
                                        {"<0x96>", 3},
                                        {"<0xE0>", 4},
                                        {"<0xBD>", 5},
                                        {"<0xB3>", 6}}},
                                      {"merges", {"a b"}}}}};
  const PreTrainedTokenizer tokenizer(testing::tree({{"tokenizer_class", "GPT2Tokenizer"}}),
                                      testing::tree(definition), true);
  struct Case {
    std::string name, marks;
    std::vector<TokenId> ids;
  };
  // The ids follow the UTF-8 bytes in text order: U+0301 is CC 81, U+0316 is CC 96 and U+0F73 is
  // E0 BD B3. The tokens therefore keep the order of the text, although the lookup sorts the
  // marks.
  const std::vector<Case> cases = {{"acute, grave below", "\u0301\u0316", {1, 2, 1, 3}},
                                   {"U+0F73, acute", "\u0F73\u0301", {4, 5, 6, 1, 2}}};
  constexpr std::size_t kPairs = 10'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stepsFor = [&](std::size_t pairs) {
      std::string text = "a";
      std::vector<TokenId> expected = {0};
      for (std::size_t i = 0; i < pairs; ++i) {
        text += c.marks;
        expected.insert(expected.end(), c.ids.begin(), c.ids.end());
      }
      base::internal::WorkCount count;
      EXPECT_EQ(tokenizer.encode(text), expected);
      // Makes sure that the normalizer saw the whole text; otherwise a low step count could just
      // mean that it was never called.
      EXPECT_GE(count[base::internal::kNormalizedBytes], text.size());
      return count[base::internal::kMarkOrderingSteps];
    };
    const std::uint64_t once = stepsFor(kPairs), twice = stepsFor(2 * kPairs);
    // Twice the marks may cost twice the steps plus some slack, where quadratic work would cost
    // four times as many. The next bound limits the count itself to 40,000; moving marks one place
    // at a time would take about 50 million steps for the first case.
    EXPECT_LE(twice, 2 * once + kPairs);
    EXPECT_LE(once, 4 * kPairs);
  }
}

// Random merge lists over a small alphabet, random words: both merge loops agree.
TEST(BPEMerging, HeapLoopMatchesPlainLoop) {
  std::mt19937 random(20261212);
  // Both spellings of the same letter are included, so the table has to treat them as one symbol
  // in merges and in words alike.
  const std::vector<std::string> alphabet = {"a", "b", "c", "\u00e9", "e\u0301"};
  for (int trial = 0; trial < 200; ++trial) {
    internal::MergeTable table;
    std::vector<std::string> symbols = alphabet;
    std::uniform_int_distribution<int> mergeCount(0, 30);
    const int merges = mergeCount(random);
    for (int rank = 0; rank < merges; ++rank) {
      std::uniform_int_distribution<std::size_t> pick(0, symbols.size() - 1);
      const std::string a = symbols[pick(random)];
      const std::string b = symbols[pick(random)];
      table.addMerge(a, b, rank);
      // The product joins the pool, so later merges can build on earlier ones. Drawing the same
      // pair again gives it a later rank.
      symbols.push_back(a + b);
    }
    std::uniform_int_distribution<std::size_t> length(0, 300);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    std::vector<internal::Symbol> word(length(random));
    // A letter that no merge names gets kNoSymbol, and several of these can stand side by side;
    // neither loop may join them. The index serves as the start position.
    for (std::size_t i = 0; i < word.size(); ++i)
      word[i] = {table.find(alphabet[letter(random)]), i};
    std::vector<internal::Symbol> plain = word, heap = word;
    internal::mergePlain(table, plain);
    internal::mergeWithHeap(table, heap);
    // The start positions are compared along with the ids, so the two loops must agree on where
    // each symbol begins as well as on which symbols remain.
    const auto view = [](const std::vector<internal::Symbol>& symbols) {
      std::vector<std::pair<internal::SymbolId, std::size_t>> pairs;
      for (const auto& symbol : symbols) pairs.emplace_back(symbol.id, symbol.start);
      return pairs;
    };
    ASSERT_EQ(view(heap), view(plain)) << "trial " << trial;
  }
}

// Thousands of merges, repeated pairs among them, without reserving: every rule and symbol
// the table answers matches a plain map's, across all the growth steps.
TEST(BPEMerging, MergeTableMatchesAMapAcrossGrowth) {
  std::mt19937 random(7);
  internal::MergeTable table;
  std::map<std::pair<std::string, std::string>, std::int64_t> ranks;
  // There are 401 names on each side, so 5,000 draws will repeat some pairs. The map's assignment
  // keeps the last rank, which is what the table has to answer.
  std::uniform_int_distribution<int> pick(0, 400);
  constexpr int kMerges = 5000;
  for (int rank = 0; rank < kMerges; ++rank) {
    // Appended, not added: GCC 12 warns falsely about "literal" + std::string at -O3.
    std::string a = "s", b = "t";
    a += std::to_string(pick(random));
    b += std::to_string(pick(random));
    table.addMerge(a, b, rank);
    ranks[{a, b}] = rank;
  }
  // A repeated pair replaces its rule and does not add one, so the size is the number of distinct
  // pairs.
  EXPECT_EQ(table.size(), ranks.size());
  for (const auto& [pair, rank] : ranks) {
    const internal::MergeRule* rule = table.rule(table.find(pair.first), table.find(pair.second));
    ASSERT_NE(rule, nullptr) << pair.first << " " << pair.second;
    EXPECT_EQ(rule->rank, rank);
    EXPECT_EQ(rule->merged, table.find(pair.first + pair.second));
  }
  // All merges have the s symbol first, so the reversed pair has no rule even where both names are
  // known.
  EXPECT_EQ(table.rule(table.find("t1"), table.find("s1")), nullptr);
  EXPECT_EQ(table.find("never named"), internal::kNoSymbol);
}

// The id index answers as the inverted map does: any id, the last token of a shared id.
TEST(BPEMerging, IdIndexMatchesTheInvertedMap) {
  TokenToIdMap tokens;
  std::mt19937_64 random(3);
  const std::vector<TokenId> special = {std::numeric_limits<TokenId>::min(),
                                        std::numeric_limits<TokenId>::max(), -1, 0,
                                        TokenId{1} << 40};
  // Every seventh token takes one of the five special ids, starting with positions 0, 2, 4, 1 and
  // 3, so all of them occur. The others share 1,000 ids from -500 to 499, which makes many ids
  // belong to several tokens.
  for (int i = 0; i < 3000; ++i) {
    const TokenId id = i % 7 == 0 ? special[static_cast<std::size_t>(i) % special.size()]
                                  : static_cast<TokenId>(random() % 1000) - 500;
    tokens.emplace("token" + std::to_string(i), id);
  }
  // Which token counts as last depends on the order in which the map is walked. Both sides are
  // built from the same map, so they must settle on the same token.
  const auto inverted = Utils::invert(tokens);
  const internal::IdToTokenIndex index(tokens);
  // The range goes past both ends of the ordinary ids, so ids without a token are checked too.
  for (TokenId id = -600; id <= 600; ++id) {
    const auto found = inverted.find(id);
    const std::string* token = index.find(id);
    if (found == inverted.end()) {
      EXPECT_EQ(token, nullptr) << id;
    } else {
      ASSERT_NE(token, nullptr) << id;
      EXPECT_EQ(*token, found->second);
    }
  }
  for (const TokenId id : special) EXPECT_EQ(*index.find(id), inverted.at(id));
  EXPECT_EQ(internal::IdToTokenIndex().find(0), nullptr);
}

// The loader's own UTF-16 to UTF-8 conversion gives what the configuration's strings give.
TEST(BPEMerging, CodeUnitsReadAsTheConfigurationReadsThem) {
  // The cases cover characters of one to four bytes, with U+07FF and U+0800 on either side of the
  // step from two to three, then a lone high surrogate, a lone low one and the highest valid pair.
  const std::vector<std::u16string> cases = {u"",
                                             u"abc",
                                             u"\u0120the",
                                             u"\u00e9\u07ff\u0800\uffff",
                                             u"\U0001F600x",
                                             std::u16string{char16_t{0xD800}, u'a'},
                                             std::u16string{u'a', char16_t{0xDC00}},
                                             std::u16string{char16_t{0xDBFF}, char16_t{0xDFFF}}};
  for (const std::u16string& units : cases) {
    // Starting from text that is not empty shows that the conversion appends and leaves what was
    // there. The expected bytes come from BinaryDistinctString, so for lone surrogates the test
    // asks only that both agree.
    std::string text = "prefix";
    internal::appendUtf8(text, units);
    std::string expected = "prefix";
    expected += hub::BinaryDistinctString(units).string();
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace tokenizers
