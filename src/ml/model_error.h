#pragma once
// ml::ModelError: why a model could not be loaded or could not run. Every message names the
// model and the file or the feature at fault, for example
//   "TextDecoder: input \"key_cache\" has shape [1, 8, 1, 10], expected [1, 16, 1, 224]".

#include <stdexcept>
#include <string>

namespace ml {

class ModelError : public std::runtime_error {
 public:
  enum class Kind {
    modelNotFound,   // the folder or one of its files does not exist
    invalidModel,    // model.json unreadable, unknown kind, inconsistent features
    invalidWeights,  // weights.safetensors malformed, or a tensor missing / misshaped
    invalidInput,    // a prediction input missing, of the wrong type or shape, or NaN
  };

  ModelError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace ml
