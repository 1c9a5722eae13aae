#pragma once
// The vector bodies of step_kernels.h, written once over an instruction set's traits `Isa` and
// instantiated by each ISA's own file (compiled with that ISA enabled), as vector_math_rows.h
// does. Only for those files: everything here has internal linkage, and it calls no inline
// library template (std::fill and the like), so no ISA-specific copy of a shared function can
// be picked at link time for another file.
//
// Isa provides: V, kWidth, zero, set1, fmadd, loadFloat / storeFloat and their zero-filled
// tails loadFloatTail / storeFloatTail, load<T> / loadTail<T> (a stored row's elements as
// floats), and reduce4 (the lane sums of four vectors, in one fixed order of additions).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ml/half.h"
#include "ml/internal/step_kernels.h"

namespace ml::internal {
namespace {

constexpr std::int64_t kCacheLine = 64;
// Rows (or channels) per group: their loads of x are shared and their sums run side by side.
constexpr int kGroup = 4;
// How far ahead of the rows being read the prefetch reaches: the next group's rows.
constexpr std::int64_t kPrefetchGroups = 1;
constexpr int kBfloat16Shift = 16;

template <TensorType T>
constexpr std::int64_t kElementBytes = T == TensorType::f32 ? 4 : 2;

// The sums of the lanes of a, b, c and d, in that order; the same additions for each.
inline __m128 reduce4x8(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// out[j] = row j · x for the R rows at w, `pitchBytes` apart.
template <typename Isa, TensorType T, int R>
inline void rowGroup(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols, const float* x,
                     float* out) {
  using V = typename Isa::V;
  constexpr std::int64_t eb = kElementBytes<T>;
  constexpr std::int64_t kLine = kCacheLine / eb;  // elements per cache line of a row
  const std::byte* rows[R];
  V sums[R];
  for (int j = 0; j < R; ++j) {
    rows[j] = w + j * pitchBytes;
    sums[j] = Isa::zero();
  }
  const std::int64_t ahead = kPrefetchGroups * R * pitchBytes;
  std::int64_t i = 0;
  for (; i + kLine <= cols; i += kLine) {
    for (int j = 0; j < R; ++j) _mm_prefetch(rows[j] + ahead + i * eb, _MM_HINT_T0);
    for (std::int64_t u = 0; u < kLine; u += Isa::kWidth) {
      const V xv = Isa::loadFloat(x + i + u);
      for (int j = 0; j < R; ++j) {
        sums[j] = Isa::fmadd(Isa::template load<T>(rows[j], i + u), xv, sums[j]);
      }
    }
  }
  for (; i + Isa::kWidth <= cols; i += Isa::kWidth) {
    const V xv = Isa::loadFloat(x + i);
    for (int j = 0; j < R; ++j) {
      sums[j] = Isa::fmadd(Isa::template load<T>(rows[j], i), xv, sums[j]);
    }
  }
  if (i < cols) {
    const V xv = Isa::loadFloatTail(x + i, cols - i);
    for (int j = 0; j < R; ++j) {
      sums[j] = Isa::fmadd(Isa::template loadTail<T>(rows[j], i, cols - i), xv, sums[j]);
    }
  }
  if constexpr (R == kGroup) {
    _mm_storeu_ps(out, Isa::reduce4(sums[0], sums[1], sums[2], sums[3]));
  } else {
    for (int j = 0; j < R; ++j)
      out[j] = _mm_cvtss_f32(Isa::reduce4(sums[j], sums[j], sums[j], sums[j]));
  }
}

template <typename Isa, TensorType T>
void rowKernel(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols, const float* x,
               std::int64_t rows, float* out) {
  std::int64_t r = 0;
  for (; r + kGroup <= rows; r += kGroup) {
    rowGroup<Isa, T, kGroup>(w + r * pitchBytes, pitchBytes, cols, x, out + r);
  }
  for (; r < rows; ++r) rowGroup<Isa, T, 1>(w + r * pitchBytes, pitchBytes, cols, x, out + r);
}

// s[t] (first: =, else +=) Σ_j q[j] k_j[t], for G channel rows of type T; the rows at
// `prefetch` are fetched ahead.
template <typename Isa, TensorType T, int G>
inline void columnGroup(const std::byte* k, std::int64_t pitchBytes, std::int64_t n, const float* q,
                        float* s, bool first, const std::byte* prefetch) {
  using V = typename Isa::V;
  constexpr std::int64_t eb = kElementBytes<T>;
  constexpr std::int64_t kLine = kCacheLine / eb;
  const std::byte* rows[G];
  V qs[G];
  for (int j = 0; j < G; ++j) {
    rows[j] = k + j * pitchBytes;
    qs[j] = Isa::set1(q[j]);
  }
  std::int64_t t = 0;
  for (; t + Isa::kWidth <= n; t += Isa::kWidth) {
    if (prefetch != nullptr && t % kLine == 0) {
      for (int j = 0; j < G; ++j) _mm_prefetch(prefetch + j * pitchBytes + t * eb, _MM_HINT_T0);
    }
    V acc = first ? Isa::zero() : Isa::loadFloat(s + t);
    for (int j = 0; j < G; ++j) acc = Isa::fmadd(qs[j], Isa::template load<T>(rows[j], t), acc);
    Isa::storeFloat(s + t, acc);
  }
  if (t < n) {
    const std::int64_t count = n - t;
    V acc = first ? Isa::zero() : Isa::loadFloatTail(s + t, count);
    for (int j = 0; j < G; ++j) {
      acc = Isa::fmadd(qs[j], Isa::template loadTail<T>(rows[j], t, count), acc);
    }
    Isa::storeFloatTail(s + t, count, acc);
  }
}

template <typename Isa, TensorType T>
void columnKernel(const std::byte* k, std::int64_t channels, std::int64_t pitchBytes,
                  std::int64_t n, const float* q, float* s) {
  if (channels == 0) {
    for (std::int64_t t = 0; t < n; ++t) s[t] = 0.0f;
  }
  std::int64_t c = 0;
  for (; c + kGroup <= channels; c += kGroup) {
    const std::byte* next = c + 2 * kGroup <= channels ? k + (c + kGroup) * pitchBytes : nullptr;
    columnGroup<Isa, T, kGroup>(k + c * pitchBytes, pitchBytes, n, q + c, s, c == 0, next);
  }
  for (; c < channels; ++c) {
    columnGroup<Isa, T, 1>(k + c * pitchBytes, pitchBytes, n, q + c, s, c == 0, nullptr);
  }
}

template <typename Isa>
constexpr StepKernels stepKernelsOf() {
  return {{rowKernel<Isa, TensorType::f32>, rowKernel<Isa, TensorType::f16>,
           rowKernel<Isa, TensorType::bf16>},
          {columnKernel<Isa, TensorType::f32>, columnKernel<Isa, TensorType::f16>,
           columnKernel<Isa, TensorType::bf16>}};
}

}  // namespace
}  // namespace ml::internal
