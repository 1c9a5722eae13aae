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
#include <string>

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

// y[m x outputs] (+)= x[m x inputs] · Wᵀ + b on the pool's threads: through the bf16 product
// where the processor has one (see products.h), else fp32 sgemm on W converted per call.
void linearRows(ThreadPool& pool, std::int64_t m, const float* x, const Linear& linear, float* y,
                bool accumulate);
// rows x width layer norm with stored gamma and beta; in place allowed.
void layerNormRows(ThreadPool& pool, std::int64_t rows, std::int64_t width, const float* x,
                   float* y, const LayerNormWeights& norm);

// The MLP's hidden width is four times the model width.
constexpr std::int64_t kMlpExpansion = 4;

}  // namespace ml::internal
