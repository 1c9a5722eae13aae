/*
 * Builds the options from constructor parameters, turns clip times into sample ranges, and carries
 * the options to and from JSON. The constructor fills in derived values, whereas the JSON path
 * stores and restores each field as it stands, so options survive a round trip without being
 * derived again. Both JSON directions name the keys by hand, so a field added to the option list
 * also needs a line in toJson and one in fromJson.
 */
#include "engine/core/decoding_options.h"

#include <cmath>

#include "base/checked.h"
#include "base/number_format.h"
#include "engine/core/constants.h"
#include "engine/core/vevader_error.h"

namespace engine {

// The option list is expanded into one assignment per plain field, while derived entries expand to
// nothing and are set by hand below. A new derived option without its own line here would silently
// keep its field default and ignore the parameter. A given value wins over the derivation:
// usePrefillPrompt false with detectLanguage false leaves detection off.
DecodingOptions::DecodingOptions(const DecodingOptionsInit& init) {
#define QUILLO_DECODING_FROM_INIT(type, name, value) name = init.name;
#define QUILLO_DECODING_DERIVED(type, name, value)
  QUILLO_DECODING_OPTIONS(QUILLO_DECODING_FROM_INIT, QUILLO_DECODING_DERIVED)
#undef QUILLO_DECODING_DERIVED
#undef QUILLO_DECODING_FROM_INIT
  detectLanguage = init.detectLanguage.value_or(!init.usePrefillPrompt);
  supressTokens = init.supressTokens.value_or(std::vector<std::int64_t>{});
  concurrentWorkerCount = init.concurrentWorkerCount.value_or(kDefaultConcurrentWorkerCount);
}

// Collects the times as sample indexes first, evens out their number, then pairs them. Times of
// 1.5, 3 and 10 seconds become 24000, 48000 and 160000, giving the clips 24000 to 48000 and 160000
// to contentFrames.
std::vector<SeekClip> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
  std::vector<std::int64_t> points;
  points.reserve(clipTimestamps.size() + 1);
  for (float seconds : clipTimestamps) {
    // Single-precision product, as the clip times are floats; roundf rounds halves away.
    float samples = std::round(seconds * static_cast<float>(Constants::sampleRate));
    std::optional<std::int64_t> index = base::checkedToInt64(static_cast<double>(samples));
    // Finiteness alone is not enough: 1e16 seconds is a finite float, yet its index of 1.6e20
    // exceeds the 64-bit range.
    if (!std::isfinite(samples) || !index) {
      throw VevaderError::transcriptionFailed("Clip timestamp " + base::formatFloat(seconds) +
                                              " is not a usable time in seconds");
    }
    points.push_back(*index);
  }
  // This must come before the odd-count step: the lone 0 makes the count odd, so contentFrames
  // closes it and an empty list means the whole content as one clip.
  if (points.empty()) points.push_back(0);
  if (points.size() % 2 == 1) points.push_back(contentFrames);
  std::vector<SeekClip> clips;
  clips.reserve(points.size() / 2);
  // The count is even and at least 2 by now, so no point is left over and there is at least one
  // clip.
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    clips.push_back({points[i], points[i + 1]});
  }
  return clips;
}

namespace {

// Starting from an explicit array makes an empty list come out as [] instead of null, which the
// array readers would reject.
Json integerArray(const std::vector<std::int64_t>& values) {
  Json array = Json::array();
  for (std::int64_t value : values) array.push_back(value);
  return array;
}

}  // namespace

Json DecodingOptions::toJson() const {
  using internal::encodeFloat;
  Json json = Json::object();
  json["verbose"] = verbose;
  // The namespace has to be spelled out because the member toJson hides the free functions of the
  // same name.
  json["task"] = engine::toJson(task);
  // An absent optional writes no key at all, and fromJson reads a missing key back as absent.
  if (language) json["language"] = *language;
  json["temperature"] = encodeFloat(temperature, "temperature");
  json["temperatureIncrementOnFallback"] =
      encodeFloat(temperatureIncrementOnFallback, "temperatureIncrementOnFallback");
  json["temperatureFallbackCount"] = temperatureFallbackCount;
  json["sampleLength"] = sampleLength;
  json["topK"] = topK;
  json["usePrefillPrompt"] = usePrefillPrompt;
  json["usePrefillCache"] = usePrefillCache;
  json["detectLanguage"] = detectLanguage;
  json["skipSpecialTokens"] = skipSpecialTokens;
  json["withoutTimestamps"] = withoutTimestamps;
  json["wordTimestamps"] = wordTimestamps;
  if (maxInitialTimestamp) {
    json["maxInitialTimestamp"] = encodeFloat(*maxInitialTimestamp, "maxInitialTimestamp");
  }
  if (maxWindowSeek) json["maxWindowSeek"] = *maxWindowSeek;
  json["clipTimestamps"] = internal::encodeFloats(clipTimestamps, "clipTimestamps");
  json["windowClipTime"] = encodeFloat(windowClipTime, "windowClipTime");
  if (promptTokens) json["promptTokens"] = integerArray(*promptTokens);
  if (prefixTokens) json["prefixTokens"] = integerArray(*prefixTokens);
  json["suppressBlank"] = suppressBlank;
  json["supressTokens"] = integerArray(supressTokens);
  if (compressionRatioThreshold) {
    json["compressionRatioThreshold"] =
        encodeFloat(*compressionRatioThreshold, "compressionRatioThreshold");
  }
  if (logProbThreshold)
    json["logProbThreshold"] = encodeFloat(*logProbThreshold, "logProbThreshold");
  if (firstTokenLogProbThreshold) {
    json["firstTokenLogProbThreshold"] =
        encodeFloat(*firstTokenLogProbThreshold, "firstTokenLogProbThreshold");
  }
  if (noSpeechThreshold) {
    json["noSpeechThreshold"] = encodeFloat(*noSpeechThreshold, "noSpeechThreshold");
  }
  json["concurrentWorkerCount"] = concurrentWorkerCount;
  if (chunkingStrategy) json["chunkingStrategy"] = engine::toJson(*chunkingStrategy);
  return json;
}

// Starts from default-constructed options and overwrites every field, so no default survives into
// the result. Required keys go through the reader's typed methods, optional ones through the two
// lambdas or an explicit test.
DecodingOptions DecodingOptions::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "DecodingOptions");
  auto optionalFloat = [&](const char* key) -> std::optional<float> {
    if (const Json* value = in.optional(key)) {
      return internal::decodeFloat(*value, std::string("key \"") + key + "\"");
    }
    return std::nullopt;
  };
  auto optionalIntegers = [&](const char* key) -> std::optional<std::vector<std::int64_t>> {
    // The first lookup only tests for presence; integers() then finds the key again and checks the
    // array and its elements.
    if (in.optional(key)) return in.integers(key);
    return std::nullopt;
  };

  // Keys are read in declaration order so the first offending key is the one reported.
  DecodingOptions o;
  o.verbose = in.boolean("verbose");
  try {
    o.task = decodingTaskFromJson(in.require("task"));
  } catch (const JsonDecodingError& e) {
    // The task decoder does not know which key it was called for, so its message is passed to
    // fail(), which adds the key and type name before throwing again.
    in.fail("task", e.what());
  }
  if (const Json* value = in.optional("language")) {
    o.language = internal::decodeString(*value, "key \"language\"");
  }
  o.temperature = in.float32("temperature");
  o.temperatureIncrementOnFallback = in.float32("temperatureIncrementOnFallback");
  o.temperatureFallbackCount = in.integer("temperatureFallbackCount");
  o.sampleLength = in.integer("sampleLength");
  o.topK = in.integer("topK");
  o.usePrefillPrompt = in.boolean("usePrefillPrompt");
  o.usePrefillCache = in.boolean("usePrefillCache");
  o.detectLanguage = in.boolean("detectLanguage");
  o.skipSpecialTokens = in.boolean("skipSpecialTokens");
  o.withoutTimestamps = in.boolean("withoutTimestamps");
  o.wordTimestamps = in.boolean("wordTimestamps");
  o.maxInitialTimestamp = optionalFloat("maxInitialTimestamp");
  if (const Json* value = in.optional("maxWindowSeek")) {
    o.maxWindowSeek = internal::decodeInt(*value, "key \"maxWindowSeek\"");
  }
  o.clipTimestamps = in.floats("clipTimestamps");
  o.windowClipTime = in.float32("windowClipTime");
  o.promptTokens = optionalIntegers("promptTokens");
  o.prefixTokens = optionalIntegers("prefixTokens");
  o.suppressBlank = in.boolean("suppressBlank");
  o.supressTokens = in.integers("supressTokens");
  // A missing key assigns nullopt over the 2.4 set by default construction, so a check that was
  // switched off when saved stays off. The same holds for the three thresholds below.
  o.compressionRatioThreshold = optionalFloat("compressionRatioThreshold");
  o.logProbThreshold = optionalFloat("logProbThreshold");
  o.firstTokenLogProbThreshold = optionalFloat("firstTokenLogProbThreshold");
  o.noSpeechThreshold = optionalFloat("noSpeechThreshold");
  o.concurrentWorkerCount = in.integer("concurrentWorkerCount");
  if (const Json* value = in.optional("chunkingStrategy")) {
    try {
      o.chunkingStrategy = chunkingStrategyFromJson(*value);
    } catch (const JsonDecodingError& e) {
      // Rewraps the nested error in the same way as for the task.
      in.fail("chunkingStrategy", e.what());
    }
  }
  return o;
}

}  // namespace engine
