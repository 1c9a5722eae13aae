#pragma once
// BinaryDistinctString: text that compares, orders and hashes by its exact UTF-16 code units.
//
// It is the key type of every configuration dictionary and of the vocabularies built from
// them. Nothing is normalised: "\u00E9" (one unit) and "e\u0301" (two units) are canonically
// equivalent text, yet two different keys here, so vocabulary entries that differ only in
// such forms stay apart.
//
//   value: [0x0065][0x0301][0xD83D][0xDE00]     code units, any sequence (even ill-formed)
//           '---- 1 char ---'---- 1 char ---'   characters = extended grapheme clusters
//
// Invariants: equality, order and hashing look at the units alone and never build text; the
// text-level operations (count, positions, iteration, lowercased, replacingOccurrences) build
// the text from the units on every call and cache nothing. Unpaired surrogates become U+FFFD
// whenever the units pass through text.
//
// BinaryDistinctCharacter is one character of such a string, as iteration yields it.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/hasher.h"

namespace hub {

class BinaryDistinctCharacter {
 public:
  BinaryDistinctCharacter() = default;
  BinaryDistinctCharacter(const char* text) : BinaryDistinctCharacter(std::string_view(text)) {}
  BinaryDistinctCharacter(std::string_view text);
  explicit BinaryDistinctCharacter(std::u16string bytes) : bytes_(std::move(bytes)) {}

  // The UTF-16 code units of the character (units, despite the name).
  const std::u16string& bytes() const { return bytes_; }
  std::string string() const;

  // "BinaryDistinctCharacter('é', bytes: ["0xE9"])"
  std::string description() const;

  bool operator==(const BinaryDistinctCharacter&) const = default;
  void hash(base::Hasher& hasher) const;

 private:
  std::u16string bytes_;
};

class BinaryDistinctString {
 public:
  BinaryDistinctString() = default;
  // From UTF-8 text: the text's UTF-16 units (ill-formed UTF-8 is repaired first).
  BinaryDistinctString(const char* text) : BinaryDistinctString(std::string_view(text)) {}
  BinaryDistinctString(std::string_view text);
  BinaryDistinctString(const std::string& text) : BinaryDistinctString(std::string_view(text)) {}
  // One scalar (a one-scalar literal such as U'\u00E9'); a surrogate code point becomes U+FFFD.
  explicit BinaryDistinctString(char32_t scalar);
  // From code units, unchanged.
  BinaryDistinctString(std::u16string units) : value_(std::move(units)) {}
  explicit BinaryDistinctString(const BinaryDistinctCharacter& character)
      : value_(character.bytes()) {}
  explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);

  const std::u16string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  // The text of the units (no quotes, nothing added).
  std::string string() const;
  std::string description() const { return string(); }

  bool operator==(const BinaryDistinctString&) const = default;
  // Lexicographic over the units as unsigned 16-bit numbers; a proper prefix orders first.
  std::strong_ordering operator<=>(const BinaryDistinctString&) const = default;

  // Feeds the unit count, then the units.
  void hash(base::Hasher& hasher) const;

  friend BinaryDistinctString operator+(const BinaryDistinctString& a,
                                        const BinaryDistinctString& b) {
    return BinaryDistinctString(a.value_ + b.value_);
  }

  bool hasPrefix(const BinaryDistinctString& prefix) const;
  bool hasSuffix(const BinaryDistinctString& suffix) const;
  // Full Unicode lower-case mapping, independent of locale.
  BinaryDistinctString lowercased() const;
  // Every occurrence of `target`'s text replaced, matching canonically equivalent sequences.
  BinaryDistinctString replacingOccurrences(const BinaryDistinctString& target,
                                            const BinaryDistinctString& replacement) const;

  // Positions count characters (grapheme clusters), not units.
  std::int64_t count() const;
  std::int64_t startIndex() const { return 0; }
  std::int64_t endIndex() const { return count(); }
  // i + n; throws std::out_of_range("Index out of bounds") outside [0, count], and
  // std::overflow_error when the sum overflows.
  std::int64_t index(std::int64_t i, std::int64_t offsetBy) const;
  // i + n, or nullopt when the sum is greater than `limitedBy` (only the upper side is tested).
  std::optional<std::int64_t> index(std::int64_t i, std::int64_t offsetBy,
                                    std::int64_t limitedBy) const;
  // Units of positions [lower, upper); throws std::out_of_range("Index out of bounds") when
  // the bounds lie outside [0, count].
  BinaryDistinctString slice(std::int64_t lower, std::int64_t upper) const;
  // Units from position `lower` to the end.
  BinaryDistinctString slice(std::int64_t lower) const;

  // The characters of the text in order.
  std::vector<BinaryDistinctCharacter> characters() const;

 private:
  std::u16string value_;
};

// Types that can be created from a string literal.
template <typename T>
concept StringConvertible = std::constructible_from<T, const char*>;

struct BinaryDistinctStringHash {
  std::size_t operator()(const BinaryDistinctString& s) const;
};

inline std::ostream& operator<<(std::ostream& out, const BinaryDistinctString& s) {
  return out << s.string();
}
inline std::ostream& operator<<(std::ostream& out, const BinaryDistinctCharacter& c) {
  return out << c.description();
}

// Merging of maps keyed by BinaryDistinctString (std::unordered_map, std::map, ...).
// Entries of `other` whose key is absent are inserted; for a key present in both,
// `strategy(current, incoming)` decides the stored value. Keys of `other` may be any type a
// BinaryDistinctString can be made from.
template <typename Map, typename OtherMap, typename Strategy>
void merge(Map& target, const OtherMap& other, Strategy strategy) {
  for (const auto& [key, value] : other) {
    BinaryDistinctString converted(key);
    auto found = target.find(converted);
    if (found == target.end()) {
      target.emplace(std::move(converted), value);
    } else {
      found->second = strategy(found->second, value);
    }
  }
}

template <typename Map, typename OtherMap, typename Strategy>
Map merging(const Map& target, const OtherMap& other, Strategy strategy) {
  Map copy = target;
  merge(copy, other, std::move(strategy));
  return copy;
}

}  // namespace hub

template <>
struct std::hash<hub::BinaryDistinctString> : hub::BinaryDistinctStringHash {};
