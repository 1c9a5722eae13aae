#include "ml/internal/vector_math.h"

#include <cmath>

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

float scalarExpShifted(float* x, std::int64_t n, float maximum, float scale) {
  float sum = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(scale * (x[i] - maximum));
    sum += x[i];
  }
  return sum;
}

float scalarMax(const float* x, std::int64_t n) {
  float result = -INFINITY;
  for (std::int64_t i = 0; i < n; ++i) result = x[i] > result ? x[i] : result;
  return result;
}

void scalarScale(float* x, std::int64_t n, float factor) {
  for (std::int64_t i = 0; i < n; ++i) x[i] *= factor;
}

constexpr VectorMathRows kScalar{scalarExp,        scalarGelu, scalarLog10,
                                 scalarExpShifted, scalarMax,  scalarScale};

const VectorMathRows& rows() {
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

float vectorMax(const float* x, std::int64_t n) {
  return rows().max(x, n);
}

void vectorScale(float* x, std::int64_t n, float factor) {
  rows().scale(x, n, factor);
}

}  // namespace ml::internal
