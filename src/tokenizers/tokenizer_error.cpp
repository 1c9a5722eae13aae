/*
 * Builds the values of TokenizerError, whose constructor is private, so each factory fixes which
 * Kind goes with which wording. The factories return the error without throwing it; the caller
 * writes the `throw`.
 */
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

// The quotes belong to the message only: for "Foo", what() says 'Foo' while payload() is the bare
// Foo.
TokenizerError TokenizerError::unsupportedTokenizer(const std::string& className) {
  return TokenizerError(Kind::unsupportedTokenizer,
                        "The tokenizer type '" + className + "' is not supported.", className);
}

TokenizerError TokenizerError::chatTemplate(const std::string& text) {
  return TokenizerError(Kind::chatTemplate, "Chat template error: " + text, text);
}

// `text` completes the sentence, so callers pass a phrase such as "more than 4294967280 nodes in
// the Unigram model's lattice".
TokenizerError TokenizerError::tooLong(const std::string& text) {
  return TokenizerError(Kind::tooLong, "Input is too long: " + text, text);
}

TokenizerError TokenizerError::mismatchedConfig(const std::string& text) {
  return TokenizerError(Kind::mismatchedConfig, "Tokenizer configuration mismatch: " + text, text);
}

// Passes no payload, so the constructor's default leaves payload() empty.
TokenizerError TokenizerError::missingConfig() {
  return TokenizerError(Kind::missingConfig, "Tokenizer configuration is missing.");
}

TokenizerError TokenizerError::missingTokenizerClassInConfig() {
  return TokenizerError(Kind::missingTokenizerClassInConfig,
                        "The tokenizer class is not specified in the configuration.");
}

TokenizerError TokenizerError::missingVocab() {
  return TokenizerError(Kind::missingVocab,
                        "Vocabulary file is missing from the tokenizer configuration.");
}

// UnigramTokenizer also throws this when "unkId" is not an integer, not just for a bad vocabulary
// entry.
TokenizerError TokenizerError::malformedVocab() {
  return TokenizerError(Kind::malformedVocab, "The vocabulary file is malformed or corrupted.");
}

TokenizerError TokenizerError::missingChatTemplate() {
  return TokenizerError(
      Kind::missingChatTemplate,
      "This tokenizer does not have a chat template, and no template was passed.");
}

}  // namespace tokenizers
