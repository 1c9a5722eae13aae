/*
 * Default loading and unloading for model wrappers, both ending in the subclass's setModel().
 */
#include "engine/core/vevader_ml_model.h"

namespace engine {

void VevaderMLModel::loadModel(const std::filesystem::path& url, ml::ComputeUnits computeUnits,
                               bool prewarmMode) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  std::shared_ptr<ml::Model> loaded = ml::Model::load(url, configuration);
  // Prewarm mode passes null, so a model held before is replaced too.
  setModel(prewarmMode ? nullptr : std::move(loaded));
}

void VevaderMLModel::unloadModel() {
  setModel(nullptr);
}

}  // namespace engine
