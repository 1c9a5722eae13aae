/*
 * Converts ChunkingStrategy to and from its text and JSON forms, with rawValue as the single
 * source of the spellings that parsing compares against.
 */
#include "engine/core/chunking.h"

#include <string>

namespace engine {

std::string_view rawValue(ChunkingStrategy strategy) {
  switch (strategy) {
    case ChunkingStrategy::none:
      return "none";
    case ChunkingStrategy::vad:
      return "vad";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "none";
}

std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view raw) {
  // A new enumerator must also join kAllChunkingStrategies, or its text will not parse.
  for (ChunkingStrategy strategy : kAllChunkingStrategies) {
    if (rawValue(strategy) == raw) return strategy;
  }
  return std::nullopt;
}

Json toJson(ChunkingStrategy strategy) {
  return Json(std::string(rawValue(strategy)));
}

ChunkingStrategy chunkingStrategyFromJson(const Json& json) {
  if (!json.is_string()) throw JsonDecodingError("Expected a string for ChunkingStrategy");
  auto raw = json.get<std::string>();
  auto strategy = chunkingStrategyFromRawValue(raw);
  if (!strategy) {
    throw JsonDecodingError("Cannot initialize ChunkingStrategy from invalid String value " + raw);
  }
  return *strategy;
}

}  // namespace engine
