#pragma once
// Helpers on the runtime's multi-dimensional arrays that the decoding pipeline relies on:
// creating an array filled with one value, an int32 array from a token list, writing one value
// at chosen positions or along the last dimension (how logits are masked), and flat offsets.
//
//   auto logits = makeMultiArray({1, 1, 51865}, ml::MultiArrayDataType::float16, ml::Half(0.0f));
//   fillLastDimension(logits, 50257, 51865, ml::Half::negativeInfinity());
//   fill(logits, {{0, 0, 220}}, ml::Half::negativeInfinity());
//
// Offsets are in elements: index (i0, i1, ...) lives at i0*stride0 + i1*stride1 + ...; an
// index shorter than the strides uses only its own entries, a longer one ignores its extras.
// Writes are bounds-checked and type-checked (std::out_of_range, std::invalid_argument)
// rather than trusting the caller, and go straight to memory, reading the strides once.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "engine/core/vevader_error.h"
#include "ml/feature_provider.h"
#include "ml/model.h"
#include "ml/multi_array.h"

namespace engine {

namespace internal {

// The array itself for float32, int32 and float64; for float16, the array after checking that
// a 2-D plane of the shape (width = last dimension, height = product of the others) exists,
// else VevaderError::initializationError("MLMultiArray: Failed to initialize PixelBuffer").
ml::MultiArray createMultiArray(const std::vector<std::int64_t>& shape,
                                ml::MultiArrayDataType dataType);

template <typename T>
inline constexpr bool kIsElementType = std::is_same_v<T, ml::Half> || std::is_same_v<T, float> ||
                                       std::is_same_v<T, double> || std::is_same_v<T, std::int32_t>;

}  // namespace internal

// A zero-filled array of `shape` and `dataType`, then filled with `initialValue` when its
// C++ type is the element type (ml::Half, float, std::int32_t or double); a value of any other
// type fills nothing.
template <typename Value>
ml::MultiArray makeMultiArray(const std::vector<std::int64_t>& shape,
                              ml::MultiArrayDataType dataType, const Value& initialValue) {
  ml::MultiArray array = internal::createMultiArray(shape, dataType);
  if constexpr (internal::kIsElementType<Value>) {
    if (ml::MultiArrayDataTypeOf<Value>::value == dataType) {
      Value* data = array.dataAs<Value>();
      for (std::int64_t i = 0; i < array.count(); ++i) data[i] = initialValue;
    }
  }
  return array;
}

// An int32 array of shape [1, ..., 1, values.size()] with `dims` dimensions holding `values`.
// Throws std::invalid_argument for dims < 1 and std::out_of_range for a value outside int32.
ml::MultiArray multiArrayFrom(const std::vector<std::int64_t>& values, std::int64_t dims);

// The flat offset of `index` over the positions both it and the strides have (the array's own
// strides when none are given). Throws std::overflow_error on overflow.
std::int64_t linearOffset(const ml::MultiArray& array, std::span<const std::int64_t> index,
                          const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);

// Writes `value` at every index. Each index entry must lie inside its dimension and `Value`
// must be the element type.
template <typename Value>
void fill(ml::MultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes,
          const Value& value) {
  static_assert(internal::kIsElementType<Value>, "not an element type of a multi-array");
  Value* data = array.dataAs<Value>();
  const std::vector<std::int64_t>& shape = array.shape();
  const std::vector<std::int64_t>& strides = array.strides();
  for (const std::vector<std::int64_t>& index : indexes) {
    std::size_t rank = std::min(index.size(), strides.size());
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < rank; ++k) {
      if (index[k] < 0 || index[k] >= shape[k]) {
        throw std::out_of_range("Index entry " + std::to_string(index[k]) + " outside dimension " +
                                std::to_string(k) + " of size " + std::to_string(shape[k]));
      }
      offset += index[k] * strides[k];
    }
    data[offset] = value;
  }
}

// Writes `value` at [0, 0, i] for every i in [begin, end) of a [1, 1, n] float16 array.
// Throws std::invalid_argument for another shape and std::out_of_range for a range that
// leaves [0, n); an empty range writes nothing.
void fillLastDimension(ml::MultiArray& array, std::int64_t begin, std::int64_t end, ml::Half value);

// Reading an array back into plain values, element by element in row-major order over the
// shape (strides respected). These are what the sampler reads its top-k results with.
//   asIntArray:   int32 elements widened; any other type throws std::invalid_argument.
//   asFloatArray: float32 as is, float16 widened, int32 to the nearest float; float64 throws
//                 std::invalid_argument ("Unsupported data type").
//   asMultiArray: an independent contiguous copy of a float32, float16 or int32 array.
std::vector<std::int64_t> asIntArray(const ml::MultiArray& array);
std::vector<float> asFloatArray(const ml::MultiArray& array);
ml::MultiArray asMultiArray(const ml::MultiArray& array);

// Runs a prediction and returns its outputs; errors of the model pass through.
std::shared_ptr<ml::FeatureProvider> asyncPrediction(const ml::Model& model,
                                                     const ml::FeatureProvider& input);

}  // namespace engine
