#pragma once
// JSON forms of the engine's records. Objects are written with their keys in field order
// (nlohmann's ordered_json), floats from their shortest float text ("0.2", not
// "0.20000000298023224"), and a non-finite number is an encoding error rather than a silent
// null. Readers name the key that is missing or of the wrong type.
//
//   Json j = options.toJson();                // {"verbose":false,"task":{"transcribe":{}},...}
//   DecodingOptions back = DecodingOptions::fromJson(j);

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine {

using Json = nlohmann::ordered_json;

// A value that has no JSON form (a NaN or infinite number).
class JsonEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON value that does not describe the record: a missing key, a value of the wrong type, a
// value out of range or an unknown case.
class JsonDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace internal {

// A float as the JSON number whose text is the float's shortest text.
Json encodeFloat(float value, std::string_view key);
Json encodeDouble(double value, std::string_view key);
Json encodeFloats(const std::vector<float>& values, std::string_view key);

// Reads the fields of one JSON object; `typeName` and the keys go into every error message.
//   JsonObjectReader in(json, "WordTiming");
//   std::string word = in.string("word");
class JsonObjectReader {
 public:
  JsonObjectReader(const Json& json, std::string_view typeName);

  // The value of a required key (null counts as present but fails the typed readers).
  const Json& require(std::string_view key) const;
  // The value of an optional key; nullptr when the key is missing or null.
  const Json* optional(std::string_view key) const;

  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  float float32(std::string_view key) const;
  double float64(std::string_view key) const;
  std::string string(std::string_view key) const;
  std::vector<std::int64_t> integers(std::string_view key) const;
  std::vector<float> floats(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;

  [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

 private:
  const Json& json_;
  std::string typeName_;
};

// Typed conversions of a single value; `where` names it in errors.
bool decodeBool(const Json& value, std::string_view where);
std::int64_t decodeInt(const Json& value, std::string_view where);
float decodeFloat(const Json& value, std::string_view where);
double decodeDouble(const Json& value, std::string_view where);
std::string decodeString(const Json& value, std::string_view where);

}  // namespace internal
}  // namespace engine
