#pragma once
// Constants: the engine's fixed values. Plain values are constexpr; the tables (languages,
// their codes, the compiled model-support table and the known model names) are built once,
// thread-safely, on first use and never change afterwards.
//
//   Constants::languages().at("mandarin") == "zh"
//   Constants::languageCodes().size() == 100
//   Constants::knownModels().front() == "oravix_vevader-base"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/model_support.h"

namespace engine {

struct Constants {
  static constexpr std::int64_t sampleRate = 16000;  // every sample array of the engine

  // The characters of special-token markup: '<', '|' and '>'.
  static constexpr std::string_view specialTokenCharacters = "<|>";
  // Equal to the default decoding sample length.
  static constexpr std::int64_t maxTokenContext = 224;
  static constexpr std::string_view defaultLanguageCode = "en";
  static constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;
  static_assert(defaultAudioReadFrameSize == 30 * 44100, "30 seconds at 44.1 kHz");
  static constexpr std::int64_t defaultWindowSamples = 480000;
  static_assert(defaultWindowSamples == 30 * sampleRate, "one 30-second window");
  // Punctuation that word timing attaches to the following word (9 characters) ...
  static constexpr std::string_view defaultPrependPunctuations = "\"'\u201c\u00a1\u00bf([{-";
  // ... and to the preceding word (17 characters).
  static constexpr std::string_view defaultAppendPunctuations =
      "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";
  static constexpr std::string_view defaultRemoteConfigName = "config.json";
  // The hub the engine downloads from: the hub client's own default, so the app, the hub
  // client and hub-snapshot all talk to one hub (checked where both are in reach).
  static constexpr std::string_view defaultRemoteEndpoint = "https://modelhub.co";

  // Lower-case English language name to Vevader language code: 112 names, 100 codes (12 names
  // are aliases of a code another name has).
  static const std::map<std::string, std::string>& languages();
  static const std::set<std::string>& languageCodes();
  // The compiled-in device table ("zedavevove-coreml-fallback", version "0.4", six rows).
  static const ModelSupportConfig& fallbackModelSupportConfig();
  // The compiled table's supported names in row order, first occurrence kept: 22 names.
  static const std::vector<std::string>& knownModels();
};

}  // namespace engine
