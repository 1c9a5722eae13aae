#pragma once
// internal step kernels: the products of a single-token decoder step, which streams every
// weight once and is bound by memory reads.
//
//   rowProducts     y[r] = W[r] · x over rows [begin, end): each row read whole, in order,
//                   four rows at a time, with a software prefetch ahead of the stream. The
//                   kernel for the weight type and instruction set is chosen once per call.
//   columnProducts  s[t] = Σ_c q[c] · K[c][t]: a vector times a matrix held one channel per
//                   row (the attention caches, and weights held input-major), rows read
//                   whole, four at a time, each output summed over the channels in order.
//   transposeToHalf / transposeHalfToFloat: blocked transposes that build the channel-major
//                   cross-attention cache from frame-major projections (and back for inputs).
//
// Every output element is computed by one call with a fixed order of operations (a row's
// lanes are summed in registers, the same way whether the row ran in a group of four or
// alone), so results do not depend on how rows are split over threads. The AVX-512 and AVX2
// bodies are one template text; they agree with the portable one within float rounding.

#include <cstddef>
#include <cstdint>

#include "ml/half.h"
#include "ml/internal/tensor.h"

namespace ml::internal {

// Rows [begin, end) of W [rows x cols] (row pitch `pitch` elements, type w.type()) times x:
// y[r] = W[r] · x + bias[r] (bias may be empty), added to y[r] with `accumulate`.
void rowProducts(StoredSpan w, std::int64_t cols, std::int64_t pitch, const float* x,
                 std::int64_t begin, std::int64_t end, float* y, StoredSpan bias = {},
                 bool accumulate = false);

// s[t] = Σ_{c < channels} q[c] · k[c * pitch + t] for t in [0, n), k of any stored type.
void columnProducts(StoredSpan k, std::int64_t channels, std::int64_t pitch, std::int64_t n,
                    const float* q, float* s);

// dst[c * dstPitch + t] = half(src[t * srcPitch + c]) for t < rows, c < cols.
void transposeToHalf(const float* src, std::int64_t srcPitch, std::int64_t rows, std::int64_t cols,
                     Half* dst, std::int64_t dstPitch);
// dst[c * dstPitch + t] = float(src[t * srcPitch + c]) for t < rows, c < cols.
void transposeHalfToFloat(const Half* src, std::int64_t srcPitch, std::int64_t rows,
                          std::int64_t cols, float* dst, std::int64_t dstPitch);

// Index of the first of n float16 values that is NaN or infinite, or -1.
std::int64_t firstNonFinite(const Half* values, std::int64_t n);

// One instruction set's vector bodies of rowProducts (out[r] = row r · x for r < rows, rows
// `pitchBytes` apart) and of columnProducts (channel rows `pitchBytes` apart), one per stored
// type, in TensorType order. Each ISA's are compiled in a file of their own with that ISA
// enabled (step_kernels_avx2.cpp, step_kernels_avx512.cpp) from the one text in
// step_kernels_rows.h.
struct StepKernels {
  void (*rows[3])(const std::byte* w, std::int64_t pitchBytes, std::int64_t cols, const float* x,
                  std::int64_t rows, float* out);
  void (*columns[3])(const std::byte* k, std::int64_t channels, std::int64_t pitchBytes,
                     std::int64_t n, const float* q, float* s);
};
extern const StepKernels kStepKernelsAvx2;
extern const StepKernels kStepKernelsAvx512;

}  // namespace ml::internal
