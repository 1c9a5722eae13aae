#pragma once
// internal stored-weight kernels: products that read weights in the precision they are
// held in (StoredSpan: F32, F16 or BF16) and convert them on the fly, accumulating in fp32.
// They serve the single-token decoder step, which is bound by reading its weights once:
// reading the half-precision bits directly halves the bytes a step streams.
//
// Each kernel has an AVX-512 body, an AVX2 + F16C body and a portable one, picked once at run
// time; within one machine the same inputs always give the same bits, whatever the thread
// count, because every output element is computed by exactly one call. storedDot() and
// storedMatrixVector() are the row products of step_kernels.h (rows read whole, lanes summed
// in registers).
//
//   storedMatrixVector(w.span(), cols, x, begin, end, y, /*bias=*/b.span());

#include <cstdint>

#include "ml/internal/tensor.h"

namespace ml::internal {

// Σ w[i] * x[i] over n elements.
float storedDot(StoredSpan w, const float* x, std::int64_t n);
// y[i] += alpha * w[i] over n elements.
void storedAxpy(float alpha, StoredSpan w, float* y, std::int64_t n);
// Rows [begin, end) of y = W · x (+ bias), W [rows x cols] with row pitch `pitch` elements;
// `bias` may be empty. With `accumulate`, adds to y instead.
void storedMatrixVector(StoredSpan w, std::int64_t cols, std::int64_t pitch, const float* x,
                        std::int64_t begin, std::int64_t end, float* y, StoredSpan bias,
                        bool accumulate = false);
// The instruction set the stored kernels use: the widest the processor has, unless
// restricted (tests run every path on one machine).
enum class VectorIsa { portable, avx2, avx512 };
VectorIsa vectorIsa();
void restrictVectorIsa(VectorIsa widest);

}  // namespace ml::internal
