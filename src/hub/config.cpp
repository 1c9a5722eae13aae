/*
 * Implements a dynamically typed configuration tree: a variant node, shared containers beneath it
 * and typed accessors on top. A key lookup hashes the key, probes an open-addressing table and, on
 * a miss, retries with the snake_case spelling; what is still missing resolves to one shared null
 * node. Accessors answer nullopt or the caller's default for a kind they cannot read. Equality,
 * hashing, description and conversion to template values switch on the kind and recurse through
 * the containers. Containers are built once behind a pointer to const, and an empty one keeps that
 * pointer null.
 */
#include "hub/config.h"

#include <unicode/uchar.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/number_format.h"
#include "base/text.h"
#include "base/utf.h"

namespace hub {

namespace internal {
namespace {

// Slots per entry, at least: keeps the load factor at or below one half, so linear probes stay
// short.
constexpr std::size_t kSlotsPerEntry = 2;
// Fresh slots read as empty because entry positions are stored plus one, which leaves 0 free as
// the marker.
constexpr std::uint32_t kEmptySlot = 0;
constexpr int kTagShift = 32;

// Upper-case letters in the sense of the snake_case rule: general categories Lu and Lt.
bool isUppercaseLetter(char32_t scalar) {
  const std::int8_t category = u_charType(static_cast<UChar32>(scalar));
  return category == U_UPPERCASE_LETTER || category == U_TITLECASE_LETTER;
}

std::uint64_t hashKey(const BinaryDistinctString& key) {
  base::Hasher hasher;
  key.hash(hasher);
  return hasher.finalize();
}

}  // namespace
}  // namespace internal

// --- ConfigArray ---------------------------------------------------------------------------

ConfigArray::ConfigArray(std::vector<Config> items) {
  if (!items.empty()) items_ = std::make_shared<const std::vector<Config>>(std::move(items));
}

ConfigArray::ConfigArray(std::initializer_list<Config> items)
    : ConfigArray(std::vector<Config>(items)) {}

bool ConfigArray::operator==(const ConfigArray& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!((*this)[i] == other[i])) return false;
  }
  return true;
}

// --- ConfigDictionary ----------------------------------------------------------------------

struct ConfigDictionary::Storage {
  struct Slot {
    std::uint32_t entryPlusOne = internal::kEmptySlot;
    // Probing starts from the low bits of the hash, so the high half adds information: different
    // keys that meet in a slot usually differ here, and the key comparison is skipped.
    std::uint32_t tag = 0;  // high half of the key's hash
  };

  std::vector<Entry> entries;
  std::vector<Slot> slots;  // a power of two in size, at least kSlotsPerEntry per entry

  // The slot that holds `key`, or the empty slot where the probe for it ends. The table is
  // never more than half full, so every probe ends.
  std::size_t probe(const BinaryDistinctString& key, std::uint64_t hash) const {
    const std::size_t mask = slots.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> internal::kTagShift);
    // The mask replaces a modulo because the size is a power of two; stepping wraps from the last
    // slot to slot 0.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      if (slot.entryPlusOne == internal::kEmptySlot) return i;
      if (slot.tag == tag && entries[slot.entryPlusOne - 1].first == key) return i;
    }
  }

  const Config* find(const BinaryDistinctString& key) const {
    const Slot& slot = slots[probe(key, internal::hashKey(key))];
    if (slot.entryPlusOne == internal::kEmptySlot) return nullptr;
    return &entries[slot.entryPlusOne - 1].second;
  }

  // Builds from raw entries: duplicates collapse onto the first position with the last value.
  explicit Storage(std::vector<Entry> raw) {
    // Three entries ask for 6 slots and get 8. Sizing by the raw count means that duplicates can
    // only lower the load.
    slots.resize(std::bit_ceil(raw.size() * internal::kSlotsPerEntry));
    entries.reserve(raw.size());
    for (auto& entry : raw) {
      const std::uint64_t hash = internal::hashKey(entry.first);
      // The reference survives the push_back below because slots is never resized inside the loop.
      Slot& slot = slots[probe(entry.first, hash)];
      if (slot.entryPlusOne != internal::kEmptySlot) {
        // Raw entries a:1, b:2, a:3 end up as a:3, b:2.
        entries[slot.entryPlusOne - 1].second = std::move(entry.second);
        continue;
      }
      entries.push_back(std::move(entry));
      // Entry counts stay far below 2^32: each entry takes dozens of bytes.
      slot.entryPlusOne = static_cast<std::uint32_t>(entries.size());
      slot.tag = static_cast<std::uint32_t>(hash >> internal::kTagShift);
    }
  }
};

ConfigDictionary::ConfigDictionary(std::vector<Entry> entries) {
  if (!entries.empty()) storage_ = std::make_shared<const Storage>(std::move(entries));
}

ConfigDictionary::ConfigDictionary(std::initializer_list<Entry> entries)
    : ConfigDictionary(std::vector<Entry>(entries)) {}

std::size_t ConfigDictionary::size() const {
  return storage_ ? storage_->entries.size() : 0;
}

const Config* ConfigDictionary::find(const BinaryDistinctString& key) const {
  return storage_ ? storage_->find(key) : nullptr;
}

// Entries are contiguous and keep the order of first insertion. Without storage, begin and end are
// both null, so a range-for runs zero times.
const ConfigDictionary::Entry* ConfigDictionary::begin() const {
  return storage_ ? storage_->entries.data() : nullptr;
}

const ConfigDictionary::Entry* ConfigDictionary::end() const {
  return storage_ ? storage_->entries.data() + storage_->entries.size() : nullptr;
}

bool ConfigDictionary::operator==(const ConfigDictionary& other) const {
  if (size() != other.size()) return false;
  // One direction is enough: keys are unique on both sides, so equal sizes and a match for each
  // key here leave none over there. Order plays no part.
  for (const auto& [key, value] : *this) {
    const Config* match = other.find(key);
    if (match == nullptr || !(value == *match)) return false;
  }
  return true;
}

// --- Config::Data --------------------------------------------------------------------------

std::optional<std::string> Config::Data::string() const {
  if (const auto* text = std::get_if<BinaryDistinctString>(&variant_)) return text->string();
  return std::nullopt;
}

std::optional<std::int64_t> Config::Data::integer() const {
  if (const auto* value = std::get_if<std::int64_t>(&variant_)) return *value;
  return std::nullopt;
}

// An integer always gives an answer, true for 1 and false for the rest, 2 included. A string must
// spell one of six words in any letter case, so T is true, but yes gives nullopt, as do the
// remaining kinds.
std::optional<bool> Config::Data::boolean() const {
  switch (kind()) {
    case Kind::integer:
      return std::get<std::int64_t>(variant_) == 1;
    case Kind::boolean:
      return std::get<bool>(variant_);
    case Kind::string: {
      const std::string lowered = base::toLower(std::get<BinaryDistinctString>(variant_).string());
      if (lowered == "true" || lowered == "t" || lowered == "1") return true;
      if (lowered == "false" || lowered == "f" || lowered == "0") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<float> Config::Data::floating() const {
  if (const auto* value = std::get_if<float>(&variant_)) return *value;
  // Integers beyond 2^24 may lose their low bits: 16777217 becomes 16777216.
  if (const auto* value = std::get_if<std::int64_t>(&variant_)) return static_cast<float>(*value);
  return std::nullopt;
}

// Renders nested values recursively: a dictionary that maps a to 1 and b to the string x prints
// {[a: 1, b: "x"]}. String values are quoted, while keys and token texts are not, and nothing is
// escaped.
std::string Config::Data::description() const {
  switch (kind()) {
    case Kind::string: {
      // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on literal + string chains.
      std::string text(1, '"');
      text += std::get<BinaryDistinctString>(variant_).string();
      text += '"';
      return text;
    }
    case Kind::integer:
      return std::to_string(std::get<std::int64_t>(variant_));
    case Kind::boolean:
      return std::get<bool>(variant_) ? "true" : "false";
    case Kind::floating:
      return base::formatFloat(std::get<float>(variant_));
    case Kind::dictionary: {
      const auto& dictionary = std::get<Dictionary>(variant_);
      if (dictionary.empty()) return "{[:]}";
      std::string text = "{[";
      bool first = true;
      for (const auto& [key, value] : dictionary) {
        if (!first) text += ", ";
        first = false;
        text += key.string();
        text += ": ";
        text += value.description();
      }
      return text + "]}";
    }
    case Kind::array: {
      std::string text = "[[";
      bool first = true;
      for (const auto& element : std::get<Array>(variant_)) {
        if (!first) text += ", ";
        first = false;
        text += element.description();
      }
      return text + "]]";
    }
    case Kind::token: {
      const auto& token = std::get<Token>(variant_);
      std::string text(1, '(');
      text += std::to_string(token.id);
      text += ", ";
      text += token.text.string();
      text += ')';
      return text;
    }
    case Kind::null:
      return "null";
  }
  return "null";
}

bool Config::Data::operator==(const Data& other) const {
  const Kind left = kind();
  const Kind right = other.kind();
  // Each mixed pairing is handled once with the lower kind on the left.
  if (left > right) return other == *this;
  // From here left is at most right, so the string case must look for boolean, and the integer
  // case for boolean and floating. Moving an enumerator in Kind could turn such a pair round and
  // make it compare as false.
  switch (left) {
    case Kind::string: {
      const auto& text = std::get<BinaryDistinctString>(variant_);
      if (right == Kind::string) return text == std::get<BinaryDistinctString>(other.variant_);
      if (right == Kind::boolean) {
        // Uses the word list of boolean(): the string T equals true, and yes equals neither true
        // nor false.
        const std::optional<bool> parsed = boolean();
        return parsed && *parsed == std::get<bool>(other.variant_);
      }
      return false;
    }
    case Kind::integer: {
      const std::int64_t value = std::get<std::int64_t>(variant_);
      switch (right) {
        case Kind::integer:
          return value == std::get<std::int64_t>(other.variant_);
        case Kind::boolean:
          // Only 1 stands for true, so 0 and 5 both equal false.
          return (value == 1) == std::get<bool>(other.variant_);
        case Kind::floating:
          // Compared at float precision, so 16777217 equals 16777216.0f.
          return static_cast<float>(value) == std::get<float>(other.variant_);
        default:
          return false;
      }
    }
    case Kind::boolean:
      return right == Kind::boolean && std::get<bool>(variant_) == std::get<bool>(other.variant_);
    case Kind::floating:
      return right == Kind::floating &&
             std::get<float>(variant_) == std::get<float>(other.variant_);
    case Kind::dictionary:
      return right == Kind::dictionary &&
             std::get<Dictionary>(variant_) == std::get<Dictionary>(other.variant_);
    case Kind::array:
      return right == Kind::array && std::get<Array>(variant_) == std::get<Array>(other.variant_);
    case Kind::token:
      return right == Kind::token && std::get<Token>(variant_) == std::get<Token>(other.variant_);
    case Kind::null:
      return right == Kind::null;
  }
  return false;
}

void Config::Data::hash(base::Hasher& hasher) const {
  // The case discriminator first: the kind's position in the union's order, except null,
  // which feeds 0, and the other cases 1 to 7 in order.
  const Kind caseKind = kind();
  hasher.combine(caseKind == Kind::null ? 0 : static_cast<int>(caseKind) + 1);
  switch (caseKind) {
    case Kind::string:
      std::get<BinaryDistinctString>(variant_).hash(hasher);
      break;
    case Kind::integer:
      hasher.combine(std::get<std::int64_t>(variant_));
      break;
    case Kind::boolean:
      hasher.combine(std::get<bool>(variant_));
      break;
    case Kind::floating:
      hasher.combine(static_cast<double>(std::get<float>(variant_)));  // +0 and -0 alike
      break;
    case Kind::dictionary: {
      // Order independent: entry hashes are summed, then the sum is fed.
      std::uint64_t sum = 0;
      // Each entry gets a hasher of its own, which ties a value to its key. The sum is unsigned
      // and wraps modulo 2^64; reordering the entries leaves it unchanged, in line with the
      // equality test.
      for (const auto& [key, value] : std::get<Dictionary>(variant_)) {
        base::Hasher entryHasher;
        key.hash(entryHasher);
        value.hash(entryHasher);
        sum += entryHasher.finalize();
      }
      hasher.combine(sum);
      break;
    }
    case Kind::array:
      for (const auto& element : std::get<Array>(variant_)) element.hash(hasher);
      break;
    case Kind::token: {
      const auto& token = std::get<Token>(variant_);
      hasher.combine(token.id);
      token.text.hash(hasher);
      break;
    }
    case Kind::null:
      break;
  }
}

// --- Config accessors ----------------------------------------------------------------------

std::string Config::string(std::string defaultValue) const {
  auto text = string();
  return text ? std::move(*text) : std::move(defaultValue);
}

std::optional<BinaryDistinctString> Config::binaryDistinctString() const {
  if (const auto* text = std::get_if<BinaryDistinctString>(&value_.variant())) return *text;
  return std::nullopt;
}

BinaryDistinctString Config::binaryDistinctString(BinaryDistinctString defaultValue) const {
  if (const auto* text = std::get_if<BinaryDistinctString>(&value_.variant())) return *text;
  return defaultValue;
}

// The default applies to kinds and strings that boolean() cannot read; an integer 2 reads as false
// and does not fall back.
bool Config::boolean(bool defaultValue) const {
  return boolean().value_or(defaultValue);
}

std::int64_t Config::integer(std::int64_t defaultValue) const {
  return integer().value_or(defaultValue);
}

float Config::floating(float defaultValue) const {
  return floating().value_or(defaultValue);
}

std::optional<Config::Dictionary> Config::dictionary() const {
  if (const auto* map = std::get_if<Dictionary>(&value_.variant())) return *map;
  return std::nullopt;
}

Config::Dictionary Config::dictionary(Dictionary defaultValue) const {
  if (const auto* map = std::get_if<Dictionary>(&value_.variant())) return *map;
  return defaultValue;
}

std::optional<Config::Array> Config::array() const {
  if (const auto* list = std::get_if<Array>(&value_.variant())) return *list;
  return std::nullopt;
}

Config::Array Config::array(Array defaultValue) const {
  if (const auto* list = std::get_if<Array>(&value_.variant())) return *list;
  return defaultValue;
}

// Accepts two shapes: a token node, or an array of exactly two elements, text first and id second.
// ["a", 5] gives id 5 and text a; [5, "a"] and ["a", "5"] give nullopt, because string() and
// integer() do not convert between kinds.
std::optional<Config::TokenValue> Config::token() const {
  if (const auto* token = std::get_if<Token>(&value_.variant())) {
    return TokenValue{token->id, token->text.string()};
  }
  const auto* list = std::get_if<Array>(&value_.variant());
  if (list == nullptr || list->size() != 2) return std::nullopt;
  const auto text = (*list)[0].string();
  const auto id = (*list)[1].integer();
  // A negative id cannot be a token id; reading it as a wrapped unsigned would hand the
  // caller a plausible but wrong id, so it reads as absent.
  if (!text || !id || *id < 0) return std::nullopt;
  return TokenValue{static_cast<std::uint64_t>(*id), *text};
}

Config::TokenValue Config::token(TokenValue defaultValue) const {
  auto result = token();
  return result ? std::move(*result) : std::move(defaultValue);
}

// nullopt means that the value is no array. Elements that are not strings are dropped, so
// positions may shift: ["a", 1, "b"] yields two texts, and an array without strings yields an
// empty vector.
std::optional<std::vector<std::string>> Config::stringList() const {
  const auto* list = std::get_if<Array>(&value_.variant());
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *list) {
    if (auto text = element.string()) texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::vector<BinaryDistinctString>> Config::binaryDistinctStringList() const {
  const auto* list = std::get_if<Array>(&value_.variant());
  if (list == nullptr) return std::nullopt;
  std::vector<BinaryDistinctString> texts;
  for (const auto& element : *list) {
    if (const auto* text = std::get_if<BinaryDistinctString>(&element.value().variant())) {
      texts.push_back(*text);
    }
  }
  return texts;
}

std::optional<Config::IntegerMap> Config::integerMap() const {
  const auto* map = std::get_if<Dictionary>(&value_.variant());
  if (map == nullptr) return std::nullopt;
  IntegerMap result;
  // An upper bound, since entries whose value is not an integer are skipped below; floats are not
  // rounded to fit.
  result.reserve(map->size());
  for (const auto& [key, value] : *map) {
    if (const auto* number = std::get_if<std::int64_t>(&value.value().variant())) {
      result.emplace(key, *number);
    }
  }
  return result;
}

// --- lookup --------------------------------------------------------------------------------

const Config& Config::nullNode() {
  // A function-local static is built on first use and lives until the program ends, so any lookup
  // can hand out a reference to it.
  static const Config kNull;
  return kNull;
}

// A missing key and a value that is no dictionary both give the null node, so a chain such as
// config[a][b] needs no check in between. optionalMember tells the two cases apart.
const Config& Config::operator[](const BinaryDistinctString& key) const {
  const Config* found = optionalMember(key);
  return found ? *found : nullNode();
}

const Config& Config::operator[](std::int64_t index) const {
  const auto* list = std::get_if<Array>(&value_.variant());
  // The sign is tested before the cast to unsigned, so -1 yields the null node; it does not count
  // from the end.
  if (list == nullptr || index < 0 || static_cast<std::uint64_t>(index) >= list->size()) {
    return nullNode();
  }
  return (*list)[static_cast<std::size_t>(index)];
}

// Returns one of three things: nullptr when this is no dictionary, the address of the null node
// when neither spelling is present, otherwise the stored value. A non-null pointer is therefore no
// proof that the key exists. The exact key wins, so with both maxLength and max_length stored,
// maxLength finds its own entry. The fallback works in one direction: asking for max_length never
// finds maxLength.
const Config* Config::optionalMember(const BinaryDistinctString& name) const {
  const auto* map = std::get_if<Dictionary>(&value_.variant());
  if (map == nullptr) return nullptr;
  if (const Config* exact = map->find(name)) return exact;
  if (const Config* snake = map->find(uncamelCase(name))) return snake;
  return &nullNode();
}

// An underscore goes before an upper-case letter only when that letter is not the first scalar and
// the one before it was not upper case. maxLength becomes max_length, parseHTML becomes
// parse_html, and HTMLParser becomes htmlparser because a run of capitals has no inner break.
// Digits are not upper case, so layer2Norm becomes layer2_norm.
BinaryDistinctString Config::uncamelCase(const BinaryDistinctString& key) {
  const std::u32string scalars = base::toUtf32(key.string());
  std::string output;
  output.reserve(scalars.size() + 4);
  bool previousWasUpper = false;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t scalar = scalars[i];
    const bool upper = internal::isUppercaseLetter(scalar);
    if (upper) {
      if (i > 0 && !previousWasUpper) output += '_';
      // Lowered one scalar at a time, so neighbouring letters cannot influence the mapping.
      std::string one;
      base::appendUtf8(one, scalar);
      output += base::toLowerPerScalar(one);
    } else {
      base::appendUtf8(output, scalar);
    }
    previousWasUpper = upper;
  }
  return BinaryDistinctString(output);
}

std::size_t ConfigHash::operator()(const Config& config) const {
  base::Hasher hasher;
  config.hash(hasher);
  return static_cast<std::size_t>(hasher.finalize());
}

// --- ConfigError ---------------------------------------------------------------------------

ConfigError ConfigError::typeMismatch(Config::Data expected, Config::Data actual) {
  // The message must be built before expected and actual are moved into the error; afterwards
  // their contents could no longer be relied on.
  ConfigError error(Kind::typeMismatch, "type mismatch: expected " + expected.description() +
                                            ", actual " + actual.description());
  error.expected_ = std::move(expected);
  error.actual_ = std::move(actual);
  return error;
}

ConfigError ConfigError::typeConversionFailed(std::string value, std::string targetType) {
  return ConfigError(Kind::typeConversionFailed,
                     "type conversion failed: " + value + " to " + targetType);
}

templates::Value Config::templateValue() const {
  const auto& variant = value_.variant();
  switch (kind()) {
    case Kind::string:
      return templates::Value(std::get<BinaryDistinctString>(variant).string());
    case Kind::integer:
      return templates::Value(std::get<std::int64_t>(variant));
    case Kind::boolean:
      return templates::Value(std::get<bool>(variant));
    case Kind::floating:
      // A plain cast would widen 0.1f to 0.10000000149011612, hence the separate conversion.
      return templates::Value(base::doubleForFloatText(std::get<float>(variant)));
    case Kind::dictionary: {
      // Object keys compare by canonical equivalence: set() merges such keys into one entry.
      templates::ValueDictionary entries;
      for (const auto& [key, value] : std::get<ConfigDictionary>(variant)) {
        entries.set(key.string(), value.templateValue());
      }
      return templates::Value(std::move(entries));
    }
    case Kind::array: {
      templates::Values items;
      const auto& array = std::get<ConfigArray>(variant);
      items.reserve(array.size());
      for (const auto& element : array) items.push_back(element.templateValue());
      return templates::Value(std::move(items));
    }
    case Kind::token: {
      // A token turns into an object with a single pair, the id as decimal key and the text as
      // value: id 5 with text a becomes {"5": "a"}.
      const auto& token = std::get<Token>(variant);
      return templates::Value::fromPairs(
          {{std::to_string(token.id), templates::Value(token.text.string())}});
    }
    case Kind::null:
      return templates::Value::null();
  }
  return templates::Value::null();
}

}  // namespace hub
