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

  static Value raiseException(std::span<const Value> args, const ValueDictionary& kwargs,
                              const EnvironmentPtr& env);
  static Value range(std::span<const Value> args, const ValueDictionary& kwargs,
                     const EnvironmentPtr& env);
  static Value lipsum(std::span<const Value> args, const ValueDictionary& kwargs,
                      const EnvironmentPtr& env);
  static Value dict(std::span<const Value> args, const ValueDictionary& kwargs,
                    const EnvironmentPtr& env);
  static Value cycler(std::span<const Value> args, const ValueDictionary& kwargs,
                      const EnvironmentPtr& env);
  static Value joiner(std::span<const Value> args, const ValueDictionary& kwargs,
                      const EnvironmentPtr& env);
  static Value namespace_(std::span<const Value> args, const ValueDictionary& kwargs,
                          const EnvironmentPtr& env);
  static Value strftimeNow(std::span<const Value> args, const ValueDictionary& kwargs,
                           const EnvironmentPtr& env);

  // The date pattern (Unicode date format patterns) for a C strftime format:
  // "%Y-%m-%d" -> "yyyy'-'MM'-'dd"; unknown codes and literal text print unchanged.
  static std::string datePattern(std::string_view format);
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
