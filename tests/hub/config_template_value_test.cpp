// Configuration trees as template values, and key order in their JSON encoding.

#include <gtest/gtest.h>

#include <cmath>

#include "hub/config.h"
#include "hub/config_json.h"
#include "templates/value.h"

namespace hub {
namespace {

using templates::Value;

TEST(ConfigTemplateValueTest, CasesConvert) {
  // The reader has already made true the integer 1 and 2.0 the integer 2, so they print that way.
  // Null prints as nothing, and strings are quoted inside the list but not as members.
  const Config tree = bomPreservingJsonObject(
      R"({"z": "s", "a": true, "i": 2.0, "f": 0.1, "n": null, "list": [1, "x", [2.5]]})");
  const Value value = tree.templateValue();
  ASSERT_TRUE(value.isObject());
  EXPECT_EQ(value.description(), "{z: s, a: 1, i: 2, f: 0.1, n: , list: [1, 'x', [2.5]]}");
  const auto& object = value.asObject();
  EXPECT_EQ(*object.find("f"), Value(0.1));  // the float's short text, not its binary value
  EXPECT_TRUE(object.find("n")->isNull());
  EXPECT_EQ(*object.find("a"), Value(1));
  // A boolean built in code, unlike one read from text, stays a boolean in the template value.
  EXPECT_EQ(Config(true).templateValue(), Value(true));
  EXPECT_TRUE(std::isnan(Config(std::nanf("")).templateValue().asDouble()));
}

TEST(ConfigTemplateValueTest, TokenBecomesAnObjectKeyedByItsId) {
  const Value value = Config(Config::Token{3, "x"}).templateValue();
  EXPECT_EQ(value, Value::fromPairs({{"3", Value("x")}}));
}

TEST(ConfigTemplateValueTest, CanonicallyEqualKeysMergeAtTheFirstPosition) {
  // Template objects treat the composed and the combining spelling as one key. The third entry
  // therefore overwrites the first in place: three entries become two, with value 3 ahead of "b".
  const Config tree = bomPreservingJsonObject("{\"\u00e9\": 1, \"b\": 2, \"e\u0301\": 3}");
  EXPECT_EQ(tree.dictionary()->size(), 3u);
  const Value value = tree.templateValue();
  EXPECT_EQ(value.asObject().size(), 2u);
  EXPECT_EQ(value.description(), "{\u00e9: 3, b: 2}");
}

TEST(ConfigTemplateValueTest, EncodingKeepsTheTreesKeyOrder) {
  const Config tree = bomPreservingJsonObject(R"({"zeta": 1, "alpha": {"y": 2, "b": 3}})");
  // Needs ordered_json, since plain nlohmann::json sorts its keys and would put "alpha" first.
  const nlohmann::ordered_json encoded = tree;
  EXPECT_EQ(encoded.dump(), R"({"zeta":1,"alpha":{"y":2,"b":3}})");
  EXPECT_LT(tree.description().find("zeta"), tree.description().find("alpha"));
  EXPECT_EQ(bomPreservingJsonObject(encoded.dump()), tree);
}

}  // namespace
}  // namespace hub
