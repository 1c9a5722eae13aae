#pragma once
// How the engine's audio front end is configured: `AudioInputConfig` holds the rule that mixes a
// buffer of two or more channels down to mono (`ChannelMode`), and `AudioDevice` names one input
// device a capture can be pointed at.
//
//   AudioInputConfig config;                          // sum every channel, rescaled
//   config.channelMode = ChannelMode::specificChannel(1);
//
// ChannelMode JSON, one key naming the case, its payload under "_0":
//   {"specificChannel": {"_0": 1}}
//   {"sumChannels": {"_0": [0, 2]}}     {"sumChannels": {}}   (no list: every channel)
// Reading demands exactly one outer key ("Invalid number of keys found, expected one.").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/json_coding.h"

namespace engine {

class ChannelMode {
 public:
  enum class Kind {
    // Take only channel `channelIndex()` (channel 0 when the buffer has no such channel).
    specificChannel,
    // Add up the channels of `channels()` (absent or empty: all of them) and rescale the sum
    // to the loudest chosen channel's peak.
    sumChannels,
  };

  // sumChannels with no list.
  ChannelMode() = default;
  static ChannelMode specificChannel(std::int64_t index);
  static ChannelMode sumChannels(std::optional<std::vector<std::int64_t>> channels = std::nullopt);

  Kind kind() const { return kind_; }
  // The payload of specificChannel (0 for sumChannels).
  std::int64_t channelIndex() const { return index_; }
  // The payload of sumChannels (absent for specificChannel).
  const std::optional<std::vector<std::int64_t>>& channels() const { return channels_; }

  Json toJson() const;
  // Throws JsonDecodingError.
  static ChannelMode fromJson(const Json& json);

  bool operator==(const ChannelMode&) const = default;

 private:
  Kind kind_ = Kind::sumChannels;
  std::int64_t index_ = 0;
  std::optional<std::vector<std::int64_t>> channels_;
};

// The longest audio one file load accepts, in seconds: 4 hours, about 0.9 GB of 16 kHz float
// samples. Longer files are refused before their samples are held.
inline constexpr double kDefaultMaxAudioSeconds = 4 * 60 * 60;

struct AudioInputConfig {
  ChannelMode channelMode{};
  // Files longer than this many seconds are refused (see kDefaultMaxAudioSeconds).
  double maxAudioDuration = kDefaultMaxAudioSeconds;
};

// One input device; equal only when both the id and the name are.
struct AudioDevice {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const AudioDevice&) const = default;
};

}  // namespace engine

template <>
struct std::hash<engine::ChannelMode> {
  std::size_t operator()(const engine::ChannelMode& mode) const;
};
template <>
struct std::hash<engine::AudioDevice> {
  std::size_t operator()(const engine::AudioDevice& device) const;
};
