#pragma once
// Small helpers for the component tests: configuration nodes from JSON text, and the check
// that building a component is rejected with an exact report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/config_json.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers::testing {

inline hub::Config node(const std::string& json) {
  return hub::bomPreservingJsonObject(json);
}

using Strings = std::vector<std::string>;

// Expects build(json) to throw TokenizerConfigError whose message is exactly `message`.
template <typename Build>
void expectRejected(Build build, const std::string& json, const std::string& message) {
  try {
    build(json);
    ADD_FAILURE() << "accepted: " << json;
  } catch (const TokenizerConfigError& error) {
    EXPECT_EQ(error.what(), message) << json;
  }
}

}  // namespace tokenizers::testing
