#pragma once
// The first two stages of every 30-second window: FeatureExtractor runs the "MelSpectrogram"
// model (audio window -> log-mel features) and AudioEncoder the "AudioEncoder" model (mel
// features -> encoder embeddings). Each sits behind a small interface so a caller can replace
// it; the engine loads the models into the default implementations.
//
//   FeatureExtractor mel;  mel.loadModel(folder / "MelSpectrogram.mlmodelc", units, false);
//   auto features = mel.logMelSpectrogram(window);      // nullopt never from this class
//   mel.windowSamples();                                  // 480000, read from the model
//
// Sizes are read from the model's description on every call (nothing cached); without a model
// they are absent and the operations throw VevaderError (modelsUnavailable). Each prediction
// first checks the thread's cancellation and is marked as a signpost interval.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/core/vevader_ml_model.h"
#include "engine/models/pipeline_types.h"

namespace engine {

class FeatureExtracting {
 public:
  virtual ~FeatureExtracting() = default;
  virtual std::optional<std::int64_t> melCount() const = 0;
  // Samples per window; callers use Constants::defaultWindowSamples when absent.
  virtual std::optional<std::int64_t> windowSamples() const = 0;
  virtual std::optional<FeatureExtractorOutputType> logMelSpectrogram(
      const AudioProcessorOutputType& audio) = 0;
};

class AudioEncoding {
 public:
  virtual ~AudioEncoding() = default;
  virtual std::optional<std::int64_t> embedSize() const = 0;
  virtual std::optional<AudioEncoderOutputType> encodeFeatures(
      const FeatureExtractorOutputType& features) = 0;
};

// A wrapper's model slot, guarded so loading on one thread and reading on another is safe.
class ModelSlot : public VevaderMLModel {
 public:
  std::shared_ptr<ml::Model> model() const override;
  void setModel(std::shared_ptr<ml::Model> model) override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ml::Model> model_;
};

class FeatureExtractor : public FeatureExtracting, public ModelSlot {
 public:
  std::optional<std::int64_t> melCount() const override;
  std::optional<std::int64_t> windowSamples() const override;
  std::optional<FeatureExtractorOutputType> logMelSpectrogram(
      const AudioProcessorOutputType& audio) override;
};

class AudioEncoder : public AudioEncoding, public ModelSlot {
 public:
  std::optional<std::int64_t> embedSize() const override;
  std::optional<std::int64_t> sequenceLength() const;
  std::optional<AudioEncoderOutputType> encodeFeatures(
      const FeatureExtractorOutputType& features) override;
};

// The optional "TextDecoderContextPrefill" model: the decoder's keys and values of the first
// prompt positions for a task and language. Holds nothing but its model.
class TextDecoderContextPrefill : public ModelSlot {};

}  // namespace engine
