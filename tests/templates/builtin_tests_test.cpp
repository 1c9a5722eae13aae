// The built-in tests of `x is name`, their table and their failures.

#include <gtest/gtest.h>

#include <cmath>

#include "render_helpers.h"
#include "templates/macro.h"
#include "templates/tests.h"

namespace templates {
namespace {

using namespace testing_render;

// One row of the outcome table, read as `value is test(arguments)`. The arguments leave out the
// tested value itself, which apply() puts in front.
struct Case {
  Value value;
  const char* test;
  Values arguments;
  bool expected;
};

// Calls the evaluator directly, so a row can hold values that are awkward to write in a template,
// such as INT64_MIN or NaN. The tested value goes first and the arguments follow: 9 with {3.0}
// becomes {9, 3.0}. The fresh root scope matters because a function in scope would answer in place
// of the built-in test of its name.
bool apply(const Case& c) {
  Values args{c.value};
  args.insert(args.end(), c.arguments.begin(), c.arguments.end());
  return Interpreter::evaluateTest(c.test, args, Environment::make());
}

// The count and the list pin the table together: a name missing from it fails contains(), and an
// extra one makes the count differ from 39. Aliases count as names of their own, so a new alias
// needs both the number and the list changed.
TEST(BuiltinTestsTest, Table) {
  EXPECT_EQ(Tests::count(), 39u);
  for (const char* name :
       {"defined", "undefined", "none",        "string",      "number",   "boolean", "iterable",
        "even",    "odd",       "divisibleby", "mapping",     "callable", "integer", "true",
        "false",   "lower",     "upper",       "float",       "sequence", "escaped", "filter",
        "test",    "sameas",    "in",          "eq",          "==",       "equalto", "ne",
        "!=",      "gt",        ">",           "greaterthan", "ge",       ">=",      "lt",
        "<",       "lessthan",  "le",          "<="}) {
    EXPECT_TRUE(Tests::contains(name)) << name;
  }
  // Aliases must lead to the same entry as the main name, not to a copy that could come to behave
  // differently.
  EXPECT_EQ(Tests::find("=="), Tests::find("eq"));
  EXPECT_EQ(Tests::find("lessthan"), Tests::find("lt"));
  // Lookup is case-sensitive: `none` is in the table, `None` is not.
  EXPECT_FALSE(Tests::contains("None"));
  EXPECT_FALSE(Tests::contains("Defined"));
}

TEST(BuiltinTestsTest, Outcomes) {
  // One key and one value, so the `in` row can show that membership in an object looks at keys:
  // "a" is found.
  const Value object = Value::fromPairs({{"a", Value(1)}});
  const Value macro(Macro("m", {}, {}, {}));
  // Null and undefined differ: null counts as defined. Whole floats take part in parity and
  // division, so 4.0 is even, while 2.5, infinity and NaN are neither even nor odd. A zero divisor
  // gives false instead of an error, and INT64_MIN by -1 must give true although that division
  // overflows in C++. The number 1 is not `true`, and text without letters is both lower and
  // upper. In `1 in [1, 'a']` the match comes first, so the text is not compared.
  const Case cases[] = {
      {Value::null(), "defined", {}, true},
      {Value(), "defined", {}, false},
      {Value::null(), "none", {}, true},
      {Value(), "none", {}, false},
      {Value(), "undefined", {}, true},
      {Value(2.0), "integer", {}, false},
      {Value(2.0), "number", {}, true},
      {Value(2.0), "float", {}, true},
      {Value(true), "number", {}, false},
      {Value(1), "true", {}, false},
      {Value(true), "true", {}, true},
      {Value(0), "false", {}, false},
      {Value::null(), "false", {}, false},
      {Value(4.0), "even", {}, true},
      {Value(-4), "even", {}, true},
      {Value(-3), "odd", {}, true},
      {Value(3.0), "odd", {}, true},
      {Value(-1.0), "odd", {}, true},
      {Value(2.5), "even", {}, false},
      {Value(2.5), "odd", {}, false},
      {Value(INFINITY), "even", {}, false},
      {Value(std::nan("")), "odd", {}, false},
      {Value("2"), "even", {}, false},
      {Value(10), "divisibleby", {Value(0)}, false},
      {Value(10), "divisibleby", {Value(0.0)}, false},
      {Value(9), "divisibleby", {Value(3.0)}, true},
      {Value(7.5), "divisibleby", {Value(2.5)}, true},
      {Value("9"), "divisibleby", {Value(3)}, false},
      {Value(INT64_MIN), "divisibleby", {Value(-1)}, true},
      {Value(10), "divisibleby", {Value(4)}, false},
      {Value("ABC 1"), "upper", {}, true},
      {Value(""), "lower", {}, true},
      {Value("123"), "lower", {}, true},
      {Value("123"), "upper", {}, true},
      {Value("Abc"), "lower", {}, false},
      {Value(5), "lower", {}, false},
      {Value("odd"), "test", {}, true},
      {Value("=="), "test", {}, true},
      {Value("map"), "test", {}, false},
      {Value(1), "filter", {}, false},
      {object, "iterable", {}, true},
      {object, "sequence", {}, false},
      {object, "mapping", {}, true},
      {Value("s"), "sequence", {}, true},
      {macro, "callable", {}, true},
      {Value(Function()), "callable", {}, true},
      {Value("x"), "callable", {}, false},
      {Value(1), "eq", {Value(1.0)}, true},
      {Value(1), "==", {Value(1), Value(2)}, true},
      {Value(1), "!=", {Value(1.0)}, false},
      {Value(1), "gt", {Value("a")}, false},
      {Value(2), ">", {Value(1)}, true},
      {Value(1), ">=", {Value(1.0)}, true},
      {Value("b"), "lessthan", {Value("c")}, true},
      {Value("b"), "<=", {Value("a")}, false},
      {Value(1), "sameas", {Value(1.0)}, true},
      {Value("b"), "in", {Value("abc")}, true},
      {Value(""), "in", {Value("abc")}, false},
      {Value(1), "in", {Value("abc")}, false},
      {Value("a"), "in", {object}, true},
      {Value(1), "in", {Value::fromPairs({{"1", Value(1)}})}, false},
      {Value(1), "in", {Value(Values{Value(1.0)})}, true},
      {Value(1), "in", {Value(Values{Value(1), Value("a")})}, true},
      {Value(1), "in", {Value(5)}, false},
      {Value(1), "in", {Value(Values{})}, false},
      {Value(5), "in", {Value(Values{Value(std::nan(""))})}, true},
      {Value(1), "escaped", {}, false},
  };
  for (const auto& c : cases) {
    // The message leaves out the arguments, so the rows dividing 10 by 0, 0.0 and 4 read alike
    // when they fail.
    EXPECT_EQ(apply(c), c.expected) << c.value.description() << " is " << c.test;
  }
}

TEST(BuiltinTestsTest, Failures) {
  // The text says "filter" although this is a test; it is the same wording that
  // resolveCallArguments gives for a missing parameter.
  EXPECT_EQ(runtimeError("{{ 9 is divisibleby }}"),
            "Missing required argument 'divisor' for filter.");
  // Unlike `gt`, which answers false for a number and a text, `sameas` throws on mixed types.
  EXPECT_EQ(runtimeError("{{ 1 is sameas 'a' }}"),
            "Cannot compare values of different types (1 and a)");
  try {
    // The search passes 1 without a match and then has to compare 'a' with 3. The element stands
    // first in the message and the sought value second.
    Interpreter::evaluateTest("in", Values{Value(3), Value(Values{Value(1), Value("a")})},
                              Environment::make());
    // Reached if nothing was thrown; without it a missing error would let the test pass.
    FAIL();
  } catch (const TemplateError& error) {
    EXPECT_EQ(error.message(), "Cannot compare values of different types (a and 3)");
  }
  // The name is reported as written, and in the next check without the `not`.
  EXPECT_EQ(runtimeError("{{ x is None }}"), "Unknown test: None");
  EXPECT_EQ(runtimeError("{{ x is not nosuch }}"), "Unknown test: nosuch");
}

TEST(BuiltinTestsTest, ThroughTemplates) {
  // A null x is defined and none at once, and `lt` takes its argument without parentheses.
  EXPECT_EQ(render("{{ x is none }} {{ x is defined }} {{ 3 is not odd }} {{ 2 is lt 3 }}",
                   context({{"x", Value::null()}})),
            "true true false true");
  // A function in scope answers for a test of its name, by truthiness when not boolean.
  const auto scope =
      context({{"odd", Value(Function([](std::span<const Value>, const ValueDictionary&,
                                         const EnvironmentPtr&) { return Value("yes"); }))}});
  // The built-in `odd` is false for 2, so "true" can come only from the scope's function.
  EXPECT_EQ(render("{{ 2 is odd }}", scope), "true");
}

}  // namespace
}  // namespace templates
