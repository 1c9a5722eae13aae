/*
 * Converts single values between C++ and JSON with strict type and range checks, and builds an
 * object reader on top of them. The reader finds a key, hands the value to the matching free
 * decoder and supplies the text that says where it was found, so an error names both the key and
 * the type being read. Failures are reported by exception: JsonEncodingError when writing,
 * JsonDecodingError when reading.
 */
#include "engine/core/json_coding.h"

#include <cmath>
#include <limits>

#include "base/checked.h"
#include "base/number_format.h"

namespace engine::internal {

namespace {

std::string quoted(std::string_view key) {
  std::string text(1, '"');
  text.append(key).push_back('"');
  return text;
}

// Being noreturn, it lets decodeInt end with this call and no return statement.
[[noreturn]] void typeMismatch(std::string_view where, std::string_view expected) {
  throw JsonDecodingError("Expected " + std::string(expected) + " for " + std::string(where));
}

}  // namespace

// JSON has no notation for NaN or infinity, so these are refused here instead of reaching the
// output as something else.
Json encodeFloat(float value, std::string_view key) {
  if (!std::isfinite(value)) {
    throw JsonEncodingError("Cannot encode the non-finite number " + base::formatFloat(value) +
                            " for key " + quoted(key));
  }
  return Json(base::doubleForFloatText(value));
}

Json encodeDouble(double value, std::string_view key) {
  if (!std::isfinite(value)) {
    throw JsonEncodingError("Cannot encode the non-finite number " + base::formatDouble(value) +
                            " for key " + quoted(key));
  }
  return Json(value);
}

Json encodeFloats(const std::vector<float>& values, std::string_view key) {
  Json array = Json::array();
  for (float value : values) array.push_back(encodeFloat(value, key));
  return array;
}

bool decodeBool(const Json& value, std::string_view where) {
  if (!value.is_boolean()) typeMismatch(where, "a boolean");
  return value.get<bool>();
}

std::int64_t decodeInt(const Json& value, std::string_view where) {
  // The library also reports unsigned numbers as integers, so they are excluded here and
  // range-checked below. Parsed text gives -3 as signed and 7 as unsigned; 9223372036854775808,
  // one above the signed maximum, throws.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    if (const auto fitting = base::unsignedToInt64(value.get<std::uint64_t>())) return *fitting;
    throw JsonDecodingError("Number out of range for " + std::string(where));
  }
  if (value.is_number_float()) {
    // An integral number written with a fraction ("5.0") still reads as that integer.
    if (const auto whole = base::wholeToInt64(value.get<double>())) return *whole;
    throw JsonDecodingError("Number out of range for " + std::string(where));
  }
  typeMismatch(where, "an integer");
}

float decodeFloat(const Json& value, std::string_view where) {
  if (!value.is_number()) typeMismatch(where, "a number");
  double d = value.get<double>();
  // The test has to precede the cast, since converting a finite double outside the float range is
  // undefined behaviour: 1e39 throws here. Precision lost within the range is accepted.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    throw JsonDecodingError("Number does not fit a float for " + std::string(where));
  }
  return static_cast<float>(d);
}

double decodeDouble(const Json& value, std::string_view where) {
  if (!value.is_number()) typeMismatch(where, "a number");
  return value.get<double>();
}

std::string decodeString(const Json& value, std::string_view where) {
  if (!value.is_string()) typeMismatch(where, "a string");
  return value.get<std::string>();
}

JsonObjectReader::JsonObjectReader(const Json& json, std::string_view typeName)
    : json_(json), typeName_(typeName) {
  // Checking once here lets the lookups below rely on having an object.
  if (!json_.is_object()) {
    throw JsonDecodingError("Expected an object for " + typeName_);
  }
}

// Puts the problem first and the place after it, as in: Expected an array for key "clipTimestamps"
// of DecodingOptions.
void JsonObjectReader::fail(std::string_view key, std::string_view problem) const {
  throw JsonDecodingError(std::string(problem) + " for key " + quoted(key) + " of " + typeName_);
}

// A key that is present but null counts as found, so the typed decoders then reject it as a type
// mismatch instead of a missing key.
const Json& JsonObjectReader::require(std::string_view key) const {
  auto it = json_.find(std::string(key));
  if (it == json_.end()) {
    throw JsonDecodingError("Missing key " + quoted(key) + " of " + typeName_);
  }
  return *it;
}

// Missing and null both give nullptr, so callers need one test for absence. Otherwise the pointer
// refers to the element inside the held document, not to a copy.
const Json* JsonObjectReader::optional(std::string_view key) const {
  auto it = json_.find(std::string(key));
  if (it == json_.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {
std::string where(std::string_view key, std::string_view typeName) {
  return "key " + quoted(key) + " of " + std::string(typeName);
}
}  // namespace

// This and the scalar readers below share one pattern: require() reports a missing key, the free
// decoder a wrong type or range.
bool JsonObjectReader::boolean(std::string_view key) const {
  return decodeBool(require(key), where(key, typeName_));
}

std::int64_t JsonObjectReader::integer(std::string_view key) const {
  return decodeInt(require(key), where(key, typeName_));
}

float JsonObjectReader::float32(std::string_view key) const {
  return decodeFloat(require(key), where(key, typeName_));
}

double JsonObjectReader::float64(std::string_view key) const {
  return decodeDouble(require(key), where(key, typeName_));
}

std::string JsonObjectReader::string(std::string_view key) const {
  return decodeString(require(key), where(key, typeName_));
}

std::vector<std::int64_t> JsonObjectReader::integers(std::string_view key) const {
  const Json& array = require(key);
  // The check must come before the loop, because the library lets a scalar be iterated as a single
  // element and 5 would otherwise read as the list [5].
  if (!array.is_array()) fail(key, "Expected an array");
  std::vector<std::int64_t> values;
  values.reserve(array.size());
  for (const Json& item : array) values.push_back(decodeInt(item, where(key, typeName_)));
  return values;
}

std::vector<float> JsonObjectReader::floats(std::string_view key) const {
  const Json& array = require(key);
  if (!array.is_array()) fail(key, "Expected an array");
  std::vector<float> values;
  values.reserve(array.size());
  // One bad element fails the whole list, and the error names the key but not the element's
  // position.
  for (const Json& item : array) values.push_back(decodeFloat(item, where(key, typeName_)));
  return values;
}

std::vector<std::string> JsonObjectReader::strings(std::string_view key) const {
  const Json& array = require(key);
  if (!array.is_array()) fail(key, "Expected an array");
  std::vector<std::string> values;
  values.reserve(array.size());
  for (const Json& item : array) values.push_back(decodeString(item, where(key, typeName_)));
  return values;
}

}  // namespace engine::internal
