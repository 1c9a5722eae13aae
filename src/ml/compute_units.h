#pragma once
// ml::ComputeUnits: which processors a model may run on. Everything runs on the CPU here;
// the value is kept so that configuration and logs read as the engine's settings say.

#include <string_view>

namespace ml {

enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

std::string_view toString(ComputeUnits units);  // "cpuOnly", "cpuAndGPU", "all", ...

}  // namespace ml
