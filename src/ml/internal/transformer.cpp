#include "ml/internal/transformer.h"

#include "ml/internal/kernels.h"
#include "ml/internal/products.h"

namespace ml::internal {

namespace {
// Weight rows converted per task when the fp32 product needs a widened copy.
constexpr std::int64_t kConversionRows = 64;
}  // namespace

void linearRows(ThreadPool& pool, std::int64_t m, const float* x, const Linear& linear, float* y,
                bool accumulate) {
  const std::int64_t n = linear.outputs, k = linear.inputs;
  if (!bf16Product(pool, m, n, k, x, k, linear.weight.span(), y, n, accumulate)) {
    if (linear.weight.type() == TensorType::f32) {
      parallelMatmulTransposed(pool, m, n, k, x, k, static_cast<const float*>(linear.weight.data()),
                               k, y, n, accumulate);
    } else {
      FloatBuffer weight(linear.weight.count());
      pool.parallelFor(n, kConversionRows, [&](std::int64_t begin, std::int64_t end) {
        linear.weight.span().toFloat(begin * k, (end - begin) * k, weight.data() + begin * k);
      });
      parallelMatmulTransposed(pool, m, n, k, x, k, weight.data(), k, y, n, accumulate);
    }
  }
  if (!linear.bias.empty()) {
    const FloatBuffer bias = linear.bias.toFloat();
    addBias(pool, m, n, y, bias.data());
  }
}

void layerNormRows(ThreadPool& pool, std::int64_t rows, std::int64_t width, const float* x,
                   float* y, const LayerNormWeights& norm) {
  const FloatBuffer gamma = norm.gamma.toFloat();
  const FloatBuffer beta = norm.beta.toFloat();
  layerNorm(pool, rows, width, x, y, gamma.data(), beta.data());
}

Linear loadLinear(const SafetensorsFile& file, const std::string& prefix, std::int64_t outputs,
                  std::int64_t inputs, bool hasBias) {
  Linear linear;
  linear.outputs = outputs;
  linear.inputs = inputs;
  linear.weight = file.read(prefix + ".weight", {outputs, inputs});
  if (hasBias) linear.bias = file.read(prefix + ".bias", {outputs});
  return linear;
}

LayerNormWeights loadLayerNorm(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width) {
  return {file.read(prefix + ".weight", {width}), file.read(prefix + ".bias", {width})};
}

AttentionWeights loadAttention(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width) {
  AttentionWeights a;
  a.query = loadLinear(file, prefix + ".query", width, width, true);
  a.key = loadLinear(file, prefix + ".key", width, width, false);
  a.value = loadLinear(file, prefix + ".value", width, width, true);
  a.out = loadLinear(file, prefix + ".out", width, width, true);
  return a;
}

MlpWeights loadMlp(const SafetensorsFile& file, const std::string& prefix, std::int64_t width) {
  MlpWeights m;
  m.up = loadLinear(file, prefix + ".0", kMlpExpansion * width, width, true);
  m.down = loadLinear(file, prefix + ".2", width, kMlpExpansion * width, true);
  return m;
}

}  // namespace ml::internal
