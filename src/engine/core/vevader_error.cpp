/*
 * Builds errors from a kind and a message, compares them and reads them back as text. The named
 * factories all go through the one constructor, and only the loadAudioFailed overload with a path
 * sets a further field. Reading a description has a side effect: errorDescription() calls the
 * logger each time and localizedDescription() goes through it, whereas message() and what() do
 * not.
 */
#include "engine/core/vevader_error.h"

#include <utility>

#include "base/unicode.h"
#include "engine/core/logging.h"

namespace engine {

// The base class is initialised first and copies the message for what(); only then is the string
// moved into message_, so both hold the full text.
VevaderError::VevaderError(Kind kind, std::string message)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

VevaderError VevaderError::tokenizerUnavailable(std::string message) {
  return {Kind::tokenizerUnavailable, std::move(message)};
}
VevaderError VevaderError::modelsUnavailable(std::string message) {
  return {Kind::modelsUnavailable, std::move(message)};
}
VevaderError VevaderError::prefillFailed(std::string message) {
  return {Kind::prefillFailed, std::move(message)};
}
VevaderError VevaderError::audioProcessingFailed(std::string message) {
  return {Kind::audioProcessingFailed, std::move(message)};
}
VevaderError VevaderError::decodingLogitsFailed(std::string message) {
  return {Kind::decodingLogitsFailed, std::move(message)};
}
VevaderError VevaderError::segmentingFailed(std::string message) {
  return {Kind::segmentingFailed, std::move(message)};
}
VevaderError VevaderError::loadAudioFailed(std::string message) {
  return {Kind::loadAudioFailed, std::move(message)};
}
// The constructor takes no path, so it is filled in afterwards; errors from the other factories
// leave path_ empty.
VevaderError VevaderError::loadAudioFailed(std::string message, std::string path) {
  VevaderError error(Kind::loadAudioFailed, std::move(message));
  error.path_ = std::move(path);
  return error;
}
VevaderError VevaderError::prepareDecoderInputsFailed(std::string message) {
  return {Kind::prepareDecoderInputsFailed, std::move(message)};
}
VevaderError VevaderError::transcriptionFailed(std::string message) {
  return {Kind::transcriptionFailed, std::move(message)};
}
VevaderError VevaderError::decodingFailed(std::string message) {
  return {Kind::decodingFailed, std::move(message)};
}
VevaderError VevaderError::microphoneUnavailable(std::string message) {
  return {Kind::microphoneUnavailable, std::move(message)};
}
VevaderError VevaderError::initializationError(std::string message) {
  return {Kind::initializationError, std::move(message)};
}

// Canonical equality matches messages whose characters are composed differently, such as é as one
// code point or as e plus an accent.
bool VevaderError::operator==(const VevaderError& other) const {
  return kind_ == other.kind_ && base::canonicallyEqual(message_, other.message_);
}

std::optional<std::string> VevaderError::errorDescription() const {
  Logging::error(message_);
  return message_;
}

// Dereferencing needs no check because errorDescription() returns a value on every path.
std::string VevaderError::localizedDescription() const {
  return *errorDescription();
}

std::string_view VevaderError::kindName(Kind kind) {
  switch (kind) {
    case Kind::tokenizerUnavailable:
      return "tokenizerUnavailable";
    case Kind::modelsUnavailable:
      return "modelsUnavailable";
    case Kind::prefillFailed:
      return "prefillFailed";
    case Kind::audioProcessingFailed:
      return "audioProcessingFailed";
    case Kind::decodingLogitsFailed:
      return "decodingLogitsFailed";
    case Kind::segmentingFailed:
      return "segmentingFailed";
    case Kind::loadAudioFailed:
      return "loadAudioFailed";
    case Kind::prepareDecoderInputsFailed:
      return "prepareDecoderInputsFailed";
    case Kind::transcriptionFailed:
      return "transcriptionFailed";
    case Kind::decodingFailed:
      return "decodingFailed";
    case Kind::microphoneUnavailable:
      return "microphoneUnavailable";
    case Kind::initializationError:
      return "initializationError";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace engine
