#include "ml/internal/step_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ml/internal/stored_kernels.h"

namespace ml::internal {

namespace {

constexpr int kBfloat16Shift = 16;
constexpr std::int64_t kCacheLine = 64;
// Rows (or channels) per group: their loads of x are shared and their sums run side by side.
constexpr int kGroup = 4;
// How far ahead of the rows being read the prefetch reaches: the next group's rows.
constexpr std::int64_t kPrefetchGroups = 1;
constexpr std::uint16_t kHalfExponentMask = 0x7C00;

template <TensorType T>
constexpr std::int64_t kElementBytes = T == TensorType::f32 ? 4 : 2;

template <TensorType T>
float scalarLoad(const std::byte* row, std::int64_t i) {
  if constexpr (T == TensorType::f32) {
    float value;
    std::memcpy(&value, row + i * 4, sizeof value);
    return value;
  } else {
    std::uint16_t bits;
    std::memcpy(&bits, row + i * 2, sizeof bits);
    if constexpr (T == TensorType::f16) {
      return Half::fromBits(bits).toFloat();
    } else {
      return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << kBfloat16Shift);
    }
  }
}

// out[r] = row r · x for r < rows; rows `pitchBytes` apart.
using RowKernel = void (*)(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols,
                           const float* x, std::int64_t rows, float* out);

// ---------------------------------------------------------------- portable

template <TensorType T>
void portableRows(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols, const float* x,
                  std::int64_t rows, float* out) {
  constexpr int kLanes = 8;
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::byte* row = w + r * pitchBytes;
    const StoredSpan span(T, row);
    float partial[kLanes] = {};
    float converted[kLanes];
    std::int64_t i = 0;
    for (; i + kLanes <= cols; i += kLanes) {
      span.toFloat(i, kLanes, converted);  // F16C where the processor has it
      for (int l = 0; l < kLanes; ++l) partial[l] += converted[l] * x[i + l];
    }
    for (int l = 0; i < cols; ++i, ++l) partial[l] += scalarLoad<T>(row, i) * x[i];
    float sum = 0.0f;
    for (float p : partial) sum += p;
    out[r] = sum;
  }
}

void portableColumns(const Half* k, std::int64_t channels, std::int64_t pitch, std::int64_t n,
                     const float* q, float* s) {
  std::fill(s, s + n, 0.0f);
  for (std::int64_t c = 0; c < channels; ++c) {
    const Half* row = k + c * pitch;
    for (std::int64_t t = 0; t < n; ++t) s[t] += q[c] * row[t].toFloat();
  }
}

// ---------------------------------------------------------------- AVX2 + F16C

#define QUILLO_AVX2 [[gnu::target("avx2,f16c,fma")]]

constexpr std::int64_t kAvx2Lanes = 8;

template <TensorType T>
QUILLO_AVX2 inline __m256 load8(const std::byte* row, std::int64_t i) {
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

// Elements [i, i + count) of a row, count < 8, zero-filled to eight lanes.
template <TensorType T>
QUILLO_AVX2 inline __m256 load8Tail(const std::byte* row, std::int64_t i, std::int64_t count) {
  alignas(32) float lanes[kAvx2Lanes] = {};
  for (std::int64_t l = 0; l < count; ++l) lanes[l] = scalarLoad<T>(row, i + l);
  return _mm256_load_ps(lanes);
}

QUILLO_AVX2 inline __m256 loadFloatTail(const float* x, std::int64_t count) {
  alignas(32) float lanes[kAvx2Lanes] = {};
  std::copy_n(x, count, lanes);
  return _mm256_load_ps(lanes);
}

// The sums of the lanes of a, b, c and d, in that order; the same additions for each.
QUILLO_AVX2 inline __m128 reduce4(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

template <TensorType T, int R>
QUILLO_AVX2 inline void avx2Group(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols,
                                  const float* x, float* out) {
  constexpr std::int64_t eb = kElementBytes<T>;
  constexpr std::int64_t kLine = kCacheLine / eb;  // elements per cache line of a row
  const std::byte* rows[R];
  __m256 sums[R];
  for (int j = 0; j < R; ++j) {
    rows[j] = w + j * pitchBytes;
    sums[j] = _mm256_setzero_ps();
  }
  const std::int64_t ahead = kPrefetchGroups * R * pitchBytes;
  std::int64_t i = 0;
  for (; i + kLine <= cols; i += kLine) {
    for (int j = 0; j < R; ++j) _mm_prefetch(rows[j] + ahead + i * eb, _MM_HINT_T0);
    for (std::int64_t u = 0; u < kLine; u += kAvx2Lanes) {
      const __m256 xv = _mm256_loadu_ps(x + i + u);
      for (int j = 0; j < R; ++j) sums[j] = _mm256_fmadd_ps(load8<T>(rows[j], i + u), xv, sums[j]);
    }
  }
  for (; i + kAvx2Lanes <= cols; i += kAvx2Lanes) {
    const __m256 xv = _mm256_loadu_ps(x + i);
    for (int j = 0; j < R; ++j) sums[j] = _mm256_fmadd_ps(load8<T>(rows[j], i), xv, sums[j]);
  }
  if (i < cols) {
    const __m256 xv = loadFloatTail(x + i, cols - i);
    for (int j = 0; j < R; ++j) {
      sums[j] = _mm256_fmadd_ps(load8Tail<T>(rows[j], i, cols - i), xv, sums[j]);
    }
  }
  if constexpr (R == kGroup) {
    _mm_storeu_ps(out, reduce4(sums[0], sums[1], sums[2], sums[3]));
  } else {
    for (int j = 0; j < R; ++j) {
      out[j] = _mm_cvtss_f32(reduce4(sums[j], sums[j], sums[j], sums[j]));
    }
  }
}

template <TensorType T>
QUILLO_AVX2 void avx2Rows(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols,
                          const float* x, std::int64_t rows, float* out) {
  std::int64_t r = 0;
  for (; r + kGroup <= rows; r += kGroup) {
    avx2Group<T, kGroup>(w + r * pitchBytes, pitchBytes, cols, x, out + r);
  }
  for (; r < rows; ++r) avx2Group<T, 1>(w + r * pitchBytes, pitchBytes, cols, x, out + r);
}

// s[t] (first: =, else +=) Σ_j q[j] k_j[t], for G channel rows.
template <int G>
QUILLO_AVX2 inline void avx2ColumnGroup(const Half* k, std::int64_t pitch, std::int64_t n,
                                        const float* q, float* s, bool first,
                                        const Half* prefetch) {
  constexpr std::int64_t kLine = kCacheLine / 2;
  const std::uint16_t* rows[G];
  __m256 qs[G];
  for (int j = 0; j < G; ++j) {
    rows[j] = reinterpret_cast<const std::uint16_t*>(k + j * pitch);
    qs[j] = _mm256_set1_ps(q[j]);
  }
  const auto* next = reinterpret_cast<const std::uint16_t*>(prefetch);
  std::int64_t t = 0;
  for (; t + kAvx2Lanes <= n; t += kAvx2Lanes) {
    if (next != nullptr && t % kLine == 0) {
      for (int j = 0; j < G; ++j) _mm_prefetch(next + j * pitch + t, _MM_HINT_T0);
    }
    __m256 acc = first ? _mm256_setzero_ps() : _mm256_loadu_ps(s + t);
    for (int j = 0; j < G; ++j) {
      acc = _mm256_fmadd_ps(
          qs[j], _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + t))),
          acc);
    }
    _mm256_storeu_ps(s + t, acc);
  }
  for (; t < n; ++t) {
    float acc = first ? 0.0f : s[t];
    for (int j = 0; j < G; ++j) acc = std::fma(q[j], Half::fromBits(rows[j][t]).toFloat(), acc);
    s[t] = acc;
  }
}

QUILLO_AVX2 void avx2Columns(const Half* k, std::int64_t channels, std::int64_t pitch,
                             std::int64_t n, const float* q, float* s) {
  if (channels == 0) std::fill(s, s + n, 0.0f);
  std::int64_t c = 0;
  for (; c + kGroup <= channels; c += kGroup) {
    const Half* next = c + 2 * kGroup <= channels ? k + (c + kGroup) * pitch : nullptr;
    avx2ColumnGroup<kGroup>(k + c * pitch, pitch, n, q + c, s, c == 0, next);
  }
  for (; c < channels; ++c) avx2ColumnGroup<1>(k + c * pitch, pitch, n, q + c, s, c == 0, nullptr);
}

QUILLO_AVX2 inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The 8 x 8 tiles of both transposes; the ragged edges go through the scalar loops.
QUILLO_AVX2 void avx2TransposeToHalf(const float* src, std::int64_t srcPitch, std::int64_t rows,
                                     std::int64_t cols, Half* dst, std::int64_t dstPitch) {
  for (std::int64_t t = 0; t + kAvx2Lanes <= rows; t += kAvx2Lanes) {
    for (std::int64_t c = 0; c + kAvx2Lanes <= cols; c += kAvx2Lanes) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + (t + i) * srcPitch + c);
      transpose8(r);
      for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (c + i) * dstPitch + t),
                         _mm256_cvtps_ph(r[i], _MM_FROUND_TO_NEAREST_INT));
      }
    }
  }
}

QUILLO_AVX2 void avx2TransposeHalfToFloat(const Half* src, std::int64_t srcPitch, std::int64_t rows,
                                          std::int64_t cols, float* dst, std::int64_t dstPitch) {
  for (std::int64_t t = 0; t + kAvx2Lanes <= rows; t += kAvx2Lanes) {
    for (std::int64_t c = 0; c + kAvx2Lanes <= cols; c += kAvx2Lanes) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) {
        r[i] = _mm256_cvtph_ps(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (t + i) * srcPitch + c)));
      }
      transpose8(r);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + (c + i) * dstPitch + t, r[i]);
    }
  }
}

// ---------------------------------------------------------------- AVX-512

#define QUILLO_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx2,f16c,fma")]]

constexpr std::int64_t kAvx512Lanes = 16;
// The zero-masked forms of the conversions: GCC 12's unmasked ones start from an undefined
// register that its -Wuninitialized reports.
constexpr __mmask16 kAllLanes = 0xFFFF;

template <TensorType T>
QUILLO_AVX512 inline __m512 widen16(__m256i bits) {
  if constexpr (T == TensorType::f16) {
    return _mm512_maskz_cvtph_ps(kAllLanes, bits);
  } else {
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(
        kAllLanes, _mm512_maskz_cvtepu16_epi32(kAllLanes, bits), kBfloat16Shift));
  }
}

template <TensorType T>
QUILLO_AVX512 inline __m512 load16(const std::byte* row, std::int64_t i) {
  if constexpr (T == TensorType::f32) {
    return _mm512_loadu_ps(reinterpret_cast<const float*>(row) + i);
  } else {
    return widen16<T>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i * 2)));
  }
}

template <TensorType T>
QUILLO_AVX512 inline __m512 load16Masked(const std::byte* row, std::int64_t i, __mmask16 mask) {
  if constexpr (T == TensorType::f32) {
    return _mm512_maskz_loadu_ps(mask, reinterpret_cast<const float*>(row) + i);
  } else {
    return widen16<T>(_mm256_maskz_loadu_epi16(mask, row + i * 2));
  }
}

QUILLO_AVX512 inline __m256 fold(__m512 v) {
  const __m512d pairs = _mm512_castps_pd(v);
  return _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, pairs, 0)),
                       _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, pairs, 1)));
}

template <TensorType T, int R>
QUILLO_AVX512 inline void avx512Group(const std::byte* w, std::int64_t pitchBytes,
                                      std::int64_t cols, const float* x, float* out) {
  constexpr std::int64_t eb = kElementBytes<T>;
  constexpr std::int64_t kLine = kCacheLine / eb;
  const std::byte* rows[R];
  __m512 sums[R];
  for (int j = 0; j < R; ++j) {
    rows[j] = w + j * pitchBytes;
    sums[j] = _mm512_setzero_ps();
  }
  const std::int64_t ahead = kPrefetchGroups * R * pitchBytes;
  std::int64_t i = 0;
  for (; i + kLine <= cols; i += kLine) {
    for (int j = 0; j < R; ++j) _mm_prefetch(rows[j] + ahead + i * eb, _MM_HINT_T0);
    for (std::int64_t u = 0; u < kLine; u += kAvx512Lanes) {
      const __m512 xv = _mm512_loadu_ps(x + i + u);
      for (int j = 0; j < R; ++j) {
        sums[j] = _mm512_fmadd_ps(load16<T>(rows[j], i + u), xv, sums[j]);
      }
    }
  }
  for (; i + kAvx512Lanes <= cols; i += kAvx512Lanes) {
    const __m512 xv = _mm512_loadu_ps(x + i);
    for (int j = 0; j < R; ++j) sums[j] = _mm512_fmadd_ps(load16<T>(rows[j], i), xv, sums[j]);
  }
  if (i < cols) {
    const auto mask = static_cast<__mmask16>((1u << (cols - i)) - 1);
    const __m512 xv = _mm512_maskz_loadu_ps(mask, x + i);
    for (int j = 0; j < R; ++j) {
      sums[j] = _mm512_fmadd_ps(load16Masked<T>(rows[j], i, mask), xv, sums[j]);
    }
  }
  if constexpr (R == kGroup) {
    _mm_storeu_ps(out, reduce4(fold(sums[0]), fold(sums[1]), fold(sums[2]), fold(sums[3])));
  } else {
    for (int j = 0; j < R; ++j) {
      const __m256 folded = fold(sums[j]);
      out[j] = _mm_cvtss_f32(reduce4(folded, folded, folded, folded));
    }
  }
}

template <TensorType T>
QUILLO_AVX512 void avx512Rows(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols,
                              const float* x, std::int64_t rows, float* out) {
  std::int64_t r = 0;
  for (; r + kGroup <= rows; r += kGroup) {
    avx512Group<T, kGroup>(w + r * pitchBytes, pitchBytes, cols, x, out + r);
  }
  for (; r < rows; ++r) avx512Group<T, 1>(w + r * pitchBytes, pitchBytes, cols, x, out + r);
}

template <int G>
QUILLO_AVX512 inline void avx512ColumnGroup(const Half* k, std::int64_t pitch, std::int64_t n,
                                            const float* q, float* s, bool first,
                                            const Half* prefetch) {
  constexpr std::int64_t kLine = kCacheLine / 2;
  const std::byte* rows[G];
  __m512 qs[G];
  for (int j = 0; j < G; ++j) {
    rows[j] = reinterpret_cast<const std::byte*>(k + j * pitch);
    qs[j] = _mm512_set1_ps(q[j]);
  }
  const auto* next = reinterpret_cast<const std::byte*>(prefetch);
  std::int64_t t = 0;
  for (; t + kAvx512Lanes <= n; t += kAvx512Lanes) {
    if (next != nullptr && t % kLine == 0) {
      for (int j = 0; j < G; ++j) _mm_prefetch(next + (j * pitch + t) * 2, _MM_HINT_T0);
    }
    __m512 acc = first ? _mm512_setzero_ps() : _mm512_loadu_ps(s + t);
    for (int j = 0; j < G; ++j) {
      acc = _mm512_fmadd_ps(qs[j], load16<TensorType::f16>(rows[j], t), acc);
    }
    _mm512_storeu_ps(s + t, acc);
  }
  if (t < n) {
    const auto mask = static_cast<__mmask16>((1u << (n - t)) - 1);
    __m512 acc = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(mask, s + t);
    for (int j = 0; j < G; ++j) {
      acc = _mm512_fmadd_ps(qs[j], load16Masked<TensorType::f16>(rows[j], t, mask), acc);
    }
    _mm512_mask_storeu_ps(s + t, mask, acc);
  }
}

QUILLO_AVX512 void avx512Columns(const Half* k, std::int64_t channels, std::int64_t pitch,
                                 std::int64_t n, const float* q, float* s) {
  if (channels == 0) std::fill(s, s + n, 0.0f);
  std::int64_t c = 0;
  for (; c + kGroup <= channels; c += kGroup) {
    const Half* next = c + 2 * kGroup <= channels ? k + (c + kGroup) * pitch : nullptr;
    avx512ColumnGroup<kGroup>(k + c * pitch, pitch, n, q + c, s, c == 0, next);
  }
  for (; c < channels; ++c) {
    avx512ColumnGroup<1>(k + c * pitch, pitch, n, q + c, s, c == 0, nullptr);
  }
}

// ---------------------------------------------------------------- dispatch

template <TensorType T>
RowKernel rowKernel() {
  switch (vectorIsa()) {
    case VectorIsa::avx512:
      return avx512Rows<T>;
    case VectorIsa::avx2:
      return avx2Rows<T>;
    case VectorIsa::portable:
      break;
  }
  return portableRows<T>;
}

RowKernel rowKernelFor(TensorType type) {
  switch (type) {
    case TensorType::f32:
      return rowKernel<TensorType::f32>();
    case TensorType::f16:
      return rowKernel<TensorType::f16>();
    case TensorType::bf16:
      return rowKernel<TensorType::bf16>();
  }
  return rowKernel<TensorType::f32>();
}

// Rows per call of a row kernel: its results go to a small stack block before the bias.
constexpr std::int64_t kRowBlock = 64;

}  // namespace

void rowProducts(StoredSpan w, std::int64_t cols, std::int64_t pitch, const float* x,
                 std::int64_t begin, std::int64_t end, float* y, StoredSpan bias, bool accumulate) {
  const RowKernel kernel = rowKernelFor(w.type());
  const auto eb = static_cast<std::int64_t>(elementBytes(w.type()));
  const auto* base = static_cast<const std::byte*>(w.data());
  float block[kRowBlock], biasBlock[kRowBlock];
  for (std::int64_t first = begin; first < end; first += kRowBlock) {
    const std::int64_t rows = std::min(kRowBlock, end - first);
    kernel(base + first * pitch * eb, pitch * eb, cols, x, rows, block);
    if (!bias.empty()) {
      bias.toFloat(first, rows, biasBlock);
      for (std::int64_t r = 0; r < rows; ++r) block[r] += biasBlock[r];
    }
    for (std::int64_t r = 0; r < rows; ++r) {
      y[first + r] = accumulate ? y[first + r] + block[r] : block[r];
    }
  }
}

void columnProducts(const Half* k, std::int64_t channels, std::int64_t pitch, std::int64_t n,
                    const float* q, float* s) {
  switch (vectorIsa()) {
    case VectorIsa::avx512:
      return avx512Columns(k, channels, pitch, n, q, s);
    case VectorIsa::avx2:
      return avx2Columns(k, channels, pitch, n, q, s);
    case VectorIsa::portable:
      break;
  }
  portableColumns(k, channels, pitch, n, q, s);
}

void transposeToHalf(const float* src, std::int64_t srcPitch, std::int64_t rows, std::int64_t cols,
                     Half* dst, std::int64_t dstPitch) {
  // Conversion rounds to nearest even on every path, so the bits never depend on it.
  std::int64_t doneRows = 0, doneCols = 0;
  if (vectorIsa() != VectorIsa::portable) {
    avx2TransposeToHalf(src, srcPitch, rows, cols, dst, dstPitch);
    doneRows = rows / kAvx2Lanes * kAvx2Lanes;
    doneCols = cols / kAvx2Lanes * kAvx2Lanes;
  }
  for (std::int64_t t = 0; t < rows; ++t) {
    const std::int64_t from = t < doneRows ? doneCols : 0;
    for (std::int64_t c = from; c < cols; ++c) dst[c * dstPitch + t] = Half(src[t * srcPitch + c]);
  }
}

void transposeHalfToFloat(const Half* src, std::int64_t srcPitch, std::int64_t rows,
                          std::int64_t cols, float* dst, std::int64_t dstPitch) {
  std::int64_t doneRows = 0, doneCols = 0;
  if (vectorIsa() != VectorIsa::portable) {
    avx2TransposeHalfToFloat(src, srcPitch, rows, cols, dst, dstPitch);
    doneRows = rows / kAvx2Lanes * kAvx2Lanes;
    doneCols = cols / kAvx2Lanes * kAvx2Lanes;
  }
  for (std::int64_t t = 0; t < rows; ++t) {
    const std::int64_t from = t < doneRows ? doneCols : 0;
    for (std::int64_t c = from; c < cols; ++c)
      dst[c * dstPitch + t] = src[t * srcPitch + c].toFloat();
  }
}

std::int64_t firstNonFinite(const Half* values, std::int64_t n) {
  const auto* bits = reinterpret_cast<const std::uint16_t*>(values);
  bool any = false;
  for (std::int64_t i = 0; i < n; ++i) any |= (bits[i] & kHalfExponentMask) == kHalfExponentMask;
  if (!any) return -1;
  for (std::int64_t i = 0; i < n; ++i) {
    if ((bits[i] & kHalfExponentMask) == kHalfExponentMask) return i;
  }
  return -1;
}

}  // namespace ml::internal
