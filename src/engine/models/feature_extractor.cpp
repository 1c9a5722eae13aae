/*
 * Runs the mel and encoder stages through one shared path: the array is wrapped in an input
 * provider, predictStage runs the model held in the ModelSlot base, and an output provider picks
 * the result out by name. Size queries go to the model's description instead and run no
 * prediction. A model has to be set before either stage can run.
 */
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

// One prediction of a stage: the wrapper's model (modelsUnavailable without one), the
// thread's cancellation checked first, the run marked as the stage's signpost interval.
std::shared_ptr<ml::FeatureProvider> predictStage(const VevaderMLModel& wrapper,
                                                  std::string_view interval, Signposter& signposter,
                                                  const ml::FeatureProvider& input) {
  // This shared_ptr copy keeps the model alive through the prediction, even if setModel replaces
  // it on another thread meanwhile.
  std::shared_ptr<ml::Model> model = wrapper.model();
  if (!model) throw VevaderError::modelsUnavailable("Models are unavailable");
  // Checked before the span opens, so a cancelled run leaves no interval; a missing model is
  // reported first, even on a cancelled thread.
  checkCancellation();
  SignpostInterval span(interval, signposter);
  return asyncPrediction(*model, input);
}

}  // namespace

std::shared_ptr<ml::Model> ModelSlot::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

// The lock covers only the pointer swap; predictions already running keep the model they fetched.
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
  // The accessor throws when the model returned no such feature, so a normal return always carries
  // an array.
  return MelSpectrogramOutput(predictStage(*this, "ExtractAudioFeatures",
                                           Logging::FeatureExtractor::signposter(),
                                           MelSpectrogramInput(audio)))
      .melspectrogramFeatures();
}

std::optional<std::int64_t> AudioEncoder::embedSize() const {
  return ModelUtilities::getModelOutputDimention(model(), "encoder_output_embeds", kEmbedSizeAxis);
}

// Reads the same output as embedSize, but axis 3 instead of axis 1.
std::optional<std::int64_t> AudioEncoder::sequenceLength() const {
  return ModelUtilities::getModelOutputDimention(model(), "encoder_output_embeds",
                                                 kSequenceLengthAxis);
}

std::optional<AudioEncoderOutputType> AudioEncoder::encodeFeatures(
    const FeatureExtractorOutputType& features) {
  return AudioEncoderOutput(predictStage(*this, "EncodeAudio", Logging::AudioEncoding::signposter(),
                                         AudioEncoderInput(features)))
      .encoder_output_embeds();
}

}  // namespace engine
