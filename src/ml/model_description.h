#pragma once
// ml::ModelDescription: what a loaded model takes and gives, read from its model.json. The
// engine reads model sizes from here (for example the decoder's cache length is shape[3] of
// the input "key_cache"), never from a prediction.
//
//   const auto& d = model->modelDescription();
//   auto it = d.inputDescriptionsByName.find("key_cache");
//   int64_t cacheLength = it->second.multiArrayConstraint->shape[3];

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ml/feature_value.h"
#include "ml/multi_array.h"

namespace ml {

// The shape and element type a multi-array feature must have.
struct MultiArrayConstraint {
  std::vector<std::int64_t> shape;
  MultiArrayDataType dataType = MultiArrayDataType::float32;

  friend bool operator==(const MultiArrayConstraint&, const MultiArrayConstraint&) = default;
};

struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::multiArray;
  // Present exactly for multi-array features.
  std::optional<MultiArrayConstraint> multiArrayConstraint;

  friend bool operator==(const FeatureDescription&, const FeatureDescription&) = default;
};

struct ModelDescription {
  std::map<std::string, FeatureDescription, std::less<>> inputDescriptionsByName;
  std::map<std::string, FeatureDescription, std::less<>> outputDescriptionsByName;
};

}  // namespace ml
