#pragma once
// Argument handling shared by the built-in filter groups (filters_*.cpp).
//
// A filter receives the filtered value as args[0] and binds only what follows it, so every
// group goes through these helpers instead of slicing the span itself (an empty span has no
// args[0] to skip). The readers settle a bound parameter the way the filters read them: a
// value of the wrong kind means "not given", never an error.
//
//   static constexpr std::string_view kParameters[] = {"width", "first"};
//   const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"first", false}});
//   const std::int64_t width = intOr(bound["width"], 4);

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "templates/call_arguments.h"
#include "templates/value.h"

namespace templates::internal {

using FilterArgs = std::span<const Value>;

// The arguments written in the call: args without the filtered value.
inline FilterArgs callArguments(FilterArgs args) {
  return args.empty() ? args : args.subspan(1);
}

inline BoundArguments bindFilter(FilterArgs args, const ValueDictionary& kwargs,
                                 std::span<const std::string_view> parameters,
                                 std::initializer_list<ParameterDefault> defaults = {}) {
  return resolveCallArguments(callArguments(args), kwargs, parameters, defaults);
}

// Filters without parameters still refuse every keyword argument.
inline void bindNothing(FilterArgs args, const ValueDictionary& kwargs) {
  resolveCallArguments(callArguments(args), kwargs, std::span<const std::string_view>());
}

inline std::int64_t intOr(const Value& value, std::int64_t fallback) {
  return value.isInt() ? value.asInt() : fallback;
}

inline std::optional<std::int64_t> optionalInt(const Value& value) {
  if (!value.isInt()) return std::nullopt;
  return value.asInt();
}

inline std::optional<std::string_view> optionalString(const Value& value) {
  if (!value.isString()) return std::nullopt;
  return std::string_view(value.asString());
}

inline Value emptyArray() {
  return Value(Values{});
}

}  // namespace templates::internal
