#pragma once
// What the pipeline's stages hand each other. Every stage exchanges multi-arrays, so the names
// only say which stage made the array:
//
//   audio window (float32 [480000]) -> mel features (float16) -> encoder output (float16)
//   AudioProcessorOutputType           FeatureExtractorOutputType  AudioEncoderOutputType

#include "ml/multi_array.h"

namespace engine {

using AudioProcessorOutputType = ml::MultiArray;
using FeatureExtractorOutputType = ml::MultiArray;
using AudioEncoderOutputType = ml::MultiArray;

}  // namespace engine
