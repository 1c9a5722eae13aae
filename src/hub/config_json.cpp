#include "hub/config_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/number_format.h"

namespace hub {

namespace internal {
namespace {

// 2^63: the first double past the int64 range (exactly representable, unlike INT64_MAX).
constexpr double kInt64Bound = 9223372036854775808.0;

// The integer a double holds exactly, if it is whole and within int64's range.
std::optional<std::int64_t> exactInt64(double value) {
  if (!std::isfinite(value) || value != std::trunc(value)) return std::nullopt;
  if (value < -kInt64Bound || value >= kInt64Bound) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// 2^64: the first double past the uint64 range.
constexpr double kUint64Bound = 18446744073709551616.0;

// The unsigned integer a double holds exactly, if it is whole and within uint64's range.
std::optional<std::uint64_t> exactUint64(double value) {
  if (!std::isfinite(value) || value != std::trunc(value)) return std::nullopt;
  if (value < 0.0 || value >= kUint64Bound) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The file road's number rule: a whole number in int64's range is an integer; any other
// number is the nearest float, even when that rounds to infinity.
Config numberNode(double value) {
  if (auto whole = exactInt64(value)) return Config(*whole);
  return Config(static_cast<float>(value));
}

Config unsignedNode(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Config(static_cast<std::int64_t>(value));
  }
  return Config(static_cast<float>(value));
}

// The file road reads booleans as the integers 1 and 0.
Config booleanNode(bool value) {
  return Config(std::int64_t{value ? 1 : 0});
}

// Builds a tree from the parser's events. Open containers sit on an explicit stack, so the
// nesting depth costs heap, never native stack.
class ConfigSaxBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return emit(Config()); }
  bool boolean(bool value) override { return emit(booleanNode(value)); }
  bool number_integer(number_integer_t value) override { return emit(Config(value)); }
  bool number_unsigned(number_unsigned_t value) override { return emit(unsignedNode(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return emit(numberNode(value));
  }
  bool string(string_t& value) override { return emit(Config(BinaryDistinctString(value))); }
  bool binary(binary_t& /*value*/) override { return emit(Config()); }

  bool start_object(std::size_t /*elements*/) override { return open(true); }
  bool key(string_t& value) override {
    frames_.back().pendingKey = BinaryDistinctString(value);
    return true;
  }
  bool end_object() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return emit(Config(ConfigDictionary(std::move(frame.entries))));
  }
  bool start_array(std::size_t /*elements*/) override { return open(false); }
  bool end_array() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return emit(Config(ConfigArray(std::move(frame.items))));
  }

  bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& error) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
    // keeps its reason; the byte says where.
    std::string reason = error.what();
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos)
      reason.erase(0, colon + 2);
    error_ = "parse error at byte " + std::to_string(position) + ": " + reason;
    return false;
  }

  const std::string& error() const { return error_; }
  Config takeRoot() { return std::move(root_); }

 private:
  struct Frame {
    bool isObject = false;
    std::vector<ConfigDictionary::Entry> entries;
    std::vector<Config> items;
    BinaryDistinctString pendingKey;
  };

  bool open(bool isObject) {
    if (frames_.size() >= kMaxJsonNestingDepth) {
      error_ = "JSON nesting deeper than " + std::to_string(kMaxJsonNestingDepth) + " levels";
      return false;
    }
    frames_.emplace_back();
    frames_.back().isObject = isObject;
    return true;
  }

  bool emit(Config node) {
    if (frames_.empty()) {
      root_ = std::move(node);
    } else if (Frame& top = frames_.back(); top.isObject) {
      top.entries.emplace_back(std::move(top.pendingKey), std::move(node));
    } else {
      top.items.push_back(std::move(node));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Config root_;
  std::string error_;
};

// The JSON number for a float: the double that prints as the float's shortest text.
double floatNumber(float value) {
  if (!std::isfinite(value)) {
    throw ConfigEncodingError("Unable to encode the float " + base::formatFloat(value) +
                              " directly in JSON");
  }
  return base::doubleForFloatText(value);
}

std::optional<std::uint64_t> nonNegativeWhole(const nlohmann::json& json) {
  if (json.is_number_unsigned()) return json.get<std::uint64_t>();
  if (json.is_number_integer()) {
    const auto value = json.get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
    return std::nullopt;
  }
  if (json.is_number_float()) return exactUint64(json.get<double>());
  return std::nullopt;
}

// Decoding a number: an integer when it is whole and fits int64, else a float when it lies
// within the float range (precision may be lost), else nothing can be made of it.
Config decodedNumber(double value) {
  if (auto whole = exactInt64(value)) return Config(*whole);
  if (std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max())) {
    return Config(static_cast<float>(value));
  }
  return Config();
}

Config decode(const nlohmann::json& json, std::size_t depth) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
      return Config();
    case nlohmann::json::value_t::boolean:
      return Config(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Config(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return unsignedNode(json.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return decodedNumber(json.get<double>());
    case nlohmann::json::value_t::string:
      return Config(BinaryDistinctString(json.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: {
      if (depth >= kMaxJsonNestingDepth) return Config();
      if (json.size() == 2 && json[1].is_string()) {
        if (auto id = nonNegativeWhole(json[0])) {
          return Config(
              Config::Token{*id, BinaryDistinctString(json[1].get_ref<const std::string&>())});
        }
      }
      std::vector<Config> items;
      items.reserve(json.size());
      for (const auto& element : json) items.push_back(decode(element, depth + 1));
      return Config(ConfigArray(std::move(items)));
    }
    case nlohmann::json::value_t::object: {
      if (depth >= kMaxJsonNestingDepth) return Config();
      std::vector<ConfigDictionary::Entry> entries;
      entries.reserve(json.size());
      for (const auto& [key, value] : json.items()) {
        entries.emplace_back(BinaryDistinctString(key), decode(value, depth + 1));
      }
      return Config(ConfigDictionary(std::move(entries)));
    }
    default:
      return Config();
  }
}

Config convert(const nlohmann::json& value, std::size_t depth) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      if (depth >= kMaxJsonNestingDepth) break;
      std::vector<ConfigDictionary::Entry> entries;
      entries.reserve(value.size());
      for (const auto& [key, element] : value.items()) {
        entries.emplace_back(BinaryDistinctString(key), convert(element, depth + 1));
      }
      return Config(ConfigDictionary(std::move(entries)));
    }
    case Type::array: {
      if (depth >= kMaxJsonNestingDepth) break;
      std::vector<Config> items;
      items.reserve(value.size());
      for (const auto& element : value) items.push_back(convert(element, depth + 1));
      return Config(ConfigArray(std::move(items)));
    }
    case Type::string:
      return Config(BinaryDistinctString(value.get_ref<const std::string&>()));
    case Type::number_integer:
      return Config(value.get<std::int64_t>());
    case Type::number_unsigned:
      return unsignedNode(value.get<std::uint64_t>());
    case Type::number_float:
      return numberNode(value.get<double>());
    case Type::boolean:
      return booleanNode(value.get<bool>());
    case Type::null:
      return Config();
    case Type::binary:
    case Type::discarded:
      break;
  }
  if (value.is_structured()) {
    throw JsonReadError("JSON nesting deeper than " + std::to_string(kMaxJsonNestingDepth) +
                        " levels");
  }
  // Binary data (from a binary format such as CBOR) and discarded values have no node.
  throw ConfigConversionError(std::string("unknown type: ") + value.type_name() + " " +
                              value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace
}  // namespace internal

Config bomPreservingJsonObject(std::string_view data) {
  // The parser keeps a U+FEFF that opens a string value (it skips only a mark at the very
  // start of the input), so no doubling of marks is needed before parsing.
  internal::ConfigSaxBuilder builder;
  const bool ok = nlohmann::json::sax_parse(data.data(), data.data() + data.size(), &builder);
  if (!ok) {
    throw JsonReadError(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  }
  return builder.takeRoot();
}

Config convertToBinaryDistinctKeys(const nlohmann::json& value) {
  return internal::convert(value, 0);
}

void from_json(const nlohmann::json& json, Config& config) {
  config = internal::decode(json, 0);
}

namespace internal {

// Both JSON document types: objects written entry by entry in the tree's order (which only
// an ordered document keeps).
template <typename Json>
void encode(Json& json, const Config& config) {
  const auto& variant = config.value().variant();
  switch (config.kind()) {
    case Config::Kind::string:
      json = std::get<BinaryDistinctString>(variant).string();
      return;
    case Config::Kind::integer:
      json = std::get<std::int64_t>(variant);
      return;
    case Config::Kind::boolean:
      json = std::get<bool>(variant);
      return;
    case Config::Kind::floating:
      json = floatNumber(std::get<float>(variant));
      return;
    case Config::Kind::dictionary: {
      Json object = Json::object();
      for (const auto& [key, value] : std::get<ConfigDictionary>(variant)) {
        Json encoded;
        encode(encoded, value);
        object[key.string()] = std::move(encoded);
      }
      json = std::move(object);
      return;
    }
    case Config::Kind::array: {
      Json list = Json::array();
      for (const auto& element : std::get<ConfigArray>(variant)) {
        Json encoded;
        encode(encoded, element);
        list.push_back(std::move(encoded));
      }
      json = std::move(list);
      return;
    }
    case Config::Kind::token: {
      const auto& token = std::get<Config::Token>(variant);
      json = Json::array({token.id, token.text.string()});
      return;
    }
    case Config::Kind::null:
      json = nullptr;
      return;
  }
}

}  // namespace internal

void to_json(nlohmann::json& json, const Config& config) {
  internal::encode(json, config);
}

void to_json(nlohmann::ordered_json& json, const Config& config) {
  internal::encode(json, config);
}

}  // namespace hub
