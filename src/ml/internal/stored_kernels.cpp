/*
 * Adds a scaled row of stored weights to a float vector, using the widest instruction set allowed.
 * The processor is examined to set a process-wide choice, which storedAxpy reads on each call to
 * select a body. The vector bodies widen the weights to floats as they load them and leave the
 * remainder to StoredSpan::at, the same reader the portable body uses.
 */
#include "ml/internal/stored_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ml/internal/cpu_features.h"

namespace ml::internal {

namespace {

constexpr int kBfloat16Shift = 16;

// Tests from the widest set down. F16C and FMA are asked for separately because the vector bodies
// use both, and an unsupported instruction would stop the process.
VectorIsa detectIsa() {
  // The step kernels' masked 16-bit loads need BW and VL, which every AVX-512 desktop and
  // server processor has.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && cpuHasF16c() && __builtin_cpu_supports("fma")) {
    return VectorIsa::avx512;
  }
  if (__builtin_cpu_supports("avx2") && cpuHasF16c() && __builtin_cpu_supports("fma")) {
    return VectorIsa::avx2;
  }
  return VectorIsa::portable;
}

// Being local to the function, the static is initialised on first use, so even a caller running
// during another file's static initialisation finds the choice made.
std::atomic<VectorIsa>& chosenIsa() {
  static std::atomic<VectorIsa> isa{detectIsa()};
  return isa;
}

// ---------------------------------------------------------------- portable

void portableAxpy(float alpha, StoredSpan w, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] += alpha * w.at(i);
}

// ---------------------------------------------------------------- AVX2 + F16C

constexpr std::int64_t kAvx2Width = 8;

// Reads eight elements from index i whatever the type, so the caller must have i + 8 <= n.
[[gnu::target("avx2,f16c,fma")]] inline __m256 load8(StoredSpan w, std::int64_t i) {
  switch (w.type()) {
    case TensorType::f32:
      return _mm256_loadu_ps(static_cast<const float*>(w.data()) + i);
    case TensorType::f16:
      return _mm256_cvtph_ps(_mm_loadu_si128(
          reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(w.data()) + i)));
    case TensorType::bf16:
      // A bf16 value is the upper half of a float: 0x3F80 widens to 0x00003F80, and the shift
      // makes it 0x3F800000, which is 1.0f.
      return _mm256_castsi256_ps(_mm256_slli_epi32(
          _mm256_cvtepu16_epi32(_mm_loadu_si128(
              reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(w.data()) + i))),
          kBfloat16Shift));
  }
  return _mm256_setzero_ps();
}

// For n = 20 the vector loop covers elements 0 to 15 and the scalar loop 16 to 19, so nothing past
// n is read or written.
[[gnu::target("avx2,f16c,fma")]] void avx2Axpy(float alpha, StoredSpan w, float* y,
                                               std::int64_t n) {
  const __m256 a = _mm256_set1_ps(alpha);
  std::int64_t i = 0;
  for (; i + kAvx2Width <= n; i += kAvx2Width) {
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, load8(w, i), _mm256_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] += alpha * w.at(i);
}

// ---------------------------------------------------------------- AVX-512

constexpr std::int64_t kAvx512Width = 16;
// The zero-masked forms of the conversions: GCC 12's unmasked ones start from an undefined
// register that its -Wuninitialized reports.
constexpr __mmask16 kAllLanes = 0xFFFF;

// The sixteen-lane counterpart of load8; it needs i + 16 <= n.
[[gnu::target("avx512f")]] inline __m512 load16(StoredSpan w, std::int64_t i) {
  switch (w.type()) {
    case TensorType::f32:
      return _mm512_loadu_ps(static_cast<const float*>(w.data()) + i);
    case TensorType::f16:
      return _mm512_maskz_cvtph_ps(kAllLanes,
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                       static_cast<const std::uint16_t*>(w.data()) + i)));
    case TensorType::bf16:
      return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(
          kAllLanes,
          _mm512_maskz_cvtepu16_epi32(kAllLanes,
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                          static_cast<const std::uint16_t*>(w.data()) + i))),
          kBfloat16Shift));
  }
  return _mm512_setzero_ps();
}

[[gnu::target("avx512f")]] void avx512Axpy(float alpha, StoredSpan w, float* y, std::int64_t n) {
  const __m512 a = _mm512_set1_ps(alpha);
  std::int64_t i = 0;
  for (; i + kAvx512Width <= n; i += kAvx512Width) {
    _mm512_storeu_ps(y + i, _mm512_fmadd_ps(a, load16(w, i), _mm512_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] += alpha * w.at(i);
}

}  // namespace

VectorIsa vectorIsa() {
  // Relaxed order is enough because the value stands alone: no other data is published through it.
  return chosenIsa().load(std::memory_order_relaxed);
}

void restrictVectorIsa(VectorIsa widest) {
  // std::min relies on VectorIsa being declared from narrowest to widest. The limit is applied to
  // what the processor has, not to the current choice, so a later call with a wider value lifts an
  // earlier restriction.
  chosenIsa().store(std::min(widest, detectIsa()), std::memory_order_relaxed);
}

void storedAxpy(float alpha, StoredSpan w, float* y, std::int64_t n) {
  switch (vectorIsa()) {
    case VectorIsa::avx512:
      return avx512Axpy(alpha, w, y, n);
    case VectorIsa::avx2:
      return avx2Axpy(alpha, w, y, n);
    case VectorIsa::portable:
      break;
  }
  // The portable case breaks out of the switch to arrive here.
  portableAxpy(alpha, w, y, n);
}

}  // namespace ml::internal
