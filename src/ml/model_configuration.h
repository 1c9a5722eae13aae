#pragma once
// ml::ModelConfiguration: options given when a model is loaded.

#include "ml/compute_units.h"

namespace ml {

struct ModelConfiguration {
  // Recorded, logged and reported back; every model runs on the CPU.
  ComputeUnits computeUnits = ComputeUnits::all;
};

}  // namespace ml
