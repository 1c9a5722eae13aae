#pragma once
// TranscriptionSegment: one stretch of transcript between two timestamp tokens of a decoded
// window, with that window's decoding figures. WordTiming: one word of a segment with its own
// times. Both are plain values compared and hashed field by field (texts by canonical
// equivalence, so "é" precomposed equals "e" + combining acute; floats numerically, so
// -0 == 0 and NaN != NaN; `words` absent differs from `words` empty).
//
// JSON keys are the field names in field order; "tokenLogProbs" is an array of objects keyed
// by the token id in decimal; "words" is left out when absent and may be missing or null on
// reading. `duration` is derived and never written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hasher.h"
#include "engine/core/json_coding.h"

namespace engine {

// Per token, a map from that token id to its log-probability.
using TokenLogProbs = std::map<std::int64_t, float>;

struct WordTiming {
  std::string word{};
  std::vector<std::int64_t> tokens{};
  float start = 0;
  float end = 0;
  float probability = 0;

  float duration() const { return end - start; }

  Json toJson() const;
  static WordTiming fromJson(const Json& json);
  void hashInto(base::Hasher& hasher) const;
  bool operator==(const WordTiming& other) const;
};

struct TranscriptionSegment {
  std::int64_t id = 0;
  std::int64_t seek = 0;
  float start = 0;
  float end = 0;
  std::string text{};
  std::vector<std::int64_t> tokens{};
  std::vector<TokenLogProbs> tokenLogProbs{};
  float temperature = 0;
  float avgLogprob = 0;
  float compressionRatio = 0;
  float noSpeechProb = 0;
  std::optional<std::vector<WordTiming>> words{};

  float duration() const { return end - start; }

  Json toJson() const;
  static TranscriptionSegment fromJson(const Json& json);
  void hashInto(base::Hasher& hasher) const;
  bool operator==(const TranscriptionSegment& other) const;
};

}  // namespace engine

template <>
struct std::hash<engine::WordTiming> {
  std::size_t operator()(const engine::WordTiming& word) const;
};
template <>
struct std::hash<engine::TranscriptionSegment> {
  std::size_t operator()(const engine::TranscriptionSegment& segment) const;
};
