/*
 * Both reductions run whole blocks of eight, fold the leftover values into lane 0 and then combine
 * the lanes. With 19 values, two blocks cover indexes 0 to 15 and the tail loop takes 16 to 18.
 */
#include "engine/decoding/vector_math.h"

#include <cmath>
#include <limits>

namespace engine::internal {

namespace {
constexpr std::size_t kLanes = 8;
}  // namespace

float maximum(std::span<const float> values) {
  float lanes[kLanes];
  for (float& lane : lanes) lane = -std::numeric_limits<float>::infinity();
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      float v = values[i + j];
      // A comparison with NaN is false, so the lane keeps its value; written as lane > v ? lane :
      // v, it would let NaN in.
      lanes[j] = v > lanes[j] ? v : lanes[j];
    }
  }
  for (; i < n; ++i) lanes[0] = values[i] > lanes[0] ? values[i] : lanes[0];
  float result = lanes[0];
  for (std::size_t j = 1; j < kLanes; ++j) result = lanes[j] > result ? lanes[j] : result;
  return result;
}

float sumOfExp(std::span<const float> values, float shift, std::span<float> out) {
  float lanes[kLanes] = {};
  const std::size_t n = values.size();
  // Only emptiness is tested, so a non-empty `out` must have room for n values.
  const bool keep = !out.empty();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      float e = std::exp(values[i + j] - shift);
      if (keep) out[i + j] = e;
      lanes[j] += e;
    }
  }
  for (; i < n; ++i) {
    float e = std::exp(values[i] - shift);
    if (keep) out[i] = e;
    lanes[0] += e;
  }
  float sum = 0;
  for (float lane : lanes) sum += lane;
  return sum;
}

}  // namespace engine::internal
