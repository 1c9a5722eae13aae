#pragma once
// Config: the dynamic JSON tree through which every configuration file is read.
//
// A node holds one Config::Data, a tagged union of eight cases in this fixed order:
//
//   string | integer | boolean | floating | dictionary | array | token      | null
//   BDS    | int64   | bool    | float    | BDS->Config | [Config] | (u64, BDS) | -
//
// (BDS = BinaryDistinctString: keys compare by exact UTF-16 code units.)
//
// Trees are immutable values. Dictionaries and arrays keep their payload in shared, never
// modified storage, so copying a node (or taking its dictionary or array) is O(1) and a tree
// is safe to read from any thread.
//
// Reading never fails: a missing key, a wrong case or an index out of range reads as the null
// node, and every typed accessor then yields nullopt or the caller's default. The accessors
// convert leniently between related cases (a boolean from integer 1 or the text "t", a float
// from an integer, a token from a [text, id] pair). A key lookup that misses retries with the
// key's snake_case form, so `config["tokenizerClass"]` finds "tokenizer_class".
//
// Equality works across cases (integer 1 == boolean true == float 1.0); hashing does not
// (those hash differently), and dictionary hashes do not depend on entry order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/hasher.h"
#include "hub/binary_distinct_string.h"
#include "templates/value.h"

namespace hub {

class Config;

namespace internal {
template <typename T>
concept CharacterType = std::same_as<T, char> || std::same_as<T, wchar_t> ||
    std::same_as<T, char8_t> || std::same_as<T, char16_t> || std::same_as<T, char32_t>;
}  // namespace internal

// An immutable list of nodes, in document order. Copies share the storage.
class ConfigArray {
 public:
  ConfigArray() = default;
  ConfigArray(std::vector<Config> items);
  ConfigArray(std::initializer_list<Config> items);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const Config& operator[](std::size_t index) const;
  const Config* begin() const;
  const Config* end() const;

  // Same length and elements equal pairwise by Config's equality.
  bool operator==(const ConfigArray& other) const;

 private:
  std::shared_ptr<const std::vector<Config>> items_;  // null for the empty list
};

// An immutable hashed map from BinaryDistinctString to Config. Iteration follows the order
// in which keys were first inserted (the document's order), so descriptions and encodings
// are deterministic. Copies share the storage.
//
//   entries: [ (k0,v0) | (k1,v1) | (k2,v2) | ... ]       insertion order
//   slots:   [ 0 | 2:tag | 0 | 1:tag | 3:tag | 0 | ... ]  open addressing, linear probing,
//             entry index + 1 (0 = empty) and 32 bits of the key's hash to skip most compares
//
// A lookup hashes the key once and compares keys only where the tags agree.
class ConfigDictionary {
 public:
  using Entry = std::pair<BinaryDistinctString, Config>;

  ConfigDictionary() = default;
  // A key given twice keeps its first position and takes the later value.
  ConfigDictionary(std::vector<Entry> entries);
  ConfigDictionary(std::initializer_list<Entry> entries);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The value stored under exactly these code units, or nullptr.
  const Config* find(const BinaryDistinctString& key) const;
  bool contains(const BinaryDistinctString& key) const { return find(key) != nullptr; }
  const Entry* begin() const;
  const Entry* end() const;

  // Same size, and every key here present there with a value equal by Config's equality.
  bool operator==(const ConfigDictionary& other) const;

 private:
  struct Storage;
  std::shared_ptr<const Storage> storage_;  // null for the empty map
};

class Config {
 public:
  enum class Kind : std::uint8_t {
    string,
    integer,
    boolean,
    floating,
    dictionary,
    array,
    token,
    null
  };

  using Dictionary = ConfigDictionary;
  using Array = ConfigArray;
  struct Token {
    std::uint64_t id = 0;
    BinaryDistinctString text;
    bool operator==(const Token&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // The token accessors' result: (id, text).
  using TokenValue = std::pair<std::uint64_t, std::string>;
  using IntegerMap =
      std::unordered_map<BinaryDistinctString, std::int64_t, BinaryDistinctStringHash>;

  class Data {
   public:
    // Alternatives in the order of Kind.
    using Variant = std::variant<BinaryDistinctString, std::int64_t, bool, float, Dictionary, Array,
                                 Token, Null>;

    Data() : variant_(Null{}) {}
    Data(Variant variant) : variant_(std::move(variant)) {}

    Kind kind() const { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const { return variant_; }

    std::optional<std::string> string() const;
    std::optional<std::int64_t> integer() const;
    std::optional<bool> boolean() const;
    std::optional<float> floating() const;

    std::string description() const;
    bool operator==(const Data& other) const;
    void hash(base::Hasher& hasher) const;

   private:
    Variant variant_;
  };

  // --- creation ---
  Config() = default;  // null
  Config(Data value) : value_(std::move(value)) {}
  Config(BinaryDistinctString text) : value_(Data::Variant(std::move(text))) {}
  Config(const char* text) : Config(BinaryDistinctString(text)) {}
  Config(std::string_view text) : Config(BinaryDistinctString(text)) {}
  Config(const std::string& text) : Config(BinaryDistinctString(text)) {}
  // Character types are text, not numbers: Config('a') and Config(U'\u00E9') are strings.
  Config(char character) : Config(std::string_view(&character, 1)) {}
  Config(char32_t scalar) : Config(BinaryDistinctString(scalar)) {}
  template <std::integral Integer>
  requires(!internal::CharacterType<Integer> && !std::same_as<Integer, bool> &&
           (std::is_signed_v<Integer> || sizeof(Integer) < 8)) Config(Integer value)
      : value_(Data::Variant(static_cast<std::int64_t>(value))) {}
  // A template so that pointers and other scalars never convert to a boolean node.
  template <std::same_as<bool> Boolean>
  Config(Boolean value) : value_(Data::Variant(static_cast<bool>(value))) {}
  Config(float value) : value_(Data::Variant(value)) {}
  // The floating case is 32-bit: a double is rounded to the nearest float.
  Config(double value) : Config(static_cast<float>(value)) {}
  Config(Array items) : value_(Data::Variant(std::move(items))) {}
  Config(std::vector<Config> items) : Config(Array(std::move(items))) {}
  Config(Dictionary entries) : value_(Data::Variant(std::move(entries))) {}
  Config(Token token) : value_(Data::Variant(std::move(token))) {}

  const Data& value() const { return value_; }
  Kind kind() const { return value_.kind(); }

  // --- typed accessors (nullopt when the case does not fit; the one-argument forms return
  // the caller's default instead) ---
  bool isNull() const { return kind() == Kind::null; }

  std::optional<std::string> string() const { return value_.string(); }
  std::string string(std::string defaultValue) const;
  std::optional<BinaryDistinctString> binaryDistinctString() const;
  BinaryDistinctString binaryDistinctString(BinaryDistinctString defaultValue) const;
  // Integer 1 is true, any other integer false; the texts "true"/"t"/"1" and
  // "false"/"f"/"0" in any letter case; every other case nullopt.
  std::optional<bool> boolean() const { return value_.boolean(); }
  bool boolean(bool defaultValue) const;
  // Only the integer case (a float is never truncated).
  std::optional<std::int64_t> integer() const { return value_.integer(); }
  std::int64_t integer(std::int64_t defaultValue) const;
  // The floating case, or an integer rounded to the nearest float.
  std::optional<float> floating() const { return value_.floating(); }
  float floating(float defaultValue) const;
  std::optional<Dictionary> dictionary() const;
  Dictionary dictionary(Dictionary defaultValue) const;
  std::optional<Array> array() const;
  Array array(Array defaultValue) const;
  // A token node, or a two-element array [text, non-negative integer id].
  std::optional<TokenValue> token() const;
  TokenValue token(TokenValue defaultValue) const;

  // The texts of the string elements of an array, others skipped.
  std::optional<std::vector<std::string>> stringList() const;
  std::optional<std::vector<BinaryDistinctString>> binaryDistinctStringList() const;
  // The integer-valued entries of a dictionary, others dropped.
  std::optional<IntegerMap> integerMap() const;

  // get<T>() and get<T>(default): the accessor above whose result type is T.
  template <typename T>
  std::optional<T> get() const;
  template <typename T>
  T get(T defaultValue) const {
    auto result = get<T>();
    return result ? std::move(*result) : std::move(defaultValue);
  }

  // Short names for the common accessors.
  std::optional<std::string> stringValue() const { return string(); }
  std::optional<bool> boolValue() const { return boolean(); }
  std::optional<std::int64_t> intValue() const { return integer(); }
  std::optional<Array> arrayValue() const { return array(); }
  std::optional<TokenValue> tokenValue() const { return token(); }

  // --- lookup ---
  // Key lookup: the entry under exactly these code units, else under uncamelCase(key), else
  // the null node; the null node too when this is not a dictionary.
  const Config& operator[](const BinaryDistinctString& key) const;
  // The element of an array at 0 <= index < size; the null node in every other situation.
  const Config& operator[](std::int64_t index) const;
  // Member lookup that tells "not a dictionary" (nullptr) from "missing key" (null node).
  const Config* optionalMember(const BinaryDistinctString& name) const;

  // lowerCamelCase to snake_case: "tokenizerClass" -> "tokenizer_class"; a run of capitals
  // gets one underscore and is lowered whole; a leading capital gets none.
  static BinaryDistinctString uncamelCase(const BinaryDistinctString& key);

  // The shared null node that failed lookups refer to.
  static const Config& nullNode();

  // --- equality, hashing, text ---
  bool operator==(const Config& other) const { return value_ == other.value_; }
  void hash(base::Hasher& hasher) const { value_.hash(hasher); }
  std::string description() const { return value_.description(); }

  // --- the template engine's value for this tree ---
  // Strings, integers, booleans and null map to their cases; a float becomes the double its
  // shortest text reads as (0.1f -> 0.1); arrays keep their order; a dictionary becomes an
  // object in the tree's order, keys that are canonically equivalent merged into one entry
  // (first position, later value); a token becomes {"<id>": text}. Throws
  // templates::TemplateError for trees nested deeper than templates::kMaxValueDepth.
  templates::Value templateValue() const;

 private:
  Data value_;
};

inline std::ostream& operator<<(std::ostream& out, const Config& config) {
  return out << config.description();
}

struct ConfigHash {
  std::size_t operator()(const Config& config) const;
};

// An error value describing a mismatch between an expected and an actual case. Nothing in
// the system throws it; accessors report a mismatch as nullopt.
class ConfigError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, typeConversionFailed };

  static ConfigError typeMismatch(Config::Data expected, Config::Data actual);
  static ConfigError typeConversionFailed(std::string value, std::string targetType);

  Kind kind() const { return kind_; }
  const std::optional<Config::Data>& expected() const { return expected_; }
  const std::optional<Config::Data>& actual() const { return actual_; }

 private:
  ConfigError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}

  Kind kind_;
  std::optional<Config::Data> expected_;
  std::optional<Config::Data> actual_;
};

// --- inline definitions that need Config complete ---

inline std::size_t ConfigArray::size() const {
  return items_ ? items_->size() : 0;
}
inline const Config& ConfigArray::operator[](std::size_t index) const {
  return (*items_)[index];
}
inline const Config* ConfigArray::begin() const {
  return items_ ? items_->data() : nullptr;
}
inline const Config* ConfigArray::end() const {
  return items_ ? items_->data() + items_->size() : nullptr;
}

template <typename T>
std::optional<T> Config::get() const {
  if constexpr (std::is_same_v<T, std::string>) {
    return string();
  } else if constexpr (std::is_same_v<T, BinaryDistinctString>) {
    return binaryDistinctString();
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return integer();
  } else if constexpr (std::is_same_v<T, float>) {
    return floating();
  } else if constexpr (std::is_same_v<T, Dictionary>) {
    return dictionary();
  } else if constexpr (std::is_same_v<T, Array>) {
    return array();
  } else if constexpr (std::is_same_v<T, TokenValue>) {
    return token();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return stringList();
  } else if constexpr (std::is_same_v<T, std::vector<BinaryDistinctString>>) {
    return binaryDistinctStringList();
  } else if constexpr (std::is_same_v<T, IntegerMap>) {
    return integerMap();
  } else {
    static_assert(sizeof(T) == 0, "Config::get: unsupported result type");
  }
}

}  // namespace hub

template <>
struct std::hash<hub::Config> : hub::ConfigHash {};
