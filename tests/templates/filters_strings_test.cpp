// upper, lower, length/count, join, default/d, first, last, random, reverse.

#include <set>

#include "templates/filter_test_support.h"

namespace templates::testing {
namespace {

// Undefined and null are kept apart below: default replaces undefined but hands null back, and
// length counts undefined as 0 but fails on null.
const Value kUndefined;
const Value kNull = Value::null();

// A full mapping may change the length of the text: ß becomes SS, so "straße" grows from 6 letters
// to 7.
TEST(StringFilters, CaseMappingUsesFullUnicodeMappings) {
  expectCases({
      {"upper", {Value("straße")}, {}, "'STRASSE'"},
      {"lower", {Value("ÀB")}, {}, "'àb'"},
      {"upper", {Value("")}, {}, "''"},
  });
}

// Text is counted in characters as a reader sees them. The family emoji is five code points, three
// people and two joiners, yet its length is 1.
TEST(StringFilters, LengthCountsCharactersElementsAndEntries) {
  expectCases({
      {"length", {Value("e\u0301")}, {}, "1"},
      {"length", {Value("\U0001F468\u200D\U0001F469\u200D\U0001F467")}, {}, "1"},
      {"length", {kUndefined}, {}, "0"},
      {"length", {list({1, 2})}, {}, "2"},
      {"count", {object({{"a", 1}, {"b", 2}, {"c", 3}})}, {}, "3"},
  });
}

// Null and missing members are written as empty text, but the separator around them stays, so [1,
// "a", null] ends in ", ".
TEST(StringFilters, JoinWritesTextFormsWithTheSeparator) {
  const Value named = list({object({{"name", "A"}}), object({{"x", 1}})});
  // An attribute may be a name or an integer; the integer indexes arrays and looks up the key "1"
  // in objects. A negative index does not count from the end and finds nothing.
  expectCases({
      {"join", {list({1, "a", kNull}), Value(", ")}, {}, "'1, a, '"},
      {"join", {list({}), Value("-")}, {}, "''"},
      {"join", {list({1, 2})}, {}, "'12'"},
      {"join", {named, Value(", "), Value("name")}, {}, "'A, '"},
      {"join", {list({list({1, 2}), list({3, 4})}), Value(","), Value(1)}, {}, "'2,4'"},
      {"join", {list({object({{"1", "x"}}), Value("s")}), Value(","), Value(1)}, {}, "'x,'"},
      {"join", {list({object({{"a", 1}})}), Value(","), Value("items")}, {}, "'[Function]'"},
      {"join", {list({list({10, 20})}), Value(","), Value(-1)}, {}, "''"},
      // An undefined attribute is in use: every lookup gives undefined.
      {"join", {list({1, 2}), Value(","), kUndefined}, {}, "','"},
  });
}

// With the boolean flag the value false is replaced as well, but nothing else that merely counts
// as false: empty text, 0 and null come back unchanged.
TEST(StringFilters, DefaultReplacesOnlyUndefinedOrWithBooleanOnlyFalse) {
  expectCases({
      {"default", {kUndefined, Value("x")}, {}, "'x'"},
      {"default", {kNull, Value("x")}, {}, "none"},
      {"default", {false, Value("x")}, {}, "false"},
      {"default", {false, Value("x"), true}, {}, "'x'"},
      {"default", {Value(""), Value("x"), true}, {}, "''"},
      {"default", {0, Value("x"), true}, {}, "0"},
      {"default", {kNull, Value("x")}, keywords({{"boolean", true}}), "none"},
      {"d", {kUndefined}, keywords({{"default_value", 7}}), "7"},
  });
}

// An empty text or array gives undefined rather than an error. The last character of "cafe" with a
// combining accent is the e together with its accent.
TEST(StringFilters, FirstAndLastTakeCharactersOrElements) {
  expectCases({
      {"first", {Value("")}, {}, "undefined"},
      {"first", {Value("héllo")}, {}, "'h'"},
      {"last", {Value("cafe\u0301")}, {}, "'e\u0301'"},
      {"last", {list({})}, {}, "undefined"},
      {"first", {list({1, 2})}, {}, "1"},
      {"last", {list({1, 2})}, {}, "2"},
  });
  EXPECT_EQ(show(Filters::first({}, {}, nullptr)), "undefined");
}

// The rows have one candidate or none, which makes their result certain. An object yields a key,
// not a value.
TEST(StringFilters, RandomPicksAMemberOrKey) {
  expectCases({
      {"random", {object({{"a", 1}})}, {}, "'a'"},
      {"random", {Value(7)}, {}, "undefined"},
      {"random", {Value("")}, {}, "undefined"},
      {"random", {list({})}, {}, "undefined"},
      {"random", {Value("e\u0301")}, {}, "'e\u0301'"},
  });
  std::set<std::string> seen;
  // The loop ends as soon as all three numbers have turned up. With even picks, the chance that a
  // given number is missing after 200 draws is (2/3)^200, far too small to make the test flaky.
  for (int i = 0; i < 200 && seen.size() < 3; ++i)
    seen.insert(show(applyFilter("random", {list({1, 2, 3})})));
  // Comparing whole sets also rules out a result that is not in the list.
  EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3"}));
}

// Reversal moves whole characters, so the accent stays on its e instead of landing on the a. A
// nested array moves as one element and keeps its inner order.
TEST(StringFilters, ReverseKeepsCharactersWhole) {
  expectCases({
      {"reverse", {Value("abc")}, {}, "'cba'"},
      {"reverse", {Value("ae\u0301")}, {}, "'e\u0301a'"},
      {"reverse", {list({1, list({2, 3})})}, {}, "[[2, 3], 1]"},
  });
}

TEST(StringFilters, Messages) {
  // The last field is the expected message. Join, like upper, looks at the kind of its value
  // before binding, while random binds first and so reports the keyword even for a number. An
  // explicit null separator is an error, although leaving it out means empty text. Count reports
  // its errors under the name length.
  expectFailures({
      {"upper", {Value(5)}, {}, "upper filter requires string"},
      {"lower", {kNull}, {}, "lower filter requires string"},
      // The kind is examined before binding, so the keyword is not reported.
      {"upper", {Value(5)}, keywords({{"x", 1}}), "upper filter requires string"},
      {"upper", {Value("a")}, keywords({{"x", 1}}), "Unexpected keyword argument 'x' for filter."},
      {"length", {kNull}, {}, "length filter requires string, array, or object"},
      {"count", {Value(1.5)}, {}, "length filter requires string, array, or object"},
      {"length", {Value("a")}, keywords({{"x", 1}}), "Unexpected keyword argument 'x' for filter."},
      {"join", {Value("abc")}, {}, "join filter requires array"},
      {"join", {list({1, 2}), Value(5)}, {}, "join filter requires string separator"},
      {"join", {list({1, 2}), kNull}, {}, "join filter requires string separator"},
      {"join", {Value(1)}, keywords({{"x", 1}}), "join filter requires array"},
      {"default", {Value(1)}, {}, "Missing required argument 'default_value' for filter."},
      {"first", {Value(5)}, {}, "first filter requires array or string"},
      {"last", {object({})}, {}, "last filter requires array or string"},
      {"reverse", {object({{"a", 1}})}, {}, "reverse filter requires array or string"},
      {"random", {Value(7)}, keywords({{"x", 1}}), "Unexpected keyword argument 'x' for filter."},
  });
  // Upper and length have no fallback for a call without a value, where first gives undefined.
  EXPECT_THROW(Filters::upper({}, {}, nullptr), TemplateError);
  EXPECT_THROW(Filters::length({}, {}, nullptr), TemplateError);
}

}  // namespace
}  // namespace templates::testing
