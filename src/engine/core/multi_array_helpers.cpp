/*
 * Builds, indexes, masks and reads back the runtime's arrays for decoding. Creation and writing
 * check shapes and ranges and throw instead of clamping. Reading goes through one template that
 * follows the array's own layout, with the public readers first choosing the stored type from
 * dataType. Offsets are counted in elements throughout, not bytes.
 */
#include "engine/core/multi_array_helpers.h"

#include <limits>
#include <string>

#include "base/checked.h"

namespace engine {

namespace internal {

ml::MultiArray createMultiArray(const std::vector<std::int64_t>& shape,
                                ml::MultiArrayDataType dataType) {
  if (dataType == ml::MultiArrayDataType::float16) {
    // Half arrays are laid out as a plane of rows; a shape without one has no such layout.
    bool planeExists = !shape.empty();
    std::int64_t height = 1;
    // Multiplies all dimensions but the last into the plane height, so {2, 3, 8} gives height 6
    // and width 8. Writing k + 1 < size avoids the unsigned wrap that size - 1 would give on an
    // empty shape.
    for (std::size_t k = 0; planeExists && k + 1 < shape.size(); ++k) {
      std::optional<std::int64_t> product = base::checkedMul(height, shape[k]);
      // An overflowing product or a negative dimension ends the loop; a zero dimension is
      // accepted.
      planeExists = product.has_value() && shape[k] >= 0;
      if (product) height = *product;
    }
    // The order matters: an empty shape has already cleared planeExists, so back() is never called
    // on it.
    if (!planeExists || shape.back() < 0) {
      throw VevaderError::initializationError("MLMultiArray: Failed to initialize PixelBuffer");
    }
  }
  return ml::MultiArray(shape, dataType);
}

}  // namespace internal

ml::MultiArray multiArrayFrom(const std::vector<std::int64_t>& values, std::int64_t dims) {
  if (dims < 1) throw std::invalid_argument("A token array needs at least one dimension");
  // Leading dimensions stay 1, so three values with dims 2 give shape [1, 3]; an empty list gives
  // a last dimension of 0.
  std::vector<std::int64_t> shape(static_cast<std::size_t>(dims), 1);
  shape.back() = static_cast<std::int64_t>(values.size());
  ml::MultiArray array(shape, ml::MultiArrayDataType::int32);
  std::int32_t* data = array.dataAs<std::int32_t>();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Checked before narrowing, because the cast would silently turn an oversized id into a
    // different one.
    if (values[i] < std::numeric_limits<std::int32_t>::min() ||
        values[i] > std::numeric_limits<std::int32_t>::max()) {
      throw std::out_of_range("Token id " + std::to_string(values[i]) + " does not fit 32 bits");
    }
    data[i] = static_cast<std::int32_t>(values[i]);
  }
  return array;
}

std::int64_t linearOffset(const ml::MultiArray& array, std::span<const std::int64_t> index,
                          const std::optional<std::vector<std::int64_t>>& strides) {
  const std::vector<std::int64_t>& used = strides ? *strides : array.strides();
  // Only the positions both sides have are summed: index {1, 2} with strides {100, 10, 1} gives
  // 1*100 + 2*10 = 120. Entries are not compared with the shape here; only arithmetic overflow
  // throws.
  std::size_t rank = std::min(index.size(), used.size());
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < rank; ++k) {
    offset = base::addOrThrow(offset, base::mulOrThrow(index[k], used[k]));
  }
  return offset;
}

void fillLastDimension(ml::MultiArray& array, std::int64_t begin, std::int64_t end,
                       ml::Half value) {
  const std::vector<std::int64_t>& shape = array.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1) {
    throw std::invalid_argument("fillLastDimension needs an array of shape [1, 1, n]");
  }
  // Tested before the bounds, so an empty or reversed range is a no-op even when its ends lie
  // outside the array.
  if (begin >= end) return;
  if (begin < 0 || end > shape[2]) {
    throw std::out_of_range("Range " + std::to_string(begin) + "..<" + std::to_string(end) +
                            " outside the last dimension of size " + std::to_string(shape[2]));
  }
  ml::Half* data = array.dataAs<ml::Half>();
  // The two leading indexes are 0, so element i lies at i * stride. On n = 51865, the range 50257
  // to 51865 writes 1608 elements and excludes the end.
  std::int64_t stride = array.strides()[2];
  for (std::int64_t i = begin; i < end; ++i) data[i * stride] = value;
}

namespace {

constexpr const char* kUnsupportedDataType = "Unsupported data type";

// Every element of `array` in row-major order, converted by `convert` from its stored type T.
template <typename T, typename Out, typename Convert>
std::vector<Out> readAll(const ml::MultiArray& array, Convert convert) {
  std::vector<Out> values;
  values.reserve(static_cast<std::size_t>(array.count()));
  const T* data = array.dataAs<T>();
  for (std::int64_t i = 0; i < array.count(); ++i) {
    // The linear index goes through the array's layout, since elements that are neighbours in
    // row-major order need not be neighbours in memory. T must be the stored type, which callers
    // settle by testing dataType first.
    values.push_back(convert(data[array.offsetOfLinearIndex(i)]));
  }
  return values;
}

}  // namespace

std::vector<std::int64_t> asIntArray(const ml::MultiArray& array) {
  if (array.dataType() != ml::MultiArrayDataType::int32) {
    throw std::invalid_argument(kUnsupportedDataType);
  }
  return readAll<std::int32_t, std::int64_t>(array, [](std::int32_t v) { return v; });
}

std::vector<float> asFloatArray(const ml::MultiArray& array) {
  switch (array.dataType()) {
    case ml::MultiArrayDataType::float32:
      return readAll<float, float>(array, [](float v) { return v; });
    case ml::MultiArrayDataType::float16:
      return readAll<ml::Half, float>(array, [](ml::Half v) { return v.toFloat(); });
    case ml::MultiArrayDataType::int32:
      // Integers beyond 2^24 may be rounded, as float has 24 bits of precision: 16777217 becomes
      // 16777216.
      return readAll<std::int32_t, float>(array,
                                          [](std::int32_t v) { return static_cast<float>(v); });
    // Leaves the switch to reach the throw below, which also covers a value outside the enum.
    case ml::MultiArrayDataType::float64:
      break;
  }
  throw std::invalid_argument(kUnsupportedDataType);
}

ml::MultiArray asMultiArray(const ml::MultiArray& array) {
  if (array.dataType() == ml::MultiArrayDataType::float64) {
    throw std::invalid_argument(kUnsupportedDataType);
  }
  return array.clone();
}

std::shared_ptr<ml::FeatureProvider> asyncPrediction(const ml::Model& model,
                                                     const ml::FeatureProvider& input) {
  // The prediction runs inside this call, which returns only once predict does; no thread or
  // future is created here.
  return model.predict(input);
}

}  // namespace engine
