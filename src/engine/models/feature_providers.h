#pragma once
// The feature providers through which the four speech models take their inputs and give their
// outputs, with the feature names fixed by the model format (snake_case, exact case).
//
//   input providers  hold one array per feature:  TextDecoderInput{.input_ids = ids, ...}
//   output providers wrap what a prediction returned and read features by name
//
//   MelSpectrogramInput input(window);
//   MelSpectrogramOutput out(model.predict(input));
//   ml::MultiArray mel = out.melspectrogramFeatures();   // throws when the model gave none
//
// An input provider answers featureValue() only for its own names; an output provider forwards
// to the wrapped provider. A required output that is missing is a VevaderError (the kind of the
// stage that needed it), never undefined behaviour.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ml/feature_provider.h"
#include "ml/multi_array.h"

namespace engine {

namespace internal {
// A feature provider over a fixed list of (name, array) fields.
class FieldFeatureProvider : public ml::FeatureProvider {
 public:
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;
  std::set<std::string> featureNames() const override;

 protected:
  struct Field {
    std::string_view name;
    const ml::MultiArray* array;
  };
  virtual std::vector<Field> fields() const = 0;
};

// Wraps a prediction's outputs; `stage` names the model in errors about missing features.
class OutputFeatureProvider : public ml::FeatureProvider {
 public:
  explicit OutputFeatureProvider(std::shared_ptr<const ml::FeatureProvider> features)
      : features_(std::move(features)) {}
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;
  std::set<std::string> featureNames() const override;
  const std::shared_ptr<const ml::FeatureProvider>& provider() const { return features_; }

 protected:
  // The named multi-array, or nothing.
  std::optional<ml::MultiArray> optionalArray(std::string_view name) const;
  // The named multi-array; VevaderError (modelsUnavailable) when the output lacks it.
  ml::MultiArray requiredArray(std::string_view name) const;

 private:
  std::shared_ptr<const ml::FeatureProvider> features_;
};
}  // namespace internal

struct MelSpectrogramInput final : internal::FieldFeatureProvider {
  explicit MelSpectrogramInput(ml::MultiArray audio) : audio(std::move(audio)) {}
  ml::MultiArray audio;

 private:
  std::vector<Field> fields() const override { return {{"audio", &audio}}; }
};

struct AudioEncoderInput final : internal::FieldFeatureProvider {
  explicit AudioEncoderInput(ml::MultiArray features)
      : melspectrogram_features(std::move(features)) {}
  ml::MultiArray melspectrogram_features;

 private:
  std::vector<Field> fields() const override {
    return {{"melspectrogram_features", &melspectrogram_features}};
  }
};

struct TextDecoderInput final : internal::FieldFeatureProvider {
  ml::MultiArray input_ids;
  ml::MultiArray cache_length;
  ml::MultiArray key_cache;
  ml::MultiArray value_cache;
  ml::MultiArray kv_cache_update_mask;
  ml::MultiArray encoder_output_embeds;
  ml::MultiArray decoder_key_padding_mask;

  TextDecoderInput(ml::MultiArray inputIds, ml::MultiArray cacheLength, ml::MultiArray keyCache,
                   ml::MultiArray valueCache, ml::MultiArray kvCacheUpdateMask,
                   ml::MultiArray encoderOutputEmbeds, ml::MultiArray decoderKeyPaddingMask)
      : input_ids(std::move(inputIds)),
        cache_length(std::move(cacheLength)),
        key_cache(std::move(keyCache)),
        value_cache(std::move(valueCache)),
        kv_cache_update_mask(std::move(kvCacheUpdateMask)),
        encoder_output_embeds(std::move(encoderOutputEmbeds)),
        decoder_key_padding_mask(std::move(decoderKeyPaddingMask)) {}

 private:
  std::vector<Field> fields() const override;
};

struct TextDecoderCachePrefillInput final : internal::FieldFeatureProvider {
  TextDecoderCachePrefillInput(ml::MultiArray task, ml::MultiArray language)
      : task(std::move(task)), language(std::move(language)) {}
  ml::MultiArray task;
  ml::MultiArray language;

 private:
  std::vector<Field> fields() const override { return {{"task", &task}, {"language", &language}}; }
};

struct MelSpectrogramOutput final : internal::OutputFeatureProvider {
  using OutputFeatureProvider::OutputFeatureProvider;
  ml::MultiArray melspectrogramFeatures() const { return requiredArray("melspectrogram_features"); }
};

struct AudioEncoderOutput final : internal::OutputFeatureProvider {
  using OutputFeatureProvider::OutputFeatureProvider;
  ml::MultiArray encoder_output_embeds() const { return requiredArray("encoder_output_embeds"); }
};

struct TextDecoderOutput final : internal::OutputFeatureProvider {
  using OutputFeatureProvider::OutputFeatureProvider;
  // Builds the provider of the three decoder outputs; `logitsArgmax` is accepted and dropped.
  static TextDecoderOutput fromArrays(ml::MultiArray logits, ml::MultiArray keyCacheUpdates,
                                      ml::MultiArray valueCacheUpdates,
                                      std::optional<ml::MultiArray> logitsArgmax = std::nullopt);
  ml::MultiArray logits() const { return requiredArray("logits"); }
  ml::MultiArray key_cache_updates() const { return requiredArray("key_cache_updates"); }
  ml::MultiArray value_cache_updates() const { return requiredArray("value_cache_updates"); }
  std::optional<ml::MultiArray> alignment_heads_weights() const {
    return optionalArray("alignment_heads_weights");
  }
};

struct TextDecoderCachePrefillOutput final : internal::OutputFeatureProvider {
  using OutputFeatureProvider::OutputFeatureProvider;
  ml::MultiArray key_cache_prefill() const { return requiredArray("key_cache_prefill"); }
  ml::MultiArray value_cache_prefill() const { return requiredArray("value_cache_prefill"); }
};

}  // namespace engine
