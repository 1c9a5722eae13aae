// Compiled with AVX2 and FMA enabled (see CMakeLists.txt); called only where the processor has
// them.
#include <immintrin.h>
#include <sleef.h>

#include "ml/internal/vector_math.h"
#include "ml/internal/vector_math_rows.h"

namespace ml::internal {
namespace {

// The AVX2 traits that rowsOf turns into row functions. Loads and stores are the unaligned forms,
// so a row may start at any float.
struct Avx2 {
  using V = __m256;
  static constexpr int kWidth = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static void storeBf16(std::uint16_t* p, V v) {
    const __m256i bits = _mm256_castps_si256(v);
    // The lowest bit that survives the shift; adding it with 0x7FFF sends ties to even, as
    // roundToBf16 does.
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    const __m256i biased = _mm256_add_epi32(_mm256_add_epi32(bits, _mm256_set1_epi32(0x7FFF)), odd);
    const __m256i high = _mm256_srli_epi32(biased, 16);  // at most 0xFFFF: packs unsaturated
    // The two 128-bit halves are packed separately because the 256-bit pack works within lanes and
    // would interleave them; this way the eight results keep their order.
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(p),
        _mm_packus_epi32(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1)));
  }
  static V set1(float f) { return _mm256_set1_ps(f); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  // The instruction returns its second operand when either is NaN, so the operand order matters:
  // maxRow passes the running best second to keep it.
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static float reduceMax(V v) {
    const __m128 quad = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_max_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_max_ss(pair, _mm_movehdup_ps(pair)));
  }
  // Folds 8 lanes to 4, 2 and 1, adding in the order ((v0+v4)+(v2+v6))+((v1+v5)+(v3+v7)). Rounding
  // can therefore differ from a left-to-right sum.
  static float reduceAdd(V v) {
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_movehdup_ps(pair)));
  }
  static V exp(V v) { return Sleef_expf8_u10avx2(v); }
  static V erf(V v) { return Sleef_erff8_u10avx2(v); }
  static V log10(V v) { return Sleef_log10f8_u10avx2(v); }
};

}  // namespace

// rowsOf is constexpr and yields only function addresses, so the table is initialised without
// running AVX2 code at startup. The declaration in vector_math.h gives this const external
// linkage.
const VectorMathRows kVectorMathAvx2 = rowsOf<Avx2>();

}  // namespace ml::internal
