#pragma once
// internal vector math: exp, GELU (through erf) and log10 over rows of floats, vectorised
// with SLEEF (its AVX-512 or AVX2 functions, picked by the processor at run time; 1-ulp
// accuracy). A row's tail runs through the same vector function on a padded copy, so an
// element gives the same bits wherever it stands in a row. Without AVX2 the C library's
// scalar functions are used.
//
//   vectorGelu(hidden, rows * width);
//   const float sum = vectorExpShifted(row, n, maximum, scale);  // softmax's exponentials

#include <cstdint>

namespace ml::internal {

// x = exp(x).
void vectorExp(float* x, std::int64_t n);
// x = 0.5 x (1 + erf(x / sqrt 2)).
void vectorGelu(float* x, std::int64_t n);
// x = log10(x).
void vectorLog10(float* x, std::int64_t n);
// x = exp(scale * (x - maximum)), returning the sum of the results (maximum finite).
float vectorExpShifted(float* x, std::int64_t n, float maximum, float scale);
// The same results rounded to bf16 (to nearest even) into `rounded`, x left as it was; the
// sum is of the fp32 results.
float vectorExpShiftedBf16(const float* x, std::uint16_t* rounded, std::int64_t n, float maximum,
                           float scale);
// rounded = x rounded to bf16, to nearest even.
void vectorRoundToBf16(const float* x, std::uint16_t* rounded, std::int64_t n);

// The largest element, NaN left out (-inf for a row of NaN or -inf only).
float vectorMax(const float* x, std::int64_t n);
// x = factor · x.
void vectorScale(float* x, std::int64_t n, float factor);

// The widest set of functions this processor runs.
enum class VectorMathIsa { scalar, avx2, avx512 };
VectorMathIsa vectorMathIsa();

// One instruction set's row functions; each ISA's are compiled in a file of their own with
// that ISA enabled (vector_math_avx2.cpp, vector_math_avx512.cpp).
struct VectorMathRows {
  void (*exp)(float* x, std::int64_t n);
  void (*gelu)(float* x, std::int64_t n);
  void (*log10)(float* x, std::int64_t n);
  float (*expShifted)(float* x, std::int64_t n, float maximum, float scale);
  float (*expShiftedBf16)(const float* x, std::uint16_t* rounded, std::int64_t n, float maximum,
                          float scale);
  float (*max)(const float* x, std::int64_t n);
  void (*scale)(float* x, std::int64_t n, float factor);
};
extern const VectorMathRows kVectorMathAvx2;
extern const VectorMathRows kVectorMathAvx512;

}  // namespace ml::internal
