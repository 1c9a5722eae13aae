// The runtime value: text forms, truthiness, the two equalities, hashing and the bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render_helpers.h"
#include "templates/limits.h"
#include "templates/macro.h"
#include "templates/value.h"

namespace templates {
namespace {

using namespace testing_render;

// Wraps the items in Values first, so an empty list gives an empty array. The Value constructor
// checks nesting, so this helper throws TemplateError when an item is already at the depth bound.
Value array(std::initializer_list<Value> items) {
  return Value(Values(items));
}

// A double prints the fewest digits that read back as the same number, and a whole number keeps
// ".0" so it can't be taken for an integer. Small numbers turn to exponent form between 1e-4 and
// 1e-5. On the large side 2^53 still prints in full, while 1e17 and 2^63 do not. NaN loses its
// sign, but negative zero keeps it.
TEST(ValueTest, DoubleTextForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {3.25, "3.25"},
      {1e-4, "0.0001"},
      {0.001, "0.001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e17, "1e+17"},
      {1e100, "1e+100"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.value).description(), c.text) << c.value;
}

// A string is bare on its own and as a direct value of an object, but quoted inside an array, even
// when that array sits in an object: {b: [1, 'y']}. Quotes within a string are not escaped. Null
// and undefined both print as nothing, so an array of the two is "[, ]".
TEST(ValueTest, TextForms) {
  const Value macro(Macro("greet", {}, {}, {}));
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value(-5), "-5"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value::null(), ""},
      {Value(), ""},
      {Value("it's"), "it's"},
      {array({Value(1), Value("a"), array({Value(true), Value("b")})}), "[1, 'a', [true, 'b']]"},
      {array({Value("it's"), Value("x")}), "['it's', 'x']"},
      {array({Value(1), Value(1.5)}), "[1, 1.5]"},
      {Value::fromPairs({{"a", Value("x")}, {"b", array({Value(1), Value("y")})}}),
       "{a: x, b: [1, 'y']}"},
      {Value::fromPairs({{"role", Value("user")}}), "{role: user}"},
      {array({Value::fromPairs({{"k", Value("v")}})}), "[{k: v}]"},
      {array({}), "[]"},
      {Value(ValueDictionary()), "{}"},
      {Value(Function()), "[Function]"},
      {macro, "[Macro greet]"},
      {array({Value::null(), Value()}), "[, ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

// Only emptiness, zero, false, null and undefined make these values falsy. NaN is truthy because
// it is not zero, " " because it is not trimmed, and an array holding one undefined because its
// items are not looked at.
TEST(ValueTest, Truthiness) {
  const Value falsy[] = {Value(0),      Value(0.0), Value(-0.0),
                         Value(""),     array({}),  Value(ValueDictionary()),
                         Value::null(), Value(),    Value(false)};
  for (const auto& value : falsy) EXPECT_FALSE(value.isTruthy()) << value.description();
  const Value truthy[] = {Value(std::nan("")), Value(Function()), Value(Macro("m", {}, {}, {})),
                          Value(-1),           Value(" "),        array({Value()}),
                          Value(true)};
  for (const auto& value : truthy) EXPECT_TRUE(value.isTruthy()) << value.description();
}

TEST(ValueTest, StrictEqualityAndEquivalence) {
  struct Case {
    Value a, b;
    bool equal, equivalent;
  };
  // One function value stands on both sides of its case, so the result shows that a function is
  // unequal even to itself.
  const Value function(Function{});
  // Strict equality keeps integers and doubles apart, while equivalence compares them as numbers,
  // also inside arrays and objects. Neither treats true as 1, and both take the order of an
  // object's keys into account. The last integer is 2^53 + 1, which no double can hold; converted,
  // it rounds to 2^53 and so is equivalent to it.
  const Case cases[] = {
      {Value(1), Value(1.0), false, true},
      {Value(true), Value(1), false, false},
      {Value::null(), Value(), false, false},
      {Value::null(), Value::null(), true, true},
      {Value(), Value(), true, true},
      {function, function, false, false},
      {Value(std::nan("")), Value(std::nan("")), false, false},
      {Value(0.0), Value(-0.0), true, true},
      {Value("\u00e9"), Value("e\u0301"), true, true},
      {array({Value(1)}), array({Value(1.0)}), false, true},
      {array({function}), array({function}), false, false},
      {Value::fromPairs({{"a", Value(1)}, {"b", Value(2)}}),
       Value::fromPairs({{"b", Value(2)}, {"a", Value(1)}}), false, false},
      {Value::fromPairs({{"a", Value(1)}}), Value::fromPairs({{"a", Value(1.0)}}), false, true},
      {Value(std::int64_t{9007199254740993}), Value(9007199254740992.0), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " == " << c.b.description();
    EXPECT_EQ(c.a.isEquivalent(c.b), c.equivalent)
        << c.a.description() << " ~ " << c.b.description();
  }
  // Shared storage short-cuts strict equality only.
  const Value shared = array({function});
  // In the table above, two arrays built separately around the same function are unequal. The copy
  // passes == only because it shares the array's storage; isEquivalent still goes down to the
  // function and fails there.
  const Value copy = shared;
  EXPECT_TRUE(copy == shared);
  EXPECT_FALSE(copy.isEquivalent(shared));
}

// Values that compare equal must hash alike, or a hashed lookup would miss them. The reverse is
// not required: null and undefined are unequal and still share a hash.
TEST(ValueTest, EqualValuesHashAlike) {
  EXPECT_EQ(Value("\u00e9").hashValue(), Value("e\u0301").hashValue());
  EXPECT_EQ(Value(0.0).hashValue(), Value(-0.0).hashValue());
  EXPECT_EQ(Value::null().hashValue(), Value().hashValue());
  EXPECT_EQ(array({Value(1), Value("x")}).hashValue(), array({Value(1), Value("x")}).hashValue());
  // The order of the items enters the hash, so swapping two of them changes it.
  EXPECT_NE(array({Value(1), Value(2)}).hashValue(), array({Value(2), Value(1)}).hashValue());
  // Both macros are built separately from the same name, parameter and body, so their hash has to
  // come from these parts and not from the object's identity.
  const Nodes body = Template("{{ x }}").nodes();
  EXPECT_EQ(Value(Macro("m", {"x"}, {}, body)).hashValue(),
            Value(Macro("m", {"x"}, {}, body)).hashValue());
}

TEST(ValueTest, PairsKeepFirstPositionAndLaterValue) {
  // The second "a" overwrites the value in the slot the first one took, so "a" stays ahead of "b"
  // and ends as 3.
  const Value object = Value::fromPairs({{"a", Value(1)}, {"b", Value(2)}, {"a", Value(3)}});
  EXPECT_EQ(object.description(), "{a: 3, b: 2}");
  // Canonically equivalent keys are one key.
  EXPECT_EQ(Value::fromPairs({{"\u00e9", Value(1)}, {"e\u0301", Value(2)}}).asObject().size(), 1u);
}

TEST(ValueTest, KindPredicates) {
  EXPECT_TRUE(Value("s").isIterable());
  EXPECT_TRUE(array({}).isIterable());
  EXPECT_TRUE(Value(ValueDictionary()).isIterable());
  EXPECT_FALSE(Value(1).isIterable());
  EXPECT_FALSE(Value::null().isIterable());
  EXPECT_EQ(Value(std::int64_t{3}).kind(), Value::Kind::int_);
  EXPECT_EQ(Value(2.5f).kind(), Value::Kind::double_);
  // 2.5 is exact in both float and double, so widening it allows an exact comparison; a number
  // such as 0.1f would not pass one.
  EXPECT_EQ(Value(2.5f).asDouble(), 2.5);
  EXPECT_EQ(kindName(Value::Kind::undefined), "undefined");
}

// Values built by a loop can nest without end; every walk over a value (printing, comparing,
// hashing, freeing) would then recurse that deep. The bound stops them where they are built.
TEST(ValueTest, NestingIsBoundedWhereArraysAndObjectsAreBuilt) {
  // An empty array already counts as one level, so the kMaxValueDepth - 1 wraps of the loop end
  // exactly at the bound, and one more array or object around it has to throw.
  Value nested = array({});
  for (std::size_t depth = 1; depth < kMaxValueDepth; ++depth) nested = array({nested});
  EXPECT_EQ(nested.depth(), kMaxValueDepth);
  EXPECT_THROW(array({nested}), TemplateError);
  EXPECT_THROW(Value::fromPairs({{"k", nested}}), TemplateError);
  EXPECT_EQ(nested, nested);  // a value at the bound still compares, hashes and prints
  EXPECT_NE(nested.hashValue(), 0u);
  // Each level prints one opening and one closing bracket, which makes two characters per level.
  EXPECT_EQ(nested.description().size(), 2 * kMaxValueDepth);

  // The namespace carries the value from one pass of the loop to the next, so each pass adds a
  // level. The range is far longer than the bound, so the error has to come from building the
  // value and not from the loop's end.
  EXPECT_EQ(runtimeError("{% set ns = namespace(x=[]) %}"
                         "{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}"),
            "Values nested deeper than 512 levels");
  EXPECT_EQ(runtimeError("{% set ns = namespace(x={}) %}"
                         "{% for i in range(100000) %}{% set ns.x = {'k': ns.x} %}{% endfor %}"),
            "Values nested deeper than 512 levels");
}

// Functions hold values that may hold functions: a chain of any length, each link inside an
// array, an object or a closure, is freed without nested destructor calls.
TEST(ValueTest, FreeingALongChainDoesNotRecurse) {
  // With a nested destructor call for each link, this many links would need a stack hundreds of
  // thousands of frames deep.
  constexpr int kLinks = 200'000;
  Value chain = Value::null();
  for (int i = 0; i < kLinks; ++i) {
    // The links take turns: an array around the chain, an object around it, then the bare chain
    // held by the closure. Building this far also shows that depth is not counted through a
    // function, as otherwise the array or object would soon throw.
    Value inner = i % 3 == 0   ? Value(Values{chain})
                  : i % 3 == 1 ? Value::fromPairs({{"k", chain}})
                               : chain;
    chain = Value(Function([inner](std::span<const Value>, const ValueDictionary&,
                                   const EnvironmentPtr&) { return inner; }));
  }
  EXPECT_TRUE(chain.isFunction());
  // The variable holds the only reference to the outermost link, so this assignment is what frees
  // the whole chain.
  chain = Value();
  EXPECT_TRUE(chain.isUndefined());
}

TEST(ValueTest, StringsAndArraysAreBoundedInSize) {
  // The string is built in full before Value refuses it, so the bound has to stay small enough for
  // a test to allocate.
  EXPECT_THROW(Value(std::string(kMaxValueBytes + 1, 'x')), TemplateError);
  EXPECT_NO_THROW(Value(std::string(1024, 'x')));
}

}  // namespace
}  // namespace templates
