// The filter table as a whole: its names, the aliases, the filter test over it, and the size
// limit of the filters that can grow a small input without bound.

#include <string>
#include <vector>

#include "templates/filter_test_support.h"
#include "templates/tests.h"

namespace templates::testing {
namespace {

// Holds the filter table to one list of names, then runs filters through it. kNames is the
// reference for the name checks: the table must hold these entries and no others, and the filter
// test must accept each of them. The later tests call filters with fixed arguments and compare the
// text of the result or of the error, so the wording of messages is pinned too. The size-limit
// test sets its own render limits, after it has built its inputs.
const std::vector<std::string> kNames = {
    "upper",       "lower",      "length",
    "count",       "join",       "default",
    "d",           "first",      "last",
    "random",      "reverse",    "sort",
    "groupby",     "slice",      "map",
    "select",      "reject",     "selectattr",
    "rejectattr",  "attr",       "dictsort",
    "forceescape", "safe",       "striptags",
    "format",      "wordwrap",   "filesizeformat",
    "xmlattr",     "string",     "trim",
    "escape",      "e",          "tojson",
    "abs",         "capitalize", "center",
    "float",       "int",        "list",
    "max",         "min",        "round",
    "title",       "wordcount",  "replace",
    "urlencode",   "batch",      "sum",
    "truncate",    "unique",     "indent",
    "items",       "pprint",     "urlize",
};

TEST(FilterTable, HoldsExactlyTheFiftyFourNames) {
  EXPECT_EQ(kNames.size(), 54u);
  // Equal sizes and the presence of each name make the two sets equal only while kNames has no
  // duplicate: a name written twice would leave room for an unlisted filter. A new filter changes
  // both the list and the 54.
  EXPECT_EQ(Filters::builtIn().size(), kNames.size());
  for (const std::string& name : kNames) EXPECT_TRUE(Filters::builtIn().contains(name)) << name;
  // Lookup is exact: a change of case or an added underscore makes another name, and the empty
  // string is no entry.
  for (const char* near : {"Upper", "LENGTH", "Default", "", "filter", "groupBy", "to_json"})
    EXPECT_FALSE(Filters::builtIn().contains(near)) << near;
}

TEST(FilterTable, AliasesShareOneFunction) {
  const FilterTable& table = Filters::builtIn();
  EXPECT_EQ(table.find("count"), table.find("length"));
  EXPECT_EQ(table.find("d"), table.find("default"));
  EXPECT_EQ(table.find("e"), table.find("escape"));

  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"count", "length"}, {"d", "default"}, {"e", "escape"}};
  // Each input runs through all three pairs, even where its argument count suits only one of them.
  // A refusal is still a result to compare.
  const std::vector<Values> inputs = {{Value("a<b")},        {list({1})},
                                      {Value::null()},       {Value()},
                                      {Value(), Value("x")}, {false, Value("x"), true}};
  for (const auto& [alias, name] : aliases) {
    for (const Values& args : inputs) {
      std::string viaAlias;
      std::string viaName;
      // The two calls have separate try blocks so that an error from the alias does not skip the
      // call by name. The error text takes the place of the result, so a pair that fails in the
      // same way counts as equal.
      try {
        viaAlias = show(applyFilter(alias, args));
      } catch (const TemplateError& error) {
        viaAlias = error.what();
      }
      try {
        viaName = show(applyFilter(name, args));
      } catch (const TemplateError& error) {
        viaName = error.what();
      }
      EXPECT_EQ(viaAlias, viaName) << alias;
    }
  }
}

TEST(FilterTable, FilterTestKnowsEveryName) {
  for (const std::string& name : kNames) {
    const Values args = {Value(name)};
    EXPECT_TRUE(Tests::filter(args, {}, nullptr)) << name;
  }
  // Values that are not strings, here 1 and null, must give false and not an error.
  for (const Value& other : {Value("Upper"), Value("nosuch"), Value(1), Value::null()}) {
    const Values args = {other};
    EXPECT_FALSE(Tests::filter(args, {}, nullptr)) << other.description();
  }
}

// Every filter that binds refuses a keyword argument that names none of its parameters.
TEST(FilterTable, StrayKeywordsFailWhereBindingTakesPlace) {
  const ValueDictionary stray = keywords({{"zzz", 1}});
  // The positional arguments are there so that the stray keyword is what the filter complains
  // about. Rows are not derived from kNames, so a new filter that binds is covered only once it
  // has a row here.
  const std::vector<std::pair<std::string, Values>> bound = {
      {"upper", {Value("a")}},
      {"length", {Value("a")}},
      {"join", {list({})}},
      {"default", {Value(), Value(1)}},
      {"first", {Value("a")}},
      {"reverse", {Value("a")}},
      {"sort", {list({})}},
      {"groupby", {list({}), Value("a")}},
      {"slice", {list({}), Value(1)}},
      {"map", {list({})}},
      {"select", {list({})}},
      {"selectattr", {list({}), Value("a")}},
      {"attr", {Value(1), Value("a")}},
      {"dictsort", {object({})}},
      {"striptags", {Value("a")}},
      {"wordwrap", {Value("a")}},
      {"tojson", {Value(1)}},
      {"abs", {Value(1)}},
      {"center", {Value("a"), Value(1)}},
      {"float", {Value(1)}},
      {"int", {Value(1)}},
      {"list", {Value(1)}},
      {"max", {list({})}},
      {"round", {Value(1)}},
      {"title", {Value("a")}},
      {"wordcount", {Value("a")}},
      {"replace", {Value("a"), Value("a"), Value("b")}},
      {"urlencode", {Value(1)}},
      {"batch", {list({}), Value(1)}},
      {"sum", {list({})}},
      {"truncate", {Value("a")}},
      {"unique", {list({})}},
      {"indent", {Value("a")}},
      {"items", {Value(1)}},
      {"pprint", {Value(1)}},
      {"urlize", {Value("a")}},
      {"string", {Value(1)}},
      {"capitalize", {Value("a")}},
      {"trim", {Value("a")}},
      {"filesizeformat", {Value(1)}},
      {"xmlattr", {object({})}},
      {"forceescape", {Value("a")}},
  };
  for (const auto& [name, args] : bound) {
    EXPECT_EQ(failure(name, args, stray), "Unexpected keyword argument 'zzz' for filter.") << name;
  }
}

// Small inputs that would ask for huge results fail with the size-limit error before
// anything is allocated.
TEST(FilterTable, GrowingFiltersStopAtTheSizeLimit) {
  // Some roads write up to the bound before they fail: a small bound, set by a render budget,
  // keeps that quick.
  RenderLimits limits;
  // The bound is 1048576 bytes, the number spelled out in tooLarge; the two must change together.
  limits.valueBytes = std::size_t{1} << 20;
  const std::string tooLarge = "Result larger than the limit of 1048576 bytes";
  // Exactly as long as the limit, so a result that holds it and one byte more is already over.
  const std::string mega(1 << 20, 'x');
  const std::int64_t huge = std::int64_t{1} << 40;
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "a\n";
  Values many(1 << 10, Value(mega));
  std::string manyLinks;
  for (int i = 0; i < 100; ++i) manyLinks += "www.a.b ";
  // The sizes come from multiplying: 4096 lines with a margin of mega each make 4 GiB, and
  // replacing the empty string in 4096 characters puts mega into 4097 gaps. The rows with huge
  // instead ask for a width or count of 2^40 from an input of a few bytes.
  const std::vector<std::pair<std::string, Values>> cases = {
      {"center", {Value("a"), Value(huge)}},
      {"indent", {Value(lines), Value(mega)}},
      {"indent", {Value("a\nb"), Value(huge)}},
      {"batch", {list({1}), Value(huge)}},
      {"slice", {list({1}), Value(huge)}},
      {"replace", {Value(std::string(4096, 'a')), Value(""), Value(mega)}},
      {"replace", {Value(std::string(4096, 'a')), Value("a"), Value(mega)}},
      {"join", {Value(many), Value(mega)}},
      {"wordwrap", {Value(std::string(4096, 'a')), Value(1), true, Value(mega)}},
      {"urlize", {Value(manyLinks), Value::null(), false, Value(mega)}},
  };
  // Pretty JSON of deeply nested arrays: every line's margin counts toward the limit.
  constexpr int kDepth = 300;
  // The items sit inside 301 arrays, so with an indent of 2 each has a margin of 602 spaces: 3125
  // * 602 = 1881250 bytes, over the limit. Without margins the items would take only some 9 KB and
  // the case would prove nothing.
  constexpr std::size_t kItems = 3125;
  Value nested(Values(kItems, Value(1)));
  for (int level = 0; level < kDepth; ++level) nested = Value(Values{nested});
  // One character more than the number of Values that fit in the limit. If a Value took 16 bytes,
  // this would be 65537 characters: a short string, but 1048592 bytes as a list.
  const Value characters(std::string(limits.valueBytes / sizeof(Value) + 1, 'a'));

  // The budget needs a name to live until the end of the test; an unnamed temporary would be
  // destroyed on this line, before the filters run.
  const internal::RenderBudget budget(limits);
  for (const auto& [name, args] : cases) EXPECT_EQ(failure(name, args), tooLarge) << name;
  EXPECT_EQ(failure("tojson", {nested}, keywords({{"indent", 2}})), tooLarge);
  // A list of characters is refused by its count, before the characters are gathered.
  EXPECT_EQ(failure("list", {characters}), tooLarge);
}

}  // namespace
}  // namespace templates::testing
