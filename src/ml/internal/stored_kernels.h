#pragma once
// internal stored-weight kernels: products that read weights in the precision they are
// held in (StoredSpan: F32, F16 or BF16) and convert them on the fly, accumulating in fp32.
// They serve the single-token decoder step, which is bound by reading its weights once:
// reading the half-precision bits directly halves the bytes a step streams.
//
// Each kernel has an AVX-512 body, an AVX2 + F16C body and a portable one, picked once at run
// time; within one machine the same inputs always give the same bits, whatever the thread
// count, because every output element is computed by exactly one call. The row products of
// a step are in step_kernels.h; this file also holds the run-time choice of instruction set
// that both use.
//
//   storedAxpy(1.0f, positions.span().offset(t * width), x, width);  // x += a stored row

#include <cstdint>

#include "ml/internal/tensor.h"

namespace ml::internal {

// y[i] += alpha * w[i] over n elements.
void storedAxpy(float alpha, StoredSpan w, float* y, std::int64_t n);
// The instruction set the stored kernels use: the widest the processor has, unless
// restricted (tests run every path on one machine).
enum class VectorIsa { portable, avx2, avx512 };
VectorIsa vectorIsa();
void restrictVectorIsa(VectorIsa widest);

}  // namespace ml::internal
