// sort, groupby, slice, map, select, reject, selectattr, rejectattr, attr, dictsort.

#include <cmath>
#include <limits>
#include <string>

#include "base/unicode.h"

#include "templates/filter_test_support.h"

namespace templates::testing {
namespace {

// Passed to map as the attribute, undefined counts as an attribute that was given, which is not
// the same as leaving the keyword out.
const Value kUndefined;
const Value kNull = Value::null();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Name goes in before age, and the expected texts rely on that order because show() writes entries
// as they were inserted.
Value person(const char* name, int age) {
  return object({{"name", name}, {"age", age}});
}

// Equal items keep their input order: "A" comes before "a" in the input and in the result. Reverse
// flips the ties too, giving b, a, A, where dictsort keeps tied entries in insertion order.
TEST(SortingFilters, SortIsStableAndCaseInsensitiveByDefault) {
  const Value people = list({person("b", 30), person("a", 30), person("c", 20)});
  // Several attributes are separated by commas and compared in turn, with spaces around the names
  // ignored: age puts c first, then name decides between a and b, both 30. A list with no names in
  // it, " , ", and the integer 0 both sort by the items themselves.
  expectCases({
      {"sort", {Value("abc")}, {}, "[]"},
      {"sort", {Value("abc")}, keywords({{"nope", 1}}), "[]"},
      {"sort", {list({3, 1, 2})}, {}, "[1, 2, 3]"},
      {"sort", {list({3, 1, 2}), true}, {}, "[3, 2, 1]"},
      {"sort", {list({"b", "A", "a", "B"})}, {}, "['A', 'a', 'b', 'B']"},
      {"sort",
       {list({"b", "A", "a", "B"})},
       keywords({{"case_sensitive", true}}),
       "['A', 'B', 'a', 'b']"},
      {"sort", {list({"b", "A", "a"})}, keywords({{"reverse", true}}), "['b', 'a', 'A']"},
      {"sort", {list({1, 2.5, 0})}, {}, "[0, 1, 2.5]"},
      {"sort",
       {people},
       keywords({{"attribute", "age, name"}}),
       "[{'name': 'c', 'age': 20}, {'name': 'a', 'age': 30}, {'name': 'b', 'age': 30}]"},
      {"sort", {list({2, 1})}, keywords({{"attribute", " , "}}), "[1, 2]"},
      {"sort", {list({2, 1})}, keywords({{"attribute", 0}}), "[1, 2]"},
  });
  // The message names the later item first, which depends on the order in which the comparison
  // receives its operands.
  EXPECT_EQ(failure("sort", {list({1, "a"})}),
            "Cannot compare values of different types (a and 1)");
  // The object without an age is compared as undefined, which has an empty text form; hence the
  // gap before "and 1".
  EXPECT_EQ(failure("sort", {list({person("a", 1), object({})})}, keywords({{"attribute", "age"}})),
            "Cannot compare values of different types ( and 1)");
}

// NaN compares equal to every number, so the order is inconsistent; the sort must still end
// with every element present exactly once.
TEST(SortingFilters, SortAndGroupbyStaySoundWithNaN) {
  Values items;
  // Every third item is NaN, starting at index 0, and the others are scattered integers from 0 to
  // 100.
  for (int i = 0; i < 200; ++i) items.push_back(i % 3 == 0 ? Value(kNaN) : Value((i * 37) % 101));
  const Value sorted = applyFilter("sort", {Value(items)});
  // A size mismatch ends the test here, so the counts below run on a full result.
  ASSERT_EQ(sorted.asArray().size(), items.size());
  int nans = 0;
  for (const Value& item : sorted.asArray()) nans += std::isnan(item.asNumber()) ? 1 : 0;
  // The indices 0, 3, ..., 198 give 198 / 3 + 1 = 67 NaNs. Together with the size check this
  // catches an item that was lost or duplicated across the two kinds.
  EXPECT_EQ(nans, 67);

  // The same items become keys of one-entry records, so groupby faces the same inconsistent order.
  Values records;
  for (const Value& item : items) records.push_back(object({{"k", item}}));
  const Value groups = applyFilter("groupby", {Value(records), Value("k")});
  // How many groups come out depends on where the NaNs land, so only the total number of members
  // is checked.
  std::size_t grouped = 0;
  for (const Value& group : groups.asArray())
    grouped += group.asObject().find("list")->asArray().size();
  EXPECT_EQ(grouped, items.size());
}

// Groups come out sorted by key, and the grouper is the key of the first member in input order:
// "Paris" stands for "Paris" and "paris". With case_sensitive the two are separate groups and
// uppercase sorts first.
TEST(SortingFilters, GroupbyGroupsEquivalentKeys) {
  const Value cities =
      list({object({{"city", "Paris"}}), object({{"city", "paris"}}), object({{"city", "Rome"}})});
  // Keys of different kinds do not fail as they do in sort: null comes before numbers and numbers
  // before text. The default fills in for a missing key but not for one that holds null. 1 and 1.0
  // count as the same key.
  expectCases({
      {"groupby",
       {cities, Value("city")},
       {},
       "[{'grouper': 'Paris', 'list': [{'city': 'Paris'}, {'city': 'paris'}]}, "
       "{'grouper': 'Rome', 'list': [{'city': 'Rome'}]}]"},
      {"groupby",
       {cities, Value("city")},
       keywords({{"case_sensitive", true}}),
       "[{'grouper': 'Paris', 'list': [{'city': 'Paris'}]}, "
       "{'grouper': 'Rome', 'list': [{'city': 'Rome'}]}, "
       "{'grouper': 'paris', 'list': [{'city': 'paris'}]}]"},
      {"groupby",
       {list({object({{"x", 1}}), object({}), object({{"x", kNull}})}), Value("x")},
       keywords({{"default", "n/a"}}),
       "[{'grouper': none, 'list': [{'x': none}]}, {'grouper': 1, 'list': [{'x': 1}]}, "
       "{'grouper': 'n/a', 'list': [{}]}]"},
      {"groupby",
       {list({object({{"k", 1}}), object({{"k", 1.0}})}), Value("k")},
       {},
       "[{'grouper': 1, 'list': [{'k': 1}, {'k': 1.0}]}]"},
      {"groupby",
       {list({object({{"k", "a"}}), object({{"k", kNull}})}), Value("k")},
       {},
       "[{'grouper': none, 'list': [{'k': none}]}, {'grouper': 'a', 'list': [{'k': 'a'}]}]"},
      {"groupby", {Value(5)}, {}, "[]"},
  });
  EXPECT_EQ(failure("groupby", {cities, Value(5)}), "groupby filter requires attribute parameter");
  // The attribute is required once the value is an array; the number 5 above gave [] without one.
  EXPECT_EQ(failure("groupby", {cities}), "Missing required argument 'attribute' for filter.");
}

// Element i goes to slice i mod n: with 2 slices, 1, 3, 5 land in the first and 2, 4 in the
// second. Shorter slices are then filled up to the longest with fillWith, or null if it is not
// given.
TEST(SortingFilters, SliceDealsElementsInTurn) {
  // An empty array gives three empty slices and no fill, as all have the same length. Text returns
  // [] before the count is examined, so even 0 passes there.
  expectCases({
      {"slice", {list({1, 2, 3, 4, 5}), Value(2)}, {}, "[[1, 3, 5], [2, 4, none]]"},
      {"slice",
       {list({1, 2, 3, 4, 5}), Value(2)},
       keywords({{"fillWith", 0}}),
       "[[1, 3, 5], [2, 4, 0]]"},
      {"slice", {list({}), Value(3)}, {}, "[[], [], []]"},
      {"slice", {list({1, 2}), Value(1)}, {}, "[[1, 2]]"},
      {"slice", {Value("ab"), Value(0)}, {}, "[]"},
  });
  // The count must be an integer by kind: 2.0 is refused although it is whole.
  for (const Value& bad : {Value(0), Value("2"), Value(-1), Value(2.0)}) {
    EXPECT_EQ(failure("slice", {list({1}), bad}),
              "slice filter requires positive integer numSlices parameter");
  }
  // A count this large is valid as a positive integer but is stopped by the size limit.
  EXPECT_EQ(failure("slice", {list({1}), Value(std::numeric_limits<std::int64_t>::max())}),
            kSizeLimitMessage);
}

// Map either applies the filter named by its first argument or, with the attribute keyword, reads
// a member of each element. With neither it gives an empty array.
TEST(SortingFilters, MapAppliesFiltersOrReadsAttributes) {
  // An integer attribute is an index into arrays and the key "1" in objects; in text it finds
  // nothing. A failed lookup gives the default, or none without one, while a member that holds
  // null keeps its null. An unknown filter name goes unnoticed when there are no elements.
  expectCases({
      {"map", {list({"a", "b"}), Value("upper")}, {}, "['A', 'B']"},
      {"map", {list({}), Value("nosuch")}, {}, "[]"},
      {"map",
       {list({object({{"a", 1}}), object({})})},
       keywords({{"attribute", "a"}, {"default", 0}}),
       "[1, 0]"},
      {"map",
       {list({object({{"a", kNull}})})},
       keywords({{"attribute", "a"}, {"default", 0}}),
       "[none]"},
      {"map", {list({list({1, 2}), list({3})})}, keywords({{"attribute", 1}}), "[2, none]"},
      {"map",
       {list({list({10, 20}), object({{"1", "x"}}), Value("s")})},
       keywords({{"attribute", 1}}),
       "[20, 'x', none]"},
      {"map",
       {list({1, 2})},
       keywords({{"attribute", kUndefined}, {"default", "d"}}),
       "['d', 'd']"},
      {"map", {list({1, 2})}, {}, "[]"},
      {"map", {Value("ab"), Value("upper")}, {}, "[]"},
  });
  EXPECT_EQ(failure("map", {list({1}), Value("nosuch")}), "Unknown filter: nosuch");
  // The error of the applied filter reaches the caller unchanged.
  EXPECT_EQ(failure("map", {list({1}), Value("upper")}), "upper filter requires string");
}

TEST(SortingFilters, MapPrefersAFunctionVariableOverTheBuiltIn) {
  // The environment is searched for a function of that name before the built-in filters, and the
  // function receives the element as its first argument.
  const EnvironmentPtr env = Environment::make();
  env->set("upper", Value(Function([](std::span<const Value> args, const ValueDictionary&,
                                      const EnvironmentPtr&) {
             return Value("<" + args[0].description() + ">");
           })));
  // The integer 1 adds to the proof: the built-in upper would fail on it.
  EXPECT_EQ(show(applyFilter("map", {list({"a", 1}), Value("upper")}, {}, env)), "['<a>', '<1>']");
}

// Without a test the element's own truth decides: 0, empty text and null are false. The two
// filters split the input between them, in input order.
TEST(SortingFilters, SelectAndRejectByTruthOrTest) {
  const Value mixed = list({0, 1, "", "x", kNull});
  // Arguments after the test name are handed to the test, here the divisor 2. An unknown test is
  // not noticed for an empty array.
  expectCases({
      {"select", {mixed}, {}, "[1, 'x']"},
      {"reject", {mixed}, {}, "[0, '', none]"},
      {"select", {list({1, 2, 3, 4}), Value("divisibleby"), Value(2)}, {}, "[2, 4]"},
      {"reject", {list({1, 2, 3, 4}), Value("divisibleby"), Value(2)}, {}, "[1, 3]"},
      {"select", {list({1, "a"}), Value("string")}, {}, "['a']"},
      {"select", {list({}), Value("nosuch")}, {}, "[]"},
      {"select", {Value(3)}, {}, "[]"},
  });
  EXPECT_EQ(failure("select", {list({1}), Value("nosuch")}), "Unknown test: nosuch");
}

// Without a test the member's truth decides, and a missing member counts as false, so the item
// with n 4 is rejected along with the one whose active is false.
TEST(SortingFilters, SelectattrAndRejectattrTestMembers) {
  const Value items = list({object({{"n", 3}, {"active", true}}), object({{"n", 4}}),
                            object({{"n", 3}, {"active", false}})});
  // The defined test asks for presence, not truth, so the item with active false is kept. In the
  // last row the value is not an array and gives [] before the bad attribute is examined.
  expectCases({
      {"selectattr", {items, Value("active")}, {}, "[{'n': 3, 'active': true}]"},
      {"rejectattr", {items, Value("active")}, {}, "[{'n': 4}, {'n': 3, 'active': false}]"},
      {"selectattr",
       {items, Value("n"), Value("equalto"), Value(3)},
       {},
       "[{'n': 3, 'active': true}, {'n': 3, 'active': false}]"},
      {"rejectattr", {items, Value("n"), Value("equalto"), Value(3)}, {}, "[{'n': 4}]"},
      {"selectattr",
       {items, Value("active"), Value("defined")},
       {},
       "[{'n': 3, 'active': true}, {'n': 3, 'active': false}]"},
      {"selectattr", {Value(1), Value(5)}, {}, "[]"},
  });
  EXPECT_EQ(failure("selectattr", {items, Value(5)}),
            "selectattr filter requires attribute parameter");
  // A null attribute was given but is not text, so the message differs from the one for a missing
  // argument below.
  EXPECT_EQ(failure("rejectattr", {items, kNull}),
            "rejectattr filter requires attribute parameter");
  EXPECT_EQ(failure("selectattr", {items}), "Missing required argument 'attribute' for filter.");
  EXPECT_EQ(failure("selectattr", {items, Value("n"), Value("nosuch")}), "Unknown test: nosuch");
}

// Built-in methods win over entries: an object with its own "keys" entry still gives the function.
// A lookup that finds nothing is undefined, not an error, even on a number.
TEST(SortingFilters, AttrLooksMembersUp) {
  expectCases({
      {"attr", {Value("abc"), Value("upper")}, {}, "<function>"},
      {"attr", {object({{"a", 1}}), Value("b")}, {}, "undefined"},
      {"attr", {object({{"a", 1}}), Value("a")}, {}, "1"},
      {"attr", {object({{"keys", 1}}), Value("keys")}, {}, "<function>"},
      {"attr", {Value(5), Value("x")}, {}, "undefined"},
  });
  EXPECT_EQ(show(Filters::attr({}, {}, nullptr)), "undefined");
  EXPECT_EQ(failure("attr", {object({}), Value(3)}), "attr filter requires attribute parameter");
}

// The result is an array of [key, value] pairs. Reversing turns the order of unequal keys but
// leaves ties in insertion order, so "a" stays ahead of "A" both ways.
TEST(SortingFilters, DictsortOrdersEntriesStably) {
  // Values are compared as text, so 10 comes before 9. The word for by must match exactly: "Value"
  // is not taken as "value" and the entries are sorted by key.
  expectCases({
      {"dictsort", {object({{"b", 2}, {"a", 1}})}, {}, "[['a', 1], ['b', 2]]"},
      {"dictsort",
       {object({{"b", 2}, {"a", 1}})},
       keywords({{"reverse", true}}),
       "[['b', 2], ['a', 1]]"},
      {"dictsort",
       {object({{"x", 10}, {"y", 9}})},
       keywords({{"by", "value"}}),
       "[['x', 10], ['y', 9]]"},
      {"dictsort",
       {object({{"b", 1}, {"a", 2}})},
       keywords({{"by", "Value"}}),
       "[['a', 2], ['b', 1]]"},
      {"dictsort", {object({{"B", 1}, {"a", 2}, {"A", 3}})}, {}, "[['a', 2], ['A', 3], ['B', 1]]"},
      {"dictsort",
       {object({{"B", 1}, {"a", 2}, {"A", 3}})},
       keywords({{"reverse", true}}),
       "[['B', 1], ['a', 2], ['A', 3]]"},
      {"dictsort",
       {object({{"b", 1}, {"a", 2}, {"B", 3}})},
       keywords({{"case_sensitive", true}}),
       "[['B', 3], ['a', 2], ['b', 1]]"},
      {"dictsort", {list({1, 2})}, {}, "[]"},
  });
}

// The case-insensitive order is the current locale's collation of the texts' canonical forms:
// spellings that differ only in the order of their marks tie, in both insertion orders, and so
// do a Hangul syllable, its jamo and the two mixed (kept composed for the collator).
TEST(SortingFilters, DictsortTiesCanonicallyEquivalentSpellings) {
  // U+0323 has a lower combining class than U+0301, so the canonical form puts it first, and
  // U+1EA1 is a with U+0323. All three spellings thus become a, U+0323, U+0301, apart from case.
  // In the Hangul rows U+AC01 equals U+AC00 plus U+11A8; y has no final consonant and sorts first.
  // Repeating each set in reverse insertion order shows that the ties are real and not a fixed
  // order of the spellings.
  expectCases({
      {"dictsort",
       {object({{"x", "a\u0301\u0323"}, {"y", "A\u0323\u0301"}, {"z", "\u1EA1\u0301"}})},
       keywords({{"by", "value"}}),
       "[['x', 'a\u0301\u0323'], ['y', 'A\u0323\u0301'], ['z', '\u1EA1\u0301']]"},
      {"dictsort",
       {object({{"z", "\u1EA1\u0301"}, {"y", "A\u0323\u0301"}, {"x", "a\u0301\u0323"}})},
       keywords({{"by", "value"}}),
       "[['z', '\u1EA1\u0301'], ['y', 'A\u0323\u0301'], ['x', 'a\u0301\u0323']]"},
      {"dictsort",
       {object({{"w", "\uAC01b"},
                {"x", "\u1100\u1161\u11A8B"},
                {"y", "\uAC00a"},
                {"z", "\uAC00\u11A8b"}})},
       keywords({{"by", "value"}}),
       "[['y', '\uAC00a'], ['w', '\uAC01b'], ['x', '\u1100\u1161\u11A8B'], "
       "['z', '\uAC00\u11A8b']]"},
      {"dictsort",
       {object({{"z", "\uAC00\u11A8b"},
                {"y", "\uAC00a"},
                {"x", "\u1100\u1161\u11A8B"},
                {"w", "\uAC01b"}})},
       keywords({{"by", "value"}}),
       "[['y', '\uAC00a'], ['z', '\uAC00\u11A8b'], ['x', '\u1100\u1161\u11A8B'], "
       "['w', '\uAC01b']]"},
  });
}

// Fields with long runs of marks out of canonical order reach the collator in order: the
// steps of putting marks in order stay a bounded number per byte, where the collator of a
// locale that normalizes (vi, el) would take the square of each run.
TEST(SortingFilters, DictsortHandsTheCollatorMarksInOrder) {
  std::string run;
  // Both marks take two bytes and stand in the wrong order in each pair, so the run is 6000 marks
  // or 12000 bytes long.
  for (int i = 0; i < 3000; ++i) run += "\u0301\u0323";
  // The keys go in as k3, k2, k1, the reverse of the expected order, so leaving the entries
  // unsorted cannot pass.
  const Value entries =
      object({{"k3", Value("b" + run)}, {"k2", Value("\u00E1" + run)}, {"k1", Value("a" + run)}});
  // The counter must exist before the filter runs, since its readings below cover the work done by
  // that call.
  base::internal::WorkCount count;
  const Value sorted = applyFilter("dictsort", {entries}, keywords({{"by", "value"}}));
  // Four steps per byte over three fields allow 4 * 3 * 12002 = 144024 steps; the 2 leaves room
  // for the leading letter, as á takes two bytes. The square of a single run of 6000 marks would
  // be 36000000.
  EXPECT_LE(count[base::internal::kMarkOrderingSteps], 4 * 3 * (run.size() + 2));
  // A count of zero would satisfy the upper bound, so this lower bound of 36000 bytes proves that
  // the fields were really normalized.
  EXPECT_GE(count[base::internal::kNormalizedBytes], 3 * run.size());
  std::string keys;
  for (const Value& pair : sorted.asArray()) keys += pair.asArray()[0].asString();
  // The long runs must not disturb the order of the leading letters: a, then á, then b.
  EXPECT_EQ(keys, "k1k2k3");
}

}  // namespace
}  // namespace templates::testing
