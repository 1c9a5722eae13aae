/*
 * Builds the two kinds of channel mode, converts them to and from JSON, and hashes modes and audio
 * devices. In JSON a mode is an object whose single key names the case and whose value is an
 * object holding the payload. A missing channel list and an empty one stay distinct in JSON and in
 * the hash input, though mixing sums every channel for both.
 */
#include "engine/audio/audio_input_config.h"

#include <string_view>

#include "base/hasher.h"

namespace engine {

namespace {

constexpr std::string_view kSpecificChannelKey = "specificChannel";
constexpr std::string_view kSumChannelsKey = "sumChannels";
constexpr std::string_view kPayloadKey = "_0";

}  // namespace

// The index is not checked here, as the channel count is unknown; mixing falls back to channel 0
// when it is out of range.
ChannelMode ChannelMode::specificChannel(std::int64_t index) {
  ChannelMode mode;
  mode.kind_ = Kind::specificChannel;
  mode.index_ = index;
  return mode;
}

ChannelMode ChannelMode::sumChannels(std::optional<std::vector<std::int64_t>> channels) {
  ChannelMode mode;
  mode.channels_ = std::move(channels);
  return mode;
}

// Channel 2 alone gives {"specificChannel":{"_0":2}}; a sum without a list gives
// {"sumChannels":{}}.
Json ChannelMode::toJson() const {
  Json payload = Json::object();
  Json outer = Json::object();
  if (kind_ == Kind::specificChannel) {
    payload[kPayloadKey] = index_;
    outer[kSpecificChannelKey] = std::move(payload);
  } else {
    if (channels_) payload[kPayloadKey] = *channels_;
    outer[kSumChannelsKey] = std::move(payload);
  }
  return outer;
}

ChannelMode ChannelMode::fromJson(const Json& json) {
  // The size check also keeps begin() below from being used on an empty object.
  if (!json.is_object() || json.size() != 1) {
    throw JsonDecodingError("Invalid number of keys found, expected one.");
  }
  const std::string& key = json.begin().key();
  const Json& payload = json.begin().value();
  if (!payload.is_object()) throw JsonDecodingError("Expected an object for ChannelMode." + key);
  internal::JsonObjectReader in(payload, "ChannelMode." + key);
  if (key == kSpecificChannelKey) return specificChannel(in.integer(kPayloadKey));
  if (key == kSumChannelsKey) {
    ChannelMode mode;
    if (in.optional(kPayloadKey) != nullptr) mode.channels_.emplace(in.integers(kPayloadKey));
    return mode;
  }
  throw JsonDecodingError("Unknown ChannelMode case " + key);
}

}  // namespace engine

std::size_t std::hash<engine::ChannelMode>::operator()(const engine::ChannelMode& mode) const {
  base::Hasher hasher;
  hasher.combine(static_cast<int>(mode.kind()));
  if (mode.kind() == engine::ChannelMode::Kind::specificChannel) {
    hasher.combine(mode.channelIndex());
  } else if (const auto& channels = mode.channels()) {
    // A missing list adds nothing, while an empty one still adds its size, 0.
    hasher.combine(channels->size());
    for (std::int64_t channel : *channels) hasher.combine(channel);
  }
  return static_cast<std::size_t>(hasher.finalize());
}

std::size_t std::hash<engine::AudioDevice>::operator()(const engine::AudioDevice& device) const {
  base::Hasher hasher;
  hasher.combine(device.id);
  // The name counts too, so devices sharing an id but not a name feed the hasher different input.
  hasher.combineBytes(device.name);
  return static_cast<std::size_t>(hasher.finalize());
}
