/*
 * Maps between named model features and arrays. Input providers describe themselves through
 * fields(), which the base class searches for both lookups and name listing; output providers
 * forward to the wrapped result, and their typed accessors go through optionalArray or
 * requiredArray.
 */
#include "engine/models/feature_providers.h"

#include "engine/core/vevader_error.h"

namespace engine {

namespace internal {

// The list is rebuilt on each call and searched in order; a name outside it gives nullopt rather
// than an error.
std::optional<ml::FeatureValue> FieldFeatureProvider::featureValue(std::string_view name) const {
  for (const Field& field : fields()) {
    if (field.name == name) return ml::FeatureValue(*field.array);
  }
  return std::nullopt;
}

std::set<std::string> FieldFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const Field& field : fields()) names.emplace(field.name);
  return names;
}

std::optional<ml::FeatureValue> OutputFeatureProvider::featureValue(std::string_view name) const {
  return features_ ? features_->featureValue(name) : std::nullopt;
}

std::set<std::string> OutputFeatureProvider::featureNames() const {
  return features_ ? features_->featureNames() : std::set<std::string>{};
}

// Absent covers three cases: no wrapped provider, no feature of that name, or a value that holds
// no multi-array. requiredArray turns each of them into the same exception.
std::optional<ml::MultiArray> OutputFeatureProvider::optionalArray(std::string_view name) const {
  std::optional<ml::FeatureValue> value = featureValue(name);
  return value ? value->multiArrayValue() : std::nullopt;
}

ml::MultiArray OutputFeatureProvider::requiredArray(std::string_view name) const {
  std::optional<ml::MultiArray> array = optionalArray(name);
  if (!array) {
    throw VevaderError::modelsUnavailable("Model output lacks the feature " + std::string(name));
  }
  return *array;
}

}  // namespace internal

// The pointers refer to this object's own members, so the list must not outlive it.
std::vector<internal::FieldFeatureProvider::Field> TextDecoderInput::fields() const {
  return {{"input_ids", &input_ids},
          {"cache_length", &cache_length},
          {"key_cache", &key_cache},
          {"value_cache", &value_cache},
          {"kv_cache_update_mask", &kv_cache_update_mask},
          {"encoder_output_embeds", &encoder_output_embeds},
          {"decoder_key_padding_mask", &decoder_key_padding_mask}};
}

// The unnamed last argument is never stored, and alignment_heads_weights() on the result gives
// nullopt because no such feature is set.
TextDecoderOutput TextDecoderOutput::fromArrays(ml::MultiArray logits,
                                                ml::MultiArray keyCacheUpdates,
                                                ml::MultiArray valueCacheUpdates,
                                                std::optional<ml::MultiArray>) {
  auto provider = std::make_shared<ml::DictionaryFeatureProvider>();
  provider->set("logits", std::move(logits));
  provider->set("key_cache_updates", std::move(keyCacheUpdates));
  provider->set("value_cache_updates", std::move(valueCacheUpdates));
  return TextDecoderOutput(std::move(provider));
}

}  // namespace engine
