#include "engine/models/feature_extractor.h"

#include "engine/core/logging.h"
#include "engine/core/model_utilities.h"
#include "engine/core/multi_array_helpers.h"
#include "engine/core/vevader_error.h"
#include "engine/models/feature_providers.h"
#include "engine/models/task_cancellation.h"

namespace engine {

namespace {

constexpr std::int64_t kMelCountAxis = 1;
constexpr std::int64_t kWindowSamplesAxis = 0;
constexpr std::int64_t kEmbedSizeAxis = 1;
constexpr std::int64_t kSequenceLengthAxis = 3;

std::shared_ptr<ml::Model> requireModel(const VevaderMLModel& wrapper) {
  std::shared_ptr<ml::Model> model = wrapper.model();
  if (!model) throw VevaderError::modelsUnavailable("Models are unavailable");
  return model;
}

}  // namespace

std::shared_ptr<ml::Model> ModelSlot::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

void ModelSlot::setModel(std::shared_ptr<ml::Model> model) {
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

std::optional<std::int64_t> FeatureExtractor::melCount() const {
  return ModelUtilities::getModelOutputDimention(model(), "melspectrogram_features", kMelCountAxis);
}

std::optional<std::int64_t> FeatureExtractor::windowSamples() const {
  return ModelUtilities::getModelInputDimention(model(), "audio", kWindowSamplesAxis);
}

std::optional<FeatureExtractorOutputType> FeatureExtractor::logMelSpectrogram(
    const AudioProcessorOutputType& audio) {
  std::shared_ptr<ml::Model> model = requireModel(*this);
  checkCancellation();
  SignpostInterval interval("ExtractAudioFeatures", Logging::FeatureExtractor::signposter());
  MelSpectrogramOutput output(asyncPrediction(*model, MelSpectrogramInput(audio)));
  return output.melspectrogramFeatures();
}

std::optional<std::int64_t> AudioEncoder::embedSize() const {
  return ModelUtilities::getModelOutputDimention(model(), "encoder_output_embeds", kEmbedSizeAxis);
}

std::optional<std::int64_t> AudioEncoder::sequenceLength() const {
  return ModelUtilities::getModelOutputDimention(model(), "encoder_output_embeds",
                                                 kSequenceLengthAxis);
}

std::optional<AudioEncoderOutputType> AudioEncoder::encodeFeatures(
    const FeatureExtractorOutputType& features) {
  std::shared_ptr<ml::Model> model = requireModel(*this);
  checkCancellation();
  SignpostInterval interval("EncodeAudio", Logging::AudioEncoding::signposter());
  AudioEncoderOutput output(asyncPrediction(*model, AudioEncoderInput(features)));
  return output.encoder_output_embeds();
}

}  // namespace engine
