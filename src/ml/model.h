#pragma once
// ml::Model: one loaded speech model ("MelSpectrogram", "AudioEncoder", "TextDecoder" or
// "TextDecoderContextPrefill") executing on the CPU.
//
// A model folder `<Name>.mlmodelc/` holds model.json (kind, hyper-parameters, features) and
// weights.safetensors (docs/model-format.md). Loading validates both completely and holds the
// weights in the type they are stored in (F32, F16 or BF16): the encoder's products and the
// decoder's cross-attention key and value projections packed once for the products' precision
// (bf16 where the processor has AVX512-BF16, else fp32), every other weight as stored and
// converted to fp32 as a computation reads it (the encoder's layer norms also as fp32, once).
// Afterwards the model is immutable and predict() may be called from several threads at once.
//
//   auto model = ml::Model::load(folder / "AudioEncoder.mlmodelc", {ComputeUnits::cpuOnly});
//   auto out = model->predict(DictionaryFeatureProvider({{"melspectrogram_features", mel}}));
//
// Failures throw ml::ModelError (see model_error.h); nothing a caller passes can crash it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "ml/feature_provider.h"
#include "ml/model_configuration.h"
#include "ml/model_description.h"

namespace ml {

namespace internal {
class Network;
}

class Model {
 public:
  static std::shared_ptr<Model> load(const std::filesystem::path& folder,
                                     const ModelConfiguration& configuration = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The model's kind as written in model.json, e.g. "TextDecoder".
  const std::string& name() const { return name_; }
  const std::filesystem::path& folder() const { return folder_; }
  const ModelDescription& modelDescription() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  // Bytes of the weights as stored in the model's file.
  std::size_t weightBytes() const;

  // Runs the model. Every declared input must be present with exactly its declared element
  // type and shape; extra features are ignored. The result holds every declared output.
  std::shared_ptr<FeatureProvider> predict(const FeatureProvider& inputs) const;

 private:
  Model(std::string name, std::filesystem::path folder, ModelDescription description,
        ModelConfiguration configuration, std::unique_ptr<internal::Network> network);

  std::string name_;
  std::filesystem::path folder_;
  ModelDescription description_;
  ModelConfiguration configuration_;
  std::unique_ptr<internal::Network> network_;
};

// Gives back to the system what the loaded models keep for their next predictions (the
// blocks of the last window's passes, a decoder's cross-attention caches of finished windows),
// for when the app goes idle after a dictation: the next prediction maps them afresh.
// Predictions under way keep what they use.
void releaseIdleMemory();

}  // namespace ml
