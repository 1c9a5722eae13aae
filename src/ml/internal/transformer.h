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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ml/internal/buffer.h"
#include "ml/internal/products.h"
#include "ml/internal/safetensors.h"
#include "ml/internal/tensor.h"
#include "ml/internal/thread_pool.h"
#include "nlohmann/json_fwd.hpp"

namespace ml::internal {

enum class Activation { none, gelu };

// The size of a stack of blocks: the model width, its attention heads and the block count, as
// model.json's hyper-parameters n_<part>_state, n_<part>_head and n_<part>_layer give them
// (part "audio" for the encoder, "text" for the decoders), read in that order.
struct TransformerShape {
  std::int64_t width = 0;
  std::int64_t heads = 0;
  std::int64_t layers = 0;

  std::int64_t headWidth() const { return width / heads; }

  // Throws ModelError when one is missing or not a positive integer, or when the width is
  // not a multiple of the heads.
  static TransformerShape read(const std::string& modelName, const nlohmann::json& parameters,
                               std::string_view part);
};

struct Linear {
  std::int64_t outputs = 0;
  std::int64_t inputs = 0;
  Tensor weight;  // [outputs, inputs], or [inputs, outputs] when inputMajor
  Tensor bias;    // [outputs], empty when the layer has none
  // Held transposed, for products that take a share of the inputs at a time: the share is
  // then whole rows read in order rather than a short piece of every row.
  bool inputMajor = false;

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

// How a network holds the weights it loads: the placement of their blocks (Placement::packed
// for weights kept as loaded for the model's life), and whether the output projections and
// MLP down are held input-major (see Linear).
struct WeightHolding {
  Placement placement = Placement::bySize;
  bool inputMajorOutputs = false;
};

Linear loadLinear(const SafetensorsFile& file, const std::string& prefix, std::int64_t outputs,
                  std::int64_t inputs, bool hasBias, const WeightHolding& holding = {},
                  bool inputMajor = false);
LayerNormWeights loadLayerNorm(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width, const WeightHolding& holding = {});
AttentionWeights loadAttention(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width, const WeightHolding& holding = {});
MlpWeights loadMlp(const SafetensorsFile& file, const std::string& prefix, std::int64_t width,
                   const WeightHolding& holding = {});

// A Linear layer made ready for products over blocks of rows: its weight packed once as a
// product operand of one precision (see products.h), its bias as fp32. Owns what it holds, so
// a network keeps it from load on.
class PreparedLinear {
 public:
  PreparedLinear() = default;
  PreparedLinear(const Linear& linear, ProductPrecision precision);
  // y[rows x outputs] (+)= act(x[rows x inputs] · Wᵀ + b) on the calling thread, act GELU
  // or none; x and y are contiguous rows. The bias, GELU and the sum are applied by the
  // product as it stores its rows, not by passes of their own.
  void apply(std::int64_t rows, const float* x, float* y, bool accumulate,
             Activation activation = Activation::none) const;

  std::int64_t outputs() const { return outputs_; }
  std::int64_t inputs() const { return inputs_; }
  ProductPrecision precision() const { return weight_.precision(); }
  // Bytes held: the packed weight and the bias.
  std::size_t bytes() const { return weight_.bytes() + bias_.size() * sizeof(float); }

 private:
  std::int64_t outputs_ = 0;
  std::int64_t inputs_ = 0;
  ProductOperand weight_;
  FloatBuffer bias_;
};

struct PreparedMlp {
  PreparedLinear up, down;

  PreparedMlp() = default;
  PreparedMlp(const MlpWeights& mlp, ProductPrecision precision)
      : up(mlp.up, precision), down(mlp.down, precision) {}
  std::size_t bytes() const { return up.bytes() + down.bytes(); }
};

// y[m x outputs] (+)= x[m x inputs] · Wᵀ + b on the pool's threads, one task per block of
// kBf16RowBlock rows.
void linearRows(ThreadPool& pool, std::int64_t m, const float* x, const PreparedLinear& linear,
                float* y, bool accumulate);
// The same with the weight packed for this call only, in the precision in force.
void linearRows(ThreadPool& pool, std::int64_t m, const float* x, const Linear& linear, float* y,
                bool accumulate);
// x[m x width] += MLP(normed) on the pool's threads. Each task runs the up product, GELU and
// the down product on one block of rows before the next, so the [m x 4 width] hidden
// activations are never held whole; a block's hidden rows are borrowed from `scratch`,
// whose blocks hold at least mlpScratchFloats(mlp). `finished`, if given, is called by the
// task with each block's rows [first, first + rows) of x once they are final.
using RowsFinished = std::function<void(std::int64_t first, std::int64_t rows)>;
void mlpRows(ThreadPool& pool, std::int64_t m, const float* normed, const PreparedMlp& mlp,
             float* x, ScratchBlocks& scratch, const RowsFinished& finished = nullptr);
std::size_t mlpScratchFloats(const MlpWeights& mlp);
// The MLP's hidden width is four times the model width.
constexpr std::int64_t kMlpExpansion = 4;

}  // namespace ml::internal
