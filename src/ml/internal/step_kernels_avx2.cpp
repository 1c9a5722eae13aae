// Compiled with AVX2, FMA and F16C enabled (see CMakeLists.txt); called only where the processor
// has them.
#include <immintrin.h>

#include "ml/internal/step_kernels_rows.h"

namespace ml::internal {
namespace {

// AVX2 traits for the shared kernel templates: eight float lanes, with 16-bit elements widened to
// floats as they are loaded. kWidth must divide the elements in a cache line, because rowGroup
// walks whole lines without a tail: 16 f32 elements take two loads, 32 half-width ones take four.
struct Avx2 {
  using V = __m256;
  static constexpr std::int64_t kWidth = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V loadFloat(const float* p) { return _mm256_loadu_ps(p); }
  static void storeFloat(float* p, V v) { _mm256_storeu_ps(p, v); }
  // Tails (count < kWidth) go through a zero-filled copy.
  static V loadFloatTail(const float* p, std::int64_t count) {
    // The copy keeps the load from reading past the end of the array, and the lanes left at zero
    // stand for absent elements.
    alignas(32) float lanes[kWidth] = {};
    __builtin_memcpy(lanes, p, static_cast<std::size_t>(count) * sizeof(float));
    return _mm256_load_ps(lanes);
  }
  // Writes count floats and no more, so memory after the tail stays untouched.
  static void storeFloatTail(float* p, std::int64_t count, V v) {
    alignas(32) float lanes[kWidth];
    _mm256_store_ps(lanes, v);
    __builtin_memcpy(p, lanes, static_cast<std::size_t>(count) * sizeof(float));
  }
  template <TensorType T>
  static V load(const std::byte* row, std::int64_t i) {
    if constexpr (T == TensorType::f32) {
      return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + i);
    } else {
      const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i * 2));
      if constexpr (T == TensorType::f16) {
        return _mm256_cvtph_ps(bits);
      } else {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), kBfloat16Shift));
      }
    }
  }
  template <TensorType T>
  static V loadTail(const std::byte* row, std::int64_t i, std::int64_t count) {
    // Sized for the widest type: a tail of three f16 values fills 6 bytes, and load then reads the
    // first 16 of the 32.
    alignas(32) std::byte lanes[kWidth * 4] = {};
    __builtin_memcpy(lanes, row + i * kElementBytes<T>,
                     static_cast<std::size_t>(count * kElementBytes<T>));
    return load<T>(lanes, 0);
  }
  static __m128 reduce4(V a, V b, V c, V d) { return reduce4x8(a, b, c, d); }
};

}  // namespace

const StepKernels kStepKernelsAvx2 = stepKernelsOf<Avx2>();

}  // namespace ml::internal
