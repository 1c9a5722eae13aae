/*
 * Checks how tokenizer output is wrapped with special tokens, joined with an optional second
 * sequence and, for Roberta, trimmed. Most tests build a processor from JSON through the factory,
 * call it with tokens, a pair and a flag, and compare the resulting token list. The remaining
 * tests cover configurations that give a null processor, ones that are rejected with a message,
 * and settings read back from a directly constructed object. A Sequence feeds the output of one
 * processor to the next as its tokens, so the order of stages decides the nesting of the special
 * tokens.
 */
#include "tokenizers/post_processors.h"

#include <gtest/gtest.h>

#include "tokenizers/components_test_util.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {
namespace {

using testing::expectRejected;
using testing::node;
using testing::Strings;

struct Case {
  const char* json;
  Strings tokens;
  // std::nullopt means no second sequence, while Strings{} means one that is present but empty.
  // The two must stay distinct because the template processor answers them differently.
  std::optional<Strings> pair;
  bool addSpecialTokens;
  Strings expected;
};

// A null processor ends the whole table, since the ASSERT returns from this function before the
// pointer is dereferenced. A wrong result is just recorded and the later rows still run.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto processor = PostProcessorFactory::fromConfig(node(c.json));
    ASSERT_NE(processor, nullptr) << c.json;
    EXPECT_EQ((*processor)(c.tokens, c.pair, c.addSpecialTokens), c.expected)
        << c.json << " on " << ::testing::PrintToString(c.tokens) << " pair "
        << ::testing::PrintToString(c.pair) << " special " << c.addSpecialTokens;
  }
}

// The last pair item is spelled "special_token" on purpose: rows that expect a closing [SEP] after
// the second sequence fail if that spelling stops being read. The pair items also leave out
// "type_id", so it has to remain optional.
constexpr const char* kTemplate = R"j({"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
               {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "[CLS]"}}, {"Sequence": {"id": "A"}},
             {"SpecialToken": {"id": "[SEP]"}}, {"Sequence": {"id": "B"}},
             {"special_token": {"id": "[SEP]"}}]})j";

// Turning the flag off removes the template's special tokens but keeps its sequences in template
// order: with the pair {"c"}, [CLS] a b [SEP] c [SEP] shrinks to a b c.
TEST(PostProcessorTest, TemplateProcessing) {
  runTable({
      {kTemplate, {"a", "b"}, std::nullopt, true, {"[CLS]", "a", "b", "[SEP]"}},
      {kTemplate, {"a", "b"}, std::nullopt, false, {"a", "b"}},
      {kTemplate, {"a", "b"}, Strings{"c"}, true, {"[CLS]", "a", "b", "[SEP]", "c", "[SEP]"}},
      {kTemplate, {"a", "b"}, Strings{"c"}, false, {"a", "b", "c"}},
      // An empty pair still selects the pair template.
      {kTemplate, {"a", "b"}, Strings{}, true, {"[CLS]", "a", "b", "[SEP]", "[SEP]"}},
      {kTemplate, {}, std::nullopt, true, {"[CLS]", "[SEP]"}},
      {kTemplate,
       {"\u4E2D", "e\u0301", "\U0001F44D"},
       std::nullopt,
       true,
       {"[CLS]", "\u4E2D", "e\u0301", "\U0001F44D", "[SEP]"}},
      // Unknown sequence ids and items of neither kind add nothing; a sequence named twice
      // is output twice; "B" in the single template without a pair adds nothing.
      {R"j({"type": "TemplateProcessing",
           "single": [{"Sequence": {"id": "C"}}, {"Other": {"id": "A"}}, {"Sequence": {"id": "A"}},
                      {"sequence": {"id": "A"}}, {"Sequence": {"id": "B"}},
                      {"SpecialToken": {"id": 5}}, "A"],
           "pair": []})j",
       {"x"},
       std::nullopt,
       true,
       {"x", "x"}},
  });
}

TEST(PostProcessorTest, ByteLevelAndSequence) {
  // The two template forms differ so that the result reveals which was used: the single form
  // starts with <s>, the pair form has no special token. For "a" with pair "b", getting <s> a
  // proves the single form; the pair form would have given a b.
  const char* sequence = R"j({"type": "Sequence", "processors": [{"type": "ByteLevel"},
      {"type": "TemplateProcessing",
       "single": [{"SpecialToken": {"id": "<s>"}}, {"Sequence": {"id": "A"}}],
       "pair": [{"Sequence": {"id": "A"}}, {"Sequence": {"id": "B"}}]}]})j";
  // In the row with two Bert stages, the first yields [CLS] a [SEP] b [SEP], and the second wraps
  // those five tokens as one sequence between <s> and </s>. The entry without a type is skipped
  // rather than rejected. With no stages at all the tokens come back unchanged and the pair is
  // lost.
  runTable({
      {R"j({"type": "ByteLevel", "trim_offsets": false})j",
       {"a", " b"},
       Strings{"c"},
       true,
       {"a", " b"}},
      {R"j({"type": "ByteLevel"})j", {}, std::nullopt, false, {}},
      // The ByteLevel stage drops the pair, so the template stage uses its single form.
      {sequence, {"a"}, Strings{"b"}, true, {"<s>", "a"}},
      {sequence, {"a"}, std::nullopt, false, {"a"}},
      {R"j({"type": "Sequence", "processors": []})j", {"a", "b"}, Strings{"c"}, true, {"a", "b"}},
      // The pair reaches the first processor only; later ones get no pair.
      {R"j({"type": "Sequence", "processors": [{"no_type": 1},
           {"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]},
           {"type": "BertProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]}]})j",
       {"a"},
       Strings{"b"},
       true,
       {"<s>", "[CLS]", "a", "[SEP]", "b", "[SEP]", "</s>"}},
      {R"j({"type": "Sequence", "processors": [{"type": "Sequence", "processors": [
           {"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]}]}]})j",
       {"a"},
       std::nullopt,
       true,
       {"[CLS]", "a", "[SEP]"}},
  });
}

// Unlike the template processor, an empty pair here counts as no pair, so no second [SEP] is
// added. Empty tokens still get both special tokens.
TEST(PostProcessorTest, Bert) {
  const char* bert =
      R"j({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})j";
  runTable({
      {bert, {"a"}, std::nullopt, true, {"[CLS]", "a", "[SEP]"}},
      {bert, {"a"}, Strings{"b"}, true, {"[CLS]", "a", "[SEP]", "b", "[SEP]"}},
      {bert, {"a"}, Strings{}, true, {"[CLS]", "a", "[SEP]"}},
      {bert, {"a"}, Strings{"b"}, false, {"a", "b"}},
      {bert, {}, std::nullopt, true, {"[CLS]", "[SEP]"}},
      // Tokens pass untouched: no trimming here.
      {bert, {" a "}, std::nullopt, true, {"[CLS]", " a ", "[SEP]"}},
  });
}

// Two separators stand between the sequences, where Bert puts one.
TEST(PostProcessorTest, Roberta) {
  const char* roberta = R"j({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})j";
  runTable({
      {roberta, {"a"}, std::nullopt, true, {"<s>", "a", "</s>"}},
      {roberta, {"a"}, Strings{"b"}, true, {"<s>", "a", "</s>", "</s>", "b", "</s>"}},
      // The special tokens are always added; an empty pair adds nothing.
      {roberta, {"a"}, Strings{"b"}, false, {"<s>", "a", "</s>", "</s>", "b", "</s>"}},
      {roberta, {"a"}, Strings{}, true, {"<s>", "a", "</s>"}},
  });
}

// Of the white space on each side, the one character nearest the text survives as it is, not
// turned into a plain space: "\n\nx" becomes "\nx". A token that is a single blank stays, but two
// or more white space characters with no text between them become an empty string.
TEST(PostProcessorTest, RobertaTrimsEveryTokenToOneSpaceOnEachSide) {
  const char* roberta = R"j({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})j";
  struct TrimCase {
    std::string token;
    std::string expected;
  };
  const TrimCase cases[] = {
      {"  hi  ", " hi "},
      {"hi", "hi"},
      {" hi", " hi"},
      {"\n\nx", "\nx"},
      {"\t \u3000x\u2028\n", "\u3000x\u2028"},
      {"\r\n\r\nx", "\r\nx"},  // a CR LF pair is one character
      {" ", " "},
      {"  ", ""},
      // All white space, longer: nothing sensible remains of it.
      {"     ", ""},
      {"\n\t \u00A0", ""},
      {"", ""},
      {"  \u4E2D\u6587  ", " \u4E2D\u6587 "},
      {"  e\u0301  ", " e\u0301 "},
      {" \U0001F44D\U0001F3FD ", " \U0001F44D\U0001F3FD "},
  };
  const auto processor = PostProcessorFactory::fromConfig(node(roberta));
  for (const auto& c : cases) {
    // The same token is passed as the pair too, so both sequences are shown to be trimmed alike.
    // The expected list needs its outer parentheses, because the preprocessor would otherwise
    // split the macro arguments at the commas inside the braces.
    EXPECT_EQ((*processor)({c.token}, Strings{c.token}, true),
              (Strings{"<s>", c.expected, "</s>", "</s>", c.expected, "</s>"}))
        << "'" << c.token << "'";
  }
}

// A token trimmed down to nothing is kept as an empty string, so the number of tokens does not
// change: "   " gives "" before </s>. The string "false" switches trimming off just as the boolean
// does.
TEST(PostProcessorTest, RobertaTrimmingFlags) {
  runTable({
      // Without the prefix space, blanks (not line breaks) go on both sides.
      {R"j({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
           "add_prefix_space": false})j",
       {"  hi  ", "hi\n", "\u3000\tx", "   "},
       std::nullopt,
       true,
       {"<s>", "hi", "hi\n", "x", "", "</s>"}},
      {R"j({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
           "trimOffset": false})j",
       {"  hi  "},
       std::nullopt,
       true,
       {"<s>", "  hi  ", "</s>"}},
      {R"j({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
           "trim_offset": "false"})j",
       {"  hi  "},
       std::nullopt,
       true,
       {"<s>", "  hi  ", "</s>"}},
      // The flag is "trimOffset": a "trim_offsets" member is not read, so trimming stays on.
      {R"j({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
           "trim_offsets": false})j",
       {"  hi  "},
       std::nullopt,
       true,
       {"<s>", " hi ", "</s>"}},
  });
}

// A missing or non-string "type" yields a null pointer instead of an error, so callers have to
// check the result. An empty string is still a string and is rejected as an unsupported type.
TEST(PostProcessorTest, FactoryGivesNothingWithoutAType) {
  EXPECT_EQ(PostProcessorFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(PostProcessorFactory::fromConfig(node(R"j({"sep": ["[SEP]", 1]})j")), nullptr);
  EXPECT_EQ(PostProcessorFactory::fromConfig(node(R"j({"type": false})j")), nullptr);
  EXPECT_EQ(
      PostProcessorFactory::fromConfig(node(R"j({"post_processor": null})j")["post_processor"]),
      nullptr);
}

// The messages also fix the order of checks: "single" is looked at before "pair", and "sep" before
// "cls", so a configuration lacking both reports the first. An empty array counts as present,
// which is why "single": [] gets as far as the complaint about "pair". An unsupported type inside
// a Sequence fails the whole build.
TEST(PostProcessorTest, FactoryRejections) {
  const auto build = [](const std::string& json) { PostProcessorFactory::fromConfig(node(json)); };
  const std::pair<const char*, const char*> cases[] = {
      {R"j({"type": "Foo"})j", "Unsupported PostProcessor type: Foo"},
      {R"j({"type": ""})j", "Unsupported PostProcessor type: "},
      {R"j({"type": "Sequence", "processors": [{"type": "ByteLevel"}, {"type": "Bar"}]})j",
       "Unsupported PostProcessor type: Bar"},
      {R"j({"type": "Sequence"})j", "Missing `processors` configuration"},
      {R"j({"type": "Sequence", "processors": {"type": "ByteLevel"}})j",
       "Missing `processors` configuration"},
      {R"j({"type": "TemplateProcessing"})j", "Missing `single` processor configuration"},
      {R"j({"type": "TemplateProcessing", "pair": []})j",
       "Missing `single` processor configuration"},
      {R"j({"type": "TemplateProcessing", "single": []})j",
       "Missing `pair` processor configuration"},
      {R"j({"type": "TemplateProcessing", "single": [], "pair": "A B"})j",
       "Missing `pair` processor configuration"},
      {R"j({"type": "BertProcessing", "sep": ["[SEP]", 102]})j",
       "Missing `cls` processor configuration"},
      {R"j({"type": "BertProcessing", "cls": ["[CLS]", 101]})j",
       "Missing `sep` processor configuration"},
      {R"j({"type": "BertProcessing"})j", "Missing `sep` processor configuration"},
      {R"j({"type": "RobertaProcessing", "sep": ["</s>", 2]})j",
       "Missing `cls` processor configuration"},
      // Not a token: a bare string, the wrong order, a negative id, three elements.
      {R"j({"type": "RobertaProcessing", "sep": "</s>", "cls": ["<s>", 0]})j",
       "Missing `sep` processor configuration"},
      {R"j({"type": "RobertaProcessing", "sep": [2, "</s>"], "cls": ["<s>", 0]})j",
       "Missing `sep` processor configuration"},
      {R"j({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", -1]})j",
       "Missing `cls` processor configuration"},
      {R"j({"type": "BertProcessing", "sep": ["[SEP]", 102, 0], "cls": ["[CLS]", 1]})j",
       "Missing `sep` processor configuration"},
  };
  for (const auto& [json, message] : cases) expectRejected(build, json, message);
}

TEST(PostProcessorTest, RobertaKeepsItsSettings) {
  // The constructor is called directly, so no "type" is needed. Flags may be given loosely: the
  // number 0 reads as false and the string "t" as true. "addPrefixSpace" is accepted here as
  // "add_prefix_space" is in the flags test.
  const RobertaProcessing roberta(
      node(R"j({"sep": ["</s>", 2], "cls": ["<s>", 0], "trimOffset": 0, "addPrefixSpace": "t"})j"));
  // The value holds the id first and the token second, the reverse of the JSON: ["</s>", 2] is
  // read as {2, "</s>"}.
  EXPECT_EQ(roberta.sep(), (hub::Config::TokenValue{2, "</s>"}));
  EXPECT_EQ(roberta.cls(), (hub::Config::TokenValue{0, "<s>"}));
  EXPECT_FALSE(roberta.trimOffset());
  EXPECT_TRUE(roberta.addPrefixSpace());
}

}  // namespace
}  // namespace tokenizers
