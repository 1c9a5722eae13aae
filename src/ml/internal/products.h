#pragma once
// internal products: C[m x n] (+)= A[m x k] · B with A fp32 activations and B a weight (or an
// attention operand) packed once into oneDNN's blocked layout, in one of two precisions:
//   fp32  exact fp32 products. oneDNN, not the BLAS: it picks its kernels from the processor's
//         features, where Debian's OpenBLAS (0.3.21) falls back to generic kernels on Intel
//         processors newer than its model table (measured 1.5-2 times slower than oneDNN
//         on AMD Zen 4 too).
//   bf16  both operands rounded to bf16, fp32 accumulation, where the processor has
//         AVX512-BF16: measured 4-5 times faster than fp32 sgemm on the encoder's shapes
//         (Zen 4, 8 threads); OpenBLAS's sbgemm is not built into Debian's OpenBLAS.
// The library's matmul runs on the calling thread, one block of rows at a time, so our pools
// split the work and claim its blocks dynamically; each thread has its own scratchpad.
//
// The precision is chosen once at run time: bf16 where supported, else fp32.
//
//   const auto w = ProductOperand::fromWeight(linear.weight.span(), n, k, precision);  // once
//   w.multiply(rows, x + first * k, k, y + first * n, n, false);                  // per block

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

// The right-hand operand B [k x n] of a product, in the library's blocked layout, as fp32 or
// rounded to bf16.
class ProductOperand {
 public:
  // From a weight W [n x k], for y = x · Wᵀ.
  static ProductOperand fromWeight(StoredSpan w, std::int64_t n, std::int64_t k,
                                   ProductPrecision precision);
  // From fp32 rows with pitch ld: `transposed` means b holds Bᵀ [n x k], else B [k x n].
  // Refills this operand in `storage`, the caller's (storageBytes() of it, held while the
  // operand is used): an attention head's keys or values, refilled layer after layer in the
  // pass's own area.
  void fill(const float* b, std::int64_t n, std::int64_t k, std::int64_t ld, bool transposed,
            ProductPrecision precision, void* storage);
  // Bytes of the storage an operand B [k x n] of `precision` takes.
  static std::size_t storageBytes(std::int64_t n, std::int64_t k, ProductPrecision precision);

  // What the library applies to a product's rows before it stores them, in this order: the
  // bias (n floats) added, GELU (the erf form), then the sum with C's former contents.
  struct Epilogue {
    const float* bias = nullptr;
    bool gelu = false;
    bool accumulate = false;
  };
  // C[rows x n] (+)= A[rows x k] · B on the calling thread.
  void multiply(std::int64_t rows, const float* a, std::int64_t lda, float* c, std::int64_t ldc,
                bool accumulate) const;
  void multiply(std::int64_t rows, const float* a, std::int64_t lda, float* c, std::int64_t ldc,
                const Epilogue& epilogue) const;
  // The same with A already rounded to bf16 (contiguous rows of k), for a bf16 operand.
  void multiplyRounded(std::int64_t rows, const std::uint16_t* a, float* c, std::int64_t ldc,
                       const Epilogue& epilogue) const;

  bool empty() const { return state_ == nullptr; }
  ProductPrecision precision() const;
  // Bytes of the packed operand.
  std::size_t bytes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Rows of A per call of multiply() in a parallel product: one library primitive serves every
// full block.
constexpr std::int64_t kBf16RowBlock = 64;

}  // namespace ml::internal
