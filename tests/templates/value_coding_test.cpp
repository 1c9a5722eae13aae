// Values and macros to and from JSON.

#include <gtest/gtest.h>

#include "collections/decoding_error.h"
#include "render_helpers.h"
#include "templates/coding_errors.h"
#include "templates/macro.h"
#include "templates/value_coding.h"

namespace templates {
namespace {

using namespace testing_render;

TEST(ValueCodingTest, HostJsonKeepsOrderAndReadsWholeNumbersAsInts) {
  // An ordered_json keeps members as written, so z stays before a and m. A plain nlohmann::json
  // would have sorted them before the conversion saw them.
  const Value value = valueFromJson(nlohmann::ordered_json::parse(
      R"({"z": 1, "a": [2.0, 2.5, 1e300, 18446744073709551615, true, null, "s"], "m": {}})"));
  // 2.0 has no fraction and fits an int, so it prints as 2. 1e300 and 18446744073709551615 (2^64 -
  // 1) are whole too but exceed 64-bit signed range, so they stay doubles. The null prints as
  // nothing, which leaves the gap between two commas.
  EXPECT_EQ(value.description(),
            "{z: 1, a: [2, 2.5, 1e+300, 1.8446744073709552e+19, true, , 's'], m: {}}");
  EXPECT_TRUE(value.asObject().find("a")->asArray()[0].isInt());
  EXPECT_TRUE(value.asObject().find("a")->asArray()[5].isNull());
  EXPECT_THROW(valueFromJson(nlohmann::ordered_json::binary({1, 2})), TemplateError);
  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  // Each pass wraps the previous array in a new one, ending 2001 arrays deep. Nesting like this
  // must end in a TemplateError, not in an exhausted stack.
  for (int i = 0; i < 2000; ++i) deep = nlohmann::ordered_json::array({deep});
  EXPECT_THROW(valueFromJson(deep), TemplateError);
}

TEST(ValueCodingTest, EncodingWritesObjectsInTheirOwnOrder) {
  const Value value = Value::fromPairs({{"b", Value(1)},
                                        {"a", Value(Values{Value(1.5), Value::null(), Value()})},
                                        {"c", Value("x")}});
  // Null and undefined are both written as null, so the difference is lost in the JSON.
  EXPECT_EQ(encodeValue(value).dump(), R"({"b":1,"a":[1.5,null,null],"c":"x"})");
  try {
    // The function sits inside an array, so the error has to come out of the nested element.
    encodeValue(Value(Values{Value(1), Value(Function())}));
    FAIL();
  } catch (const EncodingError& error) {
    EXPECT_STREQ(error.what(), "Cannot encode function values");
  }
}

TEST(ValueCodingTest, DecodingSortsKeysAndTurnsUndefinedIntoNull) {
  const Value original = Value::fromPairs({{"b", Value(1)}, {"a", Value()}, {"c", Value(2.0)}});
  // Parsing into nlohmann::json sorts the keys, which is why b, a, c comes back as a, b, c. Unlike
  // valueFromJson, decodeValue keeps 2.0 as a double.
  const Value decoded = decodeValue(nlohmann::json::parse(encodeValue(original).dump()));
  EXPECT_EQ(decoded.description(), "{a: , b: 1, c: 2.0}");
  EXPECT_TRUE(decoded.asObject().find("a")->isNull());
  EXPECT_TRUE(decodeValue(nlohmann::json(nullptr)).isNull());
  EXPECT_TRUE(decodeValue(nlohmann::json::parse("2")).isInt());
  EXPECT_THROW(decodeValue(nlohmann::json::binary({1})), collections::DecodingError);
}

TEST(ValueCodingTest, MacroEncodingAndEquality) {
  const Template compiled(
      "{% macro greet(who, greeting='hi', end='!') %}{{ greeting }} {{ who }}{{ end }}"
      "{% endmacro %}");
  const Nodes& nodes = compiled.nodes();
  // This refers into the compiled tree, so the template must stay in scope while the macro is
  // built from it.
  const auto& statement = nodes.at(0).get<Statement>().get<Statement::Macro>();
  const Macro macro(statement.name, statement.parameters, statement.defaults, statement.body);
  const nlohmann::ordered_json json = macro.toJson();
  EXPECT_EQ(json["name"], "greet");
  // All three parameters are listed here, while defaults holds just the two that have one.
  EXPECT_EQ(json["parameters"].dump(), R"(["who","greeting","end"])");
  EXPECT_EQ(json["defaults"].begin().key(), "greeting");  // written in declaration order
  const Macro decoded = Macro::fromJson(nlohmann::json::parse(json.dump()));
  // Decoded defaults come back in the decoder's key order: here "end" before "greeting".
  EXPECT_FALSE(decoded == macro);
  EXPECT_EQ((*decoded.defaults().begin()).key, "end");

  const Macro empty("m", {}, {}, {});
  EXPECT_EQ(empty.toJson().dump(), R"({"name":"m","parameters":[],"defaults":{},"body":[]})");
  EXPECT_EQ(Macro::fromJson(nlohmann::json::parse(empty.toJson().dump())), empty);
  // Only the name is present; the missing members are an error and are not filled in as empty.
  EXPECT_THROW(Macro::fromJson(nlohmann::json::parse(R"({"name": "m"})")),
               collections::DecodingError);

  // Each call compiles its own template, so equality and hash are tested on macros from separate
  // trees, not on shared nodes.
  const auto macroNamed = [](const char* source) {
    const Template compiled(source);
    const auto& m = compiled.nodes().at(0).get<Statement>().get<Statement::Macro>();
    return Macro(m.name, m.parameters, m.defaults, m.body);
  };
  EXPECT_EQ(macroNamed("{% macro m(a=1) %}x{% endmacro %}"),
            macroNamed("{% macro m(a=1) %}x{% endmacro %}"));
  EXPECT_EQ(macroNamed("{% macro m(a=1) %}x{% endmacro %}").hashValue(),
            macroNamed("{% macro m(a=1) %}x{% endmacro %}").hashValue());
  EXPECT_FALSE(macroNamed("{% macro m(a=1) %}x{% endmacro %}") ==
               macroNamed("{% macro m(a=2) %}x{% endmacro %}"));
  // Same names and same defaults, but declared in another order: the macros are not equal.
  EXPECT_FALSE(macroNamed("{% macro m(a=1, b=2) %}x{% endmacro %}") ==
               macroNamed("{% macro m(b=2, a=1) %}x{% endmacro %}"));
  // A macro counts as true even when its body is empty.
  EXPECT_TRUE(Value(macroNamed("{% macro m() %}{% endmacro %}")).isTruthy());
}

}  // namespace
}  // namespace templates
