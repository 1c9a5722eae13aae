#include "ml/internal/transformer.h"

namespace ml::internal {

Linear loadLinear(const SafetensorsFile& file, const std::string& prefix, std::int64_t outputs,
                  std::int64_t inputs, bool hasBias) {
  Linear linear;
  linear.outputs = outputs;
  linear.inputs = inputs;
  linear.weight = file.readFloat(prefix + ".weight", {outputs, inputs});
  if (hasBias) linear.bias = file.readFloat(prefix + ".bias", {outputs});
  return linear;
}

LayerNormWeights loadLayerNorm(const SafetensorsFile& file, const std::string& prefix,
                               std::int64_t width) {
  return {file.readFloat(prefix + ".weight", {width}), file.readFloat(prefix + ".bias", {width})};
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
