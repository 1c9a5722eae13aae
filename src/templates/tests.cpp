/*
 * Answers the template language's built-in tests by looking a name up in one shared table and
 * calling the function found there. Each function first binds its positional and keyword arguments
 * to parameter names, then inspects the bound values and returns a boolean. The functions keep no
 * state of their own, and the table is only read once it is built. Ordering tests go through
 * orderOf, which turns a failed comparison into a false answer, while equality tests ask
 * isEquivalent instead.
 */
#include "templates/tests.h"

#include <cmath>
#include <utility>

#include "base/text.h"
#include "collections/hash_traits.h"
#include "templates/call_arguments.h"
#include "templates/filters.h"
#include "templates/template_error.h"
#include "templates/text_search.h"

namespace templates {

namespace {

// Parameter names are what keyword arguments bind to, so renaming one changes which calls are
// accepted.
constexpr std::string_view kValue[] = {"value"};
constexpr std::string_view kPair[] = {"a", "b"};

// The tested value of a one-parameter test.
Value subject(std::span<const Value> args, const ValueDictionary& kwargs) {
  return resolveCallArguments(args, kwargs, kValue).at(0);
}

// Both values are returned by value, because the bound list ends with this function.
std::pair<Value, Value> operands(std::span<const Value> args, const ValueDictionary& kwargs) {
  const auto bound = resolveCallArguments(args, kwargs, kPair);
  return {bound.at(0), bound.at(1)};
}

// compare() of two values, or nothing when it does not order them.
std::optional<int> orderOf(const Value& a, const Value& b) {
  // Only TemplateError is turned into "no order"; any other exception passes through. Without an
  // order gt, ge, lt and le are all false, so a false lt does not imply a true ge.
  try {
    return a.compare(b);
  } catch (const TemplateError&) {
    return std::nullopt;
  }
}

// Equality is that of the string hash traits, not a plain operator==, so lower and upper accept a
// converted text that differs in bytes but is equal under those traits.
bool sameText(const std::string& a, const std::string& b) {
  return collections::HashTraits<std::string>::equal(a, b);
}

struct NamedTest {
  std::string_view name;
  TestFunction function;
};

const std::unordered_map<std::string_view, TestFunction>& table() {
  // A function-local static is initialized once, even when several threads make the first call
  // together. The string_view keys stay valid because they refer to string literals.
  static const auto entries = [] {
    const NamedTest declared[] = {
        {"defined", &Tests::defined},
        {"undefined", &Tests::undefined},
        {"none", &Tests::none},
        {"string", &Tests::string},
        {"number", &Tests::number},
        {"boolean", &Tests::boolean},
        {"iterable", &Tests::iterable},
        {"even", &Tests::even},
        {"odd", &Tests::odd},
        {"divisibleby", &Tests::divisibleby},
        {"mapping", &Tests::mapping},
        {"callable", &Tests::callable},
        {"integer", &Tests::integer},
        {"true", &Tests::true_},
        {"false", &Tests::false_},
        {"lower", &Tests::lower},
        {"upper", &Tests::upper},
        {"float", &Tests::float_},
        {"sequence", &Tests::sequence},
        {"escaped", &Tests::escaped},
        {"filter", &Tests::filter},
        {"test", &Tests::test},
        {"sameas", &Tests::sameas},
        {"in", &Tests::in},
        {"eq", &Tests::eq},
        {"==", &Tests::eq},
        {"equalto", &Tests::eq},
        {"ne", &Tests::ne},
        {"!=", &Tests::ne},
        {"gt", &Tests::gt},
        {">", &Tests::gt},
        {"greaterthan", &Tests::gt},
        {"ge", &Tests::ge},
        {">=", &Tests::ge},
        {"lt", &Tests::lt},
        {"<", &Tests::lt},
        {"lessthan", &Tests::lt},
        {"le", &Tests::le},
        {"<=", &Tests::le},
    };
    std::unordered_map<std::string_view, TestFunction> map;
    // emplace keeps the first entry for a name, so a repeated name further down the list would be
    // ignored without notice.
    for (const auto& entry : declared) map.emplace(entry.name, entry.function);
    return map;
  }();
  return entries;
}

}  // namespace

// The lookup is exact: "Even" finds nothing and gives nullptr, which contains reports as false.
TestFunction Tests::find(std::string_view name) {
  const auto& entries = table();
  const auto found = entries.find(name);
  return found == entries.end() ? nullptr : found->second;
}

// Counts names, not functions: "eq", "==" and "equalto" share a function and count as three.
std::size_t Tests::count() {
  return table().size();
}

bool Tests::defined(std::span<const Value> args, const ValueDictionary& kwargs,
                    const EnvironmentPtr&) {
  return !subject(args, kwargs).isUndefined();
}
bool Tests::undefined(std::span<const Value> args, const ValueDictionary& kwargs,
                      const EnvironmentPtr&) {
  return subject(args, kwargs).isUndefined();
}
// Null and undefined are separate kinds here: this test asks isNull, while defined and undefined
// ask isUndefined.
bool Tests::none(std::span<const Value> args, const ValueDictionary& kwargs,
                 const EnvironmentPtr&) {
  return subject(args, kwargs).isNull();
}
bool Tests::string(std::span<const Value> args, const ValueDictionary& kwargs,
                   const EnvironmentPtr&) {
  return subject(args, kwargs).isString();
}
bool Tests::number(std::span<const Value> args, const ValueDictionary& kwargs,
                   const EnvironmentPtr&) {
  return subject(args, kwargs).isNumber();
}
bool Tests::boolean(std::span<const Value> args, const ValueDictionary& kwargs,
                    const EnvironmentPtr&) {
  return subject(args, kwargs).isBoolean();
}
bool Tests::iterable(std::span<const Value> args, const ValueDictionary& kwargs,
                     const EnvironmentPtr&) {
  return subject(args, kwargs).isIterable();
}
bool Tests::mapping(std::span<const Value> args, const ValueDictionary& kwargs,
                    const EnvironmentPtr&) {
  return subject(args, kwargs).isObject();
}
bool Tests::callable(std::span<const Value> args, const ValueDictionary& kwargs,
                     const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  return value.isFunction() || value.isMacro();
}
bool Tests::integer(std::span<const Value> args, const ValueDictionary& kwargs,
                    const EnvironmentPtr&) {
  return subject(args, kwargs).isInt();
}
bool Tests::float_(std::span<const Value> args, const ValueDictionary& kwargs,
                   const EnvironmentPtr&) {
  return subject(args, kwargs).isDouble();
}
// The trailing underscore is needed because true, false and float are C++ keywords. Only booleans
// can pass, so the integer 1 is neither true nor false here.
bool Tests::true_(std::span<const Value> args, const ValueDictionary& kwargs,
                  const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  return value.isBoolean() && value.asBool();
}
bool Tests::false_(std::span<const Value> args, const ValueDictionary& kwargs,
                   const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  return value.isBoolean() && !value.asBool();
}
bool Tests::sequence(std::span<const Value> args, const ValueDictionary& kwargs,
                     const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  return value.isString() || value.isArray();
}
bool Tests::escaped(std::span<const Value> args, const ValueDictionary& kwargs,
                    const EnvironmentPtr&) {
  // The value is not used, but binding it makes a call with wrong arguments fail as it does for
  // the other tests.
  subject(args, kwargs);
  return false;
}

bool Tests::even(std::span<const Value> args, const ValueDictionary& kwargs,
                 const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  // The lowest bit also decides negative integers in two's complement: -3 & 1 is 1, so -3 is odd.
  if (value.isInt()) return (value.asInt() & 1) == 0;
  if (value.isDouble()) {
    const double x = value.asDouble();
    // A fraction leaves a remainder: 2.5 gives 0.5 and is not even, while 4.0 gives 0 and is.
    return std::isfinite(x) && std::fmod(x, 2.0) == 0.0;
  }
  return false;
}

bool Tests::odd(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  if (value.isInt()) return (value.asInt() & 1) != 0;
  if (value.isDouble()) {
    const double x = value.asDouble();
    // Each check matters, since the last one accepts any nonzero remainder. 2.5 leaves 0.5 and is
    // stopped by trunc; infinity equals its own trunc and leaves NaN, which is unequal to 0, so
    // isfinite has to stop it. -3.0 leaves -1 and is odd.
    return std::isfinite(x) && x == std::trunc(x) && std::fmod(x, 2.0) != 0.0;
  }
  return false;
}

bool Tests::divisibleby(std::span<const Value> args, const ValueDictionary& kwargs,
                        const EnvironmentPtr&) {
  // These parameters have their own names, so the divisor can be given as the keyword divisor.
  static constexpr std::string_view kParameters[] = {"value", "divisor"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters);
  const Value& value = bound.at(0);
  const Value& divisor = bound.at(1);
  if (value.isInt() && divisor.isInt()) {
    // An integer remainder by zero is undefined behaviour, so this check must come before the %
    // below.
    if (divisor.asInt() == 0) return false;
    // Every integer is divisible by -1; the division itself would overflow for INT64_MIN.
    if (divisor.asInt() == -1) return true;
    return value.asInt() % divisor.asInt() == 0;
  }
  // Reached when at least one side is not an integer. 7.5 by 2.5 leaves 0 and passes; 0.3 by 0.1
  // fails, because neither is exact in binary and a remainder is left. A NaN or infinite value
  // leaves NaN, which is unequal to 0.
  if (value.isNumber() && divisor.isNumber()) {
    if (divisor.asNumber() == 0.0) return false;
    return std::fmod(value.asNumber(), divisor.asNumber()) == 0.0;
  }
  return false;
}

bool Tests::lower(std::span<const Value> args, const ValueDictionary& kwargs,
                  const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  // A text passes when lowercasing leaves it the same, so "123", which has no letters to change,
  // passes both lower and upper.
  return value.isString() && sameText(value.asString(), base::toLower(value.asString()));
}

bool Tests::upper(std::span<const Value> args, const ValueDictionary& kwargs,
                  const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  return value.isString() && sameText(value.asString(), base::toUpper(value.asString()));
}

bool Tests::filter(std::span<const Value> args, const ValueDictionary& kwargs,
                   const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  // Looks only at the built-in filters, so a value that is not a string answers false, as does an
  // unknown name.
  return value.isString() && Filters::builtIn().contains(value.asString());
}

bool Tests::test(std::span<const Value> args, const ValueDictionary& kwargs,
                 const EnvironmentPtr&) {
  const Value value = subject(args, kwargs);
  return value.isString() && Tests::contains(value.asString());
}

bool Tests::sameas(std::span<const Value> args, const ValueDictionary& kwargs,
                   const EnvironmentPtr&) {
  const auto [a, b] = operands(args, kwargs);
  // Unlike gt and its siblings this calls compare directly, so its error reaches the caller when
  // the two values have no order.
  return a.compare(b) == 0;
}

bool Tests::in(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"value", "container"};
  const auto bound = resolveCallArguments(args, kwargs, kParameters);
  const Value& value = bound.at(0);
  const Value& container = bound.at(1);
  switch (container.kind()) {
    case Value::Kind::string:
      // The empty check is needed because containsCharacters answers true for an empty needle,
      // whereas this test answers false.
      return value.isString() && !value.asString().empty() &&
             internal::containsCharacters(container.asString(), value.asString());
    case Value::Kind::object:
      // Membership in an object looks at its keys, not at its values.
      return value.isString() && container.asObject().contains(value.asString());
    case Value::Kind::array:
      // Elements are compared in order and the first match ends the loop, so an element that
      // compare cannot order raises its error only if no match comes before it.
      for (const auto& element : container.asArray()) {
        if (element.compare(value) == 0) return true;
      }
      return false;
    default:
      return false;
  }
}

bool Tests::eq(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  const auto [a, b] = operands(args, kwargs);
  // Uses isEquivalent rather than compare, so eq and sameas are separate rules. ne negates the
  // same call, which keeps it the exact opposite of eq.
  return a.isEquivalent(b);
}

bool Tests::ne(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  const auto [a, b] = operands(args, kwargs);
  return !a.isEquivalent(b);
}

bool Tests::gt(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  const auto [a, b] = operands(args, kwargs);
  const auto order = orderOf(a, b);
  // The optional is checked before it is read; an absent order answers false.
  return order && *order > 0;
}

bool Tests::ge(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  const auto [a, b] = operands(args, kwargs);
  const auto order = orderOf(a, b);
  return order && *order >= 0;
}

bool Tests::lt(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  const auto [a, b] = operands(args, kwargs);
  const auto order = orderOf(a, b);
  return order && *order < 0;
}

bool Tests::le(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  const auto [a, b] = operands(args, kwargs);
  const auto order = orderOf(a, b);
  return order && *order <= 0;
}

}  // namespace templates
