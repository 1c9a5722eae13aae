/*
 * Provides the float kernels of a network's forward pass: dot products, matrix-vector products,
 * layer normalisation, GELU and softmax. The dot, axpy and matrix-vector entry points pick an AVX2
 * or a baseline build of one shared body on each call, while the layer-norm loops are built once.
 * GELU, exp and softmax hand their element work to the vector math routines, with softmax handling
 * infinite maxima here. Matrix-vector products and the pooled GELU split their range into chunks
 * that write disjoint outputs, so they need no lock. Nothing is allocated here, and callers own
 * every array.
 */
#include "ml/internal/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "ml/internal/vector_math.h"

namespace ml::internal {

namespace {

// Lanes of the independent partial sums: wide enough for one AVX-512 register or two AVX ones.
constexpr int kLanes = 16;
constexpr std::int64_t kElementGrain = 1 << 14;

}  // namespace

namespace {

// The hot element loops are written once as inline bodies and compiled twice: for the
// baseline x86-64 ISA and for AVX2, picked at run time. Both compile the same operations in
// the same order (no contraction into FMA, explicit partial sums), so results are identical.
#define ML_HOT [[gnu::always_inline]] inline

bool hasAvx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// Lane l sums the products at indices l, l + 16, l + 32 and so on; the lanes are then added in
// order, and the leftovers one by one. For n = 35, two rounds cover 0 to 31 and the tail adds 32
// to 34. Changing kLanes or this order changes the rounding, and so the result's last bits.
ML_HOT float dotBody(const float* a, const float* b, std::int64_t n) {
  float partial[kLanes] = {};
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) partial[l] += a[i + l] * b[i + l];
  }
  float sum = 0.0f;
  for (int l = 0; l < kLanes; ++l) sum += partial[l];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

ML_HOT void axpyBody(float alpha, const float* x, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

// Rows [begin, end) of y = W · x (or y += W · x).
ML_HOT void matrixVectorRowsBody(std::int64_t begin, std::int64_t end, std::int64_t cols,
                                 const float* w, const float* x, float* y, bool accumulate) {
  for (std::int64_t r = begin; r < end; ++r) {
    const float value = dotBody(w + r * cols, x, cols);
    // Without accumulate the old y[r] is never read, so y may start uninitialised. Either way y
    // must not overlap x, which later rows still read.
    y[r] = accumulate ? y[r] + value : value;
  }
}

// The always-inline body takes on this function's target, which is what gives it AVX2 code. The
// target leaves out FMA on purpose: with it the compiler could fuse the multiply and add, and
// results would differ from the baseline's.
[[gnu::target("avx2")]] float dotAvx2(const float* a, const float* b, std::int64_t n) {
  return dotBody(a, b, n);
}
[[gnu::target("avx2")]] void axpyAvx2(float alpha, const float* x, float* y, std::int64_t n) {
  axpyBody(alpha, x, y, n);
}
[[gnu::target("avx2")]] void matrixVectorRowsAvx2(std::int64_t begin, std::int64_t end,
                                                  std::int64_t cols, const float* w, const float* x,
                                                  float* y, bool accumulate) {
  matrixVectorRowsBody(begin, end, cols, w, x, y, accumulate);
}
}  // namespace

float dot(const float* a, const float* b, std::int64_t n) {
  return hasAvx2() ? dotAvx2(a, b, n) : dotBody(a, b, n);
}

void matrixVector(ThreadPool& pool, std::int64_t rows, std::int64_t cols, const float* w,
                  const float* x, float* y, bool accumulate) {
  constexpr std::int64_t kRowsPerChunk = 32;
  pool.parallelFor(rows, kRowsPerChunk, [&](std::int64_t begin, std::int64_t end) {
    if (hasAvx2()) {
      matrixVectorRowsAvx2(begin, end, cols, w, x, y, accumulate);
    } else {
      matrixVectorRowsBody(begin, end, cols, w, x, y, accumulate);
    }
  });
}

void axpy(float alpha, const float* x, float* y, std::int64_t n) {
  if (hasAvx2()) {
    axpyAvx2(alpha, x, y, n);
  } else {
    axpyBody(alpha, x, y, n);
  }
}

namespace {

float rowSum(const float* x, std::int64_t n) {
  float partial[kLanes] = {};
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) partial[l] += x[i + l];
  }
  float sum = 0.0f;
  for (int l = 0; l < kLanes; ++l) sum += partial[l];
  for (; i < n; ++i) sum += x[i];
  return sum;
}

// Subtracts the mean before squaring, which loses less precision than a mean of squares minus a
// squared mean.
float rowSquaredDeviation(const float* x, float mean, std::int64_t n) {
  float partial[kLanes] = {};
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const float d = x[i + l] - mean;
      partial[l] += d * d;
    }
  }
  float sum = 0.0f;
  for (int l = 0; l < kLanes; ++l) sum += partial[l];
  for (; i < n; ++i) sum += (x[i] - mean) * (x[i] - mean);
  return sum;
}

}  // namespace

// Each row's mean and variance are complete before its first output is written, so y may be x
// itself. A row {1, 3} has mean 2 and variance 1, giving about -gamma[0] + beta[0] and gamma[1] +
// beta[1]. In a constant row the epsilon keeps the scale finite, and the output is beta.
void layerNormBlock(std::int64_t rows, std::int64_t width, const float* x, float* y,
                    const float* gamma, const float* beta) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* in = x + r * width;
    float* out = y + r * width;
    const float mean = rowSum(in, width) / static_cast<float>(width);
    const float variance = rowSquaredDeviation(in, mean, width) / static_cast<float>(width);
    const float scale = 1.0f / std::sqrt(variance + kLayerNormEpsilon);
    for (std::int64_t i = 0; i < width; ++i) {
      out[i] = (in[i] - mean) * scale * gamma[i] + beta[i];
    }
  }
}

void layerNormRow(const float* x, float* y, std::int64_t width, StoredSpan gamma, StoredSpan beta) {
  const float mean = rowSum(x, width) / static_cast<float>(width);
  const float variance = rowSquaredDeviation(x, mean, width) / static_cast<float>(width);
  const float scale = 1.0f / std::sqrt(variance + kLayerNormEpsilon);
  for (std::int64_t i = 0; i < width; ++i) {
    y[i] = (x[i] - mean) * scale * gamma.at(i) + beta.at(i);
  }
}

void geluRow(float* x, std::int64_t n) {
  vectorGelu(x, n);
}

void gelu(ThreadPool& pool, std::int64_t count, float* x) {
  pool.parallelFor(count, kElementGrain,
                   [&](std::int64_t begin, std::int64_t end) { geluRow(x + begin, end - begin); });
}

void expInPlace(float* x, std::int64_t n) {
  vectorExp(x, n);
}

void softmax(float* x, std::int64_t n, float scale) {
  const float factor = softmaxNumerators(x, n, scale);
  // The infinite cases return exactly 1 with final weights already in x, so the extra pass is
  // skipped.
  if (factor != 1.0f) vectorScale(x, n, factor);
}

// Leaves unnormalised weights in x and returns the factor that makes them sum to one; a caller
// must apply it itself, as softmax does. Scores {0, 0} become {1, 1} with factor 0.5.
float softmaxNumerators(float* x, std::int64_t n, float scale, std::uint16_t* rounded) {
  const float maximum = vectorMax(x, n);
  if (maximum != -INFINITY && maximum != INFINITY) {
    return 1.0f / (rounded != nullptr ? vectorExpShiftedBf16(x, rounded, n, maximum, scale)
                                      : vectorExpShifted(x, n, maximum, scale));
  }
  if (maximum == -INFINITY) {
    // Every position excluded: no weight anywhere rather than NaN.
    std::fill(x, x + n, 0.0f);
  } else {
    // Overflowed scores (extreme weights can give them): the limit shares the weight among
    // the infinite ones; subtracting the maximum would give inf - inf = NaN.
    std::int64_t infinite = 0;
    for (std::int64_t i = 0; i < n; ++i) infinite += x[i] == INFINITY ? 1 : 0;
    // The maximum is infinite here, so the count is at least one. {inf, 2, inf} gives a share of
    // 0.5 and becomes {0.5, 0, 0.5}; a NaN score stays NaN.
    const float share = 1.0f / static_cast<float>(infinite);
    for (std::int64_t i = 0; i < n; ++i)
      x[i] = x[i] == INFINITY ? share : (x[i] != x[i] ? x[i] : 0.0f);
  }
  if (rounded != nullptr) vectorRoundToBf16(x, rounded, n);
  return 1.0f;
}

}  // namespace ml::internal
