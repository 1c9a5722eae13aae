#pragma once
// ml::FeatureValue: one named input or output of a model, as a feature provider hands it
// over. The speech models only exchange multi-arrays; the scalar kinds exist so that a
// provider can carry whatever a caller puts in it and a description can say what it is not.
//
//   FeatureValue v(MultiArray({1}, MultiArrayDataType::int32));
//   if (auto array = v.multiArrayValue()) ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ml/multi_array.h"

namespace ml {

enum class FeatureType { int64, float64, string, multiArray };

std::string_view toString(FeatureType type);  // "int64", "float64", "string", "multiArray"

class FeatureValue {
 public:
  FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit by design
  explicit FeatureValue(std::int64_t value) : value_(value) {}
  explicit FeatureValue(double value) : value_(value) {}
  explicit FeatureValue(std::string value) : value_(std::move(value)) {}

  FeatureType type() const;
  // The array handle (sharing storage with the stored one), or nothing for other kinds.
  std::optional<MultiArray> multiArrayValue() const;
  std::optional<std::int64_t> int64Value() const;
  std::optional<double> doubleValue() const;
  std::optional<std::string> stringValue() const;

 private:
  std::variant<MultiArray, std::int64_t, double, std::string> value_;
};

}  // namespace ml
