#pragma once
// Globals: the eight functions every template can call without the caller providing them:
// raise_exception, range, lipsum, dict, cycler, joiner, namespace and strftime_now. Every
// root scope starts with a copy of the table (Environment), so templates reach them as
// ordinary variables, and a context entry of the same name is hidden by the global.
//
// The table is built once, on first use, and never changes. Only the objects made by cycler
// and joiner keep state, each behind its own mutex, so their function values may be called
// from several threads at once.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "templates/value.h"

namespace templates {

struct Globals {
  // name -> function value, in declaration order.
  static const ValueDictionary& builtIn();

#define QUILLO_GLOBAL(name)                                                     \
  static Value name(std::span<const Value> args, const ValueDictionary& kwargs, \
                    const EnvironmentPtr& env)
  QUILLO_GLOBAL(raiseException);
  QUILLO_GLOBAL(range);
  QUILLO_GLOBAL(lipsum);
  QUILLO_GLOBAL(dict);
  QUILLO_GLOBAL(cycler);
  QUILLO_GLOBAL(joiner);
  QUILLO_GLOBAL(namespace_);
  QUILLO_GLOBAL(strftimeNow);
#undef QUILLO_GLOBAL
};

namespace internal {

// Makes strftime_now read a fixed instant in a fixed time zone (an ICU zone id such as "UTC")
// while the guard lives, so tests get stable dates. Not for concurrent use with other guards.
class ScopedFixedClock {
 public:
  ScopedFixedClock(std::chrono::system_clock::time_point now, std::string timeZone);
  ~ScopedFixedClock();
  ScopedFixedClock(const ScopedFixedClock&) = delete;
  ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;
};

}  // namespace internal

}  // namespace templates
