#pragma once
// Values to and from JSON.
//
//   valueFromJson   host data: what callers hand to a render as context. Objects keep their
//                   written key order; whole numbers that fit int64 are ints (2, 2.0), other
//                   numbers doubles; null is null.
//   encodeValue     the structured encoding: scalars as themselves, arrays in order, objects
//                   with their keys in the object's own order, null and undefined as null, a
//                   macro as its keyed form; a function cannot be encoded.
//   decodeValue     the structured decoding: null, string, integer, double, boolean, array,
//                   object (keys in ascending order, not the encoded order), in that order of
//                   attempts; so an encoded value comes back with undefined as null and sorted
//                   keys.
//
// All three reject documents nested deeper than kMaxValueDepth before recursing further.

#include <nlohmann/json.hpp>

#include "templates/value.h"

namespace templates {

// Throws TemplateError (runtime) "Cannot convert value of type Optional<Any> to Template Value"
// for JSON that holds no value (binary data), and for nesting past the bound.
Value valueFromJson(const nlohmann::ordered_json& json);

// Throws templates::EncodingError "Cannot encode function values" when the value holds a
// function, or a NaN or infinite double inside a macro's syntax tree.
nlohmann::ordered_json encodeValue(const Value& value);

// Throws collections::DecodingError (type mismatch) "Cannot decode Value from any supported
// container type" for JSON that holds no value.
Value decodeValue(const nlohmann::json& json);

}  // namespace templates
