#pragma once
// VevaderMLModel: the interface of every model wrapper (mel feature extractor, audio encoder,
// text decoder, decoder context prefill). A wrapper owns at most one loaded model; its state is
// `loaded` exactly while it holds one.
//
//   encoder->loadModel(folder / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuAndNeuralEngine,
//                      /*prewarmMode=*/false);
//   encoder->modelState();   // ModelState::loaded
//   encoder->unloadModel();  // back to unloaded
//
// The default loadModel writes the wrapper's model exactly once per successful call, through
// setModel: the loaded model, or nothing in prewarm mode (prewarming only makes the runtime
// prepare the model; it is released at once). A failed load throws and keeps the old model.

#include <filesystem>
#include <memory>

#include "engine/core/model_types.h"
#include "ml/compute_units.h"
#include "ml/model.h"

namespace engine {

class VevaderMLModel {
 public:
  virtual ~VevaderMLModel() = default;

  virtual std::shared_ptr<ml::Model> model() const = 0;
  virtual void setModel(std::shared_ptr<ml::Model> model) = 0;

  // Loads the model folder at `url` with `computeUnits`; throws what the runtime throws.
  virtual void loadModel(const std::filesystem::path& url, ml::ComputeUnits computeUnits,
                         bool prewarmMode);
  virtual void unloadModel();

  ModelState modelState() const { return model() ? ModelState::loaded : ModelState::unloaded; }
};

}  // namespace engine
