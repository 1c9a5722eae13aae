/*
 * Reads typed values out of parsed JSON and builds trees straight from JSON text. The JsonReader
 * methods check a value's kind and either return it or throw an error that carries path_, the
 * coding path built up by the Scopes open at that moment. The failures for a wrong kind funnel
 * through typeMismatch, which sorts null from other kinds. Separately, two policy structs tell
 * JsonTreeHandler how to make nodes: one yields ordered_json, the other yields Value.
 * parseOrderedJson and valueFromJsonText each create a policy object and hand it to parseJsonTree,
 * which keeps only a reference to it while parsing.
 */
#include "templates/json_reader.h"

#include "base/checked.h"
#include "templates/limits.h"
#include "templates/template_error.h"

#include <iterator>
#include <stdexcept>

namespace templates::internal {

// The returned views point at string literals, so they stay valid after the value is gone.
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

// Null is reported as valueNotFound rather than as a type mismatch, so reading a null with
// string() gives "Expected String value but found null instead."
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

// The two failures carry different paths. With path ["a"] and key "b", a missing key reports
// ["a"], the object that lacks it, while a null reports ["a", "b"], the value itself. The result
// refers into `object` and lives no longer than it does.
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
  // is_number_integer() is also true for unsigned numbers, so they are excluded here and
  // range-checked below. The parser stores 5 as unsigned and -5 as signed; 5.0 is a float and ends
  // in the type mismatch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    const auto fitting = base::unsignedToInt64(unsignedValue);
    // dataCorrupted does not return, so `fitting` holds a value when it is dereferenced below.
    // 9223372036854775808, one past the int64 maximum, ends here.
    if (!fitting) {
      dataCorrupted("Parsed JSON number <" + std::to_string(unsignedValue) +
                    "> does not fit in Int64.");
    }
    return *fitting;
  }
  typeMismatch("Int64", value);
}

// Integers are accepted too and converted, so magnitudes above 2^53 may round: 9007199254740993
// reads as 9007199254740992.
double JsonReader::number(const nlohmann::json& value) const {
  if (!value.is_number()) typeMismatch("Double", value);
  return value.get<double>();
}

bool JsonReader::boolean(const nlohmann::json& value) const {
  if (!value.is_boolean()) typeMismatch("Bool", value);
  return value.get<bool>();
}

namespace {

// An object's entries are gathered in a list with a hashed index of the keys, and the ordered
// map is made from the finished list in one step (its own insertion searches every key).
struct OrderedJsonTree {
  using Node = nlohmann::ordered_json;
  using List = nlohmann::ordered_json;
  struct Object {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> entries;
    // Maps each key to its position in `entries`. Positions stay right when the vector
    // reallocates, which pointers or iterators would not.
    std::unordered_map<std::string, std::size_t> index;
  };

  // Compared with the number of open containers before another is opened: with 2, "[[1]]" parses
  // and "[[[1]]]" calls tooDeep().
  std::size_t maxDepth;

  static Node null() { return nullptr; }
  static Node boolean(bool value) { return value; }
  static Node integer(std::int64_t value) { return value; }
  static Node unsignedInteger(std::uint64_t value) { return value; }
  static Node floating(double value) { return value; }
  static Node string(std::string&& value) { return std::move(value); }
  static Node list(List&& list) {
    // A List starts as a null node and becomes an array on its first push_back, so without this
    // "[]" would come out as null.
    if (list.is_null()) return nlohmann::ordered_json::array();
    return std::move(list);
  }
  static Node object(Object&& object) {
    // The range is taken over without a search for repeated keys, so set() must already have
    // merged them.
    return nlohmann::ordered_json::object_t(std::make_move_iterator(object.entries.begin()),
                                            std::make_move_iterator(object.entries.end()));
  }
  static void append(List& list, Node&& node) { list.push_back(std::move(node)); }
  static void set(Object& object, std::string&& key, Node&& node) {
    // The key is copied into the index because the entry still needs to take the original. For
    // {"a":1,"b":2,"a":3} the third call finds position 0 and overwrites its value, leaving a:3,
    // b:2.
    const auto [at, inserted] = object.index.try_emplace(key, object.entries.size());
    if (inserted)
      object.entries.emplace_back(std::move(key), std::move(node));
    else
      object.entries[at->second].second = std::move(node);
  }
  [[noreturn]] void tooDeep() const {
    throw std::runtime_error("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
  }
};

}  // namespace

nlohmann::ordered_json parseOrderedJson(std::string_view text, std::size_t maxDepth) {
  OrderedJsonTree tree{maxDepth};
  return parseJsonTree(text, tree);
}

}  // namespace templates::internal

namespace templates {

namespace {

struct ValueTree {
  using Node = Value;
  using List = Values;
  using Object = ValueDictionary;

  // Must stay equal to kMaxValueDepth, since tooDeep() is static and prints that constant rather
  // than this field.
  std::size_t maxDepth = kMaxValueDepth;

  static Node null() { return Value::null(); }
  static Node boolean(bool value) { return Value(value); }
  static Node integer(std::int64_t value) { return Value(value); }
  // Values above the int64 maximum fall back to the nearest double: 18446744073709551615 becomes
  // 18446744073709551616.0.
  static Node unsignedInteger(std::uint64_t value) {
    if (const auto fitting = base::unsignedToInt64(value)) return Value(*fitting);
    return Value(static_cast<double>(value));
  }
  // 3.0 and 1e3 become the ints 3 and 1000, while 2.5 stays a double.
  static Node floating(double value) {
    // Whole numbers within int64's range are ints, as in valueFromJson.
    if (const auto whole = base::wholeToInt64(value)) return Value(*whole);
    return Value(value);
  }
  static Node string(std::string&& value) { return Value(std::move(value)); }
  static Node list(List&& list) { return Value(std::move(list)); }
  static Node object(Object&& object) { return Value(std::move(object)); }
  static void append(List& list, Node&& node) { list.push_back(std::move(node)); }
  static void set(Object& object, std::string&& key, Node&& node) {
    object.set(std::move(key), std::move(node));
  }
  [[noreturn]] static void tooDeep() {
    throw TemplateError::runtime("Values nested deeper than " + std::to_string(kMaxValueDepth) +
                                 " levels");
  }
};

}  // namespace

// Malformed text surfaces as nlohmann's own exception, while excessive nesting surfaces as a
// TemplateError, so a caller that handles both needs to catch both.
Value valueFromJsonText(std::string_view text) {
  ValueTree tree;
  return internal::parseJsonTree(text, tree);
}

}  // namespace templates
