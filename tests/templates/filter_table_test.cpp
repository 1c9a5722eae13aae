// The filter table's mechanics, name resolution of filter expressions and blocks, and the
// shared attribute lookup.

#include <gtest/gtest.h>

#include "render_helpers.h"
#include "templates/filters.h"

namespace templates {
namespace {

using namespace testing_render;

// Exercises filter lookup by name, the order in which a template resolves a filter name, and the
// attribute lookup on values. echoFirst serves as the filter in the first two tests: it wraps its
// first argument in angle brackets, so a rendered <a> proves that this function ran. It reads
// args[0] unchecked, so a caller must pass at least one argument, which the filter syntax does
// with the operand.
Value echoFirst(std::span<const Value> args, const ValueDictionary&, const EnvironmentPtr&) {
  return Value("<" + args[0].description() + ">");
}

TEST(FilterTableTest, RegistersAndFindsExactNames) {
  FilterTable table;
  table.add("upper", &echoFirst);
  EXPECT_EQ(table.find("upper"), &echoFirst);
  EXPECT_EQ(table.find("Upper"), nullptr);
  EXPECT_EQ(table.find("UPPER"), nullptr);
  EXPECT_TRUE(table.contains("upper"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(&Filters::builtIn(), &Filters::builtIn());
}

TEST(FilterTableTest, AScopeFunctionComesBeforeTheTable) {
  const auto scope =
      context({{"shout", Value(Function(&echoFirst))}, {"upper", Value(Function(&echoFirst))}});
  EXPECT_EQ(render("{{ 'a' | shout }}", scope), "<a>");
  // The built-in upper would give A, so <a> shows that the scope's function won.
  EXPECT_EQ(render("{{ 'a' | upper }}", scope), "<a>");
  EXPECT_EQ(render("{% filter shout %}ab{% endfilter %}", scope), "<ab>");
  EXPECT_EQ(runtimeError("{{ 'a' | nosuchfilter }}"), "Unknown filter: nosuchfilter");
  EXPECT_EQ(runtimeError("{% filter nosuchfilter %}x{% endfilter %}"),
            "Unknown filter: nosuchfilter");
  EXPECT_EQ(runtimeError("{% filter center(9) %}x{% endfilter %}"),
            "Invalid filter expression in filter statement");
  // A macro of that name is not a filter.
  EXPECT_EQ(runtimeError("{% macro m() %}{% endmacro %}{{ 1 | m }}"), "Unknown filter: m");
  // The operand and arguments are evaluated before the name is resolved.
  EXPECT_EQ(runtimeError("{{ (1 / 0) | nosuchfilter }}"), "Division by zero");
  EXPECT_EQ(runtimeError("{{ x | d(*y) }}"),
            "Unpacking operator can only be used in function calls");
}

TEST(FilterTableTest, AttributeValue) {
  const Value array(Values{Value(10), Value(20)});
  const Value object = Value::fromPairs(
      {{"1", Value("one")}, {"-1", Value("minus")}, {"keys", Value(5)}, {"name", Value("n")}});
  struct Case {
    Value item, attribute;
    Value expected;
  };
  // An array takes integer indexes from 0 up: 1 gives 20, while 2 and -1 give undefined, with no
  // counting from the end. On an object an integer is looked up as its decimal text, so -1 finds
  // the key "-1".
  const Case cases[] = {
      {array, Value(1), Value(20)},        {array, Value(-1), Value()},
      {array, Value(2), Value()},          {object, Value(1), Value("one")},
      {object, Value(-1), Value("minus")}, {object, Value("name"), Value("n")},
      {object, Value("missing"), Value()}, {Value("text"), Value(1), Value()},
      {array, Value(1.0), Value()},        {array, Value(true), Value()},
      {object, Value::null(), Value()},    {Value(3), Value("name"), Value()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filters::attributeValue(c.item, c.attribute), c.expected)
        << c.item.description() << " . " << c.attribute.description();
  }
  // The object holds 5 under "keys", yet the result is a function: the method comes before the
  // member.
  EXPECT_TRUE(Filters::attributeValue(object, Value("keys")).isFunction());
  EXPECT_TRUE(Filters::attributeValue(Value("text"), Value("upper")).isFunction());
}

}  // namespace
}  // namespace templates
