/*
 * Answers questions about model folders and loaded models without loading anything itself. Folder
 * listings are matched and sorted by the size words from model_types.cpp, while a loaded model is
 * classified by its vocabulary size and encoder width. The dimension getters share one lookup that
 * reports every kind of absence as nullopt, so callers can pass its result on only after checking
 * it. No state is kept between calls.
 */
#include "engine/core/model_utilities.h"

#include <algorithm>
#include <map>
#include <set>

#include "engine/core/logging.h"

namespace engine {

namespace {

// The vocabulary size alone separates English-only, multilingual and large-v3 models, so these
// neighbouring values must match exactly.
constexpr std::int64_t kEnglishVocabulary = 51864;
constexpr std::int64_t kMultilingualVocabulary = 51865;
constexpr std::int64_t kLargeV3Vocabulary = 51866;

// Encoder widths; base (512) and unlisted widths take each vocabulary's default branch.
constexpr std::int64_t kTinyWidth = 384;
constexpr std::int64_t kSmallWidth = 768;
constexpr std::int64_t kMediumWidth = 1024;
constexpr std::int64_t kLargeWidth = 1280;

// Each condition is checked before the value it guards is read: the name, then the type and
// constraint, then the position. For shape [1, 80, 3000], position 1 gives 80, while 3 or -1 gives
// nullopt.
std::optional<std::int64_t> featureDimension(
    const std::map<std::string, ml::FeatureDescription, std::less<>>& features,
    std::string_view name, std::int64_t position) {
  auto it = features.find(name);
  if (it == features.end()) return std::nullopt;
  const ml::FeatureDescription& feature = it->second;
  if (feature.type != ml::FeatureType::multiArray || !feature.multiArrayConstraint) {
    return std::nullopt;
  }
  const std::vector<std::int64_t>& shape = feature.multiArrayConstraint->shape;
  if (position < 0 || position >= static_cast<std::int64_t>(shape.size())) return std::nullopt;
  return shape[static_cast<std::size_t>(position)];
}

}  // namespace

std::filesystem::path ModelUtilities::detectModelURL(const std::filesystem::path& folder,
                                                     std::string_view name) {
  std::filesystem::path compiled = folder / (std::string(name) + ".mlmodelc");
  std::filesystem::path package =
      folder / (std::string(name) + ".mlpackage") / "Data" / "com.apple.CoreML" / "model.mlmodel";
  // The error_code overloads keep exists from throwing; a failed check simply counts as not
  // existing.
  std::error_code error;
  bool compiledExists = std::filesystem::exists(compiled, error);
  bool packageExists = std::filesystem::exists(package, error);
  // The compiled form wins when both exist, and is also the answer when neither does, so a
  // returned path may not exist.
  return packageExists && !compiledExists ? package : compiled;
}

std::vector<std::string> ModelUtilities::formatModelFiles(const std::vector<std::string>& files) {
  // Small sizes must end the folder name; large ones may carry suffixes ("_turbo", "_626MB").
  std::vector<std::string> patterns;
  for (ModelVariant variant : kAllModelVariants) {
    std::string pattern(description(variant));
    // The slash anchors a small size to the end of the folder name: "base/" matches
    // "oravix_vevader-base/" but not "oravix_vevader-base.en/", which "base.en/" matches instead.
    if (pattern.find("large") == std::string::npos) pattern += "/";
    patterns.push_back(pattern);
  }
  std::set<std::string> folders;
  for (const std::string& file : files) {
    // For a path without a slash, find gives npos and substr keeps the whole name, so
    // "config.json" is tested as "config.json/" and matches no pattern.
    std::string folder = file.substr(0, file.find('/')) + "/";
    bool matches = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
      return folder.find(pattern) != std::string::npos;
    });
    // Removes the slash added for matching; the set collapses the many files of one folder into
    // one entry.
    if (matches) folders.insert(folder.substr(0, folder.size() - 1));
  }
  // The first size word found decides the rank, so "tiny.en" also ranks 0 through "tiny", and
  // "large-v3" ranks 8 through "large". Names sharing a rank are then ordered alphabetically.
  auto sizeRank = [](const std::string& name) {
    for (std::size_t i = 0; i < kAllModelVariants.size(); ++i) {
      if (name.find(description(kAllModelVariants[i])) != std::string::npos) return i;
    }
    return kAllModelVariants.size();  // no size word: after every sized name
  };
  std::vector<std::string> names(folders.begin(), folders.end());
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    std::size_t rankA = sizeRank(a);
    std::size_t rankB = sizeRank(b);
    if (rankA != rankB) return rankA < rankB;
    return a < b;
  });
  return names;
}

// Vocabulary is decided first, then width: (51865, 768) gives small, and (51864, 512) falls to the
// default, baseEn. Width is ignored for 51866, and plain large is never returned, since 51865 with
// width 1280 gives largev2.
ModelVariant ModelUtilities::detectVariant(std::int64_t logitsDim, std::int64_t encoderDim) {
  switch (logitsDim) {
    case kEnglishVocabulary:
      switch (encoderDim) {
        case kTinyWidth:
          return ModelVariant::tinyEn;
        case kSmallWidth:
          return ModelVariant::smallEn;
        case kMediumWidth:
          return ModelVariant::mediumEn;
        default:
          return ModelVariant::baseEn;
      }
    case kMultilingualVocabulary:
      switch (encoderDim) {
        case kTinyWidth:
          return ModelVariant::tiny;
        case kSmallWidth:
          return ModelVariant::small;
        case kMediumWidth:
          return ModelVariant::medium;
        case kLargeWidth:
          return ModelVariant::largev2;
        default:
          return ModelVariant::base;
      }
    case kLargeV3Vocabulary:
      return ModelVariant::largev3;
    default:
      Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                     ", defaulting to base variant");
      return ModelVariant::base;
  }
}

std::optional<std::int64_t> ModelUtilities::getModelInputDimention(
    const std::shared_ptr<const ml::Model>& model, std::string_view name, std::int64_t position) {
  if (!model) return std::nullopt;
  return featureDimension(model->modelDescription().inputDescriptionsByName, name, position);
}

std::optional<std::int64_t> ModelUtilities::getModelOutputDimention(
    const std::shared_ptr<const ml::Model>& model, std::string_view name, std::int64_t position) {
  if (!model) return std::nullopt;
  return featureDimension(model->modelDescription().outputDescriptionsByName, name, position);
}

ModelSupport ModelUtilities::modelSupport(const std::string& deviceIdentifier,
                                          const std::optional<ModelSupportConfig>& config) {
  // The engine:: qualifier is needed: unqualified, the name would find this member first and
  // recurse forever.
  return engine::modelSupport(deviceIdentifier, config);
}

std::string ModelUtilities::tokenizerNameForVariant(ModelVariant variant) {
  return "oravix/vevader-" + std::string(description(variant));
}

std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view name) {
  // Qualified with the struct for the same reason, as the bare name would call this forwarder
  // again.
  return ModelUtilities::detectModelURL(folder, name);
}

}  // namespace engine
