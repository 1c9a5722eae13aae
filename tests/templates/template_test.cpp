// Compiling with the block options, rendering with contexts and environments, and rendering
// one template from several threads.

#include <gtest/gtest.h>

#include <thread>

#include "render_helpers.h"

namespace templates {
namespace {

using namespace testing_render;

TEST(TemplateTest, LstripBlocks) {
  const Template::Options lstrip{.lstripBlocks = true};
  struct Case {
    const char* source;
    const char* lexed;
  };
  // Indentation goes only before {% and {# and only when it reaches back to the line start, so "a
  // {% if x %}" keeps its space. With this option \r, \n and U+2028 each become one newline, which
  // turns \r\n into two.
  const Case cases[] = {
      {"  {% if x %}", "{% if x %}"},
      {"\t{# note #}", "{# note #}"},
      {"  {{ x }}", "  {{ x }}"},
      {"a {% if x %}", "a {% if x %}"},
      {"a\r\n  {% if x %}", "a\n\n{% if x %}"},
      {"a\rb\r\nc\u2028d", "a\nb\n\nc\nd"},
      {"  {", "  {"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Template::preprocess(c.source, lstrip), c.lexed) << c.source;
  // With default options the source stays as written, carriage return included.
  EXPECT_EQ(Template::preprocess("a\r\n  {% x %}", {}), "a\r\n  {% x %}");
}

TEST(TemplateTest, TrimBlocks) {
  const Template::Options trim{.trimBlocks = true};
  // The newline right after a block tag or comment is dropped; the one after }} in the next check
  // stays.
  EXPECT_EQ(Template::preprocess("{% if x %}\nA{% endif %}\n", trim), "{% if x %}A{% endif %}");
  EXPECT_EQ(Template::preprocess("{{ x }}\n{# c #}\n", trim), "{{ x }}\n{# c #}");
  EXPECT_EQ(Template::preprocess("'%}\n'", trim), "'%}'");  // textual, wherever it occurs
  const Template::Options both{.lstripBlocks = true, .trimBlocks = true};
  EXPECT_EQ(
      render("<ul>\n  {% for i in [1, 2] %}\n  <li>{{ i }}</li>\n  {% endfor %}\n</ul>", {}, both),
      "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>");
  // Without the options each tag line leaves its indentation and newline behind, hence the
  // blank-looking lines around every item.
  EXPECT_EQ(render("<ul>\n  {% for i in [1, 2] %}\n  <li>{{ i }}</li>\n  {% endfor %}\n</ul>"),
            "<ul>\n  \n  <li>1</li>\n  \n  <li>2</li>\n  \n</ul>");
}

TEST(TemplateTest, CompileErrorsAreLexerOrParserErrors) {
  try {
    // Compilation happens in the constructor, so the error comes before any render. If nothing is
    // thrown, FAIL() ends the test.
    Template("{{ 'open }}");
    FAIL();
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.kind(), TemplateError::Kind::lexer);
  }
  try {
    // These tokens are well formed; only the missing end of the block is wrong, which the parser
    // finds.
    Template("{% if x %}");
    FAIL();
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.kind(), TemplateError::Kind::parser);
  }
}

TEST(TemplateTest, RenderingContextsAndEnvironments) {
  EXPECT_EQ(render("{{ x }}", context({{"x", Value(1)}})), "1");
  EXPECT_EQ(render("just text"), "just text");
  // The built-in range wins over a context value of the same name.
  EXPECT_EQ(render("{{ range(2) }}", context({{"range", Value(5)}})), "[0, 1]");

  const auto parent = Environment::make();
  parent->set("a", Value("from parent"));
  const auto environment = Environment::make(parent);
  // A name set only on the parent prints as nothing here, while b from the context prints 2.
  EXPECT_EQ(Template("[{{ a }}]{{ b }}").render(context({{"b", Value(2)}}), environment), "[]2");
  EXPECT_EQ(environment->lookup("b"), Value(2));  // the context stays in the environment
  EXPECT_TRUE(environment->variables().contains("b"));

  const Template a("{{ x }}");
  EXPECT_EQ(a, Template("{{ x }}"));
  EXPECT_EQ(a.hashValue(), Template("{{ x }}").hashValue());
  EXPECT_FALSE(a == Template("{{ y }}"));
}

TEST(TemplateTest, InterpretWithAnEnvironment) {
  // Runs the nodes directly, without Template::render. The context given here has no range, yet
  // the name still resolves to a function.
  const auto environment = Environment::make(nullptr, context({{"x", Value(1)}}));
  EXPECT_EQ(Interpreter::interpret(Template("{{ x }}{{ range }}").nodes(), environment),
            "1[Function]");
}

TEST(TemplateTest, ConcurrentRendersOfOneTemplate) {
  // One const template is shared by all threads. The running total lives in a namespace the
  // template creates anew, so a total left over from another render would change the output.
  const Template compiled(
      "{% set ns = namespace(total=0) %}{% for m in messages %}{% set ns.total = ns.total + m %}"
      "{{ m }},{% endfor %}={{ ns.total }}|{{ name }}");
  constexpr int kThreads = 8;
  constexpr int kRenders = 200;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < kThreads; ++t) {
    // The loop counter is captured by value because the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&, t] {
      const auto scope = context({{"messages", Value(Values{Value(t), Value(1)})},
                                  {"name", Value("thread" + std::to_string(t))}});
      // For t = 3 the messages are 3 and 1, giving "3,1,=4|thread3"; every thread expects
      // different text, so mixed-up contexts show.
      const std::string expected =
          std::to_string(t) + ",1,=" + std::to_string(t + 1) + "|thread" + std::to_string(t);
      for (int i = 0; i < kRenders; ++i) {
        if (compiled.render(scope) != expected) ++mismatches;
      }
    });
  }
  // Joining comes before the count is read, and destroying a thread that is still joinable would
  // terminate the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace templates
