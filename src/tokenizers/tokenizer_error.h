#pragma once
// The tokenizers' two kinds of failure.
//
// TokenizerError is the subsystem's error enumeration: nine cases in a fixed order, the first
// four carrying one text payload inserted into the message unchanged (no quoting, no
// escaping), the other five carrying nothing. what() is the English message.
//
// TokenizerConfigError is the rejection of a malformed component configuration (an unknown
// "type", a missing required member, a regular expression that does not compile). It carries
// the fixed report text, stops the construction of the tokenizer that asked for the
// component, and never ends the process.

#include <stdexcept>
#include <string>

namespace tokenizers {

class TokenizerError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedTokenizer,
    chatTemplate,
    tooLong,
    mismatchedConfig,
    missingConfig,
    missingTokenizerClassInConfig,
    missingVocab,
    malformedVocab,
    missingChatTemplate,
  };

  static TokenizerError unsupportedTokenizer(const std::string& className);
  static TokenizerError chatTemplate(const std::string& text);
  static TokenizerError tooLong(const std::string& text);
  static TokenizerError mismatchedConfig(const std::string& text);
  static TokenizerError missingConfig();
  static TokenizerError missingTokenizerClassInConfig();
  static TokenizerError missingVocab();
  static TokenizerError malformedVocab();
  static TokenizerError missingChatTemplate();

  Kind kind() const { return kind_; }
  // The text payload of the first four cases; empty for the others.
  const std::string& payload() const { return payload_; }
  // The message, as what() gives it.
  std::string errorDescription() const { return what(); }

 private:
  TokenizerError(Kind kind, const std::string& message, std::string payload = {})
      : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

class TokenizerConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tokenizers
