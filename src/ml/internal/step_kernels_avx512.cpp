// Compiled with AVX-512 (F, BW, VL), AVX2, FMA and F16C enabled (see CMakeLists.txt); called
// only where the processor has them. GCC 12 warns of uninitialised values inside its own
// AVX-512 intrinsics (they start from deliberately undefined registers).
#if !defined(__clang__)  // a GCC warning that clang does not have
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "ml/internal/step_kernels_rows.h"

namespace ml::internal {
namespace {

// The zero-masked forms of the conversions: GCC 12's unmasked ones start from an undefined
// register that its -Wuninitialized reports.
constexpr __mmask16 kAllLanes = 0xFFFF;

struct Avx512 {
  using V = __m512;
  static constexpr std::int64_t kWidth = 16;
  static __mmask16 first(std::int64_t count) { return static_cast<__mmask16>((1u << count) - 1); }
  template <TensorType T>
  static V widen(__m256i bits) {
    if constexpr (T == TensorType::f16) {
      return _mm512_maskz_cvtph_ps(kAllLanes, bits);
    } else {
      return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(
          kAllLanes, _mm512_maskz_cvtepu16_epi32(kAllLanes, bits), kBfloat16Shift));
    }
  }
  static __m256 fold(V v) {
    const __m512d pairs = _mm512_castps_pd(v);
    return _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, pairs, 0)),
                         _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, pairs, 1)));
  }

  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V loadFloat(const float* p) { return _mm512_loadu_ps(p); }
  static void storeFloat(float* p, V v) { _mm512_storeu_ps(p, v); }
  // Tails (count < kWidth) through masked loads and stores.
  static V loadFloatTail(const float* p, std::int64_t count) {
    return _mm512_maskz_loadu_ps(first(count), p);
  }
  static void storeFloatTail(float* p, std::int64_t count, V v) {
    _mm512_mask_storeu_ps(p, first(count), v);
  }
  template <TensorType T>
  static V load(const std::byte* row, std::int64_t i) {
    if constexpr (T == TensorType::f32) {
      return _mm512_loadu_ps(reinterpret_cast<const float*>(row) + i);
    } else {
      return widen<T>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i * 2)));
    }
  }
  template <TensorType T>
  static V loadTail(const std::byte* row, std::int64_t i, std::int64_t count) {
    if constexpr (T == TensorType::f32) {
      return _mm512_maskz_loadu_ps(first(count), reinterpret_cast<const float*>(row) + i);
    } else {
      return widen<T>(_mm256_maskz_loadu_epi16(first(count), row + i * 2));
    }
  }
  static __m128 reduce4(V a, V b, V c, V d) {
    return reduce4x8(fold(a), fold(b), fold(c), fold(d));
  }
};

}  // namespace

const StepKernels kStepKernelsAvx512 = stepKernelsOf<Avx512>();

}  // namespace ml::internal
