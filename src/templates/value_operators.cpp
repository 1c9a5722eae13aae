// The template language's arithmetic, concatenation, ordering and membership on values.

#include <cmath>
#include <limits>
#include <string>

#include "base/checked.h"
#include "base/unicode.h"
#include "templates/limits.h"
#include "templates/template_error.h"
#include "templates/text_search.h"
#include "templates/value.h"

namespace templates {

namespace {

// prefix + "(" is part of the prefix; the message then names both operands' texts.
[[noreturn]] void failOperands(std::string_view prefix, const Value& left, const Value& right) {
  std::string message(prefix);
  message += left.description();
  message += " and ";
  message += right.description();
  message += ")";
  throw TemplateError::runtime(std::move(message));
}

// 64-bit results that do not fit: a runtime error naming the operation, never a wrap-around.
[[noreturn]] void failOverflow(std::string_view symbol, const Value& left, const Value& right) {
  throw TemplateError::runtime("Integer overflow in " + left.description() + " " +
                               std::string(symbol) + " " + right.description());
}

// Unwraps a checked 64-bit result or throws, so that callers can keep the arithmetic in one
// expression. The operands are passed along for the message alone.
std::int64_t checkedOrFail(std::optional<std::int64_t> result, std::string_view symbol,
                           const Value& left, const Value& right) {
  if (!result) failOverflow(symbol, left, right);
  return *result;
}

// The combined length is checked before anything is allocated, and the exact reserve lets both
// appends copy into one buffer.
Value joined(std::string_view a, std::string_view b) {
  internal::requireSizeSum(a.size(), b.size());
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a);
  text.append(b);
  return Value(std::move(text));
}

Value repeated(const std::string& text, std::int64_t times) {
  // Zero and negative counts give an empty string. Testing for empty text also avoids up to 2^63 -
  // 1 useless rounds of the loop, and ruling out negative counts keeps the casts below from
  // wrapping into huge sizes.
  if (times <= 0 || text.empty()) return Value(std::string());
  internal::requireSize(static_cast<std::size_t>(times), text.size());
  std::string result;
  result.reserve(text.size() * static_cast<std::size_t>(times));
  for (std::int64_t i = 0; i < times; ++i) result += text;
  return Value(std::move(result));
}

// -0.0 counts as zero because it equals 0.0; NaN does not.
bool isZero(const Value& number) {
  return number.isInt() ? number.asInt() == 0 : number.asDouble() == 0.0;
}

int sign(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;  // equal, or either is NaN
}

}  // namespace

// The order of the tests decides the result: two ints stay an int, other number pairs become a
// double, and a string on either side turns a non-string operand into its description. So 1 + 2 is
// 3, 1 + 2.5 is 3.5, and an array plus a string is text, not a longer array.
Value Value::add(const Value& right) const {
  if (isInt() && right.isInt()) {
    return Value(checkedOrFail(base::checkedAdd(asInt(), right.asInt()), "+", *this, right));
  }
  if (isNumber() && right.isNumber()) return Value(asNumber() + right.asNumber());
  if (isString()) {
    return right.isString() ? joined(asString(), right.asString())
                            : joined(asString(), right.description());
  }
  if (isArray() && right.isArray()) {
    const auto& a = asArray();
    const auto& b = right.asArray();
    // The sum counts elements rather than bytes, so the size of one Value is passed as the unit.
    internal::requireSize(a.size() + b.size(), sizeof(Value));
    Values items;
    items.reserve(a.size() + b.size());
    items.insert(items.end(), a.begin(), a.end());
    items.insert(items.end(), b.begin(), b.end());
    return Value(std::move(items));
  }
  if (right.isString()) return joined(description(), right.asString());
  failOperands("Cannot add values of different types (", *this, right);
}

Value Value::subtract(const Value& right) const {
  // Ints are handled before the general number case so that large values keep every digit: a
  // double cannot tell 9007199254740993 from 9007199254740992.
  if (isInt() && right.isInt()) {
    return Value(checkedOrFail(base::checkedSub(asInt(), right.asInt()), "-", *this, right));
  }
  if (isNumber() && right.isNumber()) return Value(asNumber() - right.asNumber());
  failOperands("Cannot subtract non-numeric values (", *this, right);
}

Value Value::multiply(const Value& right) const {
  // The string may stand on either side: "ab" * 3 and 3 * "ab" both give "ababab". The count has
  // to be an int, so a string times 3.0 reaches the failure at the end.
  if (isString() && right.isInt()) return repeated(asString(), right.asInt());
  if (isInt() && right.isString()) return repeated(right.asString(), asInt());
  if (isInt() && right.isInt()) {
    return Value(checkedOrFail(base::checkedMul(asInt(), right.asInt()), "*", *this, right));
  }
  if (isNumber() && right.isNumber()) return Value(asNumber() * right.asNumber());
  failOperands("Cannot multiply values of these types (", *this, right);
}

// Works in doubles even for two ints, so 7 / 2 is 3.5 and 6 / 3 is the double 2.0.
Value Value::divide(const Value& right) const {
  // The types are checked before the zero test, since isZero reads whatever is not an int as a
  // double.
  if (!isNumber() || !right.isNumber()) {
    failOperands("Cannot divide non-numeric values (", *this, right);
  }
  if (isZero(right)) throw TemplateError::runtime("Division by zero");
  return Value(asNumber() / right.asNumber());
}

Value Value::floorDivide(const Value& right) const {
  if (!isNumber() || !right.isNumber()) {
    failOperands("Cannot floor divide non-numeric values (", *this, right);
  }
  if (isZero(right)) throw TemplateError::runtime("Division by zero");
  if (isInt() && right.isInt()) {
    return Value(checkedOrFail(base::checkedDiv(asInt(), right.asInt()), "//", *this, right));
  }
  // Rounds toward negative infinity, so -7.0 // 2 gives -4. The result is an int even for double
  // operands, so a quotient outside the int64 range fails instead of staying a double.
  const double floored = std::floor(asNumber() / right.asNumber());
  return Value(checkedOrFail(base::checkedToInt64(floored), "//", *this, right));
}

Value Value::power(const Value& right) const {
  if (!isNumber() || !right.isNumber()) {
    failOperands("Cannot raise non-numeric values to a power (", *this, right);
  }
  const double result = std::pow(asNumber(), right.asNumber());
  // An int base with a non-negative int exponent gives an int: 2 ** 10 is 1024, and 2 ** 63 fails
  // because it is one past the largest int64. A negative exponent or a double operand keeps the
  // double, so 2 ** -1 is 0.5.
  if (isInt() && right.isInt() && right.asInt() >= 0) {
    return Value(checkedOrFail(base::checkedToInt64(result), "**", *this, right));
  }
  return Value(result);
}

Value Value::modulo(const Value& right) const {
  if (!isInt() || !right.isInt()) {
    failOperands("Modulo operation requires integers (", *this, right);
  }
  if (right.asInt() == 0) throw TemplateError::runtime("Modulo by zero");
  // The remainder by -1 is always 0; computing it would overflow for the smallest int64.
  if (right.asInt() == -1) return Value(0);
  // The remainder takes the sign of the left operand: -7 % 3 is -1 and 7 % -3 is 1.
  return Value(asInt() % right.asInt());
}

// Needs a string on at least one side. Two ints or two arrays fail here, although add would sum
// the first pair and append the second.
Value Value::concatenate(const Value& right) const {
  if (isString()) {
    return right.isString() ? joined(asString(), right.asString())
                            : joined(asString(), right.description());
  }
  if (right.isString()) return joined(description(), right.asString());
  failOperands("Cannot concatenate values of different types (", *this, right);
}

int Value::compare(const Value& right) const {
  if (isInt() && right.isInt()) {
    return asInt() < right.asInt() ? -1 : (asInt() > right.asInt() ? 1 : 0);
  }
  if (isNumber() && right.isNumber()) return sign(asNumber(), right.asNumber());
  if (isString() && right.isString()) {
    // A shared heap object means the same text, so neither the work count nor a byte comparison is
    // needed.
    if (heap_ == right.heap_) return 0;
    internal::countWork(internal::visitBytes(*this) + internal::visitBytes(right));
    if (asString() == right.asString()) return 0;
    const int order = base::canonicalCompare(asString(), right.asString());
    // Just the sign of canonicalCompare is used, reduced to the -1, 0 or 1 that the number cases
    // return.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  failOperands("Cannot compare values of different types (", *this, right);
}

bool Value::isContained(const Value& container) const {
  // Counted before the switch, so a search that stops at its first element, or throws, is charged
  // like a full one.
  internal::countWork(internal::visitBytes(*this) + internal::visitBytes(container));
  switch (container.kind()) {
    case Kind::object:
      // Membership in an object looks at its keys, so a value that is not a string is never
      // contained.
      return isString() && container.asObject().contains(asString());
    case Kind::string:
      // The left side is not turned into text first: 1 in "123" is false, "1" in "123" is true.
      return isString() && internal::containsCharacters(container.asString(), asString());
    case Kind::array:
      for (const auto& element : container.asArray()) {
        if (element == *this) return true;
      }
      return false;
    // Null and undefined act as empty containers rather than raising the error below.
    case Kind::null:
    case Kind::undefined:
      return false;
    // Booleans, numbers, macros and functions on the right side end up here.
    default:
      throw TemplateError::runtime("'in' operator requires iterable on right side (" +
                                   container.description() + ")");
  }
}

}  // namespace templates
