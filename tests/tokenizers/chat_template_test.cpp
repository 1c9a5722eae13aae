/*
 * Checks how a tokenizer chooses a chat template, renders it over messages, tools, special tokens
 * and extra context, and encodes the result. Small helpers build a tokenizer from a shared engine
 * configuration plus the entries under test; render gives the text alone, while applyChatTemplate
 * goes on to token ids and truncation. Later tests cover the compiled-template cache kept by each
 * tokenizer, read through two internal counters after the calls being counted, and the step and
 * memory budgets of a render. Error cases compare either the exception's kind or its exact text,
 * so a reworded message shows up here.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/cpu_growth.h"
#include "templates/template_error.h"
#include "templates/template_exception.h"
#include "tokenizers/pre_trained_tokenizer.h"
#include "tokenizers/tokenizer_error.h"
#include "tokenizers/tokenizer_fixtures.h"

namespace tokenizers {
namespace {

using testing::Json;
using testing::tree;
using Ids = std::vector<TokenId>;

// With the generation prompt off the text ends after the last message; with it on a bare
// <assistant> follows. One user message "hi" gives "<user>hi" or "<user>hi<assistant>".
constexpr std::string_view kTranscript =
    "{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}"
    "{% if add_generation_prompt %}<assistant>{% endif %}";

// An entry in extra replaces the engine's entry of the same key and the others stay, so a test can
// override a token with null but cannot remove its key.
Json chatConfig(const Json& extra) {
  Json config = testing::engineConfig();
  config.update(extra);
  return config;
}

// The engine-shaped byte-level tokenizer (every text encodes), its configuration extended.
PreTrainedTokenizer chatTokenizer(const Json& extra = Json::object()) {
  return PreTrainedTokenizer(tree(chatConfig(extra)), tree(testing::engineDefinition()), true);
}

// The assistant's text starts with a space on purpose to notice: renderings must carry it through,
// as in "<assistant> the quick brown fox".
Tokenizer::Messages conversation() {
  return {ChatMessage{{"role", "user"}, {"content", "Hello world"}},
          ChatMessage{{"role", "assistant"}, {"content", " the quick brown fox"}}};
}

// The generation prompt is fixed to false here, so expected texts of callers have no trailing
// assistant marker. A test that needs the prompt calls renderChatTemplate or applyChatTemplate
// itself.
std::string render(const PreTrainedTokenizer& tokenizer, const Tokenizer::Messages& messages,
                   std::optional<ChatTemplateArgument> argument = std::nullopt,
                   const Tokenizer::Tools& tools = std::nullopt,
                   const std::optional<ChatMessage>& context = std::nullopt) {
  return tokenizer.renderChatTemplate(messages, argument, false, tools, context);
}

// What the call returns, or the description of what it throws.
std::string outcome(const std::function<std::string()>& call) {
  // Text and error description come back through the same string, so one table can hold both kinds
  // of expectation. A template used with this helper should not render text that equals an error
  // message.
  try {
    return call();
  } catch (const std::exception& error) {
    return error.what();
  }
}

// One message covers a null entry, an absent one, an unusable one and a list without a fitting
// default. A name looked up in a list that lacks it gets a different message, which quotes the
// name.
const std::string kMissing =
    "This tokenizer does not have a chat template, and no template was passed.";

TEST(ChatTemplate, ChoiceOfTemplateText) {
  // Each usable template renders a distinct text, so the output alone tells which one was chosen.
  // The malformed items at the end must neither be selected nor make construction fail.
  const Json named = Json::array({
      {{"name", "default"}, {"template", "D"}},
      {{"name", "tool_use"}, {"template", "T"}},
      {{"name", "rag"}, {"template", "R1"}},
      {{"name", "rag"}, {"template", "R2"}},  // a repeated name keeps its first template
      {{"name", "broken"}},                   // no template: ignored
      {{"template", "no name"}},              // no name: ignored
      "not an object",
  });
  const ChatMessage tool{{"name", "search"}};
  const std::vector<ChatMessage> oneTool{tool};
  struct Case {
    Json chatTemplate;
    std::optional<ChatTemplateArgument> argument;
    Tokenizer::Tools tools;
    std::string expected;  // rendered text, or the error's description
  };
  const auto byName = [](std::string name) { return ChatTemplateArgument::name(std::move(name)); };
  // A literal wins over the configuration, and a plain string entry ignores a requested name. In a
  // list an explicit name comes first, then tool_use when there is at least one tool, then
  // default. An empty tool list therefore still gives "D", while oneTool gives "T" unless "rag" is
  // asked for. A list holding tool_use alone, used without tools, has no default to fall back on
  // and reports kMissing.
  const std::vector<Case> cases = {
      {"S", std::nullopt, std::nullopt, "S"},
      {"S", byName("anything"), std::nullopt, "S"},
      {"S", ChatTemplateArgument::literal("L"), std::nullopt, "L"},
      {nullptr, ChatTemplateArgument::literal("L"), std::nullopt, "L"},
      {named, std::nullopt, std::nullopt, "D"},
      {named, std::nullopt, std::vector<ChatMessage>{}, "D"},
      {named, std::nullopt, oneTool, "T"},
      {named, byName("rag"), oneTool, "R1"},
      {named, byName("tool_use"), std::nullopt, "T"},
      {named, byName("broken"), std::nullopt,
       "Chat template error: No chat template named \"broken\" was found in the tokenizer config"},
      {Json::array({{{"name", "tool_use"}, {"template", "T"}}}), std::nullopt, std::nullopt,
       kMissing},
      {Json::array(), std::nullopt, oneTool, kMissing},
      {nullptr, std::nullopt, std::nullopt, kMissing},
      {nullptr, byName("default"), std::nullopt, kMissing},
      {42, std::nullopt, std::nullopt, kMissing},
      {Json::object(), std::nullopt, std::nullopt, kMissing},
  };
  for (const Case& c : cases) {
    // The template is part of the configuration, so every case needs a tokenizer of its own. The
    // lambda only borrows it and runs within the same statement.
    const auto tokenizer = chatTokenizer({{"chat_template", c.chatTemplate}});
    EXPECT_EQ(outcome([&] { return render(tokenizer, conversation(), c.argument, c.tools); }),
              c.expected)
        << c.chatTemplate.dump();
  }
  // No entry at all.
  EXPECT_EQ(outcome([] { return render(chatTokenizer(), conversation()); }), kMissing);
}

// The table above compares messages; here the error's type and kind matter, since callers may
// branch on them. The name "x" is absent from a list that does have a default, so a silent
// fallback to "D" would end in FAIL.
TEST(ChatTemplate, MissingNameIsAChatTemplateError) {
  const auto tokenizer =
      chatTokenizer({{"chat_template", Json::array({{{"name", "default"}, {"template", "D"}}})}});
  try {
    tokenizer.applyChatTemplate(conversation(), ChatTemplateArgument::name("x"));
    FAIL() << "no error";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::chatTemplate);
  }
}

// The answer depends on a non-null entry being there, not on its being usable: an empty list
// counts as a template although rendering from it fails with kMissing, and so does an empty
// string.
TEST(ChatTemplate, HasChatTemplate) {
  EXPECT_TRUE(chatTokenizer({{"chat_template", ""}}).hasChatTemplate());
  EXPECT_TRUE(chatTokenizer({{"chat_template", Json::array()}}).hasChatTemplate());
  EXPECT_FALSE(chatTokenizer({{"chat_template", nullptr}}).hasChatTemplate());
  EXPECT_FALSE(chatTokenizer().hasChatTemplate());
}

TEST(ChatTemplate, ContextEntries) {
  // Every entry stands for one shape a special token may take: null, an object with text content,
  // an object whose content is a number, a mixed list, and a list without any text. The configured
  // template is never rendered, because show passes a literal.
  const auto tokenizer = chatTokenizer({{"chat_template", "unused"},
                                        {"pad_token", nullptr},
                                        {"sep_token", {{"content", "</s>"}, {"special", true}}},
                                        {"cls_token", {{"content", 3}}},
                                        {"mask_token", Json::array({"<m>", 5, {{"a", 1}}, "<n>"})},
                                        {"additional_special_tokens", Json::array({{{"a", 1}}})}});
  const auto show = [&](std::string_view text, const Tokenizer::Tools& tools = std::nullopt,
                        const std::optional<ChatMessage>& context = std::nullopt) {
    return render(tokenizer, conversation(), ChatTemplateArgument::literal(std::string(text)),
                  tools, context);
  };
  EXPECT_EQ(show(kTranscript), "<user>Hello world<assistant> the quick brown fox");
  // All three tokens come from the shared engine configuration, which gives them the same text.
  EXPECT_EQ(show("{{ bos_token }}|{{ eos_token }}|{{ unk_token }}"),
            "<|endoftext|>|<|endoftext|>|<|endoftext|>");
  // Null and content-less entries stay out; lists keep only their texts.
  EXPECT_EQ(show("{{ pad_token is defined }}|{{ cls_token is defined }}|{{ sep_token }}|"
                 "{{ mask_token }}|{{ additional_special_tokens }}"),
            "false|false|</s>|['<m>', '<n>']|[]");
  // Tools: absent stays undefined, an empty list is still a list.
  EXPECT_EQ(show("{{ tools is defined }}"), "false");
  // The distinction matters to templates that test "tools is defined": an empty list passes that
  // test, an absent one does not.
  EXPECT_EQ(show("{{ tools }}", std::vector<ChatMessage>{}), "[]");
  EXPECT_EQ(show("{{ tools[0].name }}", std::vector<ChatMessage>{{{"name", "search"}}}), "search");
  // The additional context overrides the messages and is overridden by the special tokens.
  const ChatMessage context{
      {"messages", "replaced"}, {"bos_token", "<mine>"}, {"pad_token", "<pad>"}, {"day", 3}};
  // Precedence is decided per name. The configured bos_token beats "<mine>", but pad_token is null
  // in the configuration and so puts nothing in the way of "<pad>". The replaced messages value is
  // a plain string, and day arrives as a number.
  EXPECT_EQ(show("{{ messages }}|{{ bos_token }}|{{ pad_token }}|{{ day }}", std::nullopt, context),
            "replaced|<|endoftext|>|<pad>|3");
}

TEST(ChatTemplate, SpecialTokenOfAnotherKindFailsConversion) {
  // A bare number or boolean is an error, unlike null or an object without text, which are left
  // out. The template "x" does not mention pad_token, so the conversion has to happen whether or
  // not the template reads the value.
  for (const Json& value : {Json(7), Json(1.5), Json(true)}) {
    const auto tokenizer = chatTokenizer({{"chat_template", "x"}, {"pad_token", value}});
    try {
      tokenizer.applyChatTemplate(conversation());
      FAIL() << value.dump();
    } catch (const templates::TemplateError& error) {
      EXPECT_EQ(error.kind(), templates::TemplateError::Kind::runtime);
      EXPECT_EQ(error.message(), kConversionFailure);
    }
  }
}

TEST(ChatTemplate, MessagesKeepTheirNumbersAndKinds) {
  const auto tokenizer = chatTokenizer({{"chat_template", "unused"}});
  // The largest 64-bit integer detects a detour through double, which would round it up to
  // 9223372036854775808. The keys are deliberately not in alphabetical order, so a sorted map
  // would be noticed by the last check.
  const ChatMessage message{{"big", std::numeric_limits<std::int64_t>::max()},
                            {"precise", 0.123456789012345},
                            {"flag", true},
                            {"absent", nullptr},
                            {"list", ChatValue::List{1, "two", 3.5}},
                            {"nested", ChatMessage{{"k", "v"}}}};
  const auto show = [&](std::string_view text) {
    return render(tokenizer, {message}, ChatTemplateArgument::literal(std::string(text)));
  };
  EXPECT_EQ(show("{{ messages[0].big }}"), "9223372036854775807");
  // Comparing inside the template checks the stored value itself and does not depend on how many
  // digits the number printer shows.
  EXPECT_EQ(show("{{ messages[0].precise == 0.123456789012345 }}"), "true");
  EXPECT_EQ(show("{{ messages[0].flag }}|{{ messages[0].absent is none }}|{{ messages[0].list }}|"
                 "{{ messages[0].nested.k }}"),
            "true|true|[1, 'two', 3.5]|v");
  // Key order is the message's own.
  EXPECT_EQ(show("{% for k in messages[0] %}{{ k }},{% endfor %}"),
            "big,precise,flag,absent,list,nested,");
}

TEST(ChatTemplate, ConfigurationValuesInMessages) {
  const auto tokenizer = chatTokenizer({{"chat_template", "unused"}});
  const auto show = [&](const ChatValue& value) {
    return render(tokenizer, {ChatMessage{{"v", value}}},
                  ChatTemplateArgument::literal("{{ messages[0].v }}"));
  };
  // A float widened to double and then printed would read 0.10000000149011612, so the value has to
  // keep its single precision up to the printing.
  EXPECT_EQ(show(hub::Config(0.1f)), "0.1");
  EXPECT_EQ(show(tree({{"a", Json::array({1, "b"})}})), "{a: [1, 'b']}");
  // A token pair is no template value, also deep inside a tree.
  const hub::Config token(hub::Config::Token{3, "x"});
  // The second value hides the token behind an ordinary number in an array, so a check of the
  // outermost value alone would let it through.
  for (const ChatValue& value :
       {ChatValue(token), ChatValue(hub::Config(hub::Config::Array{hub::Config(1), token}))}) {
    try {
      show(value);
      FAIL() << "no error";
    } catch (const templates::TemplateError& error) {
      EXPECT_EQ(error.message(), kConversionFailure);
    }
  }
}

TEST(ChatTemplate, FormsFillTheirDefaults) {
  // The template prints the three values that the call forms fill in. An undefined one renders as
  // empty text, so "true//" means prompt on, no tools and no day.
  const auto tokenizer =
      chatTokenizer({{"chat_template", "{{ add_generation_prompt }}/{{ tools }}/{{ day }}"}});
  const auto ids = [&](std::string_view text) { return tokenizer.encode(text, false); };
  const Tokenizer::Tools tools = std::vector<ChatMessage>{{{"n", 1}}};
  const ChatMessage context{{"day", 5}};
  const auto messages = conversation();
  // The short forms turn the generation prompt on by default, whereas the long forms below pass
  // false for it explicitly and render "false".
  EXPECT_EQ(tokenizer.applyChatTemplate(messages), ids("true//"));
  EXPECT_EQ(tokenizer.applyChatTemplate(messages, tools), ids("true/[{n: 1}]/"));
  EXPECT_EQ(tokenizer.applyChatTemplate(messages, tools, context), ids("true/[{n: 1}]/5"));
  EXPECT_EQ(tokenizer.applyChatTemplate(messages, ChatTemplateArgument::literal("{{ day }}x")),
            ids("x"));
  // A bare string view is taken as template text and not as a template's name; as a name it would
  // not have changed the configured string template, and the result would have been "true//".
  EXPECT_EQ(tokenizer.applyChatTemplate(messages, std::string_view("lit")), ids("lit"));
  EXPECT_EQ(tokenizer.applyChatTemplate(messages, std::nullopt, false, false, std::nullopt, tools),
            ids("false/[{n: 1}]/"));
  EXPECT_EQ(tokenizer.applyChatTemplate(messages, std::nullopt, false, false, std::nullopt,
                                        std::nullopt, context),
            ids("false//5"));
  // The rendered text is encoded without special tokens added.
  const auto engine = chatTokenizer({{"chat_template", "<|startoftranscript|> the fox"}});
  EXPECT_EQ(engine.applyChatTemplate(messages), engine.encode("<|startoftranscript|> the fox"));
}

// The limit is the smaller of max_length and model_max_length, and applies only when truncation is
// on: 4 and 5 keep 4 ids, 1024 and 5 keep 5. A negative limit keeps nothing instead of wrapping to
// a huge size. A model_max_length of 2.5 is no whole number and sets no limit, so all six ids
// stay.
TEST(ChatTemplate, Truncation) {
  const std::string text = " the quick brown fox jumps over";  // six ids
  struct Case {
    Json modelMaxLength;
    bool truncation;
    std::optional<std::int64_t> maxLength;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {1024, false, 5, 6},   {1024, true, 5, 5},          {1024, true, std::nullopt, 6},
      {1024, true, 0, 0},    {1024, true, -3, 0},         {4, true, std::nullopt, 4},
      {4, true, 5, 4},       {-1, true, std::nullopt, 0}, {2.5, true, std::nullopt, 6},
      {nullptr, true, 9, 6}, {-1, false, -1, 6},
  };
  for (const Case& c : cases) {
    const auto tokenizer =
        chatTokenizer({{"chat_template", text}, {"model_max_length", c.modelMaxLength}});
    const Ids all = tokenizer.encode(text, false);
    // The expected prefix is cut with iterators, and a shorter encoding would put them past the
    // end, hence an assertion that stops the test.
    ASSERT_EQ(all.size(), 6u);
    const Ids ids = tokenizer.applyChatTemplate(conversation(), std::nullopt, true, c.truncation,
                                                c.maxLength, std::nullopt);
    // Ids are dropped from the end. In a failure message -99 stands for an absent max_length, as
    // no case uses that number.
    EXPECT_EQ(ids, Ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.expected)))
        << c.modelMaxLength.dump() << " " << c.maxLength.value_or(-99);
  }
}

TEST(ChatTemplate, TemplateErrorsPassUnchangedAndAreNotCached) {
  const auto tokenizer = chatTokenizer();
  const auto apply = [&](const std::string& text) {
    tokenizer.applyChatTemplate(conversation(), ChatTemplateArgument::literal(text));
  };
  // The first two texts fail while compiling. The third compiles, and fails only when 'a' - 1 is
  // evaluated in the render.
  for (const std::string text : {"{% for %}", "{{ 1 + }}", "{{ 'a' - 1 }}"}) {
    EXPECT_THROW(apply(text), templates::TemplateError) << text;
  }
  // Three texts make three compilations but one cache entry. Repeating "{% for %}" finds nothing
  // cached and raises the compilation count to 4, so a failure costs a new attempt each time.
  EXPECT_EQ(internal::compiledTemplateCount(tokenizer), 1u);  // only the one that compiled
  EXPECT_THROW(apply("{% for %}"), templates::TemplateError);
  EXPECT_EQ(internal::templateCompilationCount(tokenizer), 4u);  // the failed text compiled again
}

// Templates shaped like the ones model repositories ship, with filters and globals.
constexpr std::string_view kHeaderTemplate =
    "{{- bos_token }}{% for message in messages %}"
    "{{ '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n' + "
    "message['content'] | trim + '<|eot_id|>' }}{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\n\n' }}"
    "{% endif %}";
// The guard on the first role runs before any output. A conversation that opens with a system
// message therefore raises, which the last check of the test below uses.
constexpr std::string_view kToolTemplate =
    "{%- if messages[0].role != 'user' %}{{ raise_exception('Conversations start with the "
    "user') }}{% endif %}"
    "{%- if tools %}<|im_start|>system\n{% for tool in tools %}{{ tool | tojson }}\n"
    "{% endfor %}<|im_end|>\n{% endif %}"
    "{%- for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

TEST(ChatTemplate, RealisticTemplates) {
  const auto tokenizer = chatTokenizer(
      {{"chat_template", Json::array({{{"name", "default"}, {"template", kHeaderTemplate}},
                                      {{"name", "tool_use"}, {"template", kToolTemplate}}})}});
  // The blanks around "Be brief." and the newline after "Hello world" must disappear through the
  // trim filter. The leading system role suits the default template and makes the tool template
  // raise.
  const Tokenizer::Messages messages = {
      ChatMessage{{"role", "system"}, {"content", "  Be brief. "}},
      ChatMessage{{"role", "user"}, {"content", "Hello world\n"}}};
  const std::string header =
      "<|endoftext|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nHello world<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n";
  EXPECT_EQ(tokenizer.renderChatTemplate(messages, std::nullopt, true, std::nullopt, std::nullopt),
            header);
  const Ids ids = tokenizer.applyChatTemplate(messages);
  EXPECT_EQ(ids, tokenizer.encode(header, false));
  // The beginning-of-text token comes from the template's own bos_token. Its text in the rendering
  // is recognized as the special token even though encode is told to add none.
  EXPECT_EQ(ids.front(), testing::kEndOfText);

  // The nested object, the list and the long fraction must come out of tojson in the given key
  // order, without spaces and without lost digits.
  const ChatMessage tool{
      {"name", "get_weather"},
      {"parameters",
       ChatMessage{{"type", "object"}, {"required", ChatValue::List{"city"}}, {"limit", 2}}},
      {"weight", 1.2345678901}};
  const Tokenizer::Messages question = {ChatMessage{{"role", "user"}, {"content", "Rain?"}}};
  // No template is named, so the presence of a tool selects tool_use. The user role of the only
  // message passes the template's guard.
  EXPECT_EQ(tokenizer.renderChatTemplate(question, std::nullopt, true,
                                         std::vector<ChatMessage>{tool}, std::nullopt),
            "<|im_start|>system\n{\"name\":\"get_weather\",\"parameters\":{\"type\":"
            "\"object\",\"required\":[\"city\"],\"limit\":2},\"weight\":1.2345678901}\n"
            "<|im_end|>\n<|im_start|>user\nRain?<|im_end|>\n<|im_start|>assistant\n");
  // The template's own exception reaches the caller.
  EXPECT_THROW(tokenizer.applyChatTemplate(messages, std::vector<ChatMessage>{tool}),
               templates::TemplateException);
}

// A caller sets the render's budgets on the tokenizer's road as on a template's own render.
TEST(ChatTemplate, RenderBudgetsAreTheCallersToSet) {
  const auto transcript = chatTokenizer({{"chat_template", std::string(kTranscript)}});
  templates::RenderLimits fewSteps;
  // One step cannot cover a loop over two messages, so the render has to stop with the budget's
  // error.
  fewSteps.steps = 1;
  EXPECT_EQ(outcome([&] {
              return transcript.renderChatTemplate(conversation(), std::nullopt, false,
                                                   std::nullopt, std::nullopt, fewSteps);
            }),
            "Runtime error: Render takes more steps than its budget of 1 steps");
  // The same limits must also reach the render inside applyChatTemplate, where they come last,
  // after the tools and the context.
  EXPECT_THROW(transcript.applyChatTemplate(conversation(), std::nullopt, true, false, std::nullopt,
                                            std::nullopt, std::nullopt, fewSteps),
               templates::TemplateError);
  // Default limits passed explicitly give the same ids as leaving them out.
  EXPECT_EQ(transcript.applyChatTemplate(conversation(), std::nullopt, true, false, std::nullopt,
                                         std::nullopt, std::nullopt, templates::RenderLimits{}),
            transcript.applyChatTemplate(conversation()));

  // The string of two million characters exists only during the render, since the output is its
  // length in seven digits. The budget thus has to count intermediate values and not just the
  // output.
  const auto large = chatTokenizer({{"chat_template", "{{ ('x' * 2000000) | length }}"}});
  EXPECT_EQ(render(large, conversation()), "2000000");
  templates::RenderLimits littleMemory;
  // 1 << 20 is 1048576 bytes, well below the two million the string needs, while the default
  // budget allowed it just above.
  littleMemory.memoryBytes = std::size_t{1} << 20;
  EXPECT_EQ(outcome([&] {
              return large.renderChatTemplate(conversation(), std::nullopt, false, std::nullopt,
                                              std::nullopt, littleMemory);
            }),
            "Runtime error: Render needs more memory than its budget of 1048576 bytes");
}

// Named templates are found through a hash, on every render: sixteen times the names cost
// about sixteen times the work, where searching the names seen so far for each name would
// cost 256 times. (The choice counts no work of its own, so its CPU time is compared.)
TEST(ChatTemplate, NamedTemplatesAreChosenInLinearTime) {
  const double growth = testing_support::cpuGrowth(
      [](int names) -> std::function<void()> {
        Json list = Json::array();
        for (int i = 0; i < names; ++i) {
          list.push_back({{"name", std::to_string(i) + "t"}, {"template", "x"}});
        }
        // The default comes last, so a lookup that walks the list has to pass every other name
        // before it finds "D".
        list.push_back({{"name", "default"}, {"template", "D"}});
        // Construction happens before the callable is returned, so calling it only renders. The
        // shared pointer keeps the tokenizer alive inside the callable and lets std::function copy
        // it.
        const auto tokenizer = std::make_shared<const PreTrainedTokenizer>(
            tree(chatConfig({{"chat_template", list}})), tree(testing::engineDefinition()), true);
        return [tokenizer] { EXPECT_EQ(render(*tokenizer, conversation()), "D"); };
      },
      750);
  EXPECT_LT(growth, testing_support::kLinearBound) << growth << " times the time";
}

TEST(ChatTemplate, OneCompilationPerText) {
  const auto tokenizer = chatTokenizer({{"chat_template", std::string(kTranscript)}});
  const Ids first = tokenizer.applyChatTemplate(conversation());
  EXPECT_EQ(tokenizer.applyChatTemplate(conversation()), first);
  // The text passed by the caller equals the configured one, so it must find the same cache entry:
  // the cache goes by text, not by where the text came from.
  EXPECT_EQ(tokenizer.applyChatTemplate(conversation(), std::string_view(kTranscript)), first);
  EXPECT_EQ(internal::templateCompilationCount(tokenizer), 1u);
  EXPECT_EQ(internal::compiledTemplateCount(tokenizer), 1u);
}

// Eight threads share four texts, so two threads want each one at the same time: threads 1 and 5
// both render text 1. Whichever comes second must use the first one's compilation, or the count
// would exceed 4.
TEST(ChatTemplate, OneCompilationPerTextUnderConcurrentFirstUse) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 4;
  const auto tokenizer = chatTokenizer();
  // A long template, so that the threads meet while it compiles.
  std::vector<std::string> texts;
  for (int t = 0; t < kTexts; ++t) {
    std::string text;
    // The message list is not empty, so each of the 2000 blocks prints its text's single digit and
    // the rendering is 2000 characters long.
    for (int i = 0; i < 2000; ++i) text += "{% if messages %}" + std::to_string(t) + "{% endif %}";
    texts.push_back(text);
  }
  // No thread renders until all eight have arrived; otherwise the first could finish compiling
  // before the last is even started.
  std::barrier start(kThreads);
  // The vector has its full size before the threads start and each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is captured by reference and outlives the threads, which are joined before the results
    // are read.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto argument = ChatTemplateArgument::literal(texts[i % kTexts]);
      results[i] =
          tokenizer.renderChatTemplate(conversation(), argument, true, std::nullopt, std::nullopt);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(results[i].size(), 2000u) << i;  // one digit per block
  EXPECT_EQ(internal::templateCompilationCount(tokenizer), static_cast<std::size_t>(kTexts));
  EXPECT_EQ(internal::compiledTemplateCount(tokenizer), static_cast<std::size_t>(kTexts));
}

}  // namespace
}  // namespace tokenizers
