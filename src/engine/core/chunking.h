#pragma once
// Splitting long audio at silences: `ChunkingStrategy` is the option that asks for it, and an
// `AudioChunk` is one piece of such a split, with the index of its first sample in the whole
// input (16000 samples per second) so results can be shifted back to whole-input times.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/json_coding.h"

namespace engine {

struct AudioChunk {
  std::int64_t seekOffsetIndex = 0;
  std::vector<float> audioSamples{};

  AudioChunk() = default;
  AudioChunk(std::int64_t seekOffsetIndex, std::vector<float> audioSamples)
      : seekOffsetIndex(seekOffsetIndex), audioSamples(std::move(audioSamples)) {}
};

// Absent in the options behaves as `none`.
enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> kAllChunkingStrategies = {ChunkingStrategy::none,
                                                                           ChunkingStrategy::vad};

// "none" or "vad".
std::string_view rawValue(ChunkingStrategy strategy);
// The case whose raw value is exactly `raw` (case-sensitive).
std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view raw);

// A JSON string holding the raw value.
Json toJson(ChunkingStrategy strategy);
// JsonDecodingError for a non-string or an unknown raw value.
ChunkingStrategy chunkingStrategyFromJson(const Json& json);

}  // namespace engine
