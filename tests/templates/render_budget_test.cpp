// A render's memory and step budgets hold on every road: rendered text, the copies function
// values and working buffers hold, and work that reads large values without building any.
// Each case sets small budgets and uses small inputs.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "base/utf.h"
#include "render_helpers.h"
#include "templates/limits.h"

namespace templates {
namespace {

using namespace testing_render;

constexpr std::size_t kSmallMemory = std::size_t{1} << 20;
constexpr std::size_t kSmallStack = std::size_t{512} << 10;

// The output, or the message of the error (any kind) that ended the render.
std::string renderWithin(const std::string& source, const RenderLimits& limits) {
  try {
    return Template(source).render({}, nullptr, limits);
  } catch (const TemplateError& error) {
    return error.message();
  }
}

RenderLimits memoryBudget(std::size_t bytes) {
  RenderLimits limits;
  limits.memoryBytes = bytes;
  return limits;
}

RenderLimits stepBudget(std::uint64_t steps) {
  RenderLimits limits;
  limits.steps = steps;
  return limits;
}

const std::string kOverSmallMemory = "Render needs more memory than its budget of 1048576 bytes";

// Every body rendered into its own text (macro calls, set blocks, call blocks, filter blocks)
// and the render's own output are charged while they grow; nesting keeps them all alive.
TEST(RenderBudgetTest, RenderedTextIsChargedAsItGrows) {
  for (const char* source : {
           "{% macro f(n) %}{% set s %}{{ 'x' * 100000 }}{{ f(n + 1) if n < 20 }}{% endset %}"
           "{{ s | length }}{% endmacro %}{{ f(0) }}",
           "{% macro f(n) %}{{ 'x' * 100000 }}{{ f(n + 1) if n < 20 }}{% endmacro %}"
           "{{ f(0) | length }}",
           "{% macro w() %}{{ caller() }}{% endmacro %}{% macro f(n) %}{% call w() %}"
           "{{ 'x' * 100000 }}{{ f(n + 1) if n < 20 }}{% endcall %}{% endmacro %}"
           "{{ f(0) | length }}",
           "{% macro f(n) %}{% filter upper %}{{ 'x' * 100000 }}{{ f(n + 1) if n < 20 }}"
           "{% endfilter %}{% endmacro %}{{ f(0) | length }}",
           "{% for i in range(20) %}{{ 'x' * 100000 }}{% endfor %}",
           "{% for i in range(20) %}{{ ['x' * 50000, 'y' * 50000] }}{% endfor %}",
       }) {
    EXPECT_EQ(renderWithin(source, memoryBudget(kSmallMemory)), kOverSmallMemory) << source;
  }
  // Text that is released gives its bytes back.
  EXPECT_EQ(renderWithin("{% for i in range(50) %}{% set s %}{{ 'x' * 100000 }}{% endset %}"
                         "{% endfor %}ok",
                         memoryBudget(kSmallMemory)),
            "ok");
}

// Function values, macro arguments and the filters' working copies are charged for what they
// hold, not a flat size.
TEST(RenderBudgetTest, CopiesHeldByValuesAndBuffersAreCharged) {
  for (const char* source : {
           "{% set ns = namespace(l=[]) %}{% for i in range(20) %}"
           "{% set ns.l = ns.l + [joiner(('x' * 100000) ~ i)] %}{% endfor %}",
           "{% set ns = namespace(l=[]) %}{% for i in range(20) %}"
           "{% set ns.l = ns.l + [cycler(*(range(5000) | list))] %}{% endfor %}",
           "{% macro f(n) %}{{ f(n + 1, *(range(5000) | list)) if n < 20 }}{% endmacro %}{{ f(0) "
           "}}",
           "{% set s = 'x' * 100000 %}{% set ns = namespace(l=[]) %}{% for i in range(20) %}"
           "{% set ns.l = ns.l + [s] %}{% endfor %}{{ ns.l | sort | length }}",
           "{% set s = 'x' * 100000 %}"
           "{{ {'a': s, 'b': s, 'c': s, 'd': s, 'e': s, 'f': s, 'g': s, 'h': s, 'i': s, 'j': s,"
           " 'k': s, 'l': s}"
           " | dictsort(by='value') | length }}",
           "{% set s = 'x' * 200000 %}{{ s[::2] | length }}",
       }) {
    EXPECT_EQ(renderWithin(source, memoryBudget(kSmallMemory)), kOverSmallMemory) << source;
  }
}

// The smallest step budget `source` renders within.
std::uint64_t stepsNeeded(const std::string& source) {
  std::uint64_t low = 1;
  std::uint64_t high = 1;
  while (renderWithin(source, stepBudget(high)).starts_with("Render takes more steps")) high *= 2;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (renderWithin(source, stepBudget(middle)).starts_with("Render takes more steps")) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return high;
}

// Work counts by its size: what a template reads or builds costs steps in proportion. Each
// case reads a value of about 100 KB twenty times: the setup alone fits the budget, the
// reading does not.
TEST(RenderBudgetTest, StepsFollowTheWorkDone) {
  const std::string setup =
      "{% set s = 'ab' * 50000 %}{% set t = 'ab' * 50000 %}"
      "{% set l = range(3000) | list %}{% set m = range(3000) | list %}";
  const RenderLimits limits = stepBudget(20000);
  const std::string over = "Render takes more steps than its budget of 20000 steps";
  EXPECT_EQ(renderWithin(setup + "{% for i in range(20) %}{{ i }}{% endfor %}", limits).size(),
            30u);
  for (const char* work : {
           "'z' in s",
           "s == t",
           "s < t",
           "l == m",
           "1 in l",
           "l | length",
           "s | length",
           "s | trim | length",
           "s | upper | length",
           "s.startswith('z')",
           "s[-1]",
           "s[1:] | length",
           "l | join | length",
           "l | sort | length",
           "l | unique | length",
           "l | tojson | length",
           "l | sum",
           "l | map('string') | list | length",
           "[s] | unique | length",
           "s | replace('z', 'y') | length",
           "'x' * 100000",
           "l | string | length",
           "s.split('z') | length",
       }) {
    const std::string source =
        setup + "{% for i in range(20) %}{% set x = " + work + " %}{% endfor %}";
    EXPECT_EQ(renderWithin(source, limits), over) << work;
  }
}

// Every filter applied per element counts as a call, as select's tests do; and every
// expression evaluated is a step, so a long loop body cannot hide its work.
TEST(RenderBudgetTest, EveryCallbackAndExpressionCounts) {
  const std::uint64_t byName = stepsNeeded("{{ range(100) | map('string') | list | length }}");
  const std::uint64_t byAttribute =
      stepsNeeded("{{ range(100) | map(attribute='x') | list | length }}");
  // A call and a small string per element.
  EXPECT_GE(byName, byAttribute + 150);
  // Binding names costs in proportion to their number: a macro's parameters, the targets of
  // a loop and of a set.
  const auto names = [](int count) {
    std::string list = "a0";
    for (int i = 1; i < count; ++i) list += ", a" + std::to_string(i);
    return list;
  };
  for (const char* source : {
           "{% set n = COUNT %}{% macro f(NAMES) %}{% endmacro %}"
           "{% for i in range(10) %}{{ f() }}{% endfor %}",
           "{% set l = range(COUNT) | list %}{% for i in range(10) %}{% set NAMES = l %}"
           "{% endfor %}",
           "{% set l = [range(COUNT) | list] %}{% for i in range(10) %}{% for NAMES in l %}"
           "{% endfor %}{% endfor %}",
       }) {
    const auto with = [&](int count) {
      std::string text = source;
      text.replace(text.find("COUNT"), 5, std::to_string(count));
      text.replace(text.find("NAMES"), 5, names(count));
      return text;
    };
    EXPECT_GE(stepsNeeded(with(100)), stepsNeeded(with(2)) + 10 * 98) << source;
  }
  std::string sum = "0";
  for (int i = 0; i < 100; ++i) sum += " + 1";
  EXPECT_GE(stepsNeeded("{% for i in range(20) %}{% set x = " + sum + " %}{% endfor %}"),
            stepsNeeded("{% for i in range(20) %}{% set x = 0 %}{% endfor %}") + 20 * 100);
}

// A case-insensitive dictsort hands the collator Hangul syllables composed, so keys of them
// cost steps and memory by their bytes as written, not three times that: 100,000 keys of 50
// syllables sort within the default budgets.
TEST(RenderBudgetTest, HangulKeysSortWithinTheDefaultBudgets) {
  constexpr std::size_t kKeys = 100000, kSyllables = 50;
  constexpr char32_t kFirstSyllable = 0xAC00;
  constexpr std::uint32_t kSyllableCount = 11172;
  std::mt19937 random(5);
  std::uniform_int_distribution<std::uint32_t> syllable(0, kSyllableCount - 1);
  ValueDictionary keys;
  while (keys.size() < kKeys) {
    std::string key;
    for (std::size_t i = 0; i < kSyllables; ++i)
      base::appendUtf8(key, kFirstSyllable + syllable(random));
    keys.set(std::move(key), Value(static_cast<std::int64_t>(keys.size())));
  }
  ValueDictionary context;
  context.set("d", Value(std::move(keys)));
  EXPECT_EQ(Template("{{ d | dictsort | length }}").render(context), "100000");
}

// The same refusals on a small thread stack.
TEST(RenderBudgetTest, BudgetsHoldOnASmallStack) {
  EXPECT_EQ(onThreadWithStack(kSmallStack,
                              [] {
                                return renderWithin(
                                    "{% macro f(n) %}{% set s %}{{ 'x' * 100000 }}"
                                    "{{ f(n + 1) if n < 20 }}{% endset %}{{ s | length }}"
                                    "{% endmacro %}{{ f(0) }}",
                                    memoryBudget(kSmallMemory));
                              }),
            kOverSmallMemory);
  EXPECT_EQ(onThreadWithStack(kSmallStack,
                              [] {
                                return renderWithin(
                                    "{% set s = 'x' * 100000 %}{% for i in range(100) %}"
                                    "{{ 'y' in s }}{% endfor %}",
                                    stepBudget(5000));
                              }),
            "Render takes more steps than its budget of 5000 steps");
}

// A template's source is bounded, so its tokens and syntax tree are too.
TEST(RenderBudgetTest, TemplateSourceIsBounded) {
  const std::string largest(kMaxTemplateBytes, 'x');
  EXPECT_EQ(Template(largest).render({}).size(), kMaxTemplateBytes);
  try {
    Template(largest + "x");
    ADD_FAILURE() << "no error";
  } catch (const TemplateError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Lexer error: Template larger than the limit of 1048576 bytes");
  }
}

}  // namespace
}  // namespace templates
