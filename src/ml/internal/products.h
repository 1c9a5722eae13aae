#pragma once
// internal bf16 products: C[m x n] (+)= A[m x k] · B with A fp32 activations, both
// rounded to bf16 and multiplied with fp32 accumulation, where the processor has AVX512-BF16.
// The library's matmul (oneDNN, its AVX512-BF16 kernels) runs on the calling thread, one
// block of rows at a time, so our pools split the work and claim its blocks dynamically.
// Measured on the encoder's shapes (Zen 4, 8 threads) it ran 4-5 times faster than fp32
// sgemm; OpenBLAS's sbgemm is not built into Debian's OpenBLAS.
//
// The precision is chosen once at run time: bf16 where supported, else fp32 (the callers'
// sgemm path).
//
//   const auto w = Bf16Operand::fromWeight(linear.weight.span(), n, k);   // once per call
//   w.multiply(rows, x + first * k, k, y + first * n, n, false);       // per row block

#include <cstdint>
#include <memory>

#include "ml/internal/tensor.h"

namespace ml::internal {

enum class ProductPrecision { fp32, bf16 };
// bf16 where the processor supports it, unless restricted to fp32.
ProductPrecision productPrecision();
// Restricts products to fp32 (or lifts that); bf16 is only ever used where supported.
// Process-wide: for tests that compare against an fp32 reference, and for benchmarks.
void setProductPrecision(ProductPrecision precision);

// The right-hand operand B [k x n] of a bf16 product, rounded to bf16 in the library's
// blocked layout.
class Bf16Operand {
 public:
  // From a weight W [n x k], for y = x · Wᵀ.
  static Bf16Operand fromWeight(StoredSpan w, std::int64_t n, std::int64_t k);
  // From fp32 rows with pitch ld: `transposed` means b holds Bᵀ [n x k], else B [k x n].
  // Refills this operand, in the storage it already has when the shape is the same (one per
  // attention head, refilled layer after layer: a pass maps them once, and they go with it).
  void fill(const float* b, std::int64_t n, std::int64_t k, std::int64_t ld, bool transposed);

  // C[rows x n] (+)= A[rows x k] · B on the calling thread.
  void multiply(std::int64_t rows, const float* a, std::int64_t lda, float* c, std::int64_t ldc,
                bool accumulate) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Rows of A per call of multiply() in a parallel product: one library primitive serves every
// full block.
constexpr std::int64_t kBf16RowBlock = 64;

}  // namespace ml::internal
