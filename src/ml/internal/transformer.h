#pragma once
// Weights of the transformer pieces shared by the encoder and the decoders, and their
// loaders. Every tensor is held as stored (F32, F16 or BF16). Tensor names follow
// docs/model-format.md:
//
//   <prefix>.weight [out, in]  <prefix>.bias [out]          Linear
//   <prefix>.weight [d]        <prefix>.bias [d]            LayerNorm
//   <prefix>.query / .key (no bias) / .value / .out          attention projections
//   <prefix>.mlp.0 [4d, d] -> GELU -> <prefix>.mlp.2 [d, 4d]  MLP

#include <cstdint>
#include <optional>
#include <string>

#include "ml/internal/buffer.h"
#include "ml/internal/products.h"
#include "ml/internal/safetensors.h"
#include "ml/internal/tensor.h"
#include "ml/internal/thread_pool.h"

namespace ml::internal {

struct Linear {
  std::int64_t outputs = 0;
  std::int64_t inputs = 0;
  Tensor weight;  // [outputs, inputs]
  Tensor bias;    // [outputs], empty when the layer has none

  std::size_t bytes() const { return weight.bytes() + bias.bytes(); }
};

struct LayerNormWeights {
  Tensor gamma;
  Tensor beta;

  std::size_t bytes() const { return gamma.bytes() + beta.bytes(); }
};

struct AttentionWeights {
  Linear query, key, value, out;  // key has no bias

  std::size_t bytes() const { return query.bytes() + key.bytes() + value.bytes() + out.bytes(); }
};

struct MlpWeights {
  Linear up, down;  // mlp.0 and mlp.2

  std::size_t bytes() const { return up.bytes() + down.bytes(); }
};

Linear loadLinear(const SafetensorsFile& file, const std::string& prefix, std::int64_t outputs,
                  std::int64_t inputs, bool hasBias);
LayerNormWeights loadLayerNorm(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width);
AttentionWeights loadAttention(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width);
MlpWeights loadMlp(const SafetensorsFile& file, const std::string& prefix, std::int64_t width);

// A Linear layer made ready for products over blocks of rows: its weight as a bf16 operand
// where products are bf16 (see products.h), else as fp32 rows (the stored ones when they
// are fp32, else a copy converted once), and its bias as fp32. Lives for one pass.
class PreparedLinear {
 public:
  PreparedLinear(ThreadPool& pool, const Linear& linear);
  // y[rows x outputs] (+)= x[rows x inputs] · Wᵀ + b on the calling thread; x and y are
  // contiguous rows.
  void apply(std::int64_t rows, const float* x, float* y, bool accumulate) const;

 private:
  const Linear& linear_;
  std::optional<Bf16Operand> bf16_;
  FloatBuffer converted_;  // the weight as fp32 when it is stored narrower
  FloatBuffer bias_;
};

// y[m x outputs] (+)= x[m x inputs] · Wᵀ + b on the pool's threads, one task per block of
// kBf16RowBlock rows.
void linearRows(ThreadPool& pool, std::int64_t m, const float* x, const Linear& linear, float* y,
                bool accumulate);
// x[m x width] += MLP(normed) on the pool's threads. Each task runs the up product, GELU and
// the down product on one block of rows before the next, so the [m x 4 width] hidden
// activations are never held whole; a block's hidden rows are borrowed from `scratch`,
// whose blocks hold at least mlpScratchFloats(mlp).
void mlpRows(ThreadPool& pool, std::int64_t m, const float* normed, const MlpWeights& mlp, float* x,
             ScratchBlocks& scratch);
std::size_t mlpScratchFloats(const MlpWeights& mlp);
// rows x width layer norm with stored gamma and beta; in place allowed.
void layerNormRows(ThreadPool& pool, std::int64_t rows, std::int64_t width, const float* x,
                   float* y, const LayerNormWeights& norm);

// The MLP's hidden width is four times the model width.
constexpr std::int64_t kMlpExpansion = 4;

}  // namespace ml::internal
