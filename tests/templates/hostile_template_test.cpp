// Templates that try to exhaust memory or the stack fail with a runtime error instead.

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "render_helpers.h"
#include "templates/limits.h"

namespace templates {
namespace {

using namespace testing_render;

// A value bound small enough that reaching it takes little time and memory.
RenderLimits smallValues() {
  RenderLimits limits;
  limits.valueBytes = std::size_t{1} << 20;
  return limits;
}
const std::string kTooLarge = "Result larger than the limit of 1048576 bytes";

TEST(HostileTemplateTest, UnboundedRecursionStopsAtTheDepthBound) {
  const std::string message = "Template recursion too deep";
  EXPECT_EQ(runtimeError("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"), message);
  EXPECT_EQ(runtimeError("{% macro m(n) %}{% if n %}{{ m(n) }}{% endif %}{% endmacro %}"
                         "{{ m(1) }}"),
            message);
  EXPECT_EQ(runtimeError("{% macro m() %}{% call m() %}x{% endcall %}{% endmacro %}{{ m() }}"),
            message);
  EXPECT_EQ(runtimeError("{% macro m() %}{{ caller() }}{% endmacro %}"
                         "{% macro r() %}{% call m() %}{{ r() }}{% endcall %}{% endmacro %}"
                         "{{ r() }}"),
            message);
  // Finite recursion well inside the bound still works.
  EXPECT_EQ(render("{% macro count(n) %}{% if n > 0 %}{{ n }}{{ count(n - 1) }}{% endif %}"
                   "{% endmacro %}{{ count(5) }}"),
            "54321");
}

// The bound must hold on threads with smaller stacks too.
TEST(HostileTemplateTest, DeepRecursionOnAThreadWithASmallStack) {
  std::string error;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  constexpr std::size_t kSmallStack = std::size_t{1} << 20;
  pthread_attr_setstacksize(&attributes, kSmallStack);
  pthread_t thread;
  auto body = [](void* result) -> void* {
    *static_cast<std::string*>(result) =
        runtimeError("{% macro m(n) %}{{ 'x' ~ (n ~ ('y' ~ m(n))) }}{% endmacro %}{{ m(1) }}");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &error), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(error, "Template recursion too deep");
}

// What compiling and rendering gives: the output, or the error (any kind) as text.
std::string outcome(const std::string& source) {
  try {
    return Template(source).render({});
  } catch (const TemplateError& error) {
    return error.what();
  }
}

// Nesting within the level bound can still be too deep for a small stack; parsing and
// rendering stop with an error there, whatever the build's frame sizes. (An optimised build
// may have room enough and render the text instead.)
TEST(HostileTemplateTest, DeepNestingOnSmallStacksFailsInOrder) {
  const std::string parens = onThreadWithStack(640 << 10, [] {
    return outcome("{{ " + std::string(250, '(') + "1" + std::string(250, ')') + " }}");
  });
  EXPECT_TRUE(parens == "1" ||
              parens == "Parser error: Nesting too deep: templates may nest at most 256 levels" ||
              parens == "Runtime error: Template recursion too deep")
      << parens;
  const std::string brackets = onThreadWithStack(512 << 10, [] {
    return outcome("{{ " + std::string(250, '[') + std::string(250, ']') + " | length }}");
  });
  EXPECT_TRUE(brackets == "1" ||
              brackets == "Parser error: Nesting too deep: templates may nest at most 256 levels" ||
              brackets == "Runtime error: Template recursion too deep")
      << brackets;
  // Flat chains need no stack however long they are: building, rendering and freeing them.
  const std::string chain = onThreadWithStack(512 << 10, [] {
    std::string source = "{% if false %}";
    for (int i = 0; i < 5000; ++i) source += "{% elif false %}";
    source += "{% else %}{{ 0";
    for (int i = 0; i < 9000; ++i) source += " + 1";
    return outcome(source + " }}{% endif %}");
  });
  EXPECT_EQ(chain, "9000");
}

TEST(HostileTemplateTest, HugeResultsFailBeforeAllocating) {
  for (const char* source : {
           "{{ 'x' * 9223372036854775807 }}",
           "{{ 9223372036854775807 * 'ab' }}",
           "{{ range(9223372036854775807) }}",
           "{{ lipsum(1000000000) }}",
           "{% set s = 'x' * 15625 %}{% for i in range(100) %}{% set s = s + s %}{% endfor %}",
           "{% set s = 'x' * 15625 %}{% for i in range(100) %}{% set s = s ~ s %}{% endfor %}",
           "{% set a = range(1563) %}{% for i in range(100) %}{% set a = a + a %}{% endfor %}",
           "{% set s = 'x' * 156250 %}{% for i in range(10) %}{{ s }}{% endfor %}",
       }) {
    EXPECT_EQ(runtimeError(source, {}, smallValues()), kTooLarge) << source;
  }
}

TEST(HostileTemplateTest, PrintingAHugeNestingOfSharedStringsFails) {
  // An array of many references to one large string is small; its text is not.
  EXPECT_EQ(runtimeError("{% set s = 'x' * 15625 %}{% set a = [s, s, s, s, s, s, s, s] %}"
                         "{% set a = a + a + a + a + a + a + a + a %}"
                         "{% set a = a + a + a + a + a + a + a + a %}{{ a }}",
                         {}, smallValues()),
            kTooLarge);
}

// A caller stored where it can reach itself (through the scope it captured) makes a cycle of
// shared scopes; the render must still free everything it allocated, which the leak checker
// of the sanitizer build verifies.
TEST(HostileTemplateTest, ScopeCyclesAreFreedWithTheRender) {
  EXPECT_EQ(render("{% set ns = namespace() %}"
                   "{% macro keep() %}{% set ns.c = caller %}{{ caller() }}{% endmacro %}"
                   "{% call keep() %}body{% endcall %}|{{ ns.c() }}"),
            "body|body");
  std::weak_ptr<Environment> captured;
  {
    const auto leakProbe =
        context({{"probe", Value(Function([&](std::span<const Value>, const ValueDictionary&,
                                              const EnvironmentPtr& env) {
                    EnvironmentPtr root = env;
                    while (root->parent()) root = root->parent();
                    captured = root;
                    return Value();
                  }))}});
    render(
        "{% set ns = namespace() %}"
        "{% macro keep() %}{% set ns.c = caller %}{{ caller() }}{% endmacro %}"
        "{% call keep() %}{{ probe() }}{% endcall %}",
        leakProbe);
  }
  EXPECT_TRUE(captured.expired());
}

// Chains of values that hold values (bound methods their object, cyclers their items) grow
// without nesting; building, printing and freeing them must not deepen the stack. On a small
// stack a few thousand links are enough to show a walk that recursed.
TEST(HostileTemplateTest, LongChainsOfValuesAreBuiltAndFreedFlat) {
  const std::string outcomes = onThreadWithStack(512 << 10, [] {
    std::string all;
    for (const char* source : {
             "{% set ns = namespace(f=none) %}{% for i in range(5000) %}"
             "{% set ns.f = ns.items %}{% endfor %}done",
             "{% set ns = namespace(c=none) %}{% for i in range(5000) %}"
             "{% set ns.c = cycler(1, ns.c) %}{% endfor %}done",
             "{% set ns = namespace(f=none) %}{% for i in range(5000) %}"
             "{% set ns.f = [ns.get, ns.keys, ns.values] %}{% endfor %}{{ ns.f }}",
             // Freed in the middle of the render, not only at its end.
             "{% set ns = namespace(f=none) %}{% for i in range(5000) %}"
             "{% set ns.f = ns.items %}{% endfor %}{% set ns.f = none %}{{ ns.f }}done",
             "{% set ns = namespace(c=none) %}{% for i in range(5000) %}"
             "{% set ns.c = cycler(2, ns.c) %}{% endfor %}{{ ns.c.next() }}"
             "{{ ns.c.next().next() }}",
         }) {
      all += outcome(source) + "|";
    }
    return all;
  });
  EXPECT_EQ(outcomes, "done|done|[[Function], [Function], [Function]]|done|22|");
}

// A chain as long as the text allows, and runs of elifs stacked in else bodies, make tall
// syntax trees: a macro holding one is compared, hashed and written as JSON by loops, on the
// main thread and on a small stack alike.
std::string tallMacroOutcome() {
  constexpr int kLevels = 3;
  constexpr int kLinks = 1000;
  std::string source = "{% macro m() %}";
  for (int level = 0; level < kLevels; ++level) {
    source += "{% if x %}";
    for (int i = 0; i < kLinks; ++i) source += "{% elif x %}";
    source += "{% else %}";
  }
  source += "{{ a";
  for (int i = 0; i < kLinks; ++i) source += " ~ a";
  source += " }}";
  for (int level = 0; level < kLevels; ++level) source += "{% endif %}";
  return outcome(source +
                 "{% endmacro %}{{ m == m }} {{ [m, m] | unique | list | length }} "
                 "{{ m in [m] }} {{ (m | tojson | length) > 10000 }}");
}

TEST(HostileTemplateTest, TallMacroBodiesAreComparedHashedAndWrittenFlat) {
  EXPECT_EQ(tallMacroOutcome(), "true 1 true true");
  EXPECT_EQ(onThreadWithStack(512 << 10, tallMacroOutcome), "true 1 true true");
  // The error that names an odd assignment target writes its tree the same way.
  const std::string target = onThreadWithStack(512 << 10, [] {
    std::string source = "{% set a";
    for (int i = 0; i < 4000; ++i) source += " ~ a";
    return outcome(source + " = 1 %}");
  });
  EXPECT_EQ(target.substr(0, 56), "Runtime error: Invalid target for assignment: {\"binary\":")
      << target.substr(0, 200);
}

// The fewest steps in which `compiled` renders: below them its render runs out of steps.
std::uint64_t stepsToRender(const Template& compiled) {
  const auto fits = [&](std::uint64_t steps) {
    RenderLimits limits;
    limits.steps = steps;
    try {
      compiled.render({}, nullptr, limits);
      return true;
    } catch (const TemplateError&) {
      return false;
    }
  };
  std::uint64_t low = 1;
  std::uint64_t high = 1;
  while (!fits(high)) {
    low = high + 1;
    high *= 2;
  }
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (fits(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// Two records of one macro statement (made in two loop passes) and `operation` on them; the
// macro's body is a chain of `links` links.
std::string twoMacrosWith(int links, const std::string& operation) {
  std::string chain = "a";
  for (int i = 0; i < links; ++i) chain += "~a";
  return "{% set ns = namespace(first=none) %}{% for i in range(2) %}{% macro m() %}{{ " + chain +
         " }}{% endmacro %}{% if loop.first %}{% set ns.first = m %}{% else %}" + operation +
         "{% endif %}{% endfor %}";
}

// Comparing and hashing macros walks their syntax trees: the walk costs steps by the cells it
// reads, so sixteen times the body costs about sixteen times the steps. The same record is
// equal to itself at once, whatever its size.
TEST(HostileTemplateTest, MacroTreeWalksCostStepsByTheirCells) {
  constexpr int kFew = 200;
  const auto extraSteps = [](int links, const std::string& operation) {
    return static_cast<double>(stepsToRender(Template(twoMacrosWith(links, operation)))) -
           static_cast<double>(stepsToRender(Template(twoMacrosWith(links, "{{ true }}"))));
  };
  for (const char* operation : {
           "{{ ns.first == m }}",
           "{{ ns.first != m }}",
           "{{ m in [ns.first] }}",
           "{{ [ns.first, m] | unique | list | length }}",
       }) {
    const double few = extraSteps(kFew, operation);
    const double many = extraSteps(16 * kFew, operation);
    EXPECT_GE(few, kFew) << operation;
    EXPECT_GT(many, 12 * few) << operation << ": " << few << " then " << many << " steps";
  }
  EXPECT_LT(extraSteps(16 * kFew, "{{ m == m }}{{ m in [m] }}"), 50);
}

// One memory budget for all the values a render keeps alive, not only for each value: each
// value here is a tenth of the budget and far below the size bound, and many stay alive.
TEST(HostileTemplateTest, LiveValuesStayWithinTheRenderMemoryBudget) {
  RenderLimits limits;
  limits.memoryBytes = std::size_t{4} << 20;
  const std::string overBudget = "Render needs more memory than its budget of 4194304 bytes";
  for (const char* source : {
           "{% macro f(n, s) %}{{ f(n + 1, s ~ 'x') }}{% endmacro %}{{ f(0, 'x' * 300000) }}",
           "{% set ns = namespace(l=[]) %}{% for i in range(40) %}"
           "{% set ns.l = ns.l + [('x' * 600000) ~ i] %}{% endfor %}{{ ns.l | length }}",
           "{% set ns = namespace(d={}) %}{% for i in range(40) %}"
           "{% set ns.d = {'k': ns.d, 'v': ('x' * 600000) ~ i} %}{% endfor %}",
       }) {
    EXPECT_EQ(runtimeError(source, {}, limits), overBudget) << source;
  }
  // What a render frees is given back: many large values, three times the budget together but
  // one alive at a time, fit.
  EXPECT_EQ(Template("{% for i in range(40) %}{% set s = ('x' * 300000) ~ i %}{% endfor %}ok")
                .render({}, nullptr, limits),
            "ok");
}

TEST(HostileTemplateTest, RenderLimitsAreSetPerRender) {
  const Template big("{{ ('x' * 2000000) | length }}");
  EXPECT_EQ(big.render({}), "2000000");
  RenderLimits small;
  small.memoryBytes = std::size_t{1} << 20;
  try {
    big.render({}, nullptr, small);
    ADD_FAILURE() << "no error";
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.message(), "Render needs more memory than its budget of 1048576 bytes");
  }

  const Template busy("{% for i in range(1000) %}{{ i | string | length }}{% endfor %}");
  EXPECT_NO_THROW(busy.render({}));
  RenderLimits few;
  few.steps = 1500;
  try {
    busy.render({}, nullptr, few);
    ADD_FAILURE() << "no error";
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.message(), "Render takes more steps than its budget of 1500 steps");
  }
  // Expressions, links of chains, loop iterations, calls, filter and test applications each
  // count one step, and every 64 bytes built one more (the output's first 1024 bytes are 16
  // steps, a loop iteration's loop object 13).
  for (const auto& [source, steps] : std::initializer_list<std::pair<const char*, int>>{
           {"{% for i in [1, 2, 3] %}{% endfor %}", 64},
           {"{% macro m() %}{% endmacro %}{{ m() }}{{ m() }}", 27},
           {"{{ range(3) | length | string }}", 30},
           {"{{ 1 is odd }}{{ 'a'.upper() }}", 29},
       }) {
    RenderLimits exact;
    exact.steps = static_cast<std::uint64_t>(steps);
    EXPECT_NO_THROW(Template(source).render({}, nullptr, exact)) << source;
    exact.steps = static_cast<std::uint64_t>(steps - 1);
    EXPECT_THROW(Template(source).render({}, nullptr, exact), TemplateError) << source;
  }
}

// Every render ends within its step budget, whatever the template asks for. (The default
// budget ends the same render after ten million steps, seconds in an optimised build.)
TEST(HostileTemplateTest, EndlessWorkRunsOutOfSteps) {
  RenderLimits limits;
  limits.steps = 100'000;
  for (const char* source : {
           "{% for i in range(2000000) %}{% for j in range(2000000) %}{% endfor %}{% endfor %}",
           "{% macro m(n) %}{% for i in range(1000) %}{{ m(n + 1) if n < 3 }}{% endfor %}"
           "{% endmacro %}{{ m(0) }}",
           "{% for i in range(1000000) %}{{ 'x' | upper | lower }}{% endfor %}",
       }) {
    try {
      Template(source).render({}, nullptr, limits);
      ADD_FAILURE() << "no error: " << source;
    } catch (const TemplateError& error) {
      EXPECT_EQ(error.message(), "Render takes more steps than its budget of 100000 steps")
          << source;
    }
  }
}

TEST(HostileTemplateTest, ErrorsLeaveNothingBehind) {
  // A failed render returns no text, and the next render of the same template is unaffected.
  const Template compiled("a{{ x / y }}b");
  EXPECT_THROW(compiled.render(context({{"x", Value(1)}, {"y", Value(0)}})), TemplateError);
  EXPECT_EQ(compiled.render(context({{"x", Value(1)}, {"y", Value(2)}})), "a0.5b");
}

}  // namespace
}  // namespace templates
