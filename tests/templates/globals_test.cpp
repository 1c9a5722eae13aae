// The built-in globals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "render_helpers.h"
#include "templates/globals.h"
#include "templates/template_exception.h"

namespace templates {
namespace {

using namespace testing_render;

// Calls the built-in globals from small templates and compares the value, the rendered text or the
// error message. Stateful results, such as those of cycler and joiner, are kept in a template
// variable so that successive calls in one render show their steps. The thread test instead calls
// the C++ functions directly, to share one object among threads. Text that depends on the time is
// made repeatable by a fixed clock, while lipsum is checked by its shape and not its words.
TEST(GlobalsTest, Range) {
  struct Case {
    const char* call;
    const char* text;
  };
  const Case cases[] = {
      {"range(3)", "[0, 1, 2]"},
      {"range(0)", "[]"},
      {"range(-2)", "[]"},
      {"range(2, 5)", "[2, 3, 4]"},
      {"range(5, 2)", "[]"},
      {"range(0, 10, 3)", "[0, 3, 6, 9]"},
      {"range(5, 0, -2)", "[5, 3, 1]"},
      {"range(0, 5, -1)", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.call).description(), c.text) << c.call;
  // A lone argument is reported as the stop, while a bad type among several gets the general
  // message. Keywords do not count as arguments, so range(stop=3) fails like range().
  const Case failures[] = {
      {"range(1, 2, 0)", "range() step argument must not be zero"},
      {"range(2.0)", "range() stop argument must be an integer"},
      {"range(1, 'a')", "range() arguments must be integers"},
      {"range()", "range() takes 1 to 3 arguments"},
      {"range(1, 2, 3, 4)", "range() takes 1 to 3 arguments"},
      {"range(stop=3)", "range() takes 1 to 3 arguments"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(runtimeError("{{ " + std::string(c.call) + " }}"), c.text) << c.call;
  }
}

// Steps that would leave the 64-bit range end the sequence at its last representable element;
// sizes that cannot fit fail before anything is allocated.
TEST(GlobalsTest, RangeAtTheEdgesOfInt64) {
  const auto scope = context({{"max", Value(INT64_MAX)}, {"min", Value(INT64_MIN)}});
  // From max - 5 one step of 4 reaches ...806; the next would be ...810, past the largest value
  // ...807, so the sequence must end there without wrapping. The negative case below mirrors it.
  EXPECT_EQ(evaluate("range(max - 5, max, 4)", scope).description(),
            "[9223372036854775802, 9223372036854775806]");
  EXPECT_EQ(evaluate("range(min + 5, min, -4)", scope).description(),
            "[-9223372036854775803, -9223372036854775807]");
  // min + max is -1 and -1 + max is ...806, still below the stop; a third step would overflow.
  EXPECT_EQ(evaluate("range(min, max, max)", scope).description(),
            "[-9223372036854775808, -1, 9223372036854775806]");
  EXPECT_EQ(runtimeError("{{ range(max) }}", scope),
            "Result larger than the limit of 67108864 bytes");
  // This range has 2^64 - 1 elements, more than a signed 64-bit count can hold. A wrapped count of
  // -1 would pass for an empty range.
  EXPECT_EQ(runtimeError("{{ range(min, max) }}", scope),
            "Result larger than the limit of 67108864 bytes");
}

TEST(GlobalsTest, Lipsum) {
  EXPECT_EQ(render("{{ lipsum(0) }}"), "");
  // Two paragraphs of one capitalised word each.
  const std::string plain = render("{{ lipsum(2, false, 1, 1) }}");
  const std::size_t gap = plain.find("\n\n");
  // Must stop the test here: with npos, gap + 2 would wrap to 1 and the loop would check the wrong
  // pieces.
  ASSERT_NE(gap, std::string::npos) << plain;
  for (const std::string& paragraph : {plain.substr(0, gap), plain.substr(gap + 2)}) {
    ASSERT_GE(paragraph.size(), 3u) << plain;
    // The cast matters because isupper is undefined for negative char values.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(paragraph.front()))) << plain;
    EXPECT_EQ(paragraph.back(), '.') << plain;
    EXPECT_EQ(paragraph.find(' '), std::string::npos) << plain;
  }
  // One paragraph of three words, wrapped.
  const std::string html = render("{{ lipsum(1, true, 3, 3) }}");
  // Also makes html[3], the first character after the opening tag, a valid index.
  ASSERT_TRUE(html.starts_with("<p>") && html.ends_with(".</p>")) << html;
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(html[3]))) << html;
  EXPECT_EQ(std::count(html.begin(), html.end(), ' '), 2) << html;
  // Zero words still leave the closing full stop, so a paragraph is never empty, unlike the output
  // for zero paragraphs.
  EXPECT_EQ(render("{{ lipsum(1, false, 0, 0) }}"), ".");
  EXPECT_EQ(render("{{ lipsum(2, true, 0, 0) }}"), "<p>.</p>\n<p>.</p>");
  // In turn: a flag that is not a boolean, a count that is not an integer, a negative count, a
  // minimum above the maximum and a negative minimum.
  for (const char* call : {"lipsum(html=1)", "lipsum('5')", "lipsum(-1)", "lipsum(1, true, 5, 2)",
                           "lipsum(1, true, -3, 2)"}) {
    EXPECT_EQ(runtimeError("{{ " + std::string(call) + " }}"), "Invalid arguments for lipsum()")
        << call;
  }
  EXPECT_EQ(runtimeError("{{ lipsum(x=1) }}"), "Unexpected keyword argument 'x' for filter.");
  EXPECT_EQ(runtimeError("{{ lipsum(9223372036854775807) }}"),
            "Result larger than the limit of 67108864 bytes");
  // Word counts from 0 to the maximum are 2^63 possibilities, one more than a signed 64-bit
  // integer holds.
  EXPECT_EQ(runtimeError("{{ lipsum(1, true, 0, 9223372036854775807) }}"),
            "Result larger than the limit of 67108864 bytes");
}

TEST(GlobalsTest, DictAndNamespaceKeepTheWrittenOrder) {
  EXPECT_EQ(render("{{ dict(b=1, a=2) }}"), "{b: 1, a: 2}");
  EXPECT_EQ(render("{{ dict(1, 2) }}"), "{}");
  EXPECT_EQ(render("{{ namespace(x=1) == dict(x=1) }}"), "true");
  // A plain set inside the loop would not outlive its pass; the namespace attribute does, so the
  // sum 0 + 1 + 2 + 3 reaches the last expression.
  EXPECT_EQ(render("{% set ns = namespace(n=0) %}{% for i in [1, 2, 3] %}"
                   "{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}"),
            "6");
}

TEST(GlobalsTest, Cycler) {
  // The three calls of next() give a, b, a. After them current reads a, the item just returned,
  // and not b, which is due next. reset() prints nothing and makes the following next() start at a
  // again.
  EXPECT_EQ(render("{% set c = cycler('a', 'b') %}{{ c.current }}{{ c.next() }}{{ c.next() }}"
                   "{{ c.next() }}{{ c.current }}[{{ c.reset() }}]{{ c.next() }}"),
            "aabaa[]a");
  EXPECT_EQ(runtimeError("{{ cycler() }}"), "cycler() requires at least one argument");
}

TEST(GlobalsTest, Joiner) {
  EXPECT_EQ(render("{% set j = joiner() %}[{{ j() }}][{{ j() }}][{{ j() }}]"), "[][, ][, ]");
  EXPECT_EQ(render("{% set j = joiner('|') %}{{ j() }}{{ j() }}"), "|");
  EXPECT_EQ(runtimeError("{{ joiner(5) }}"), "joiner separator must be a string");
}

// Concurrent calls each take their own step, and only one call of a joiner sees the first.
TEST(GlobalsTest, CyclerAndJoinerAreSafeAcrossThreads) {
  const Value cycler = Globals::cycler(Values{Value(0), Value(1)}, {}, nullptr);
  const Value next = *cycler.asObject().find("next");
  const Value joiner = Globals::joiner(Values{}, {}, nullptr);
  constexpr int kThreads = 4;
  constexpr int kCalls = 1000;
  std::atomic<int> ones = 0;
  std::atomic<int> firsts = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // The items alternate from 0, so 4000 calls that each take their own step return 1 exactly
        // 2000 times. Repeated or lost steps can upset that balance.
        if (next.asFunction()({}, {}, nullptr) == Value(1)) ++ones;
        if (joiner.asFunction()({}, {}, nullptr).asString().empty()) ++firsts;
      }
    });
  }
  // The threads hold references to the locals above, so they must end before the counters are read
  // and before the test returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ones, kThreads * kCalls / 2);
  EXPECT_EQ(firsts, 1);
}

TEST(GlobalsTest, StrftimeNow) {
  // 2024-03-09 14:05:07 UTC, a Saturday.
  const internal::ScopedFixedClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1709993107)), "UTC");
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"%Y-%m-%d", "2024-03-09"},
      {"%H:%M", "14:05"},
      {"%I %p", "2 PM"},
      {"%a %A %b %B %y", "Sat Saturday Mar March 24"},
      {"%c", "Sat Mar 9 14:05:07 2024"},
      {"%x %X", "03/09/2024 14:05:07"},
      {"Day %j of %Y", "Day 069 of 2024"},
      {"100%%", "100%"},
      {"%Q", "%Q"},
      {"50%", "50%"},
      {"it's %Y", "it's 2024"},
      {"'%d'", "'09'"},
      {"''%d", "''09"},
      {"%d'x'", "09'x'"},
  };
  for (const auto& c : cases) {
    // The format goes in through the context, so its quotes need no escaping in the template
    // source.
    EXPECT_EQ(render("{{ strftime_now(format) }}", context({{"format", Value(c.format)}})), c.text)
        << c.format;
  }
  EXPECT_EQ(runtimeError("{{ strftime_now() }}"), "strftime_now takes exactly 1 argument");
  EXPECT_EQ(runtimeError("{{ strftime_now(1) }}"), "strftime_now format argument must be a string");
}

TEST(GlobalsTest, RaiseException) {
  try {
    render("{{ raise_exception('Roles must alternate') }}");
    FAIL() << "no exception";
  } catch (const TemplateException& exception) {
    EXPECT_EQ(exception.message(), "Roles must alternate");
    EXPECT_STREQ(exception.what(), "Roles must alternate");
  }
  // A missing or non-string argument still raises TemplateException, but without a message; it is
  // not reported as an argument error.
  for (const char* source : {"{{ raise_exception() }}", "{{ raise_exception(1) }}"}) {
    try {
      render(source);
      FAIL() << source;
    } catch (const TemplateException& exception) {
      EXPECT_FALSE(exception.message().has_value()) << source;
    }
  }
}

TEST(GlobalsTest, GlobalsHideContextEntries) {
  // If the context entry won, the call would be made on the number 5.
  EXPECT_EQ(render("{{ range(2) }}", context({{"range", Value(5)}})), "[0, 1]");
}

}  // namespace
}  // namespace templates
