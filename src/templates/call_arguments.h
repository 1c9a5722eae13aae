#pragma once
// resolveCallArguments: the one parameter binder of the built-in callables (filters, tests,
// globals, value methods). A callable declares its parameter names in order and the defaults
// of its optional ones; the binder gives every parameter exactly one value, in declaration
// order, or fails. Positional arguments beyond the parameters are dropped silently.
//
//   static constexpr std::string_view kParameters[] = {"a", "b"};
//   const auto bound = resolveCallArguments(args.subspan(1), kwargs, kParameters,
//                                           {{"b", Value(2)}});
//   bound.at(0) /* a */;  bound.get("b");
//
// Failures (TemplateError runtime), first applicable wins; they say "for filter." whatever
// the callable:
//   "Argument 'a' passed both positionally and as keyword."   (lowest position first)
//   "Unexpected keyword argument 'c' for filter."             (first in keyword order)
//   "Missing required argument 'a' for filter."               (first in declaration order)

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templates/value.h"

namespace templates {

// The bound values, one per declared parameter in declaration order. It refers to the
// parameter list, which callables keep as static constants.
class BoundArguments {
 public:
  explicit BoundArguments(std::span<const std::string_view> parameters, Values values)
      : parameters_(parameters), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t index) const { return values_.at(index); }
  // The value of the named parameter; a name that was not declared is a programming error
  // (std::out_of_range).
  const Value& get(std::string_view name) const;
  const Value& operator[](std::string_view name) const { return get(name); }

 private:
  std::span<const std::string_view> parameters_;
  Values values_;
};

using ParameterDefault = std::pair<std::string_view, Value>;

BoundArguments resolveCallArguments(std::span<const Value> args, const ValueDictionary& kwargs,
                                    std::span<const std::string_view> parameters,
                                    std::span<const ParameterDefault> defaults);
inline BoundArguments resolveCallArguments(std::span<const Value> args,
                                           const ValueDictionary& kwargs,
                                           std::span<const std::string_view> parameters,
                                           std::initializer_list<ParameterDefault> defaults = {}) {
  return resolveCallArguments(args, kwargs, parameters,
                              std::span<const ParameterDefault>(defaults.begin(), defaults.size()));
}

}  // namespace templates
