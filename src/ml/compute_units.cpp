/*
 * Gives each ComputeUnits value its enumerator's name as text; a value outside the enumerators
 * reads "unknown".
 */
#include "ml/compute_units.h"

namespace ml {

std::string_view toString(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly:
      return "cpuOnly";
    case ComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case ComputeUnits::all:
      return "all";
    case ComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  return "unknown";
}

}  // namespace ml
