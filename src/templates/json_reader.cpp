#include "templates/json_reader.h"

#include <limits>

namespace templates::internal {

std::string_view jsonKindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::binary:
      return "binary data";
  }
  return "null";
}

void JsonReader::typeMismatch(std::string_view subjectType, const nlohmann::json& found) const {
  if (found.is_null()) {
    throw collections::DecodingError(
        collections::DecodingError::Kind::valueNotFound, path_,
        "Expected " + std::string(subjectType) + " value but found null instead.");
  }
  typeMismatchWithDescription(subjectType, "Expected to decode " + std::string(subjectType) +
                                               " but found " + std::string(jsonKindName(found)) +
                                               " instead.");
}

void JsonReader::typeMismatchWithDescription(std::string_view subjectType,
                                             const std::string& description) const {
  throw TypeMismatchError(std::string(subjectType), path_, description);
}

void JsonReader::dataCorrupted(const std::string& description) const {
  throw collections::DecodingError(collections::DecodingError::Kind::dataCorrupted, path_,
                                   description);
}

const nlohmann::json& JsonReader::object(const nlohmann::json& value,
                                         std::string_view subjectType) const {
  if (!value.is_object()) typeMismatch(subjectType, value);
  return value;
}

const nlohmann::json& JsonReader::array(const nlohmann::json& value) const {
  if (!value.is_array()) typeMismatch("Array", value);
  return value;
}

const nlohmann::json& JsonReader::member(const nlohmann::json& object, std::string_view key) const {
  auto found = object.find(key);
  if (found == object.end()) {
    std::vector<std::string> path = path_;
    throw collections::DecodingError(collections::DecodingError::Kind::keyNotFound, path,
                                     "No value associated with key \"" + std::string(key) + "\".");
  }
  if (found->is_null()) {
    std::vector<std::string> path = path_;
    path.emplace_back(key);
    throw collections::DecodingError(
        collections::DecodingError::Kind::valueNotFound, path,
        "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
  }
  return *found;
}

const nlohmann::json* JsonReader::optionalMember(const nlohmann::json& object,
                                                 std::string_view key) const {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string JsonReader::string(const nlohmann::json& value) const {
  if (!value.is_string()) typeMismatch("String", value);
  return value.get<std::string>();
}

std::int64_t JsonReader::int64(const nlohmann::json& value) const {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      dataCorrupted("Parsed JSON number <" + std::to_string(unsignedValue) +
                    "> does not fit in Int64.");
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  typeMismatch("Int64", value);
}

double JsonReader::number(const nlohmann::json& value) const {
  if (!value.is_number()) typeMismatch("Double", value);
  return value.get<double>();
}

bool JsonReader::boolean(const nlohmann::json& value) const {
  if (!value.is_boolean()) typeMismatch("Bool", value);
  return value.get<bool>();
}

}  // namespace templates::internal
