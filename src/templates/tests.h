#pragma once
// Tests: the built-in tests of `x is name(args)` and of the select/reject filters. A test gets
// the tested value as its first positional argument and returns a boolean; it never changes a
// value or a scope. The table maps 39 names (exact, case-sensitive) to 30 functions, is built
// once on first use and never changes.
//
//   kinds      defined undefined none string number integer float boolean true false
//              iterable sequence mapping callable escaped
//   numbers    even odd divisibleby
//   text       lower upper
//   names      filter test            (names of the built-in tables only)
//   compare    eq == equalto ne != gt > greaterthan ge >= lt < lessthan le <= sameas in
//
// Each test binds its parameters with resolveCallArguments (no defaults). Only a binding
// failure, `sameas` on values compare() does not order, and `in` over an array reaching an
// unorderable element fail; everything else answers false for unexpected kinds.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "templates/value.h"

namespace templates {

using TestFunction = bool (*)(std::span<const Value> args, const ValueDictionary& kwargs,
                              const EnvironmentPtr& env);

struct Tests {
  // The process-wide table of the 39 built-in names; nullptr for any other name.
  static TestFunction find(std::string_view name);
  static bool contains(std::string_view name) { return find(name) != nullptr; }
  static std::size_t count();

#define QUILLO_TEST(name)                                                      \
  static bool name(std::span<const Value> args, const ValueDictionary& kwargs, \
                   const EnvironmentPtr& env)
  QUILLO_TEST(defined);
  QUILLO_TEST(undefined);
  QUILLO_TEST(none);
  QUILLO_TEST(string);
  QUILLO_TEST(number);
  QUILLO_TEST(boolean);
  QUILLO_TEST(iterable);
  QUILLO_TEST(even);
  QUILLO_TEST(odd);
  QUILLO_TEST(divisibleby);
  QUILLO_TEST(mapping);
  QUILLO_TEST(callable);
  QUILLO_TEST(integer);
  QUILLO_TEST(true_);
  QUILLO_TEST(false_);
  QUILLO_TEST(lower);
  QUILLO_TEST(upper);
  QUILLO_TEST(float_);
  QUILLO_TEST(sequence);
  QUILLO_TEST(escaped);
  QUILLO_TEST(filter);
  QUILLO_TEST(test);
  QUILLO_TEST(sameas);
  QUILLO_TEST(in);
  QUILLO_TEST(eq);
  QUILLO_TEST(ne);
  QUILLO_TEST(gt);
  QUILLO_TEST(ge);
  QUILLO_TEST(lt);
  QUILLO_TEST(le);
#undef QUILLO_TEST
};

}  // namespace templates
