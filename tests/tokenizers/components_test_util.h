#pragma once
// Small helpers for the component tests: configuration nodes from JSON text.

#include <string>
#include <vector>

#include "hub/config_json.h"

namespace tokenizers::testing {

inline hub::Config node(const std::string& json) {
  return hub::bomPreservingJsonObject(json);
}

using Strings = std::vector<std::string>;

}  // namespace tokenizers::testing
