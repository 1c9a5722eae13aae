#pragma once
// internal kernels: the numeric building blocks of the networks, all fp32.
//
// Matrices are row-major. A Linear layer's weight is [out, in] (one row per output), so
// y = x · Wᵀ + b; products over many rows go through products.h, single rows through
// matrixVector(). Row-wise kernels (layer norm, softmax, GELU) split their rows over the
// thread pool.
//
//   layerNormBlock(rows, width, x, y, gamma, beta);

#include <cstdint>

#include "ml/internal/tensor.h"
#include "ml/internal/thread_pool.h"

namespace ml::internal {

// rows x width: y[r] = (x[r] - mean) / sqrt(var + eps) * gamma + beta on the calling thread
// (the loops that finish rows norm them), in place allowed.
void layerNormBlock(std::int64_t rows, std::int64_t width, const float* x, float* y,
                    const float* gamma, const float* beta);
// One row of layer norm with stored gamma and beta (a decoder step's serial part).
void layerNormRow(const float* x, float* y, std::int64_t width, StoredSpan gamma, StoredSpan beta);
// x = 0.5 x (1 + erf(x / sqrt 2)), in place.
void gelu(ThreadPool& pool, std::int64_t count, float* x);
// gelu() of n elements on the calling thread.
void geluRow(float* x, std::int64_t n);
// y[rows] (+)= W[rows x cols] · x on the pool's threads. For single-token steps: the
// product is bound by reading W once, and BLAS's own threads wake too slowly for the many
// small products of one step.
void matrixVector(ThreadPool& pool, std::int64_t rows, std::int64_t cols, const float* w,
                  const float* x, float* y, bool accumulate);
// One row of softmax of scale · x in place (scale > 0).
void softmax(float* x, std::int64_t n, float scale = 1.0f);
// Softmax of scale · x in place but for its division by the sum: returns the factor
// (1 / sum) that the row's weights take, 1 where the row is already whole (the special
// rows of softmax()). Lets a product of the weights divide its fewer outputs instead.
// Given `rounded`, the numerators go there rounded to bf16 (for a bf16 product), and x is
// scratch.
float softmaxNumerators(float* x, std::int64_t n, float scale, std::uint16_t* rounded = nullptr);
// exp of every element, in place (SLEEF's, within 1 ulp; +inf where exp leaves the float
// range, subnormal results where it nears 0).
void expInPlace(float* x, std::int64_t n);
// Dot product with several independent accumulators (vectorisable without reassociation).
float dot(const float* a, const float* b, std::int64_t n);
// y += alpha * x
void axpy(float alpha, const float* x, float* y, std::int64_t n);

constexpr float kLayerNormEpsilon = 1e-5f;

}  // namespace ml::internal
