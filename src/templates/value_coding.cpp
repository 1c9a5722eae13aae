/*
 * Converts between JSON and template values by recursion, switching at each level on the JSON type
 * or the value kind. Host data and structured decoding take separate routes because they differ on
 * whole floating-point numbers and on key order, but they share the integer rule in numberValue
 * and the nesting bound. Encoding goes the other way and leaves a macro to build its own JSON.
 * Nothing is kept between calls, so they can run in any order.
 */
#include "templates/value_coding.h"

#include <algorithm>
#include <vector>

#include "base/checked.h"
#include "base/unicode.h"
#include "templates/coding_errors.h"
#include "templates/limits.h"
#include "templates/macro.h"
#include "templates/template_error.h"

namespace templates {

namespace {

// Never returns, which lets fromHost end in this call without a return value.
[[noreturn]] void failHostConversion() {
  throw TemplateError::runtime("Cannot convert value of type Optional<Any> to Template Value");
}

[[noreturn]] void failDepth() {
  throw TemplateError::runtime("Values nested deeper than " + std::to_string(kMaxValueDepth) +
                               " levels");
}

// Serves both readers, hence the template over the JSON type. An unsigned number beyond int64
// becomes a double and may lose low digits: 18446744073709551615 turns into
// 18446744073709551616.0.
template <typename Json>
Value numberValue(const Json& json) {
  // This test comes first because is_number_integer is also true for unsigned numbers, and reading
  // a large one as int64 would make it negative.
  if (json.is_number_unsigned()) {
    const auto value = json.template get<std::uint64_t>();
    if (const auto fitting = base::unsignedToInt64(value)) return Value(*fitting);
    return Value(static_cast<double>(value));
  }
  if (json.is_number_integer()) return Value(json.template get<std::int64_t>());
  return Value(json.template get<double>());
}

// depth is the number of containers around this value. The bound is tested on entering a
// container, so a scalar may still sit inside kMaxValueDepth of them: with a bound of 2, [[1]]
// passes and [[[1]]] fails at the third bracket.
Value fromHost(const nlohmann::ordered_json& json, std::size_t depth) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
      return Value::null();
    case nlohmann::ordered_json::value_t::boolean:
      return Value(json.get<bool>());
    case nlohmann::ordered_json::value_t::string:
      return Value(json.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return numberValue(json);
    case nlohmann::ordered_json::value_t::number_float: {
      const double value = json.get<double>();
      // 2.0 becomes the int 2, while 2.5 stays a double.
      if (const auto whole = base::wholeToInt64(value)) return Value(*whole);
      return Value(value);
    }
    case nlohmann::ordered_json::value_t::array: {
      if (depth >= kMaxValueDepth) failDepth();
      Values items;
      items.reserve(json.size());
      for (const auto& element : json) items.push_back(fromHost(element, depth + 1));
      return Value(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      if (depth >= kMaxValueDepth) failDepth();
      ValueDictionary entries;
      for (const auto& [key, element] : json.items())
        entries.set(key, fromHost(element, depth + 1));
      return Value(std::move(entries));
    }
    // These types hold no template value and drop to the failure after the switch.
    case nlohmann::ordered_json::value_t::binary:
    case nlohmann::ordered_json::value_t::discarded:
      break;
  }
  failHostConversion();
}

nlohmann::ordered_json encode(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::boolean:
      return value.asBool();
    case Value::Kind::int_:
      return value.asInt();
    case Value::Kind::double_:
      return value.asDouble();
    case Value::Kind::string:
      return value.asString();
    case Value::Kind::array: {
      // Created as an explicit array because a default-constructed JSON value is null, and an
      // empty list would then encode as null. The object case does the same.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& element : value.asArray()) list.push_back(encode(element));
      return list;
    }
    case Value::Kind::object: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const auto& [key, element] : value.asObject()) object[key] = encode(element);
      return object;
    }
    case Value::Kind::macro:
      return value.asMacro().toJson();
    case Value::Kind::function:
      // Thrown from any level, so one function inside an array or object fails the whole encoding.
      throw EncodingError("Cannot encode function values");
    case Value::Kind::null:
    case Value::Kind::undefined:
      return nullptr;
  }
  return nullptr;
}

Value decode(const nlohmann::json& json, std::size_t depth) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
      return Value::null();
    case nlohmann::json::value_t::string:
      return Value(json.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return numberValue(json);
    case nlohmann::json::value_t::number_float:
      // Stays a double even when whole, unlike in fromHost, so the number type survives decoding.
      return Value(json.get<double>());
    case nlohmann::json::value_t::boolean:
      return Value(json.get<bool>());
    case nlohmann::json::value_t::array: {
      if (depth >= kMaxValueDepth) failDepth();
      Values items;
      items.reserve(json.size());
      for (const auto& element : json) items.push_back(decode(element, depth + 1));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      if (depth >= kMaxValueDepth) failDepth();
      std::vector<std::pair<std::string, Value>> entries;
      entries.reserve(json.size());
      for (const auto& [key, element] : json.items()) {
        entries.emplace_back(key, decode(element, depth + 1));
      }
      // nlohmann::json iterates its keys in byte order, so they are sorted again by
      // canonicalCompare. The stable sort leaves keys that compare equal in their byte order.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return base::canonicalCompare(a.first, b.first) < 0;
      });
      return Value::fromPairs(entries);
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  throw TypeMismatchError("Value", {}, "Cannot decode Value from any supported container type");
}

}  // namespace

Value valueFromJson(const nlohmann::ordered_json& json) {
  return fromHost(json, 0);
}

nlohmann::ordered_json encodeValue(const Value& value) {
  return encode(value);
}

Value decodeValue(const nlohmann::json& json) {
  return decode(json, 0);
}

}  // namespace templates
