#pragma once
// ModelUtilities: static helpers around model folders and loaded models: where a model's
// files are, which model folders a repository listing holds (sorted by size), which Vevader
// size a loaded model is, and the sizes of a model's named inputs and outputs.
//
//   ModelUtilities::detectModelURL(folder, "AudioEncoder");  // folder/"AudioEncoder.mlmodelc"
//   ModelUtilities::formatModelFiles({"oravix_vevader-base/x", "config.json"});
//       // {"oravix_vevader-base"}
//   ModelUtilities::detectVariant(51865, 1280);               // ModelVariant::largev2
//   ModelUtilities::loadTokenizer(ModelVariant::base, base, {modelFolder}, false);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/model_support.h"
#include "engine/core/model_types.h"
#include "ml/model.h"

namespace engine {

class VevaderTokenizer;

struct ModelUtilities {
  // The compiled model folder "<name>.mlmodelc", unless only the package form
  // "<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel" exists. Never checks more; a
  // missing model shows when it is loaded.
  static std::filesystem::path detectModelURL(const std::filesystem::path& folder,
                                              std::string_view name);

  // The distinct top-level model folders of repository file paths whose names carry a model
  // size word, sorted by size (declaration order of ModelVariant), then by name.
  static std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);

  // The variant of a model with this vocabulary size and encoder width; base (with an error
  // line) for an unknown vocabulary size.
  static ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);

  // Dimension `position` of the named multi-array input (output) of `model`; nullopt for no
  // model, no such feature, a feature without a shape, or a position outside its rank.
  static std::optional<std::int64_t> getModelInputDimention(
      const std::shared_ptr<const ml::Model>& model, std::string_view name, std::int64_t position);
  static std::optional<std::int64_t> getModelOutputDimention(
      const std::shared_ptr<const ml::Model>& model, std::string_view name, std::int64_t position);

  // The models of a device in `config`, or in the compiled table when none is given.
  static ModelSupport modelSupport(const std::string& deviceIdentifier,
                                   const std::optional<ModelSupportConfig>& config = std::nullopt);

  // "oravix/vevader-" + the variant's description: the hub repository of its tokenizer.
  static std::string tokenizerNameForVariant(ModelVariant variant);

  // The tokenizer of `variant`, from the first local folder that holds a "tokenizer.json" (the
  // hub mirror under `tokenizerFolder`, then `tokenizerFolder`, then `additionalSearchPaths`
  // in order), else downloaded from the variant's hub repository into that mirror. Local
  // failures are logged and fall through to the hub; the hub's errors are thrown unchanged.
  static std::shared_ptr<const VevaderTokenizer> loadTokenizer(
      ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
      const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession);
};

// Module-level forwarders.
std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view name);
std::shared_ptr<const VevaderTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    bool useBackgroundSession);

}  // namespace engine
