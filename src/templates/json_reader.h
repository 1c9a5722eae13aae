#pragma once
// JsonReader: typed, path-tracking reads from a parsed JSON document, shared by the readers of
// serialized tokens and syntax trees. Each failure names the coding path of the value:
//
//   JsonReader reader;
//   const auto& payload = reader.object(document, "Expression");  // or TypeMismatchError
//   auto scope = reader.enter("_0");                              // path grows by "_0"
//
// Wording of the errors follows the usual keyed-decoder style ("No value associated with key
// \"_0\".", "Expected to decode String but found number instead.").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/coding_errors.h"

namespace templates::internal {

class JsonReader {
 public:
  // Pushes one path component for the lifetime of the scope.
  class Scope {
   public:
    Scope(JsonReader& reader, std::string component) : reader_(reader) {
      reader_.path_.push_back(std::move(component));
    }
    ~Scope() { reader_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    JsonReader& reader_;
  };

  Scope enter(std::string key) { return Scope(*this, std::move(key)); }
  Scope enterIndex(std::size_t index) { return Scope(*this, "Index " + std::to_string(index)); }
  const std::vector<std::string>& path() const { return path_; }

  // The value must be an object / array (typeMismatch naming `subjectType` otherwise).
  const nlohmann::json& object(const nlohmann::json& value, std::string_view subjectType) const;
  const nlohmann::json& array(const nlohmann::json& value) const;

  // Member `key` of `object`: keyNotFound when missing, valueNotFound when null.
  const nlohmann::json& member(const nlohmann::json& object, std::string_view key) const;
  // Member `key`, or nothing when missing or null.
  const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) const;

  std::string string(const nlohmann::json& value) const;
  std::int64_t int64(const nlohmann::json& value) const;
  double number(const nlohmann::json& value) const;
  bool boolean(const nlohmann::json& value) const;

  [[noreturn]] void typeMismatch(std::string_view subjectType, const nlohmann::json& found) const;
  [[noreturn]] void typeMismatchWithDescription(std::string_view subjectType,
                                                const std::string& description) const;
  [[noreturn]] void dataCorrupted(const std::string& description) const;

 private:
  std::vector<std::string> path_;
};

// "object", "array", "string", "number", "boolean", "null".
std::string_view jsonKindName(const nlohmann::json& value);

}  // namespace templates::internal
