/*
 * Runs exp, GELU, log10, max, scaling and the shifted exponentials of softmax over rows of floats.
 * Most public functions forward to a table of function pointers, picked on first use from what the
 * processor supports and kept for the life of the process. The scalar loops here fill the fallback
 * table, which uses the C library's functions. Rounding a row to bf16 bypasses the table and runs
 * the same loop on every processor.
 */
#include "ml/internal/vector_math.h"

#include <cmath>
#include <cstdint>

namespace ml::internal {

namespace {

constexpr float kInverseSqrt2 = 0.70710678118654752440f;

void scalarExp(float* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) x[i] = std::exp(x[i]);
}

void scalarGelu(float* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kInverseSqrt2));
}

void scalarLog10(float* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) x[i] = std::log10(x[i]);
}

// With `maximum` the row's largest element and a positive scale, the largest result is exp(0) = 1,
// so nothing overflows. For {1, 3}, maximum 3 and scale 1 the row becomes about {0.135, 1} and the
// sum is 1.135.
float scalarExpShifted(float* x, std::int64_t n, float maximum, float scale) {
  float sum = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(scale * (x[i] - maximum));
    sum += x[i];
  }
  return sum;
}

std::uint16_t roundToBf16(float f) {
  const auto bits = __builtin_bit_cast(std::uint32_t, f);
  // Adds just under half of the dropped 16 bits, plus one when the kept half is odd, so ties go to
  // even: 0x3F808000 gives 0x3F80, while 0x3F818000 carries into 0x3F82.
  return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

float scalarExpShiftedBf16(const float* x, std::uint16_t* rounded, std::int64_t n, float maximum,
                           float scale) {
  float sum = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    const float e = std::exp(scale * (x[i] - maximum));
    rounded[i] = roundToBf16(e);
    sum += e;
  }
  return sum;
}

float scalarMax(const float* x, std::int64_t n) {
  float result = -INFINITY;
  // A comparison with NaN is false, so NaN never replaces the running result; an empty row gives
  // -inf.
  for (std::int64_t i = 0; i < n; ++i) result = x[i] > result ? x[i] : result;
  return result;
}

void scalarScale(float* x, std::int64_t n, float factor) {
  for (std::int64_t i = 0; i < n; ++i) x[i] *= factor;
}

constexpr VectorMathRows kScalar{scalarExp,        scalarGelu,           scalarLog10,
                                 scalarExpShifted, scalarExpShiftedBf16, scalarMax,
                                 scalarScale};

const VectorMathRows& rows() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. It can hold a reference because every table has static storage.
  static const VectorMathRows& chosen = [&]() -> const VectorMathRows& {
    switch (vectorMathIsa()) {
      case VectorMathIsa::avx512:
        return kVectorMathAvx512;
      case VectorMathIsa::avx2:
        return kVectorMathAvx2;
      case VectorMathIsa::scalar:
        break;
    }
    return kScalar;
  }();
  return chosen;
}

}  // namespace

VectorMathIsa vectorMathIsa() {
  static const VectorMathIsa isa = [] {
    // The widest set is tested first, since a processor with AVX-512 normally reports AVX2 as
    // well. Both features of a pair must be present before its table may be called.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
      return VectorMathIsa::avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorMathIsa::avx2;
    return VectorMathIsa::scalar;
  }();
  return isa;
}

void vectorExp(float* x, std::int64_t n) {
  rows().exp(x, n);
}

void vectorGelu(float* x, std::int64_t n) {
  rows().gelu(x, n);
}

void vectorLog10(float* x, std::int64_t n) {
  rows().log10(x, n);
}

float vectorExpShifted(float* x, std::int64_t n, float maximum, float scale) {
  return rows().expShifted(x, n, maximum, scale);
}

float vectorExpShiftedBf16(const float* x, std::uint16_t* rounded, std::int64_t n, float maximum,
                           float scale) {
  return rows().expShiftedBf16(x, rounded, n, maximum, scale);
}

void vectorRoundToBf16(const float* x, std::uint16_t* rounded, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) rounded[i] = roundToBf16(x[i]);
}

float vectorMax(const float* x, std::int64_t n) {
  return rows().max(x, n);
}

void vectorScale(float* x, std::int64_t n, float factor) {
  rows().scale(x, n, factor);
}

}  // namespace ml::internal
