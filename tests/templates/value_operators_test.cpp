// Arithmetic, concatenation, ordering and membership, through the template operators.

#include <gtest/gtest.h>

#include <cmath>

#include "render_helpers.h"

namespace templates {
namespace {

using namespace testing_render;

// The kind is checked beside the text because the text alone is ambiguous: null, undefined and the
// empty string all print as nothing, and the string "3" prints like the int 3.
struct Case {
  const char* expression;
  const char* kind;  // kind name of the result
  const char* text;  // its description
};

// With the default empty scope, a name such as "missing" evaluates to undefined.
void expectResults(std::initializer_list<Case> cases, const ValueDictionary& scope = {}) {
  for (const auto& c : cases) {
    const Value value = evaluate(c.expression, scope);
    EXPECT_EQ(kindName(value.kind()), c.kind) << c.expression;
    EXPECT_EQ(value.description(), c.text) << c.expression;
  }
}

struct Failure {
  const char* expression;
  const char* message;
};

// Wraps each expression in an output tag and compares the complete message, so a change of wording
// or of how operands are printed shows up here.
void expectFailures(std::initializer_list<Failure> cases, const ValueDictionary& scope = {}) {
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeError("{{ " + std::string(c.expression) + " }}", scope), c.message)
        << c.expression;
  }
}

// With + a string on either side turns the other operand into text, and none contributes nothing.
// The ~ operator joins in the same way. Repeating a string zero or fewer times gives an empty
// string.
TEST(ValueOperatorsTest, Arithmetic) {
  // Division with / gives a double even for 6 / 3. Two ints under // truncate toward zero, so 7 //
  // -2 is -3, but a double operand makes it floor: -7 // 2.0 is -3.5, then -4, still returned as
  // an int. The remainder takes the sign of the left operand, so -7 % 3 is -1. 3 ** 39 is exactly
  // 4052555153018976267; the expected value is the nearest double to it, so integer powers pass
  // through double.
  expectResults({
      {"1 + 2", "int", "3"},
      {"1 + 2.0", "double", "3.0"},
      {"[1] + [2, 3]", "array", "[1, 2, 3]"},
      {"1 + 'a'", "string", "1a"},
      {"'a' + 1", "string", "a1"},
      {"[1] + 'x'", "string", "[1]x"},
      {"none + 'x'", "string", "x"},
      {"5 - 7", "int", "-2"},
      {"5 - 0.5", "double", "4.5"},
      {"'ab' * 3", "string", "ababab"},
      {"3 * 'ab'", "string", "ababab"},
      {"'ab' * 0", "string", ""},
      {"'ab' * -3", "string", ""},
      {"2 * 3", "int", "6"},
      {"2 * 1.5", "double", "3.0"},
      {"7 / 2", "double", "3.5"},
      {"6 / 3", "double", "2.0"},
      {"7 // 2", "int", "3"},
      {"-7 // 2", "int", "-3"},
      {"7 // -2", "int", "-3"},
      {"-7 // 2.0", "int", "-4"},
      {"7.5 // 2", "int", "3"},
      {"7.9 // 1", "int", "7"},
      {"2 ** 10", "int", "1024"},
      {"2 ** -2", "double", "0.25"},
      {"2.0 ** 2", "double", "4.0"},
      {"0 ** 0", "int", "1"},
      {"3 ** 39", "int", "4052555153018976256"},
      {"7 % 3", "int", "1"},
      {"-7 % 3", "int", "-1"},
      {"7 % -2", "int", "1"},
      {"'a' ~ 1", "string", "a1"},
      {"[1] ~ 'x'", "string", "[1]x"},
      {"'n=' ~ none", "string", "n="},
      {"-(0.0)", "double", "-0.0"},
      {"-(-3)", "int", "3"},
      {"+2.5", "double", "2.5"},
  });
}

TEST(ValueOperatorsTest, ArithmeticFailures) {
  // Operand types are checked before the divisor, so 'a' / 0 complains about the types and not
  // about zero. Negative zero counts as zero. A repeat count must be an int, and % refuses doubles
  // even when they are whole. Booleans are not numbers for + here. None prints as nothing, which
  // leaves the blank before "and" in its message.
  expectFailures({
      {"[1] + 2", "Cannot add values of different types ([1] and 2)"},
      {"true + false", "Cannot add values of different types (true and false)"},
      {"'a' - 1", "Cannot subtract non-numeric values (a and 1)"},
      {"'ab' * 1.0", "Cannot multiply values of these types (ab and 1.0)"},
      {"[1] * 2", "Cannot multiply values of these types ([1] and 2)"},
      {"'a' * 'b'", "Cannot multiply values of these types (a and b)"},
      {"1 / 0", "Division by zero"},
      {"1 / 0.0", "Division by zero"},
      {"1.0 / -0.0", "Division by zero"},
      {"'a' / 0", "Cannot divide non-numeric values (a and 0)"},
      {"1 / 'a'", "Cannot divide non-numeric values (1 and a)"},
      {"1 // 0", "Division by zero"},
      {"'a' // 1", "Cannot floor divide non-numeric values (a and 1)"},
      {"'a' ** 1", "Cannot raise non-numeric values to a power (a and 1)"},
      {"7 % 0", "Modulo by zero"},
      {"7.0 % 2", "Modulo operation requires integers (7.0 and 2)"},
      {"none % 2", "Modulo operation requires integers ( and 2)"},
      {"1 ~ 2", "Cannot concatenate values of different types (1 and 2)"},
      {"true ~ false", "Cannot concatenate values of different types (true and false)"},
      {"-'a'", "Cannot negate non-numeric value"},
      {"+'a'", "Cannot apply unary plus to non-numeric value"},
  });
}

// 64-bit overflow is a runtime error, never a wrap-around or undefined behaviour.
TEST(ValueOperatorsTest, IntegerOverflowFails) {
  // The limits are passed in as values, so the tests do not depend on how the lexer reads literals
  // of that size.
  const auto scope = context({{"max", Value(INT64_MAX)},
                              {"min", Value(INT64_MIN)},
                              {"big", Value(1e300)},
                              {"tiny", Value(1e-300)},
                              {"nan", Value(std::nan(""))}});
  // min // -1, -min and 2 ** 63 all come to 2^63, one more than INT64_MAX. big // tiny overflows
  // to infinity, and neither that nor nan has an int to convert to. The message puts the operator
  // right before the operand, hence the two minus signs for -min.
  expectFailures(
      {
          {"max + 1", "Integer overflow in 9223372036854775807 + 1"},
          {"min - 1", "Integer overflow in -9223372036854775808 - 1"},
          {"max * 2", "Integer overflow in 9223372036854775807 * 2"},
          {"min // -1", "Integer overflow in -9223372036854775808 // -1"},
          {"-min", "Integer overflow in --9223372036854775808"},
          {"2 ** 63", "Integer overflow in 2 ** 63"},
          {"big // tiny", "Integer overflow in 1e+300 // 1e-300"},
          {"nan // 1", "Integer overflow in nan // 1"},
      },
      scope);
  // The remainder of min and -1 is 0, but computing it with the C++ % operator is undefined
  // because the quotient overflows, so this pair needs handling of its own. 2 ** 62 is the largest
  // power of two that still fits.
  expectResults({{"min % -1", "int", "0"}, {"2 ** 62", "int", "4611686018427387904"}}, scope);
}

TEST(ValueOperatorsTest, Comparison) {
  // Ints and doubles compare by numeric value, but a boolean does not equal 1, and undefined does
  // not equal none. A tuple equals an array with the same items. Strings order uppercase before
  // lowercase, and the two spellings of the accented letter count as equal.
  expectResults({
      {"1 < 2", "boolean", "true"},
      {"1 <= 1.0", "boolean", "true"},
      {"1 > 1.0", "boolean", "false"},
      {"'a' < 'b'", "boolean", "true"},
      {"'B' < 'a'", "boolean", "true"},
      {"'\u00e9' >= 'e\u0301'", "boolean", "true"},
      {"1 == 1.0", "boolean", "true"},
      {"1 != 1.0", "boolean", "false"},
      {"true == 1", "boolean", "false"},
      {"(1, 2) == [1, 2]", "boolean", "true"},
      {"none == none", "boolean", "true"},
      {"missing == none", "boolean", "false"},
  });
  // NaN has no order, and compare reports 0 for it on either side.
  EXPECT_EQ(Value(std::nan("")).compare(Value(1)), 0);
  EXPECT_EQ(Value(1).compare(Value(std::nan(""))), 0);
  // 9007199254740993 is 2^53 + 1, which no double can hold. Converted to double it becomes 2^53,
  // so the two compare as equal.
  EXPECT_EQ(Value(std::int64_t{9007199254740993}).compare(Value(9007199254740992.0)), 0);
  // Ordering is refused for two booleans, two arrays or two nones as well; the message is the same
  // as for mixed kinds.
  expectFailures({
      {"true < false", "Cannot compare values of different types (true and false)"},
      {"1 < 'a'", "Cannot compare values of different types (1 and a)"},
      {"[1] < [2]", "Cannot compare values of different types ([1] and [2])"},
      {"none < none", "Cannot compare values of different types ( and )"},
  });
}

TEST(ValueOperatorsTest, Membership) {
  const auto scope = context({{"obj", Value::fromPairs({{"a", Value(1)}})}});
  // Array membership is stricter than ==: 2.0 == 2 would hold, yet 2.0 is not found in [1, 2].
  // Objects are searched by key. A left operand that is not a string gives false for strings and
  // objects, and a right side of none or undefined counts as containing nothing. The last row is
  // false because "e" and its combining accent form one character.
  expectResults(
      {
          {"'' in 'abc'", "boolean", "true"},
          {"'b' in 'abc'", "boolean", "true"},
          {"'bd' in 'abc'", "boolean", "false"},
          {"1 in 'abc'", "boolean", "false"},
          {"'a' in obj", "boolean", "true"},
          {"1 in obj", "boolean", "false"},
          {"2 in [1, 2]", "boolean", "true"},
          {"2.0 in [1, 2]", "boolean", "false"},
          {"1 in [1.0]", "boolean", "false"},
          {"'x' in none", "boolean", "false"},
          {"'x' in missing", "boolean", "false"},
          {"'x' not in []", "boolean", "true"},
          // Characters: CR LF is one character; a precomposed letter matches its decomposition.
          {"'\\n' in 'a\\r\\nb'", "boolean", "false"},
          {"'\u00e9' in 'cafe\u0301!'", "boolean", "true"},
          {"'e' in 'cafe\u0301'", "boolean", "false"},
      },
      scope);
  // Numbers and booleans on the right raise an error, unlike none and undefined above.
  expectFailures({
      {"1 in 5", "'in' operator requires iterable on right side (5)"},
      {"1 in true", "'in' operator requires iterable on right side (true)"},
  });
}

TEST(ValueOperatorsTest, AndOrGiveAnOperand) {
  // Captured by reference in f, so it has to outlive the scope that holds the function.
  bool called = false;
  const auto scope = context(
      {{"f",
        Value(Function([&](std::span<const Value>, const ValueDictionary&, const EnvironmentPtr&) {
          called = true;
          return Value(1);
        }))}});
  // The result is the operand that decided the outcome, not a boolean; only "not" gives one. In
  // "none or missing" the left side is falsy, so the right one is returned as it is, undefined.
  expectResults(
      {
          {"0 or 'x'", "string", "x"},
          {"'a' or f()", "string", "a"},
          {"[] and f()", "array", "[]"},
          {"'' and f()", "string", ""},
          {"1 and 'y'", "string", "y"},
          {"none or missing", "undefined", ""},
          {"not 0", "boolean", "true"},
          {"not 'a'", "boolean", "false"},
      },
      scope);
  // In the three rows that mention f() the left operand already decides, so f must not have run.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace templates
