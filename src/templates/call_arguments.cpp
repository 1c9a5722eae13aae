/*
 * Binds a call's arguments to declared parameter names in three passes: positional values, then
 * keywords, then defaults for slots still empty. The order of the passes decides which error is
 * raised first. The finished values line up index by index with the parameter list, which lookup
 * by name relies on.
 */
#include "templates/call_arguments.h"

#include <optional>
#include <stdexcept>

#include "collections/hash_traits.h"
#include "templates/template_error.h"

namespace templates {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return collections::HashTraits<std::string>::equal(a, b);
}

std::optional<std::size_t> positionOf(std::span<const std::string_view> parameters,
                                      std::string_view name) {
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (sameName(parameters[i], name)) return i;
  }
  return std::nullopt;
}

}  // namespace

const Value& BoundArguments::get(std::string_view name) const {
  const auto position = positionOf(parameters_, name);
  if (!position) throw std::out_of_range("No parameter named " + std::string(name));
  // Unchecked indexing: it holds because the binder stores exactly one value per parameter, so
  // other code constructing this type must do the same.
  return values_[*position];
}

BoundArguments resolveCallArguments(std::span<const Value> args, const ValueDictionary& kwargs,
                                    std::span<const std::string_view> parameters,
                                    std::span<const ParameterDefault> defaults) {
  // An empty optional means "not passed", which keeps it distinct from any value a caller passes
  // explicitly.
  std::vector<std::optional<Value>> bound(parameters.size());
  const std::size_t positional = std::min(args.size(), parameters.size());
  for (std::size_t i = 0; i < positional; ++i) {
    if (kwargs.contains(parameters[i])) {
      throw TemplateError::runtime("Argument '" + std::string(parameters[i]) +
                                   "' passed both positionally and as keyword.");
    }
    bound[i] = args[i];
  }
  for (const auto& [key, value] : kwargs) {
    const auto position = positionOf(parameters, key);
    if (!position) {
      throw TemplateError::runtime("Unexpected keyword argument '" + key + "' for filter.");
    }
    bound[*position] = value;
  }
  Values values;
  values.reserve(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!bound[i]) {
      // Matched by name, so defaults may come in any order; the first match wins. With parameters
      // a, b, one positional 1 and default b=2, slot 0 keeps 1 and slot 1 becomes 2.
      for (const auto& [name, fallback] : defaults) {
        if (sameName(name, parameters[i])) {
          bound[i] = fallback;
          break;
        }
      }
    }
    if (!bound[i]) {
      throw TemplateError::runtime("Missing required argument '" + std::string(parameters[i]) +
                                   "' for filter.");
    }
    values.push_back(std::move(*bound[i]));
  }
  return BoundArguments(parameters, std::move(values));
}

}  // namespace templates
