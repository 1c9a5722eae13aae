#pragma once
// Weights of the transformer pieces shared by the encoder and the decoders, and their
// loaders. Tensor names follow docs/model-format.md:
//
//   <prefix>.weight [out, in]  <prefix>.bias [out]          Linear
//   <prefix>.weight [d]        <prefix>.bias [d]            LayerNorm
//   <prefix>.query / .key (no bias) / .value / .out          attention projections
//   <prefix>.mlp.0 [4d, d] -> GELU -> <prefix>.mlp.2 [d, 4d]  MLP

#include <cstdint>
#include <string>

#include "ml/internal/buffer.h"
#include "ml/internal/safetensors.h"

namespace ml::internal {

struct Linear {
  std::int64_t outputs = 0;
  std::int64_t inputs = 0;
  FloatBuffer weight;  // [outputs, inputs]
  FloatBuffer bias;    // [outputs], empty when the layer has none

  std::size_t bytes() const { return (weight.size() + bias.size()) * sizeof(float); }
};

struct LayerNormWeights {
  FloatBuffer gamma;
  FloatBuffer beta;

  std::size_t bytes() const { return (gamma.size() + beta.size()) * sizeof(float); }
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

// The MLP's hidden width is four times the model width.
constexpr std::int64_t kMlpExpansion = 4;

}  // namespace ml::internal
