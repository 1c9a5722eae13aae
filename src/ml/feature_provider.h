#pragma once
// Feature providers: named sets of feature values, how inputs go into a model and outputs
// come back. Names are exact, case-sensitive strings ("input_ids" is not "Input_IDs").
//
// `FeatureProvider` is the interface (the engine's typed input classes implement it);
// `DictionaryFeatureProvider` is the plain map-backed one that predictions return.
//
//   DictionaryFeatureProvider inputs({{"audio", FeatureValue(samples)}});
//   auto outputs = model->predict(inputs);
//   auto mel = outputs->featureValue("melspectrogram_features")->multiArrayValue();

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ml/feature_value.h"

namespace ml {

class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value of `name`, or nothing when the provider has no such feature.
  virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;
};

class DictionaryFeatureProvider final : public FeatureProvider {
 public:
  using Dictionary = std::map<std::string, FeatureValue, std::less<>>;

  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(std::string_view name) const override;

  // Adds or replaces one feature.
  void set(std::string name, FeatureValue value);
  const Dictionary& dictionary() const { return dictionary_; }

 private:
  Dictionary dictionary_;
};

}  // namespace ml
