/*
 * Turns the model enums into the fixed words used elsewhere and fills in the per-model compute
 * choices. Variant words do more than display: model_utilities.cpp searches folder names for them
 * and appends them to the tokenizer repository name, so changing one changes what is matched and
 * requested. Each description switch has no default case, which lets a compiler warn about an
 * unhandled enumerator, and the return after it covers a value outside the enum.
 */
#include "engine/core/model_types.h"

namespace engine {

std::string_view description(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::tiny:
      return "tiny";
    case ModelVariant::tinyEn:
      return "tiny.en";
    case ModelVariant::base:
      return "base";
    case ModelVariant::baseEn:
      return "base.en";
    case ModelVariant::small:
      return "small";
    case ModelVariant::smallEn:
      return "small.en";
    case ModelVariant::medium:
      return "medium";
    case ModelVariant::mediumEn:
      return "medium.en";
    case ModelVariant::large:
      return "large";
    case ModelVariant::largev2:
      return "large-v2";
    case ModelVariant::largev3:
      return "large-v3";
  }
  // Reached only by a value that is no enumerator, for example one cast from an integer; it reads
  // as base.
  return "base";
}

bool isMultilingual(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::tinyEn:
    case ModelVariant::baseEn:
    case ModelVariant::smallEn:
    case ModelVariant::mediumEn:
      return false;
    // A newly added variant counts as multilingual unless it is listed above.
    default:
      return true;
  }
}

std::string_view description(ModelState state) {
  switch (state) {
    case ModelState::unloading:
      return "Unloading";
    case ModelState::unloaded:
      return "Unloaded";
    case ModelState::loading:
      return "Loading";
    case ModelState::loaded:
      return "Loaded";
    case ModelState::prewarming:
      return "Specializing";
    case ModelState::prewarmed:
      return "Specialized";
    case ModelState::downloading:
      return "Downloading";
    case ModelState::downloaded:
      return "Downloaded";
  }
  return "Unloaded";
}

std::string_view description(ml::ComputeUnits units) {
  switch (units) {
    case ml::ComputeUnits::cpuOnly:
      return "cpuOnly";
    case ml::ComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case ml::ComputeUnits::all:
      return "all";
    case ml::ComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  return "unknown";
}

// Only the encoder choice is optional: nullopt becomes cpuAndNeuralEngine, while the other three
// are stored as passed.
ModelComputeOptions::ModelComputeOptions(ml::ComputeUnits mel,
                                         std::optional<ml::ComputeUnits> audioEncoder,
                                         ml::ComputeUnits textDecoder, ml::ComputeUnits prefill)
    : melCompute(mel),
      audioEncoderCompute(audioEncoder.value_or(ml::ComputeUnits::cpuAndNeuralEngine)),
      textDecoderCompute(textDecoder),
      prefillCompute(prefill) {}

}  // namespace engine
