#pragma once
// The engine's vocabulary for its models: the Vevader sizes (`ModelVariant`), the engine's
// model lifecycle (`ModelState`) and the compute units chosen per model
// (`ModelComputeOptions`).
//
// ModelVariant descriptions are the size words of folder and repository names
// ("oravix_vevader-" + description); their declaration order is the sort order of model
// listings. ModelState goes unloaded -> loading -> loaded (or prewarming -> prewarmed) and
// unloading -> unloaded; prewarming is the one-time specialization of a compiled model, hence
// the descriptions "Specializing" and "Specialized".

#include <array>
#include <optional>
#include <string_view>

#include "ml/compute_units.h"

namespace engine {

enum class ModelVariant {
  tiny,
  tinyEn,
  base,
  baseEn,
  small,
  smallEn,
  medium,
  mediumEn,
  large,
  largev2,
  largev3,
};

inline constexpr std::array<ModelVariant, 11> kAllModelVariants = {
    ModelVariant::tiny,  ModelVariant::tinyEn,  ModelVariant::base,    ModelVariant::baseEn,
    ModelVariant::small, ModelVariant::smallEn, ModelVariant::medium,  ModelVariant::mediumEn,
    ModelVariant::large, ModelVariant::largev2, ModelVariant::largev3,
};

// "tiny", "tiny.en", ..., "large-v2", "large-v3".
std::string_view description(ModelVariant variant);
// False exactly for the ".en" variants.
bool isMultilingual(ModelVariant variant);

enum class ModelState {
  unloading,
  unloaded,
  loading,
  loaded,
  prewarming,
  prewarmed,
  downloading,
  downloaded,
};

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized", "Downloading",
// "Downloaded".
std::string_view description(ModelState state);

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for anything else.
std::string_view description(ml::ComputeUnits units);

struct ModelComputeOptions {
  ml::ComputeUnits melCompute = ml::ComputeUnits::cpuAndGPU;
  ml::ComputeUnits audioEncoderCompute = ml::ComputeUnits::cpuAndNeuralEngine;
  ml::ComputeUnits textDecoderCompute = ml::ComputeUnits::cpuAndNeuralEngine;
  ml::ComputeUnits prefillCompute = ml::ComputeUnits::cpuOnly;

  ModelComputeOptions() = default;
  // An absent encoder choice takes the encoder default of this system (cpuAndNeuralEngine).
  ModelComputeOptions(ml::ComputeUnits melCompute,
                      std::optional<ml::ComputeUnits> audioEncoderCompute,
                      ml::ComputeUnits textDecoderCompute, ml::ComputeUnits prefillCompute);

  bool operator==(const ModelComputeOptions&) const = default;
};

}  // namespace engine
