// Binding of built-in callables' arguments.

#include <gtest/gtest.h>

#include "render_helpers.h"
#include "templates/call_arguments.h"

namespace templates {
namespace {

using namespace testing_render;

// The order is the positional order: index 0 is "a" and index 1 is "b".
constexpr std::string_view kAB[] = {"a", "b"};

// Binds against a required "a" and a "b" that defaults to 2, and returns the error's text. The
// marker returned on success matches no expected message, so a missing error shows up as a failed
// comparison.
std::string bindError(const Values& args, const ValueDictionary& kwargs) {
  try {
    resolveCallArguments(args, kwargs, kAB, {{"b", Value(2)}});
  } catch (const TemplateError& error) {
    return error.message();
  }
  return "<no error>";
}

TEST(CallArgumentsTest, BindsPositionsKeywordsAndDefaults) {
  // Position 0 fills "a", and "b" falls back to its default.
  auto bound = resolveCallArguments(Values{Value(1)}, {}, kAB, {{"b", Value(2)}});
  EXPECT_EQ(bound.get("a"), Value(1));
  EXPECT_EQ(bound["b"], Value(2));

  // Surplus positional arguments are dropped without an error: the 9 has no parameter, and the
  // size stays 2.
  bound = resolveCallArguments(Values{Value(1), Value(5), Value(9)}, {}, kAB, {{"b", Value(2)}});
  EXPECT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound.at(1), Value(5));

  // The keywords come as b, a, but the result follows the parameter order, so at(0) is the 7 given
  // for "a".
  bound = resolveCallArguments(Values{}, context({{"b", Value()}, {"a", Value(7)}}), kAB,
                               {{"b", Value(2)}});
  EXPECT_EQ(bound.at(0), Value(7));
  EXPECT_TRUE(bound.at(1).isUndefined());  // an explicit undefined counts as given

  // With no parameters at all, even the first positional argument is surplus.
  EXPECT_EQ(resolveCallArguments(Values{Value(1)}, {}, {}).size(), 0u);
  EXPECT_THROW(bound.get("c"), std::out_of_range);
}

TEST(CallArgumentsTest, FailuresInStepOrder) {
  EXPECT_EQ(bindError({Value(1)}, context({{"a", Value(3)}})),
            "Argument 'a' passed both positionally and as keyword.");
  EXPECT_EQ(bindError({Value(1)}, context({{"c", Value(1)}})),
            "Unexpected keyword argument 'c' for filter.");
  // "b" has a default, so "a" is the parameter reported.
  EXPECT_EQ(bindError({}, {}), "Missing required argument 'a' for filter.");
  // A clash comes before an unknown keyword, which comes before a missing parameter.
  EXPECT_EQ(bindError({Value(1)}, context({{"z", Value(1)}, {"a", Value(3)}})),
            "Argument 'a' passed both positionally and as keyword.");
  // "a" is missing here too, yet the unknown keyword is reported.
  EXPECT_EQ(bindError({}, context({{"z", Value(1)}})),
            "Unexpected keyword argument 'z' for filter.");
  // The first unknown keyword in the order written.
  EXPECT_EQ(bindError({}, context({{"y", Value(1)}, {"x", Value(1)}})),
            "Unexpected keyword argument 'y' for filter.");
}

}  // namespace
}  // namespace templates
