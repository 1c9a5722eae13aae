#pragma once
// How every tokenizer component reads its configuration node: members by name (with the
// snake_case fallback of hub::Config), flags by the lenient boolean rule with a default for
// anything absent or unreadable, texts only from string nodes.

#include <optional>
#include <string>

#include "hub/config.h"

namespace tokenizers::internal {

// The component's "type" text; nullopt when missing, not a string, or the node is no object.
inline std::optional<std::string> componentType(const hub::Config& config) {
  return config["type"].string();
}

inline bool readFlag(const hub::Config& config, const char* key, bool defaultValue) {
  return config[key].boolean().value_or(defaultValue);
}

}  // namespace tokenizers::internal
