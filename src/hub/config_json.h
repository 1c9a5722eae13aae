#pragma once
// The roads between JSON and Config.
//
// The file road, bomPreservingJsonObject(): JSON bytes straight into a tree, built from the
// parser's SAX events with no intermediate document. Every configuration file takes it, so
// its node kinds are what every reader sees:
//
//   true / false                          -> integer 1 / 0 (never a boolean node)
//   2, 2.0, 2e0 (whole, fits int64)       -> integer 2
//   any other number                      -> floating, the nearest 32-bit float
//   string, array, object, null           -> string, array, dictionary, null
//
// A string that begins with U+FEFF keeps it. Object keys become BinaryDistinctStrings, so keys
// that differ only by canonical equivalence stay two entries; a key repeated within one object
// keeps the later value. A document of any top-level kind is read; callers that need an
// object check the kind.
//
// A document already parsed into an nlohmann::json converts by the same rules through
// convertToBinaryDistinctKeys().
//
// The decoding and encoding forms are nlohmann::json conversions (`json.get<Config>()`,
// `nlohmann::ordered_json j = config`). Decoding keeps booleans as booleans and reads a two-element
// [non-negative integer, string] array as a token; a number beyond the float range decodes as
// null. Encoding writes a token as [id, text].

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/config.h"

namespace hub {

// The JSON reader's error: malformed input (with the byte position) or nesting deeper than
// kMaxJsonNestingDepth.
class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Converting a value that has no node: binary data or a discarded value. The message is
// "unknown type: " followed by the value's type name, a blank and the value's text.
class ConfigConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encoding a tree that JSON cannot represent (a NaN or infinite float).
class ConfigEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deeper documents are rejected: trees are walked recursively (equality, description,
// destruction), and no configuration file comes anywhere near this depth.
inline constexpr std::size_t kMaxJsonNestingDepth = 512;

// Reads JSON bytes by the file road. Throws JsonReadError.
Config bomPreservingJsonObject(std::string_view data);

// Converts a parsed value by the file road's rules (booleans as 1/0, whole numbers as
// integers). Throws ConfigConversionError for a value of no JSON kind, and JsonReadError for
// nesting deeper than kMaxJsonNestingDepth.
Config convertToBinaryDistinctKeys(const nlohmann::json& value);

// Decoding: never fails; what cannot be read becomes null.
void from_json(const nlohmann::json& json, Config& config);
// Encoding: throws ConfigEncodingError for a non-finite float. An ordered document keeps the
// tree's key order (the order of its description); a plain nlohmann::json sorts keys.
void to_json(nlohmann::json& json, const Config& config);
void to_json(nlohmann::ordered_json& json, const Config& config);

}  // namespace hub
