#pragma once
// The app's view of the speech model: not loaded yet, loading, ready, or failed with a message.
// (Distinct from the engine's own model lifecycle, which the app never reads.)
//
// Invariant: errorText() is empty unless kind() == Kind::error.
//
//   ModelState s = ModelState::error("Model folder is empty");
//   s.isReady();      // false
//   s.errorText();    // "Model folder is empty"

#include <string>
#include <utility>

namespace quillo {

class ModelState {
 public:
  enum class Kind { notLoaded, loading, ready, error };

  ModelState() = default;  // notLoaded
  static ModelState notLoaded() { return ModelState(Kind::notLoaded, {}); }
  static ModelState loading() { return ModelState(Kind::loading, {}); }
  static ModelState ready() { return ModelState(Kind::ready, {}); }
  static ModelState error(std::string text) { return ModelState(Kind::error, std::move(text)); }

  Kind kind() const { return kind_; }
  bool isReady() const { return kind_ == Kind::ready; }
  bool isError() const { return kind_ == Kind::error; }
  const std::string& errorText() const { return errorText_; }

  friend bool operator==(const ModelState&, const ModelState&) = default;

 private:
  ModelState(Kind kind, std::string text) : kind_(kind), errorText_(std::move(text)) {}

  Kind kind_ = Kind::notLoaded;
  std::string errorText_;
};

// What a request to dictate is told while the model is not ready: to wait while it loads, or
// that its load failed (waiting would not help).
inline std::string notReadyLine(const ModelState& state) {
  if (state.isError())
    return "[Quillo] Cannot dictate: the model failed to load: " + state.errorText();
  return "[Quillo] Model not ready yet";
}

}  // namespace quillo
