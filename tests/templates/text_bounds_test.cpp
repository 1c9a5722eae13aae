// Strings from strangers: every road that grows text is bounded before it allocates, searches
// keep characters whole and the text as written, numbers are written the same in any locale,
// and JSON context of any size is read in one pass with its key order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "render_helpers.h"
#include "support/comma_locale.h"
#include "support/cpu_growth.h"
#include "templates/filters_text.h"
#include "templates/globals.h"
#include "templates/json_reader.h"
#include "templates/limits.h"
#include "templates/macro.h"
#include "templates/property_members.h"
#include "templates/text_search.h"

// The sanitizer allocator's hooks, present when the tests run under AddressSanitizer.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*)) __attribute__((weak));
std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
}

namespace templates {
namespace {

using namespace testing_render;

std::atomic<bool> tracking{false};
std::atomic<std::size_t> peakBytes{0};

void onMalloc(const volatile void*, std::size_t) {
  if (!tracking.load(std::memory_order_relaxed)) return;
  const std::size_t now = __sanitizer_get_current_allocated_bytes();
  std::size_t seen = peakBytes.load(std::memory_order_relaxed);
  while (now > seen && !peakBytes.compare_exchange_weak(seen, now)) {
  }
}

void onFree(const volatile void*) {}

// The most heap `run` held at once beyond what was held before it; nothing without the
// sanitizer allocator.
std::optional<std::size_t> peakGrowth(const std::function<void()>& run) {
  if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_current_allocated_bytes) {
    run();
    return std::nullopt;
  }
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
  if (!installed) {
    run();
    return std::nullopt;
  }
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  peakBytes = before;
  tracking = true;
  run();
  tracking = false;
  return peakBytes.load() - before;
}

// The result (or its error) of each growing road under a small value bound, and the heap it
// may hold on the way: the input the template builds, the result and a list of at most the
// bound.
TEST(TextBoundsTest, GrowingRoadsCheckTheLimitBeforeAllocating) {
  RenderLimits limits;
  limits.valueBytes = std::size_t{1} << 20;
  const std::size_t budget = 3 * limits.valueBytes;
  const std::string tooLarge = "Result larger than the limit of 1048576 bytes";
  const Case cases[] = {
      {"{{ (' ' * 937500).split(' ') }}", tooLarge.c_str()},
      {"{{ (' ' * 937500).split() | length }}", "0"},
      {"{{ strftime_now('%c' * 468750) }}", tooLarge.c_str()},
      {"{{ ('\"' * 625000) | escape }}", tooLarge.c_str()},
      {"{{ ('<' * 312500) | forceescape }}", tooLarge.c_str()},
      {"{{ ('\"' * 625000) | tojson }}", tooLarge.c_str()},
      {"{{ ('\u00e9' * 312500) | tojson }}", tooLarge.c_str()},
      {"{{ ('\"' * 625000) | urlencode }}", tooLarge.c_str()},
      {"{{ {'a': '\"' * 468750} | urlencode }}", tooLarge.c_str()},
      {"{{ ('a' * 625000) | replace('', 'xx') }}", tooLarge.c_str()},
      {"{{ ('a' * 625000).replace('', 'xx') }}", tooLarge.c_str()},
      {"{{ ('\\n' * 625000) | indent(4, true, true) }}", tooLarge.c_str()},
      {"{{ ('\\n' * 625000) | indent | length }}", "625000"},
      {"{{ ('a' * 625000) | reverse | length }}", "625000"},
      {"{% for c in ('a' * 312500) %}{% endfor %}", tooLarge.c_str()},
      {"{{ ('a' * 312500)[::-1] }}", tooLarge.c_str()},
      {"{{ ('a' * 312500) | list }}", tooLarge.c_str()},
  };
  for (const Case& c : cases) {
    std::string outcome;
    const auto peak = peakGrowth([&] {
      try {
        outcome = Template(c.source).render({}, nullptr, limits);
      } catch (const TemplateError& error) {
        outcome = error.message();
      }
    });
    EXPECT_EQ(outcome, c.expected) << c.source;
    if (peak) {
      EXPECT_LE(*peak, budget) << c.source;
    }
  }
}

// One filter or operator whose result would be ten times the render's memory budget or more is
// refused by the budget before the result is built: on the way to the refusal the heap holds
// the inputs and at most a buffer growing within the budget's room, never the result. Each
// input ("s", "l") fits the budget on its own.
TEST(TextBoundsTest, GrowingRoadsCheckTheMemoryBudgetBeforeAllocating) {
  RenderLimits limits;
  limits.memoryBytes = std::size_t{1} << 20;
  const std::string overBudget = "Render needs more memory than its budget of 1048576 bytes";
  // A buffer and the one it grows into, and what a render holds besides its values.
  const std::size_t mostHeld = 2 * limits.memoryBytes + (std::size_t{64} << 10);
  const struct {
    const char* setup;
    const char* growth;
  } cases[] = {
      {"{% set s = 'x' * 1000 %}", "range(10000) | map(attribute='a', default=s) | join"},
      {"{% set s = 'x' * 1000 %}", "range(10000) | map(attribute='a', default=s) | join(s)"},
      {"{% set s = 'x' * 1000 %}", "range(10000) | map(attribute='a', default=s) | tojson"},
      {"{% set s = '\"' * 1000 %}",
       "range(10000) | map(attribute='a', default=s) | tojson(indent=2)"},
      {"{% set s = 'x' * 1000 %}", "s | replace('x', 'y' * 10000)"},
      {"{% set s = 'x' * 1000 %}", "s.replace('x', 'y' * 10000)"},
      {"{% set s = 'x' * 1000 %}", "s * 10000"},
      {"{% set s = 'x' * 1000 %}", "'x' ~ (range(10000) | map(attribute='a', default=s))"},
      {"{% set s = 'x' * 1000 %}", "'x' + (range(10000) | map(attribute='a', default=s)) | string"},
      {"{% set s = 'x' * 1000 %}", "range(10000) | map(attribute='a', default=s) | string"},
      {"{% set s = 'x' * 1000 %}", "'%s' | format(range(10000) | map(attribute='a', default=s))"},
      {"{% set s = '\n' * 1000 %}", "s | indent(' ' * 10000, true, true)"},
      {"{% set s = 'x' %}", "s | center(10000000)"},
      {"{% set s = 'a ' * 100000 %}", "s | wordwrap(1, wrapstring=' ' * 100)"},
      {"{% set s = '<' * 300000 %}", "s | forceescape"},
      {"{% set s = '\"' * 300000 %}", "s | urlencode"},
      {"{% set s = '\u00e9' * 300000 %}", "s | tojson"},
      {"{% set s = 'x' * 500000 %}", "s | list"},
      {"{% set l = range(30000) | list %}", "l | map(attribute='a', default=1) | list"},
      {"{% set l = range(30000) | list %}", "l | map('string') | list"},
      {"{% set l = range(30000) | list %}", "l + l"},
      {"{% set l = range(30000) | list %}", "l[::-1]"},
      {"{% set l = range(30000) | list %}", "l | sort"},
      {"{% set l = range(30000) | list %}", "l | sort(attribute='a')"},
      {"", "range(1000000)"},
  };
  for (const auto& c : cases) {
    const std::string source =
        std::string(c.setup) + "{% set r = " + c.growth + " %}{{ r | length }}";
    std::string outcome;
    const auto run = [&] {
      try {
        outcome = Template(source).render({}, nullptr, limits);
      } catch (const TemplateError& error) {
        outcome = error.message();
      }
    };
    run();  // what the first use of a filter sets up once (tables, ICU data) stays
    const auto peak = peakGrowth(run);
    EXPECT_EQ(outcome, overBudget) << source;
    if (peak) {
      EXPECT_LE(*peak, mostHeld) << source;
    }
  }
}

// The small forms of the same roads still give their results.
TEST(TextBoundsTest, GrowingRoadsKeepTheirResults) {
  expectRenders({
      {"{{ 'a<b\"c\\'d&' | escape }}", "a&lt;b&#34;c&#39;d&amp;"},
      {"{{ 'a\"\\n\u0001' | tojson }}", "\"a\\\"\\n\\u0001\""},
      {"{{ '\u00e9\U0001F44D' | tojson }}", "\"\\u00e9\\ud83d\\udc4d\""},
      {"{{ 'a b&c' | urlencode }}", "a%20b&c"},
      {"{{ {'a b': 'c&d'} | urlencode }}", "a%20b=c%26d"},
      {"{{ 'ab' | replace('', '-') }}|{{ 'ab' | replace('', '-', 2) }}", "-a-b-|-a-b"},
      {"{{ 'a\\nb\\r\\nc\\n\\nd' | indent(2) }}", "a\n  b\r\nc\n\n  d"},
      {"{{ 'a\\n\\nb' | indent(2, true, true) }}", "  a\n  \n  b"},
      {"{{ 'ae\u0301\\r\\n\U0001F1E6\U0001F1E7' | reverse }}", "\U0001F1E6\U0001F1E7\r\ne\u0301a"},
      {"{% for c in 'ae\u0301' %}[{{ c }}]{% endfor %}", "[a][e\u0301]"},
      {"{{ 'ae\u0301b'[::-1] }}|{{ 'abc'[1:] }}", "be\u0301a|bc"},
      {"{{ ' a  b '.split() }}|{{ 'a,b'.split(',') }}", "['a', 'b']|['a', 'b']"},
  });
}

// A macro's JSON text is written from its syntax tree as it goes, within the render's memory
// budget: the heap holds the documents of the cells open at a time and the text, never the
// whole document (some hundred bytes for each cell of the tree). A wide body fits a small
// budget; a chain as tall as this one keeps too many cells open, and the budget says so.
// Either way the text is the macro's document.
TEST(TextBoundsTest, MacrosAreWrittenAsJsonWithinTheMemoryBudget) {
  RenderLimits limits;
  limits.memoryBytes = std::size_t{4} << 20;
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "{{ a }}";
  std::string tall = "a";
  for (int i = 0; i < 20000; ++i) tall += " ~ a";
  const std::string overBudget = "Render needs more memory than its budget of 4194304 bytes";
  for (const bool fits : {true, false}) {
    const std::string body = fits ? wide : "{{ " + tall + " }}";
    const Template compiled("{% macro m() %}" + body + "{% endmacro %}{{ m | tojson | length }}");
    std::string outcome;
    const auto peak = peakGrowth([&] {
      try {
        outcome = compiled.render({}, nullptr, limits);
      } catch (const TemplateError& error) {
        outcome = error.message();
      }
    });
    if (fits) {
      const auto& statement = compiled.nodes().at(0).get<Statement>().get<Statement::Macro>();
      const Macro macro(statement.name, statement.parameters, statement.defaults, statement.body);
      EXPECT_EQ(outcome, std::to_string(macro.toJson().dump().size()));
    } else {
      EXPECT_EQ(outcome, overBudget);
    }
    if (peak) {
      EXPECT_LE(*peak, 2 * limits.memoryBytes) << (fits ? "wide" : "tall");
    }
  }

  // The text is the document the macro encodes to, compact and laid out; a literal JSON
  // cannot hold makes it null.
  const Template compiled(
      "{% macro m(x, y=[1, 'b'], z={'k': -2.5}) %}{% for i in x if i %}{{ i ~ y }}{% else %}"
      "{{ z.k if x else none }}{% endfor %}{% set q %}{{ caller() }}{% endset %}"
      "{% filter upper %}{{ x[1:2] | join(',', attribute='v') is string }}{% endfilter %}"
      "{% endmacro %}{{ m | tojson }}|{{ m | tojson(indent=2) }}");
  const auto& statement = compiled.nodes().at(0).get<Statement>().get<Statement::Macro>();
  const Macro macro(statement.name, statement.parameters, statement.defaults, statement.body);
  EXPECT_EQ(compiled.render({}), macro.toJson().dump() + "|" + macro.toJson().dump(2));
  EXPECT_EQ(render("{% macro m() %}{{ " + std::string(400, '9') +
                   ".0 }}{% endmacro %}"
                   "{{ m | tojson }}"),
            "null");
}

TEST(TextBoundsTest, StrftimeNowFormatsCodesAndLiteralsPieceByPiece) {
  const internal::ScopedFixedClock clock(std::chrono::system_clock::from_time_t(1700000000), "UTC");
  expectRenders({
      {"{{ strftime_now('%Y-%m-%d %H:%M:%S') }}", "2023-11-14 22:13:20"},
      {"{{ strftime_now('%c|%x|%X') }}", "Tue Nov 14 22:13:20 2023|11/14/2023|22:13:20"},
      {"{{ strftime_now(\"it's %d%% %q %\") }}", "it's 14% %q %"},
      {"{{ strftime_now('%B %B %A') }}", "November November Tuesday"},
  });
}

// The counted search looks at the text as changed so far; a reference that searches the
// whole text again at every step.
std::string countedReplaceReference(std::string text, std::string_view old, std::string_view with,
                                    std::int64_t count) {
  const std::string needle = internal::nfcForm(old);
  for (std::int64_t i = 0; i < count; ++i) {
    const internal::CharacterText search(text);
    const auto at = search.find(needle);
    if (!at) break;
    text = text.substr(0, at->begin) + std::string(with) + text.substr(at->end);
  }
  return text;
}

TEST(TextBoundsTest, CountedReplaceNeverCutsCharacters) {
  const std::string flags40 = [] {
    std::string run;
    for (int i = 0; i < 20; ++i) run += "\U0001F1E6\U0001F1E7";
    return run;
  }();
  const ValueDictionary scope = context({{"flags", Value(flags40)}});
  expectRenders(
      {
          {"{{ 'I \U0001F44D\U0001F3FD'.replace('\U0001F44D', 'x', 1) }}",
           "I \U0001F44D\U0001F3FD"},
          {"{{ '\u00e9\\r\\n'.replace('\\r', 'x', 1) }}", "\u00e9\r\n"},
          {"{{ flags.replace('\U0001F1E7\U0001F1E6', 'x', 1) == flags }}", "true"},
          {"{{ flags.replace('\U0001F1E6\U0001F1E7', 'x', 1) == 'x' ~ flags[1:] }}", "true"},
          {"{{ flags.replace('\U0001F1E6\U0001F1E7', 'x', 100) }}", "xxxxxxxxxxxxxxxxxxxx"},
          // One regional indicator less shifts every later pair: no flag is left to match.
          {"{{ flags.replace('\U0001F1E6\U0001F1E7', '\U0001F1E6', 2) == '\U0001F1E6' ~ "
           "flags[1:] }}",
           "true"},
          {"{{ 'aab'.replace('ab', 'b', 5) }}|{{ 'aa'.replace('a', 'ba', 2) }}", "b|bbaa"},
          {"{{ ('\u00e9' * 300 ~ 'X').replace('X', 'y', 1) == '\u00e9' * 300 ~ 'y' }}", "true"},
          {"{{ ('x' * 5000 ~ 'a' * 50).replace('a', 'b', 40) == 'x' * 5000 ~ 'b' * 40 ~ 'a' * 10 "
           "}}",
           "true"},
          {"{{ 'a'.replace('a', 'aa', 100000) | length }}", "100001"},
          {"{{ 'a'.replace('a', 'a', 9223372036854775807) }}", "a"},
      },
      scope);

  // Against the reference, over texts made of the pieces that join into characters.
  const std::vector<std::string> pieces = {
      "a",          "b",          "\u00e9",     "e\u0301", "\u0301", "\r",     "\n", "\U0001F1E6",
      "\U0001F1E7", "\U0001F44D", "\U0001F3FD", "\u200D",  "\u1100", "\u1161", "ab"};
  std::mt19937 random(28);
  const auto draw = [&](std::size_t maxPieces) {
    std::string text;
    const std::size_t n = random() % (maxPieces + 1);
    for (std::size_t i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = draw(round % 10 == 0 ? 120 : 12);
    std::string old = draw(2);
    if (old.empty()) old = "a";
    const std::string with = draw(2);
    const auto count = static_cast<std::int64_t>(random() % 6);
    EXPECT_EQ(PropertyMembers::replace(text, old, with, count),
              countedReplaceReference(text, old, with, count))
        << "text " << text << " old " << old << " new " << with << " count " << count;
    // Without re-matching of inserted text, the counted form replaces what the other forms do.
    if (with.find(old) == std::string::npos && old.find(with) == std::string::npos &&
        !with.empty() &&
        internal::CharacterText(with).find(internal::nfcForm(old)) == std::nullopt) {
      const std::string all = PropertyMembers::replace(text, old, with, std::nullopt);
      EXPECT_EQ(internal::replace(text, old, with, std::nullopt), all) << text << " " << old;
    }
  }
}

TEST(TextBoundsTest, SplitAndReplaceKeepTheTextAsWritten) {
  const ValueDictionary scope =
      context({{"s", Value("cafe\u0301,x e\u0301")}, {"nfc", Value("caf\u00e9,x")}});
  expectRenders(
      {
          {"{{ s.split(',') }}", "['cafe\u0301', 'x e\u0301']"},
          {"{{ s.split() }}", "['cafe\u0301,x', 'e\u0301']"},
          {"{{ s.split('\u00e9') }}", "['caf', ',x ', '']"},
          {"{{ s.replace('x', 'y') }}", "cafe\u0301,y e\u0301"},
          {"{{ s.replace('x', 'y', 1) }}", "cafe\u0301,y e\u0301"},
          {"{{ s | replace('x', 'y') }}", "cafe\u0301,y e\u0301"},
          {"{{ s | replace('x', 'y', 1) }}", "cafe\u0301,y e\u0301"},
          {"{{ s.replace('\u00e9', 'E') }}|{{ s.replace('\u00e9', 'E', 1) }}",
           "cafE,x E|cafE,x e\u0301"},
          {"{{ s | replace('\u00e9', 'E') }}", "cafE,x E"},
          {"{{ s.replace('', '|', 3) }}", "|c|a|fe\u0301,x e\u0301"},
          {"{{ nfc.replace(',', 'e\u0301') }}", "caf\u00e9e\u0301x"},
      },
      scope);
}

TEST(TextBoundsTest, FileSizeShowsTheUnitForHugeNumbers) {
  const ValueDictionary scope =
      context({{"a", Value(1e83)}, {"b", Value(1e300)}, {"c", Value(1.5e24)}});
  const std::string huge = render("{{ b | filesizeformat }}", scope);
  EXPECT_TRUE(huge.starts_with("10000000000000000520691408002498557520091850797509641446500906"))
      << huge;
  EXPECT_TRUE(huge.ends_with(".0 YB")) << huge;
  EXPECT_EQ(huge.size(), 277u + 5u) << huge;
  EXPECT_TRUE(render("{{ b | filesizeformat(true) }}", scope).ends_with(".0 YiB"));
  EXPECT_EQ(render("{{ a | filesizeformat }}", scope),
            "100000000000000008319160648825775771617795464690357910896640.0 YB");
  EXPECT_EQ(render("{{ c | filesizeformat }}", scope), "1.5 YB");
}

TEST(TextBoundsTest, NumbersUseAPointInACommaLocale) {
  quillo_test::ScopedCommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.failure();
  expectRenders(
      {
          {"{{ 1000 | filesizeformat }}|{{ 1536 | filesizeformat(true) }}", "1.0 kB|1.5 KiB"},
          {"{{ 2500000 | filesizeformat }}|{{ huge | filesizeformat | length }}", "2.5 MB|282"},
          {"{{ '2.5' | float }}|{{ 2.5 }}|{{ [0.1] | tojson }}|{{ 3.75 | round(1) }}",
           "2.5|2.5|[0.1]|3.8"},
      },
      context({{"huge", Value(1e300)}}));
}

// {"kN": 0, ..., "k1": N - 1}: keys written in descending order.
std::string objectWithKeys(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(keys - i) + "\":" + std::to_string(i);
  return text + "}";
}

TEST(TextBoundsTest, JsonTextKeepsKeyOrderAndTheLastValueOfARepeatedKey) {
  const Value value = valueFromJsonText(
      R"({"z": 1, "a": [1, 2.0, 2.5, 18446744073709551615, {"x": null}], "z": true, "m": "\u00e9"})");
  EXPECT_EQ(render("{{ v | tojson }}", context({{"v", value}})),
            R"({"z":true,"a":[1,2,2.5,1.8446744073709552e+19,{"x":null}],"m":"\u00e9"})");
  EXPECT_TRUE(value.asObject().find("a")->asArray()[1].isInt());

  const auto ordered = internal::parseOrderedJson(R"({"z": 1, "a": [], "z": {"q": 2, "b": 3}})");
  EXPECT_EQ(ordered.dump(), R"({"z":{"q":2,"b":3},"a":[]})");

  std::string deep(kMaxValueDepth + 1, '[');
  deep += std::string(kMaxValueDepth + 1, ']');
  EXPECT_THROW(
      {
        try {
          valueFromJsonText(deep);
        } catch (const TemplateError& error) {
          EXPECT_EQ(error.message(), "Values nested deeper than 512 levels");
          throw;
        }
      },
      TemplateError);
  EXPECT_NO_THROW(valueFromJsonText(deep.substr(1, deep.size() - 2)));
  EXPECT_THROW(internal::parseOrderedJson(deep, kMaxValueDepth), std::runtime_error);
  EXPECT_THROW(valueFromJsonText(R"({"a": )"), nlohmann::json::parse_error);

  // Many keys, in their written order.
  constexpr int kKeys = 20000;
  const std::string text = objectWithKeys(kKeys);
  const Value many = valueFromJsonText(text);
  ASSERT_EQ(many.asObject().size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(render("{% for k, v in m.items() %}{% if loop.first or loop.last %}{{ k }}={{ v }};"
                   "{% endif %}{% endfor %}",
                   context({{"m", many}})),
            "k20000=0;k1=19999;");
  const auto orderedMany = internal::parseOrderedJson(text);
  EXPECT_EQ(orderedMany.begin().key(), "k20000");
  EXPECT_EQ(orderedMany.find("k1")->get<int>(), kKeys - 1);
}

// How many times the CPU time of `measured` is that of `reference`: each the cheapest of
// several runs, run in turns, so that a busy machine slows both alike.
double cpuTimeRatio(const std::function<void()>& measured, const std::function<void()>& reference) {
  constexpr int kRounds = 5;
  double measuredSeconds = std::numeric_limits<double>::infinity();
  double referenceSeconds = std::numeric_limits<double>::infinity();
  for (int round = 0; round < kRounds; ++round) {
    measuredSeconds = std::min(measuredSeconds, testing_support::cheapestCpuSeconds(measured, 1));
    referenceSeconds =
        std::min(referenceSeconds, testing_support::cheapestCpuSeconds(reference, 1));
  }
  return referenceSeconds > 0 ? measuredSeconds / referenceSeconds : 0;
}

// Both readers take an object's keys in one pass: reading thirty-two thousand keys costs about
// one and a half times what reading the same text as an array costs, where even a quick
// search of the keys read so far for each new one costs some thirty times as much. (The
// readers count no work of their own, so CPU time is compared, against a reference of the
// same size read in turns with it: the bound does not depend on the machine's speed or load.)
TEST(TextBoundsTest, JsonTextIsReadInTimeLinearInItsKeys) {
  constexpr int kKeys = 32000;
  constexpr double kBound = 8;
  const std::string object = objectWithKeys(kKeys);
  std::string array = object;  // ["k16000",0,"k15999",1,...]: the same tokens, no keys
  std::replace(array.begin(), array.end(), ':', ',');
  array.front() = '[';
  array.back() = ']';
  ASSERT_EQ(valueFromJsonText(array).asArray().size(), 2u * kKeys);

  const double values =
      cpuTimeRatio([&] { valueFromJsonText(object); }, [&] { valueFromJsonText(array); });
  EXPECT_LT(values, kBound) << "values: " << values << " times the array's time";
  const double ordered = cpuTimeRatio([&] { internal::parseOrderedJson(object); },
                                      [&] { internal::parseOrderedJson(array); });
  EXPECT_LT(ordered, kBound) << "ordered: " << ordered << " times the array's time";
}

// A search reads each byte of the text a bounded number of times whatever the two texts hold:
// a needle of repeats ("aaa...ab" in "aaa...a"), which matches ever longer prefixes at every
// position, costs about what a needle that never starts to match costs, where a search that
// compared the needle afresh at every position would cost the needle's length times more.
TEST(TextBoundsTest, SearchesTakeTimeLinearInTheText) {
  constexpr std::size_t kNeedleBytes = 50000;
  constexpr double kBound = 10;
  const std::string hostile = std::string(kNeedleBytes, 'a') + "b";
  const std::string plain = std::string(kNeedleBytes, 'c') + "b";
  const std::string ascii(2 * kNeedleBytes, 'a');
  std::string accented;
  for (std::size_t i = 0; i < kNeedleBytes; ++i) accented += "\u00e9";
  std::string accentedHostile;
  for (std::size_t i = 0; i < kNeedleBytes / 2; ++i) accentedHostile += "\u00e9";
  accentedHostile += "b";
  for (const auto& [source, text, needle, reference] :
       std::initializer_list<std::tuple<const char*, std::string, std::string, std::string>>{
           {"{{ n in s }}", ascii, hostile, plain},
           {"{{ s | replace(n, 'x') | length }}", ascii, hostile, plain},
           {"{{ s.replace(n, 'x') | length }}", ascii, hostile, plain},
           {"{{ s.split(n) | length }}", ascii, hostile, plain},
           {"{{ n in s }}", accented, accentedHostile, plain},
           {"{{ s | replace(n, 'x') | length }}", accented, accentedHostile, plain},
       }) {
    const Template compiled(source);
    const std::string& subject = text;  // a lambda may not name a structured binding (clang 14)
    const auto run = [&](const std::string& n) {
      return [&compiled, scope = context({{"s", Value(subject)}, {"n", Value(n)}})] {
        compiled.render(scope);
      };
    };
    const double ratio = cpuTimeRatio(run(needle), run(reference));
    EXPECT_LT(ratio, kBound) << source << ": " << ratio << " times the plain needle's time";
  }
}

}  // namespace
}  // namespace templates
