#pragma once
// VevaderError: the one error type of the speech engine. Every failure the engine raises
// itself is one of twelve kinds naming the failing stage, and carries a human-readable
// message. The message is the whole text: what() and errorDescription() return it unchanged,
// with no kind name or prefix, because the app shows it to the user as is.
//
//   throw VevaderError::modelsUnavailable("Model folder is not set.");
//
// An error about one audio file also carries its path, which its message names, so a caller
// that names files itself can tell the error already does.
//
// Invariants: the kind and message never change after construction; two errors are equal
// when their kinds are equal and their messages canonically equal.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

class VevaderError : public std::runtime_error {
 public:
  // Declaration order is the order of the engine's stages; keep it.
  enum class Kind {
    tokenizerUnavailable,
    modelsUnavailable,
    prefillFailed,
    audioProcessingFailed,
    decodingLogitsFailed,
    segmentingFailed,
    loadAudioFailed,
    prepareDecoderInputsFailed,
    transcriptionFailed,
    decodingFailed,
    microphoneUnavailable,
    initializationError,
  };
  static constexpr int kKindCount = 12;

  VevaderError(Kind kind, std::string message);

  static VevaderError tokenizerUnavailable(std::string message);
  static VevaderError modelsUnavailable(std::string message);
  static VevaderError prefillFailed(std::string message);
  static VevaderError audioProcessingFailed(std::string message);
  static VevaderError decodingLogitsFailed(std::string message);
  static VevaderError segmentingFailed(std::string message);
  static VevaderError loadAudioFailed(std::string message);
  // A failure to load the audio file at `path`; `message` names it.
  static VevaderError loadAudioFailed(std::string message, std::string path);
  static VevaderError prepareDecoderInputsFailed(std::string message);
  static VevaderError transcriptionFailed(std::string message);
  static VevaderError decodingFailed(std::string message);
  static VevaderError microphoneUnavailable(std::string message);
  static VevaderError initializationError(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The audio file the error concerns, when it concerns one.
  const std::optional<std::string>& path() const { return path_; }

  // The message, always present. Each read also files the message with the engine logger at
  // error level (skipped when the shared level is none), so surfaced errors show in the log.
  std::optional<std::string> errorDescription() const;
  // Same as errorDescription(), never absent.
  std::string localizedDescription() const;

  // The case's name in code ("modelsUnavailable"), for diagnostics and tests.
  static std::string_view kindName(Kind kind);

  bool operator==(const VevaderError& other) const;

 private:
  Kind kind_;
  std::string message_;
  std::optional<std::string> path_;
};

}  // namespace engine
