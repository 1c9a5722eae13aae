/*
 * Converts segments and word timings to and from JSON, and compares and hashes them. Reading goes
 * through a JsonObjectReader that is given the type's name, and a segment hands its words on to
 * WordTiming in all of these operations. Equality and hashing must cover the same fields under the
 * same notion of equal text, so a new field belongs in toJson, fromJson, operator== and hashInto
 * alike. The std::hash specialisations at the end only wrap hashInto, which lets both types serve
 * as keys in unordered containers.
 */
#include "engine/core/segments.h"

#include <charconv>

#include "base/unicode.h"

namespace engine {

namespace {

using internal::encodeFloat;

Json integerArray(const std::vector<std::int64_t>& values) {
  Json array = Json::array();
  for (std::int64_t value : values) array.push_back(value);
  return array;
}

void hashIntegers(base::Hasher& hasher, const std::vector<std::int64_t>& values) {
  // The length goes in first so that neighbouring lists cannot run together: {1}, {2} and {1, 2},
  // {} feed different sequences to the hasher.
  hasher.combine(values.size());
  for (std::int64_t value : values) hasher.combine(value);
}

// Canonically equal texts hash alike, whatever their bytes.
void hashString(base::Hasher& hasher, const std::string& text) {
  hasher.combine(base::canonicalHash(text));
}

// Accepts a key only when the whole of it is one decimal integer that fits 64 bits: "50257" gives
// 50257, while "12a" stops before the end, "" and " 7" have no leading digits, and a too large
// number reports an error, so all of these throw.
std::int64_t parseTokenKey(const std::string& key) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size() || key.empty()) {
    throw JsonDecodingError("Expected a token id as key of \"tokenLogProbs\", found \"" + key +
                            "\"");
  }
  return value;
}

}  // namespace

Json WordTiming::toJson() const {
  Json json = Json::object();
  json["word"] = word;
  json["tokens"] = integerArray(tokens);
  json["start"] = encodeFloat(start, "start");
  json["end"] = encodeFloat(end, "end");
  json["probability"] = encodeFloat(probability, "probability");
  return json;
}

// Texts go through canonicallyEqual, matching the canonicalHash used by hashInto; comparing bytes
// here would let the two disagree.
bool WordTiming::operator==(const WordTiming& other) const {
  return base::canonicallyEqual(word, other.word) && tokens == other.tokens &&
         start == other.start && end == other.end && probability == other.probability;
}

WordTiming WordTiming::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "WordTiming");
  WordTiming word;
  word.word = in.string("word");
  word.tokens = in.integers("tokens");
  word.start = in.float32("start");
  word.end = in.float32("end");
  word.probability = in.float32("probability");
  return word;
}

void WordTiming::hashInto(base::Hasher& hasher) const {
  hashString(hasher, word);
  hashIntegers(hasher, tokens);
  // Widening float to double is exact, so distinct values stay distinct.
  hasher.combine(static_cast<double>(start));
  hasher.combine(static_cast<double>(end));
  hasher.combine(static_cast<double>(probability));
}

Json TranscriptionSegment::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["seek"] = seek;
  json["start"] = encodeFloat(start, "start");
  json["end"] = encodeFloat(end, "end");
  json["text"] = text;
  json["tokens"] = integerArray(tokens);
  Json logProbs = Json::array();
  for (const TokenLogProbs& map : tokenLogProbs) {
    Json object = Json::object();
    // JSON object keys are strings, so the token id is written in decimal and parseTokenKey turns
    // it back into a number on reading.
    for (const auto& [token, logProb] : map) {
      object[std::to_string(token)] = encodeFloat(logProb, "tokenLogProbs");
    }
    logProbs.push_back(std::move(object));
  }
  json["tokenLogProbs"] = std::move(logProbs);
  json["temperature"] = encodeFloat(temperature, "temperature");
  json["avgLogprob"] = encodeFloat(avgLogprob, "avgLogprob");
  json["compressionRatio"] = encodeFloat(compressionRatio, "compressionRatio");
  json["noSpeechProb"] = encodeFloat(noSpeechProb, "noSpeechProb");
  // A present but empty list still writes "words" as an empty array, which keeps it apart from an
  // absent one after a round trip.
  if (words) {
    Json array = Json::array();
    for (const WordTiming& word : *words) array.push_back(word.toJson());
    json["words"] = std::move(array);
  }
  return json;
}

bool TranscriptionSegment::operator==(const TranscriptionSegment& other) const {
  // The cheap integer and float comparisons stand first, so segments that differ in id or start
  // are told apart without looking at text or token lists.
  return id == other.id && seek == other.seek && start == other.start && end == other.end &&
         base::canonicallyEqual(text, other.text) && tokens == other.tokens &&
         tokenLogProbs == other.tokenLogProbs && temperature == other.temperature &&
         avgLogprob == other.avgLogprob && compressionRatio == other.compressionRatio &&
         noSpeechProb == other.noSpeechProb && words == other.words;
}

TranscriptionSegment TranscriptionSegment::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "TranscriptionSegment");
  TranscriptionSegment segment;
  segment.id = in.integer("id");
  segment.seek = in.integer("seek");
  segment.start = in.float32("start");
  segment.end = in.float32("end");
  segment.text = in.string("text");
  segment.tokens = in.integers("tokens");
  // Unlike "words" below, this key is required, even when the array is empty.
  const Json& logProbs = in.require("tokenLogProbs");
  if (!logProbs.is_array()) in.fail("tokenLogProbs", "Expected an array");
  for (const Json& object : logProbs) {
    if (!object.is_object()) in.fail("tokenLogProbs", "Expected an array of objects");
    TokenLogProbs map;
    for (const auto& [key, value] : object.items()) {
      // Keys spelled differently may name the same id, as "7" and "07" do; they share one entry,
      // and the value read last stays.
      map[parseTokenKey(key)] = internal::decodeFloat(value, "key \"tokenLogProbs\"");
    }
    segment.tokenLogProbs.push_back(std::move(map));
  }
  segment.temperature = in.float32("temperature");
  segment.avgLogprob = in.float32("avgLogprob");
  segment.compressionRatio = in.float32("compressionRatio");
  segment.noSpeechProb = in.float32("noSpeechProb");
  if (const Json* words = in.optional("words")) {
    if (!words->is_array()) in.fail("words", "Expected an array");
    // The list is filled before it is assigned, so `words` becomes present only here and stays
    // absent when the key is missing or null.
    std::vector<WordTiming> list;
    for (const Json& word : *words) list.push_back(WordTiming::fromJson(word));
    segment.words = std::move(list);
  }
  return segment;
}

void TranscriptionSegment::hashInto(base::Hasher& hasher) const {
  hasher.combine(id);
  hasher.combine(seek);
  hasher.combine(static_cast<double>(start));
  hasher.combine(static_cast<double>(end));
  hashString(hasher, text);
  hashIntegers(hasher, tokens);
  hasher.combine(tokenLogProbs.size());
  for (const TokenLogProbs& map : tokenLogProbs) {
    hasher.combine(map.size());
    // TokenLogProbs is an ordered map, so equal maps are walked in the same order and hash alike
    // however they were filled.
    for (const auto& [token, logProb] : map) {
      hasher.combine(token);
      hasher.combine(static_cast<double>(logProb));
    }
  }
  hasher.combine(static_cast<double>(temperature));
  hasher.combine(static_cast<double>(avgLogprob));
  hasher.combine(static_cast<double>(compressionRatio));
  hasher.combine(static_cast<double>(noSpeechProb));
  // Presence is hashed by itself, so that an absent list and an empty one feed different input to
  // the hasher.
  hasher.combine(words.has_value());
  if (words) {
    hasher.combine(words->size());
    for (const WordTiming& word : *words) word.hashInto(hasher);
  }
}

}  // namespace engine

std::size_t std::hash<engine::WordTiming>::operator()(const engine::WordTiming& word) const {
  base::Hasher hasher;
  word.hashInto(hasher);
  return static_cast<std::size_t>(hasher.finalize());
}

std::size_t std::hash<engine::TranscriptionSegment>::operator()(
    const engine::TranscriptionSegment& segment) const {
  base::Hasher hasher;
  segment.hashInto(hasher);
  return static_cast<std::size_t>(hasher.finalize());
}
