#pragma once
// Text forms of the ordered collections.
//
// Elements are written in their debug form: a string quoted and escaped ("a\"b"), a number as
// its plain digits, a boolean as true/false. Other element types provide a member
// `debugDescription()` or `description()`, or specialise `DebugText<T>`.
//
//   arrayDescription(std::vector<int>{1, 2, 3})              == "[1, 2, 3]"
//   dictionaryDescription(pairs of (1, 2) and (3, 4))        == "[1: 2, 3: 4]"
//   dictionaryDescription(no pairs)                          == "[:]"
//   addressString(reinterpret_cast<const void*>(4096))      == "0x1000"

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/number_format.h"

namespace collections {

// "..." with \0 \t \n \r \" \' \\ escaped and other control characters as \u{hex}.
std::string quotedDebugText(std::string_view text);

template <typename T, typename = void>
struct DebugText {
  static std::string text(const T& value) {
    if constexpr (requires {
                    { value.debugDescription() } -> std::convertible_to<std::string>;
                  }) {
      return value.debugDescription();
    } else {
      static_assert(
          requires {
            { value.description() } -> std::convertible_to<std::string>;
          },
          "element type needs debugDescription(), description() or a DebugText");
      return value.description();
    }
  }
};

template <>
struct DebugText<std::string> {
  static std::string text(const std::string& value) { return quotedDebugText(value); }
};
template <>
struct DebugText<std::string_view> {
  static std::string text(std::string_view value) { return quotedDebugText(value); }
};
template <>
struct DebugText<bool> {
  static std::string text(bool value) { return value ? "true" : "false"; }
};
template <std::integral T>
requires(!std::same_as<T, bool>) struct DebugText<T> {
  static std::string text(T value) { return std::to_string(value); }
};
template <>
struct DebugText<double> {
  static std::string text(double value) { return base::formatDouble(value); }
};
template <>
struct DebugText<float> {
  static std::string text(float value) { return base::formatFloat(value); }
};

template <typename T>
std::string debugText(const T& value) {
  return DebugText<std::remove_cvref_t<T>>::text(value);
}

// "[" + debug texts joined by ", " + "]".
template <typename Range>
std::string arrayDescription(const Range& elements) {
  std::string result = "[";
  bool first = true;
  for (const auto& element : elements) {
    if (!first) result += ", ";
    first = false;
    result += debugText(element);
  }
  result += "]";
  return result;
}

// "[:]" when empty, else "[" + "key: value" entries joined by ", " + "]". The range yields
// objects with `key` and `value` members or std::pair-like `first`/`second`.
template <typename Range>
std::string dictionaryDescription(const Range& entries) {
  if (entries.begin() == entries.end()) return "[:]";
  std::string result = "[";
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) result += ", ";
    first = false;
    if constexpr (requires {
                    entry.key;
                    entry.value;
                  }) {
      result += debugText(entry.key);
      result += ": ";
      result += debugText(entry.value);
    } else {
      result += debugText(entry.first);
      result += ": ";
      result += debugText(entry.second);
    }
  }
  result += "]";
  return result;
}

// Streams write the text form of anything here that has one: `std::cout << set` prints
// set.description().
template <typename T>
concept Describable = requires(const T& value) {
  { value.description() } -> std::convertible_to<std::string>;
};

template <Describable T>
std::ostream& operator<<(std::ostream& out, const T& value) {
  return out << value.description();
}

// "0x" + the address in lower-case hexadecimal, no padding.
std::string addressString(const void* address);

// Lower-case hexadecimal of a signed value, with a leading "-" for negatives; no prefix.
std::string hexString(std::int64_t value);

}  // namespace collections
