/*
 * Answers which kind of value a FeatureValue holds and hands it out, by looking at the active
 * alternative of the variant `value_`. Each accessor returns a copy in an optional, empty when
 * another kind is held; no kind is converted to another.
 */
#include "ml/feature_value.h"

namespace ml {

std::string_view toString(FeatureType type) {
  switch (type) {
    case FeatureType::int64:
      return "int64";
    case FeatureType::float64:
      return "float64";
    case FeatureType::string:
      return "string";
    case FeatureType::multiArray:
      return "multiArray";
  }
  return "unknown";
}

// The case numbers are positions in `value_`'s alternative list, not FeatureType's enumerator
// values, so reordering the variant means renumbering them here.
FeatureType FeatureValue::type() const {
  switch (value_.index()) {
    case 0:
      return FeatureType::multiArray;
    case 1:
      return FeatureType::int64;
    case 2:
      return FeatureType::float64;
    default:
      return FeatureType::string;
  }
}

std::optional<MultiArray> FeatureValue::multiArrayValue() const {
  if (const auto* array = std::get_if<MultiArray>(&value_)) return *array;
  return std::nullopt;
}

std::optional<std::int64_t> FeatureValue::int64Value() const {
  if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}

std::optional<double> FeatureValue::doubleValue() const {
  if (const auto* v = std::get_if<double>(&value_)) return *v;
  return std::nullopt;
}

std::optional<std::string> FeatureValue::stringValue() const {
  if (const auto* v = std::get_if<std::string>(&value_)) return *v;
  return std::nullopt;
}

}  // namespace ml
