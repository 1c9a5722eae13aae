/*
 * Loads a model folder into a ready network and runs predictions on it. Loading reads model.json,
 * opens the weights, builds the network for the named kind, and then checks the declared features
 * against those the network derives from its hyper-parameters. The declared description is kept in
 * the Model, and each prediction checks its inputs against it before the network runs. Load
 * failures detected here are reported with the folder's name or the model kind, so a message shows
 * which model was at fault.
 */
#include "ml/model.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ml/internal/buffer.h"
#include "ml/internal/kernels.h"
#include "ml/internal/network.h"
#include "ml/internal/safetensors.h"
#include "ml/model_error.h"

namespace ml {

namespace {

constexpr const char* kModelFile = "model.json";
constexpr const char* kWeightsFile = "weights.safetensors";
// The layout version this loader reads (docs/model-format.md).
constexpr std::int64_t kFormatVersion = 1;

std::string describe(const std::vector<std::int64_t>& shape) {
  return internal::shapeText(shape);
}

// Matches against the text toString gives for each listed type, so the accepted spellings are
// exactly those used in error messages. Unknown text gives nullopt, which leaves the caller to
// name the feature in its message.
std::optional<MultiArrayDataType> parseDataType(const std::string& text) {
  for (auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32,
                    MultiArrayDataType::float64, MultiArrayDataType::int32}) {
    if (text == toString(type)) return type;
  }
  return std::nullopt;
}

// Reads the "inputs" or "outputs" list of model.json.
std::map<std::string, FeatureDescription, std::less<>> parseFeatures(const std::string& modelName,
                                                                     const nlohmann::json& root,
                                                                     const char* key) {
  auto list = root.find(key);
  if (list == root.end() || !list->is_array()) {
    internal::failModel(modelName, std::string("missing \"") + key + "\" list");
  }
  std::map<std::string, FeatureDescription, std::less<>> features;
  for (const auto& entry : *list) {
    // The order of the tests matters: each contains() runs before the operator[] for the same key,
    // because on a const JSON object that operator requires the key to exist.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("type") || !entry["type"].is_string() || !entry.contains("shape") ||
        !entry["shape"].is_array()) {
      internal::failModel(modelName, std::string("each of \"") + key +
                                         "\" needs a \"name\", a \"type\" and a \"shape\"");
    }
    const auto name = entry["name"].get<std::string>();
    const auto type = parseDataType(entry["type"].get<std::string>());
    if (!type) {
      internal::failModel(modelName, "feature \"" + name + "\" has unknown type \"" +
                                         entry["type"].get<std::string>() + "\"");
    }
    std::vector<std::int64_t> shape;
    for (const auto& dimension : entry["shape"]) {
      // Zero is accepted as a dimension; negative numbers and non-integers such as 1.5 are not. An
      // empty list gives an empty shape.
      if (!dimension.is_number_integer() || dimension.get<std::int64_t>() < 0) {
        internal::failModel(modelName, "feature \"" + name + "\" has an invalid shape");
      }
      shape.push_back(dimension.get<std::int64_t>());
    }
    // emplace leaves the map unchanged when the name is already there, so a repeated name is
    // reported instead of its second entry being silently dropped.
    if (!features.emplace(name, internal::arrayFeature(name, shape, *type)).second) {
      internal::failModel(modelName, "feature \"" + name + "\" is listed twice");
    }
  }
  return features;
}

// Requires both maps to hold the same names with equal constraints, and fails at the first
// difference. Every feature in them must carry a multiArrayConstraint, since it is dereferenced
// unchecked; parseFeatures builds its entries with arrayFeature for this.
void compareFeatures(const std::string& modelName, const char* direction,
                     const std::map<std::string, FeatureDescription, std::less<>>& declared,
                     const std::map<std::string, FeatureDescription, std::less<>>& expected) {
  for (const auto& [name, feature] : expected) {
    auto it = declared.find(name);
    if (it == declared.end()) {
      internal::failModel(
          modelName, std::string(direction) + " \"" + name + "\" is missing from the feature list");
    }
    const auto& want = *feature.multiArrayConstraint;
    const auto& have = *it->second.multiArrayConstraint;
    if (want != have) {
      internal::failModel(modelName, std::string(direction) + " \"" + name + "\" is declared " +
                                         std::string(toString(have.dataType)) + " " +
                                         describe(have.shape) + ", the hyper-parameters give " +
                                         std::string(toString(want.dataType)) + " " +
                                         describe(want.shape));
    }
  }
  // The first pass has shown that every expected name is declared, so this one only has to find
  // extra names.
  for (const auto& [name, feature] : declared) {
    if (!expected.contains(name)) {
      internal::failModel(modelName, std::string(direction) + " \"" + name +
                                         "\" is not a feature of this model kind");
    }
  }
}

}  // namespace

Model::Model(std::string name, std::filesystem::path folder, ModelDescription description,
             ModelConfiguration configuration, std::unique_ptr<internal::Network> network)
    : name_(std::move(name)),
      folder_(std::move(folder)),
      description_(std::move(description)),
      configuration_(configuration),
      network_(std::move(network)) {}

// Defined here, where Network is a complete type, because destroying the unique_ptr that owns it
// needs the full definition.
Model::~Model() = default;

std::size_t Model::weightBytes() const {
  return network_->weightBytes();
}

// Checks run from cheap to costly: folder, JSON, version, kind, weight type, hyper-parameters and
// feature lists all pass before the weights are opened. A missing folder or file is modelNotFound.
// The Model is created only after the feature comparison, so a caller never receives one whose
// declared features disagree with its network.
std::shared_ptr<Model> Model::load(const std::filesystem::path& folder,
                                   const ModelConfiguration& configuration) {
  // Until model.json names the kind, messages use the folder's name ("TextDecoder.mlmodelc").
  std::string label = folder.filename().string();
  // A path with a trailing separator has an empty filename: "models/TextDecoder.mlmodelc/" gives
  // "", and its parent path then yields "TextDecoder.mlmodelc".
  if (label.empty()) label = folder.parent_path().filename().string();
  std::error_code error;
  // The error_code overload returns false on a file system error instead of throwing, so callers
  // get a ModelError in that case too.
  if (!std::filesystem::is_directory(folder, error)) {
    throw ModelError(ModelError::Kind::modelNotFound,
                     label + ": no model folder at " + folder.string());
  }
  const auto modelPath = folder / kModelFile;
  std::ifstream stream(modelPath, std::ios::binary);
  if (!stream) {
    throw ModelError(ModelError::Kind::modelNotFound, label + ": missing " + modelPath.string());
  }
  std::stringstream text;
  text << stream.rdbuf();
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // tested below together with valid JSON that is not an object.
  const nlohmann::json root = nlohmann::json::parse(text.str(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    throw ModelError(ModelError::Kind::invalidModel,
                     label + ": " + modelPath.string() + " is not a JSON object");
  }
  auto version = root.find("format_version");
  if (version == root.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kFormatVersion) {
    internal::failModel(label, "\"format_version\" must be " + std::to_string(kFormatVersion));
  }
  auto kind = root.find("kind");
  if (kind == root.end() || !kind->is_string()) {
    internal::failModel(label, "missing \"kind\"");
  }
  const std::string name = kind->get<std::string>();
  auto dtype = root.find("weights_dtype");
  // Stays empty when the entry is absent, is not a string or names an unknown type, so one message
  // covers all three cases.
  std::optional<internal::TensorType> weightsType;
  if (dtype != root.end() && dtype->is_string()) {
    weightsType = internal::parseTensorType(dtype->get<std::string>());
  }
  if (!weightsType) {
    internal::failModel(name, "\"weights_dtype\" must be \"F32\", \"F16\" or \"BF16\"");
  }
  auto parameters = root.find("hyperparameters");
  if (parameters == root.end() || !parameters->is_object()) {
    internal::failModel(name, "missing \"hyperparameters\" object");
  }
  ModelDescription declared;
  declared.inputDescriptionsByName = parseFeatures(name, root, "inputs");
  declared.outputDescriptionsByName = parseFeatures(name, root, "outputs");

  const auto weightsPath = folder / kWeightsFile;
  if (!std::filesystem::is_regular_file(weightsPath, error)) {
    throw ModelError(ModelError::Kind::modelNotFound, name + ": missing " + weightsPath.string());
  }
  // This object is local and is destroyed when load returns, so a network must not keep a
  // reference to it.
  internal::SafetensorsFile weights(weightsPath, name, weightsType);
  std::unique_ptr<internal::Network> network;
  // The kind selects the maker by exact, case-sensitive match. A new kind needs a branch here and
  // a network whose expectedDescription agrees with its model.json.
  if (name == "MelSpectrogram") {
    network = internal::makeMelSpectrogram(name, *parameters, weights);
  } else if (name == "AudioEncoder") {
    network = internal::makeAudioEncoder(name, *parameters, weights);
  } else if (name == "TextDecoder") {
    network = internal::makeTextDecoder(name, *parameters, weights);
  } else if (name == "TextDecoderContextPrefill") {
    network = internal::makeTextDecoderContextPrefill(name, *parameters, weights);
  } else {
    // Uses the folder's label because the name itself is what was not recognised.
    internal::failModel(label, "unknown model kind \"" + name + "\"");
  }
  // Derived from the network just built, so a model.json whose feature lists and hyper-parameters
  // disagree fails at load and not during a prediction.
  const ModelDescription expected = network->expectedDescription();
  compareFeatures(name, "input", declared.inputDescriptionsByName,
                  expected.inputDescriptionsByName);
  compareFeatures(name, "output", declared.outputDescriptionsByName,
                  expected.outputDescriptionsByName);
  return std::shared_ptr<Model>(
      new Model(name, folder, std::move(declared), configuration, std::move(network)));
}

// Walks the declared inputs and not the provider's, so extra features in the provider are ignored.
// The first input that is missing, is not a multi-array, or has the wrong element type or shape
// stops the call before the network runs.
std::shared_ptr<FeatureProvider> Model::predict(const FeatureProvider& inputs) const {
  internal::ArrayMap arrays;
  for (const auto& [name, feature] : description_.inputDescriptionsByName) {
    auto value = inputs.featureValue(name);
    if (!value) internal::failInput(name_, name, "is missing");
    auto array = value->multiArrayValue();
    if (!array) {
      internal::failInput(name_, name,
                          "is a " + std::string(toString(value->type())) + ", not a multi-array");
    }
    const auto& constraint = *feature.multiArrayConstraint;
    if (array->dataType() != constraint.dataType) {
      internal::failInput(name_, name,
                          "has element type " + std::string(toString(array->dataType())) +
                              ", expected " + std::string(toString(constraint.dataType)));
    }
    // Shapes must be equal dimension by dimension; nothing is broadcast or squeezed, so [1, 80] is
    // refused where [80] is declared.
    if (array->shape() != constraint.shape) {
      internal::failInput(
          name_, name,
          "has shape " + describe(array->shape()) + ", expected " + describe(constraint.shape));
    }
    arrays.emplace(name, std::move(*array));
  }
  internal::ArrayMap outputs = network_->run(arrays);
  auto result = std::make_shared<DictionaryFeatureProvider>();
  // The map is local and not read again, so its arrays are moved into the result. The outputs
  // carry the names the network gave them.
  for (auto& [name, array] : outputs) result->set(name, FeatureValue(std::move(array)));
  return result;
}

// Takes no Model, so a caller cannot limit the release to one network.
void releaseIdleMemory() {
  internal::reclaimIdleBlocks();
  internal::releaseFreedMemory();
}

}  // namespace ml
