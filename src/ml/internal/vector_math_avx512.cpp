// Compiled with AVX-512 enabled (see CMakeLists.txt); called only where the processor has it.
// GCC 12 warns of uninitialised values inside its own AVX-512 intrinsics (they start from
// deliberately undefined registers).
#if !defined(__clang__)  // a GCC warning that clang does not have
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#include <sleef.h>

#include "ml/internal/vector_math.h"
#include "ml/internal/vector_math_rows.h"

namespace ml::internal {
namespace {

struct Avx512 {
  using V = __m512;
  static constexpr int kWidth = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static void storeBf16(std::uint16_t* p, V v) {
    const __m512i bits = _mm512_castps_si512(v);
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
    const __m512i biased = _mm512_add_epi32(_mm512_add_epi32(bits, _mm512_set1_epi32(0x7FFF)), odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm512_cvtepi32_epi16(_mm512_srli_epi32(biased, 16)));
  }
  static V set1(float f) { return _mm512_set1_ps(f); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static float reduceMax(V v) { return _mm512_reduce_max_ps(v); }
  static float reduceAdd(V v) { return _mm512_reduce_add_ps(v); }
  static V exp(V v) { return Sleef_expf16_u10avx512f(v); }
  static V erf(V v) { return Sleef_erff16_u10avx512f(v); }
  static V log10(V v) { return Sleef_log10f16_u10avx512f(v); }
};

}  // namespace

const VectorMathRows kVectorMathAvx512 = rowsOf<Avx512>();

}  // namespace ml::internal
