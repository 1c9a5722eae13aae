/*
 * Keeps named features in one sorted map, which set() fills and the lookups read.
 */
#include "ml/feature_provider.h"

namespace ml {

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : dictionary_) names.insert(name);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
  // The map's std::less<> comparator lets find() take the string_view without building a
  // std::string.
  auto it = dictionary_.find(name);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

void DictionaryFeatureProvider::set(std::string name, FeatureValue value) {
  dictionary_.insert_or_assign(std::move(name), std::move(value));
}

}  // namespace ml
