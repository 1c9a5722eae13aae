#include "ml/internal/network.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "ml/model_error.h"

namespace ml::internal {

namespace {
// Largest accepted size hyper-parameter: products of three stay far inside int64.
constexpr std::int64_t kMaxParameter = std::int64_t{1} << 24;
}  // namespace

void failInput(const std::string& modelName, const std::string& feature, const std::string& what) {
  throw ModelError(ModelError::Kind::invalidInput,
                   modelName + ": input \"" + feature + "\" " + what);
}

void failModel(const std::string& modelName, const std::string& what) {
  throw ModelError(ModelError::Kind::invalidModel, modelName + ": model.json: " + what);
}

std::int64_t positiveParameter(const std::string& modelName, const nlohmann::json& parameters,
                               const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end())
    failModel(modelName, std::string("missing hyper-parameter \"") + key + "\"");
  if (!it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
      it->get<std::int64_t>() > kMaxParameter) {
    failModel(modelName, std::string("hyper-parameter \"") + key +
                             "\" must be a positive integer up to " +
                             std::to_string(kMaxParameter));
  }
  return it->get<std::int64_t>();
}

FeatureDescription arrayFeature(const std::string& name, std::vector<std::int64_t> shape,
                                MultiArrayDataType type) {
  return FeatureDescription{name, FeatureType::multiArray,
                            MultiArrayConstraint{std::move(shape), type}};
}

void readFloats(const std::string& modelName, const std::string& feature, const MultiArray& array,
                float* out) {
  const std::int64_t count = array.count();
  const bool contiguous = array.isContiguous();
  switch (array.dataType()) {
    case MultiArrayDataType::float16:
      if (contiguous) {
        convertHalfToFloat(array.dataAs<Half>(), out, static_cast<std::size_t>(count));
      } else {
        for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(i));
      }
      break;
    case MultiArrayDataType::float32:
      if (contiguous) {
        const float* in = array.dataAs<float>();
        std::copy(in, in + count, out);
      } else {
        for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(i));
      }
      break;
    default:
      for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(i));
      break;
  }
  // NaN would spread through every later value; name it at the door instead.
  bool anyNaN = false;
  for (std::int64_t i = 0; i < count; ++i) anyNaN |= std::isnan(out[i]);
  if (anyNaN) {
    for (std::int64_t i = 0; i < count; ++i) {
      if (std::isnan(out[i])) {
        failInput(modelName, feature, "holds NaN at element " + std::to_string(i));
      }
    }
  }
}

MultiArray halfArray(const std::vector<std::int64_t>& shape, const float* values) {
  MultiArray result(shape, MultiArrayDataType::float16);
  convertFloatToHalf(values, result.dataAs<Half>(), static_cast<std::size_t>(result.count()));
  return result;
}

}  // namespace ml::internal
