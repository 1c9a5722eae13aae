/*
 * Checks the options that steer decoding, along with the small types they rely on: the task, the
 * chunking strategy and the fallback decision. The first tests build options directly or from an
 * init struct and look at defaults, derived values and clip times turned into sample ranges. The
 * next group sends options to JSON and back, where an unset optional is a missing key and a bad
 * value raises an error naming its key. The last tests cover the enums' own JSON forms and the
 * order of the fallback rules. Several tests are tables of cases, and each test builds its own
 * objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/chunking.h"
#include "engine/core/decoding_fallback.h"
#include "engine/core/decoding_options.h"
#include "engine/core/decoding_task.h"
#include "engine/core/vevader_error.h"

namespace engine {
namespace {

TEST(DecodingOptions, DefaultsOfEveryField) {
  DecodingOptions o;
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.task, DecodingTask::transcribe);
  EXPECT_EQ(o.language, std::nullopt);
  EXPECT_EQ(o.temperature, 0.0f);
  // Float comparisons here are exact, so the f suffix matters: 0.2 as a double differs from 0.2f
  // widened to double, and the check would fail.
  EXPECT_EQ(o.temperatureIncrementOnFallback, 0.2f);
  EXPECT_EQ(o.temperatureFallbackCount, 5);
  EXPECT_EQ(o.sampleLength, 224);
  EXPECT_EQ(o.topK, 5);
  EXPECT_TRUE(o.usePrefillPrompt);
  EXPECT_TRUE(o.usePrefillCache);
  EXPECT_FALSE(o.detectLanguage);
  EXPECT_FALSE(o.skipSpecialTokens);
  EXPECT_FALSE(o.withoutTimestamps);
  EXPECT_FALSE(o.wordTimestamps);
  EXPECT_EQ(o.maxInitialTimestamp, std::nullopt);
  EXPECT_EQ(o.maxWindowSeek, std::nullopt);
  EXPECT_TRUE(o.clipTimestamps.empty());
  EXPECT_EQ(o.windowClipTime, 1.0f);
  EXPECT_EQ(o.promptTokens, std::nullopt);
  EXPECT_EQ(o.prefixTokens, std::nullopt);
  EXPECT_FALSE(o.suppressBlank);
  EXPECT_TRUE(o.supressTokens.empty());
  EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
  EXPECT_EQ(o.logProbThreshold, -1.0f);
  EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
  EXPECT_EQ(o.noSpeechThreshold, 0.6f);
  EXPECT_EQ(o.concurrentWorkerCount, 16);
  EXPECT_EQ(o.chunkingStrategy, std::nullopt);
  // A default-constructed object and one built from an empty init must agree, so a default changed
  // on one path but not on the other fails here.
  EXPECT_EQ(o, DecodingOptions(DecodingOptionsInit{}));
}

// When detectLanguage is left unset it becomes the opposite of usePrefillPrompt; a given value
// wins, even one that differs from what would be derived, as in the last two rows.
TEST(DecodingOptions, DetectLanguageFollowsPrefillPromptUnlessGiven) {
  struct Case {
    bool usePrefillPrompt;
    std::optional<bool> detectLanguage;
    bool expected;
  };
  const Case cases[] = {
      {true, std::nullopt, false},
      {false, std::nullopt, true},
      {true, true, true},
      {false, false, false},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow the declaration order of the struct's fields, so
    // reordering DecodingOptionsInit stops these calls from compiling.
    DecodingOptions o(DecodingOptionsInit{.usePrefillPrompt = c.usePrefillPrompt,
                                          .detectLanguage = c.detectLanguage});
    EXPECT_EQ(o.detectLanguage, c.expected);
  }
}

// An explicit nullopt differs from leaving a field out: here it clears compressionRatioThreshold,
// which would otherwise be 2.4.
TEST(DecodingOptions, InitializerStoresOptionalParameters) {
  DecodingOptions o(DecodingOptionsInit{.language = "de",
                                        .supressTokens = std::vector<std::int64_t>{1, 2},
                                        .compressionRatioThreshold = std::nullopt,
                                        .concurrentWorkerCount = 4,
                                        .chunkingStrategy = ChunkingStrategy::vad});
  EXPECT_EQ(o.language, "de");
  EXPECT_EQ(o.supressTokens, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(o.compressionRatioThreshold, std::nullopt);
  EXPECT_EQ(o.concurrentWorkerCount, 4);
  EXPECT_EQ(o.chunkingStrategy, ChunkingStrategy::vad);
}

// Clip times are seconds, taken in pairs as start and end and multiplied by 16000 to give samples.
// A start without an end runs to the given frame count, and an empty list gives one clip from 0 to
// that count.
TEST(DecodingOptions, PrepareSeekClips) {
  struct Case {
    std::vector<float> clips;
    std::int64_t frames;
    std::vector<SeekClip> expected;
  };
  // For 1, 2 and 3 seconds with 99 frames, the first pair gives 16000 to 32000 and the lone 3
  // gives 48000 to 99. Nothing is clamped or sorted: an end may lie before its start, and a
  // negative time stays negative.
  const Case cases[] = {
      {{}, 480000, {{0, 480000}}},
      {{5.0f}, 480000, {{80000, 480000}}},
      {{1.0f, 2.0f}, 480000, {{16000, 32000}}},
      {{1.0f, 2.0f, 3.0f}, 99, {{16000, 32000}, {48000, 99}}},
      {{10.0f, 5.0f}, 480000, {{160000, 80000}}},     // start after end stays
      {{0.00390625f, -0.00390625f}, 7, {{63, -63}}},  // 62.5 samples: halves away from zero
      {{-1.0f}, 7, {{-16000, 7}}},
  };
  for (const Case& c : cases) {
    DecodingOptions o;
    o.clipTimestamps = c.clips;
    EXPECT_EQ(o.prepareSeekClips(c.frames), c.expected);
  }
}

TEST(DecodingOptions, UnusableClipTimesAreRejected) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
  for (float t : bad) {
    DecodingOptions o;
    // The bad value follows a valid start, so this exercises the check on a clip's end.
    o.clipTimestamps = {0.0f, t};
    try {
      o.prepareSeekClips(100);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining values
      // are still tried.
      ADD_FAILURE() << "accepted " << t;
    } catch (const VevaderError& e) {
      EXPECT_EQ(e.kind(), VevaderError::Kind::transcriptionFailed);
    }
  }
}

// Of the 28 fields, six optionals are unset by default and leave no key: language,
// maxInitialTimestamp, maxWindowSeek, promptTokens, prefixTokens and chunkingStrategy. Empty plain
// lists such as clipTimestamps are still written.
TEST(DecodingOptions, DefaultJsonHasTwentyTwoKeysInFieldOrder) {
  Json json = DecodingOptions().toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The comparison includes order, so Json has to keep insertion order; sorted keys would put
  // clipTimestamps first.
  EXPECT_EQ(keys, (std::vector<std::string>{"verbose",
                                            "task",
                                            "temperature",
                                            "temperatureIncrementOnFallback",
                                            "temperatureFallbackCount",
                                            "sampleLength",
                                            "topK",
                                            "usePrefillPrompt",
                                            "usePrefillCache",
                                            "detectLanguage",
                                            "skipSpecialTokens",
                                            "withoutTimestamps",
                                            "wordTimestamps",
                                            "clipTimestamps",
                                            "windowClipTime",
                                            "suppressBlank",
                                            "supressTokens",
                                            "compressionRatioThreshold",
                                            "logProbThreshold",
                                            "firstTokenLogProbThreshold",
                                            "noSpeechThreshold",
                                            "concurrentWorkerCount"}));
  // Floats are written from their shortest text.
  EXPECT_EQ(json["temperatureIncrementOnFallback"].dump(), "0.2");
  // Plain widening of 2.4f to double would print 2.4000000953674316.
  EXPECT_EQ(json["compressionRatioThreshold"].dump(), "2.4");
  EXPECT_EQ(json["task"].dump(), R"({"transcribe":{}})");
}

// Encoding then decoding must give back an equal object, both for the defaults and for a set that
// fills the optionals the defaults leave empty.
TEST(DecodingOptions, JsonRoundTrips) {
  DecodingOptions full(DecodingOptionsInit{.verbose = true,
                                           .task = DecodingTask::translate,
                                           .language = "ja",
                                           .temperature = 0.1f,
                                           .maxInitialTimestamp = 1.5f,
                                           .maxWindowSeek = 12345,
                                           .clipTimestamps = {0.25f, 3.7f},
                                           .promptTokens = std::vector<std::int64_t>{1, 2},
                                           .prefixTokens = std::vector<std::int64_t>{},
                                           .supressTokens = std::vector<std::int64_t>{-1},
                                           .noSpeechThreshold = std::nullopt,
                                           .chunkingStrategy = ChunkingStrategy::none});
  for (const DecodingOptions& o : {DecodingOptions(), full}) {
    EXPECT_EQ(DecodingOptions::fromJson(o.toJson()), o);
    // Passing through text as well catches digits lost in printing or parsing, which the in-memory
    // trip above cannot show.
    EXPECT_EQ(DecodingOptions::fromJson(Json::parse(o.toJson().dump())), o);
  }
  std::vector<std::string> keys;
  DecodingOptions every = full;
  // This is the one optional that full leaves empty; filling it makes all 28 keys appear, so the
  // position of each can be checked.
  every.noSpeechThreshold = 0.5f;
  // items() refers to the object it is called on, so the JSON needs a named variable that outlives
  // the loop; a temporary in the loop header could be gone before the first step.
  Json everyJson = every.toJson();
  for (const auto& [key, value] : everyJson.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"verbose",
                                            "task",
                                            "language",
                                            "temperature",
                                            "temperatureIncrementOnFallback",
                                            "temperatureFallbackCount",
                                            "sampleLength",
                                            "topK",
                                            "usePrefillPrompt",
                                            "usePrefillCache",
                                            "detectLanguage",
                                            "skipSpecialTokens",
                                            "withoutTimestamps",
                                            "wordTimestamps",
                                            "maxInitialTimestamp",
                                            "maxWindowSeek",
                                            "clipTimestamps",
                                            "windowClipTime",
                                            "promptTokens",
                                            "prefixTokens",
                                            "suppressBlank",
                                            "supressTokens",
                                            "compressionRatioThreshold",
                                            "logProbThreshold",
                                            "firstTokenLogProbThreshold",
                                            "noSpeechThreshold",
                                            "concurrentWorkerCount",
                                            "chunkingStrategy"}));
  // The strategy none is a value of its own and is written out, unlike an unset strategy, which
  // has no key.
  EXPECT_EQ(full.toJson()["chunkingStrategy"], "none");
  EXPECT_EQ(full.toJson()["clipTimestamps"].dump(), "[0.25,3.7]");
  EXPECT_EQ(full.toJson()["prefixTokens"].dump(), "[]");  // present but empty is kept
  EXPECT_FALSE(full.toJson().contains("noSpeechThreshold"));
}

// A missing threshold must read as unset, not as its constructor default. Otherwise a threshold
// cleared by the user, which toJson leaves out, would come back as 2.4 or 0.6 after a round trip.
TEST(DecodingOptions, DecodingAppliesNoDefaults) {
  Json json = DecodingOptions().toJson();
  for (const char* key : {"compressionRatioThreshold", "logProbThreshold",
                          "firstTokenLogProbThreshold", "noSpeechThreshold"}) {
    json.erase(key);
  }
  json["language"] = nullptr;  // null reads as absent
  // usePrefillPrompt is still true in this JSON, so deriving the value again would give false; the
  // stored value has to win.
  json["detectLanguage"] = true;
  // Unknown keys are ignored, not treated as errors.
  json["unknownKey"] = 1;
  DecodingOptions o = DecodingOptions::fromJson(json);
  EXPECT_EQ(o.compressionRatioThreshold, std::nullopt);
  EXPECT_EQ(o.logProbThreshold, std::nullopt);
  EXPECT_EQ(o.firstTokenLogProbThreshold, std::nullopt);
  EXPECT_EQ(o.noSpeechThreshold, std::nullopt);
  EXPECT_EQ(o.language, std::nullopt);
  EXPECT_TRUE(o.detectLanguage);
}

TEST(DecodingOptions, DecodingFailsAtTheFirstBadKey) {
  // Returns the error text, or an empty string when nothing was thrown. No key can be found in an
  // empty string, so a decode that wrongly succeeds fails the checks below.
  auto errorOf = [](const Json& json) -> std::string {
    try {
      DecodingOptions::fromJson(json);
    } catch (const JsonDecodingError& e) {
      return e.what();
    }
    return "";
  };
  // With every key missing, the error names verbose, the first field.
  EXPECT_NE(errorOf(Json::object()).find("\"verbose\""), std::string::npos);

  struct Case {
    const char* key;
    Json value;
  };
  // Types are not coerced: 1 is no bool, "224" no integer and 1.5 no token. An optional field of
  // the wrong type is an error too, although null would read as absent. 1e300 is a valid double
  // but exceeds the largest float, about 3.4e38.
  const Case cases[] = {
      {"sampleLength", "224"}, {"usePrefillCache", 1},
      {"clipTimestamps", 1.0}, {"supressTokens", Json::array({1.5})},
      {"language", 3},         {"chunkingStrategy", "VAD"},
      {"chunkingStrategy", 1}, {"task", Json::object()},
      {"temperature", 1e300},  {"maxWindowSeek", "x"},
  };
  for (const Case& c : cases) {
    Json json = DecodingOptions().toJson();
    // Only one key of an otherwise valid object is changed, so the error can come from nowhere
    // else.
    json[c.key] = c.value;
    std::string message = errorOf(json);
    EXPECT_NE(message.find(std::string("\"") + c.key + "\""), std::string::npos)
        << c.key << ": " << message;
  }
  // Unlike the thresholds, this field is not optional, so leaving it out is an error.
  Json missing = DecodingOptions().toJson();
  missing.erase("concurrentWorkerCount");
  EXPECT_NE(errorOf(missing).find("\"concurrentWorkerCount\""), std::string::npos);
}

// JSON has no form for NaN or infinity. Written as null, an optional such as logProbThreshold
// would silently read back as unset, so toJson throws. The three parts cover a plain float, a list
// element and an optional.
TEST(DecodingOptions, NonFiniteFloatsAreEncodingErrors) {
  DecodingOptions o;
  o.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(o.toJson(), JsonEncodingError);
  DecodingOptions p;
  p.clipTimestamps = {1.0f, std::numeric_limits<float>::infinity()};
  EXPECT_THROW(p.toJson(), JsonEncodingError);
  DecodingOptions q;
  q.logProbThreshold = -std::numeric_limits<float>::infinity();
  EXPECT_THROW(q.toJson(), JsonEncodingError);
}

TEST(DecodingTask, DescriptionsCasesAndSingleKeyJson) {
  EXPECT_EQ(description(DecodingTask::transcribe), "transcribe");
  EXPECT_EQ(description(DecodingTask::translate), "translate");
  EXPECT_EQ(kAllDecodingTasks[0], DecodingTask::transcribe);
  EXPECT_EQ(toJson(DecodingTask::translate).dump(), R"({"translate":{}})");

  EXPECT_EQ(decodingTaskFromJson(Json::parse(R"({"translate":{}})")), DecodingTask::translate);
  // Only known task names are counted, so "other" is skipped, and the contents of the inner object
  // do not matter.
  EXPECT_EQ(decodingTaskFromJson(Json::parse(R"({"transcribe":{"x":1},"other":{}})")),
            DecodingTask::transcribe);
  // These hold no known name, two known names, and one unknown name that again counts as none.
  for (const char* bad : {"{}", R"({"transcribe":{},"translate":{}})", R"({"other":{}})"}) {
    try {
      decodingTaskFromJson(Json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const JsonDecodingError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid number of keys found, expected one."),
                std::string::npos);
    }
  }
  // The value under the task name must be an object, and a bare string is no substitute for the
  // whole form.
  EXPECT_THROW(decodingTaskFromJson(Json::parse(R"({"translate":1})")), JsonDecodingError);
  EXPECT_THROW(decodingTaskFromJson(Json::parse(R"("translate")")), JsonDecodingError);
}

TEST(ChunkingStrategy, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(chunkingStrategyFromRawValue("vad"), ChunkingStrategy::vad);
  EXPECT_EQ(chunkingStrategyFromRawValue("none"), ChunkingStrategy::none);
  // The raw lookup reports an unknown name as nullopt, while the JSON reader below throws for it.
  EXPECT_EQ(chunkingStrategyFromRawValue("VAD"), std::nullopt);
  EXPECT_EQ(chunkingStrategyFromRawValue("Vad"), std::nullopt);
  EXPECT_EQ(toJson(ChunkingStrategy::vad).dump(), "\"vad\"");
  EXPECT_EQ(chunkingStrategyFromJson("vad"), ChunkingStrategy::vad);
  EXPECT_THROW(chunkingStrategyFromJson("silence"), JsonDecodingError);
  EXPECT_THROW(chunkingStrategyFromJson(1), JsonDecodingError);

  AudioChunk chunk(48000, {0.1f, 0.2f});
  EXPECT_EQ(chunk.seekOffsetIndex, 48000);
  EXPECT_EQ(chunk.audioSamples.size(), 2u);
}

// The rules are tried in a fixed order and the first match decides: first token, silence,
// compression ratio, then average log probability. Silence carries false where the other three
// carry true.
TEST(DecodingFallback, RulesApplyInOrder) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  DecodingOptions thresholds;  // 2.4, -1.0, (-1.5), 0.6
  // firstTokenLogProbThreshold keeps its default here; that rule's outcome arrives ready-made as
  // the firstTokenTooLow flag.
  DecodingOptions none(DecodingOptionsInit{.compressionRatioThreshold = std::nullopt,
                                           .logProbThreshold = std::nullopt,
                                           .noSpeechThreshold = std::nullopt});
  struct Case {
    const DecodingOptions* options;
    bool firstTokenTooLow;
    float noSpeech, compression, avgLogProb;
    std::optional<DecodingFallback> expected;
  };
  // In the second row all four rules would match, and the first token wins. Without the flag, 0.9
  // > 0.6 gives silence; with noSpeech at 0.1, 9 > 2.4 gives compression; with compression at 1,
  // -9 < -1.0 gives log probability. Comparisons with NaN are false, so NaN triggers nothing;
  // rewriting a rule as a negated comparison would change that. A cleared threshold switches its
  // rule off, however extreme the value.
  const Case cases[] = {
      {&none, true, 0, 0, 0, DecodingFallback{true, "firstTokenLogProbThreshold"}},
      {&thresholds, true, 0.9f, 9, -9, DecodingFallback{true, "firstTokenLogProbThreshold"}},
      {&thresholds, false, 0.9f, 9, -9, DecodingFallback{false, "silence"}},
      {&thresholds, false, 0.1f, 9, -9, DecodingFallback{true, "compressionRatioThreshold"}},
      {&thresholds, false, 0.1f, 1, -9, DecodingFallback{true, "logProbThreshold"}},
      {&thresholds, false, 0.6f, 2.4f, -1.0f, std::nullopt},  // equality never fires
      {&thresholds, false, kNaN, kNaN, kNaN, std::nullopt},
      {&none, false, 0.99f, 99, -99, std::nullopt},
  };
  for (const Case& c : cases) {
    // The last three arguments are all floats, so swapping two of them would still compile.
    EXPECT_EQ(DecodingFallback::fromRules(*c.options, c.firstTokenTooLow, c.noSpeech, c.compression,
                                          c.avgLogProb),
              c.expected);
  }
}

}  // namespace
}  // namespace engine
