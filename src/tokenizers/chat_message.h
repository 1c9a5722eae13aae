#pragma once
// ChatMessage: one chat message, tool description or additional template context, as a
// caller builds it: text keys in insertion order, each holding a ChatValue.
//
//   ChatMessage message{{"role", "user"}, {"content", "Hi"}, {"score", 0.1}};
//
// ChatValue is what a caller may put into a message: null (an absent value), text, a signed
// 64-bit integer, a 64-bit floating-point number, a Boolean, a list, a nested message, or a
// node of a configuration tree. Numbers keep their full width until the template sees them.
// Nothing is checked while a message is built; templateValue() converts when a template is
// applied and throws the template engine's conversion error (TemplateError, runtime,
// kConversionFailure) for what a template cannot hold: a configuration token node anywhere
// in a configuration value. Lists and nested messages share their storage between copies;
// both types are immutable values apart from ChatMessage::set.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "hub/config.h"
#include "templates/value.h"

namespace tokenizers {

class ChatMessage;

// The template engine's message for a value it cannot take.
inline constexpr std::string_view kConversionFailure =
    "Cannot convert value of type Optional<Any> to Template Value";

class ChatValue {
 public:
  using List = std::vector<ChatValue>;
  enum class Kind : std::uint8_t {
    null,
    string,
    integer,
    floating,
    boolean,
    list,
    message,
    config
  };

  ChatValue() = default;  // null
  ChatValue(std::nullptr_t) {}
  ChatValue(std::string text) : value_(std::move(text)) {}
  ChatValue(std::string_view text) : value_(std::string(text)) {}
  ChatValue(const char* text) : value_(std::string(text)) {}
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool> && (std::is_signed_v<Integer> || sizeof(Integer) < 8))
      ChatValue(Integer value)
      : value_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point Floating>
  ChatValue(Floating value) : value_(static_cast<double>(value)) {}
  // A template so that pointers never turn into a Boolean.
  template <std::same_as<bool> Boolean>
  ChatValue(Boolean value) : value_(static_cast<bool>(value)) {}
  ChatValue(List items);
  ChatValue(ChatMessage message);
  ChatValue(hub::Config config) : value_(std::move(config)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // Throws TemplateError (runtime) for a configuration token node, and past
  // templates::kMaxValueDepth levels of nesting.
  templates::Value templateValue() const;

 private:
  friend class ChatMessage;
  templates::Value templateValue(std::size_t depth) const;

  std::variant<std::monostate, std::string, std::int64_t, double, bool, std::shared_ptr<const List>,
               std::shared_ptr<const ChatMessage>, hub::Config>
      value_;
};

class ChatMessage {
 public:
  using Entry = std::pair<std::string, ChatValue>;

  ChatMessage() = default;
  // A key given twice keeps its first position and takes the later value.
  ChatMessage(std::initializer_list<Entry> entries);

  // Replaces the value of an existing key in place, or appends the entry.
  void set(std::string key, ChatValue value);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // An object with the entries in order (canonically equivalent keys merge into one entry).
  // Throws as ChatValue::templateValue().
  templates::Value templateValue() const { return templateValue(0); }

 private:
  friend class ChatValue;
  templates::Value templateValue(std::size_t depth) const;

  std::vector<Entry> entries_;
  // Positions of the keys once a message has many (JSON objects from outside may hold
  // hundreds of thousands), so setting stays constant time.
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tokenizers
