/*
 * Multiplies a stored weight matrix by an fp32 vector, along its rows or along its columns, and
 * transposes matrices while converting between fp32 and half precision. rowProducts() and
 * columnProducts() choose a kernel by instruction set and by stored type; the portable kernels
 * widen elements to fp32 as they go, so the weights stay in their stored type. The transposes give
 * whole 8 x 8 tiles to AVX2 where allowed and finish the rest in scalar code. The public functions
 * count pitches in elements, the product kernels in bytes.
 */
#include "ml/internal/step_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ml/internal/stored_kernels.h"

namespace ml::internal {

namespace {

// A bf16 value is the upper half of an fp32 one, so widening is a shift: 0x3F80 becomes
// 0x3F800000, which is 1.0.
constexpr int kBfloat16Shift = 16;
constexpr std::uint16_t kHalfExponentMask = 0x7C00;

// `i` counts elements, while `row` is a byte pointer; memcpy makes the load valid at any
// alignment.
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
  // Eight separate partial sums let the compiler use vector lanes. With a single sum it would have
  // to keep the order of the additions, since floating-point addition is not associative.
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
    // Fewer than eight elements are left, so `l` stays inside `partial`. With 19 columns, two
    // blocks cover 0 to 15, and elements 16, 17 and 18 go to lanes 0, 1 and 2.
    for (int l = 0; i < cols; ++i, ++l) partial[l] += scalarLoad<T>(row, i) * x[i];
    float sum = 0.0f;
    for (float p : partial) sum += p;
    out[r] = sum;
  }
}

template <TensorType T>
void portableColumns(const std::byte* k, std::int64_t channels, std::int64_t pitchBytes,
                     std::int64_t n, const float* q, float* s) {
  // s is overwritten, not added to; with no channels the result is all zeros.
  std::fill(s, s + n, 0.0f);
  // Computes s[t] as the sum over c of q[c] * k[c][t], one stored row at a time, so memory is read
  // in sequence instead of jumping a whole pitch for each element.
  for (std::int64_t c = 0; c < channels; ++c) {
    const std::byte* row = k + c * pitchBytes;
    for (std::int64_t t = 0; t < n; ++t) s[t] += q[c] * scalarLoad<T>(row, t);
  }
}

// ---------------------------------------------------------------- AVX2 + F16C transposes

#define QUILLO_AVX2 [[gnu::target("avx2,f16c,fma")]]

// Side of a tile. The callers round down to multiples of it to know what the tiles covered, so the
// tile loops and those roundings must use the same value.
constexpr std::int64_t kAvx2Lanes = 8;

// Transposes in place in three stages: interleave neighbouring rows, join pairs into groups of
// four, then join 128-bit halves. Naming the rows a to h, t0 starts a0 b0 a1 b1, u0 holds a0 b0 c0
// d0 | a4 b4 c4 d4, and r[0] ends as a0 to h0 while r[4] gets a4 to h4. The temporaries are
// complete before r is written, so no input is lost.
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
  // Must run only where AVX2 and F16C are present; the caller checks. Rows and columns past the
  // last whole tile are left unwritten.
  for (std::int64_t t = 0; t + kAvx2Lanes <= rows; t += kAvx2Lanes) {
    for (std::int64_t c = 0; c + kAvx2Lanes <= cols; c += kAvx2Lanes) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + (t + i) * srcPitch + c);
      transpose8(r);
      for (int i = 0; i < 8; ++i) {
        // After the transpose r[i] holds source column c + i for rows t to t + 7, hence
        // destination row c + i from position t. Magnitudes of 65520 and more round to infinity,
        // as the largest finite half is 65504.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (c + i) * dstPitch + t),
                         _mm256_cvtps_ph(r[i], _MM_FROUND_TO_NEAREST_INT));
      }
    }
  }
}

// The reverse conversion, with the same tiling and the same untouched edges; widening a half to
// fp32 is exact, so no rounding mode is involved.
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

// ---------------------------------------------------------------- dispatch

constexpr StepKernels kPortableKernels = {
    {portableRows<TensorType::f32>, portableRows<TensorType::f16>, portableRows<TensorType::bf16>},
    {portableColumns<TensorType::f32>, portableColumns<TensorType::f16>,
     portableColumns<TensorType::bf16>}};

// The kernels of the widest instruction set allowed.
const StepKernels& stepKernels() {
  // The portable table is returned after the switch, so it also serves as the fallback for a value
  // that no case names.
  switch (vectorIsa()) {
    case VectorIsa::avx512:
      return kStepKernelsAvx512;
    case VectorIsa::avx2:
      return kStepKernelsAvx2;
    case VectorIsa::portable:
      break;
  }
  return kPortableKernels;
}

// Rows per call of a row kernel: its results go to a small stack block before the bias.
constexpr std::int64_t kRowBlock = 64;

}  // namespace

// Computes rows begin to end - 1 only. y and the bias are indexed by the absolute row number, so
// calls for disjoint ranges write disjoint parts of y. An empty range writes nothing.
void rowProducts(StoredSpan w, std::int64_t cols, std::int64_t pitch, const float* x,
                 std::int64_t begin, std::int64_t end, float* y, StoredSpan bias, bool accumulate) {
  // The tables are indexed by the numeric value of TensorType, so their entries have to stay in
  // the order of that enumeration.
  const RowKernel kernel = stepKernels().rows[static_cast<std::size_t>(w.type())];
  const auto eb = static_cast<std::int64_t>(elementBytes(w.type()));
  const auto* base = static_cast<const std::byte*>(w.data());
  float block[kRowBlock], biasBlock[kRowBlock];
  for (std::int64_t first = begin; first < end; first += kRowBlock) {
    // Rows 10 to 149 go as blocks of 64, 64 and 12, so `block` and `biasBlock` are never overrun.
    const std::int64_t rows = std::min(kRowBlock, end - first);
    kernel(base + first * pitch * eb, pitch * eb, cols, x, rows, block);
    if (!bias.empty()) {
      bias.toFloat(first, rows, biasBlock);
      for (std::int64_t r = 0; r < rows; ++r) block[r] += biasBlock[r];
    }
    for (std::int64_t r = 0; r < rows; ++r) {
      // The bias is already in `block`, so accumulating adds the product and the bias together to
      // the former y.
      y[first + r] = accumulate ? y[first + r] + block[r] : block[r];
    }
  }
}

void columnProducts(StoredSpan k, std::int64_t channels, std::int64_t pitch, std::int64_t n,
                    const float* q, float* s) {
  // The caller's pitch is in elements and the kernel's in bytes: a pitch of 100 becomes 200 for a
  // two-byte type.
  const auto eb = static_cast<std::int64_t>(elementBytes(k.type()));
  stepKernels().columns[static_cast<std::size_t>(k.type())](static_cast<const std::byte*>(k.data()),
                                                            channels, pitch * eb, n, q, s);
}

void transposeToHalf(const float* src, std::int64_t srcPitch, std::int64_t rows, std::int64_t cols,
                     Half* dst, std::int64_t dstPitch) {
  // Conversion rounds to nearest even on every path, so the bits never depend on it.
  std::int64_t doneRows = 0, doneCols = 0;
  // An AVX-512 setting takes the AVX2 tiles too, as there is no wider transpose here.
  if (vectorIsa() != VectorIsa::portable) {
    avx2TransposeToHalf(src, srcPitch, rows, cols, dst, dstPitch);
    doneRows = rows / kAvx2Lanes * kAvx2Lanes;
    doneCols = cols / kAvx2Lanes * kAvx2Lanes;
  }
  for (std::int64_t t = 0; t < rows; ++t) {
    // Rows the tiles covered need only their last columns, the others need all. For 19 x 10 the
    // tiles do 16 x 8, so rows 0 to 15 convert columns 8 and 9, and rows 16 to 18 convert all ten.
    // On the portable path both limits are 0 and this loop does everything.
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
  // Fills what the tiles left, by the same rule as in transposeToHalf(); with fewer than 8 columns
  // doneCols is 0, so each row is converted here in full.
  for (std::int64_t t = 0; t < rows; ++t) {
    const std::int64_t from = t < doneRows ? doneCols : 0;
    for (std::int64_t c = from; c < cols; ++c)
      dst[c * dstPitch + t] = src[t * srcPitch + c].toFloat();
  }
}

// Returns the index of the first infinity or NaN, or -1, also when n is 0. The values are viewed
// as raw 16-bit words, so Half must remain exactly its two bytes of bits.
std::int64_t firstNonFinite(const Half* values, std::int64_t n) {
  const auto* bits = reinterpret_cast<const std::uint16_t*>(values);
  bool any = false;
  // Scans without leaving early so that the loop can vectorise; the position is searched for only
  // once something bad is known to be there.
  for (std::int64_t i = 0; i < n; ++i) any |= (bits[i] & kHalfExponentMask) == kHalfExponentMask;
  if (!any) return -1;
  for (std::int64_t i = 0; i < n; ++i) {
    if ((bits[i] & kHalfExponentMask) == kHalfExponentMask) return i;
  }
  return -1;
}

}  // namespace ml::internal
