/*
 * Loads the weights of transformer layers from a safetensors file and runs their linear and MLP
 * steps over many rows. The loaders build attention and MLP weights out of loadLinear;
 * PreparedLinear then turns a loaded weight into an operand for the product kernel. The row
 * functions cut m rows into blocks of kBf16RowBlock and let the pool hand out blocks, so threads
 * write disjoint rows and need no lock.
 */
#include "ml/internal/transformer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ml/internal/kernels.h"
#include "ml/internal/network.h"

namespace ml::internal {

namespace {

// Rounds up, so a partial last block counts: kBf16RowBlock + 1 rows give 2 blocks, and 0 rows give
// 0, for which parallelFor returns at once.
std::int64_t rowBlocks(std::int64_t m) {
  return (m + kBf16RowBlock - 1) / kBf16RowBlock;
}

}  // namespace

TransformerShape TransformerShape::read(const std::string& modelName,
                                        const nlohmann::json& parameters, std::string_view part) {
  // A part of "audio" reads n_audio_state, n_audio_head and n_audio_layer.
  const std::string prefix = "n_" + std::string(part);
  const std::string state = prefix + "_state", head = prefix + "_head";
  TransformerShape shape;
  shape.width = positiveParameter(modelName, parameters, state.c_str());
  shape.heads = positiveParameter(modelName, parameters, head.c_str());
  shape.layers = positiveParameter(modelName, parameters, (prefix + "_layer").c_str());
  // The heads split the width evenly: width 10 with 4 heads leaves 2 over and is rejected.
  if (shape.width % shape.heads != 0)
    failModel(modelName, state + " must be a multiple of " + head);
  return shape;
}

PreparedLinear::PreparedLinear(const Linear& linear, ProductPrecision precision)
    : outputs_(linear.outputs),
      inputs_(linear.inputs),
      weight_(ProductOperand::fromWeight(linear.weight.span(), linear.outputs, linear.inputs,
                                         precision)) {
  // Without a bias, bias_ stays empty, and apply() reads that as "pass null".
  if (!linear.bias.empty()) bias_ = linear.bias.toFloat();
}

void PreparedLinear::apply(std::int64_t rows, const float* x, float* y, bool accumulate,
                           Activation activation) const {
  const std::int64_t n = outputs_, k = inputs_;
  ProductOperand::Epilogue epilogue;
  epilogue.bias = bias_.size() > 0 ? bias_.data() : nullptr;
  epilogue.gelu = activation == Activation::gelu;
  epilogue.accumulate = accumulate;
  // Only the last block may be short. Callers that start on a block boundary get the same cuts
  // here as in the pool's numbering.
  for (std::int64_t first = 0; first < rows; first += kBf16RowBlock) {
    weight_.multiply(std::min(kBf16RowBlock, rows - first), x + first * k, k, y + first * n, n,
                     epilogue);
  }
}

void linearRows(ThreadPool& pool, std::int64_t m, const float* x, const PreparedLinear& linear,
                float* y, bool accumulate) {
  const std::int64_t n = linear.outputs(), k = linear.inputs();
  pool.parallelFor(rowBlocks(m), 1, [&](std::int64_t begin, std::int64_t end) {
    const std::int64_t first = begin * kBf16RowBlock;
    // The pool counts blocks, not rows, so the end of the last block can lie past m and is
    // clipped.
    const std::int64_t last = std::min(m, end * kBf16RowBlock);
    linear.apply(last - first, x + first * k, y + first * n, accumulate);
  });
}

void linearRows(ThreadPool& pool, std::int64_t m, const float* x, const Linear& linear, float* y,
                bool accumulate) {
  // The temporary outlives the loop, since parallelFor returns only after its chunks have run.
  linearRows(pool, m, x, PreparedLinear(linear, productPrecision()), y, accumulate);
}

// Room for the hidden values of one block, the most that mlpRows keeps at a time per loan.
std::size_t mlpScratchFloats(const MlpWeights& mlp) {
  return static_cast<std::size_t>(kBf16RowBlock * mlp.up.outputs);
}

// Runs both layers on one block before the next, so the hidden values never need space for all m
// rows. The result is added to x. `finished` is called on whichever thread ran the block, possibly
// concurrently and out of row order.
void mlpRows(ThreadPool& pool, std::int64_t m, const float* normed, const PreparedMlp& mlp,
             float* x, ScratchBlocks& scratch, const RowsFinished& finished) {
  const std::int64_t width = mlp.up.inputs();
  pool.parallelFor(rowBlocks(m), 1, [&](std::int64_t begin, std::int64_t end) {
    // One loan serves all blocks of the chunk; each block overwrites what the one before left,
    // hence accumulate is false for `up`.
    ScratchBlocks::Loan hidden(scratch);
    for (std::int64_t b = begin; b < end; ++b) {
      const std::int64_t first = b * kBf16RowBlock;
      const std::int64_t rows = std::min(kBf16RowBlock, m - first);
      mlp.up.apply(rows, normed + first * width, hidden.data(), false, Activation::gelu);
      mlp.down.apply(rows, hidden.data(), x + first * width, true);
      if (finished) finished(first, rows);
    }
  });
}

Linear loadLinear(const SafetensorsFile& file, const std::string& prefix, std::int64_t outputs,
                  std::int64_t inputs, bool hasBias, const WeightHolding& holding,
                  bool inputMajor) {
  using Layout = SafetensorsFile::Layout;
  Linear linear;
  linear.outputs = outputs;
  linear.inputs = inputs;
  // Records the order the weight is read in below; flag and layout must agree.
  linear.inputMajor = inputMajor;
  linear.weight = file.read(prefix + ".weight", {outputs, inputs},
                            inputMajor ? Layout::transposed : Layout::asStored, holding.placement);
  if (hasBias) {
    linear.bias = file.read(prefix + ".bias", {outputs}, Layout::asStored, holding.placement);
  }
  return linear;
}

LayerNormWeights loadLayerNorm(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width, const WeightHolding& holding) {
  using Layout = SafetensorsFile::Layout;
  return {file.read(prefix + ".weight", {width}, Layout::asStored, holding.placement),
          file.read(prefix + ".bias", {width}, Layout::asStored, holding.placement)};
}

AttentionWeights loadAttention(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width, const WeightHolding& holding) {
  AttentionWeights a;
  a.query = loadLinear(file, prefix + ".query", width, width, true, holding);
  // The key projection is the one without a bias, so its bias stays empty.
  a.key = loadLinear(file, prefix + ".key", width, width, false, holding);
  a.value = loadLinear(file, prefix + ".value", width, width, true, holding);
  a.out = loadLinear(file, prefix + ".out", width, width, true, holding, holding.inputMajorOutputs);
  return a;
}

MlpWeights loadMlp(const SafetensorsFile& file, const std::string& prefix, std::int64_t width,
                   const WeightHolding& holding) {
  MlpWeights m;
  // `up` widens each row by kMlpExpansion and `down` brings it back to width, which lets mlpRows
  // add the result to x.
  m.up = loadLinear(file, prefix + ".0", kMlpExpansion * width, width, true, holding);
  m.down = loadLinear(file, prefix + ".2", width, kMlpExpansion * width, true, holding,
                      holding.inputMajorOutputs);
  return m;
}

}  // namespace ml::internal
