/*
 * Builds, compares and cuts strings held as UTF-16 units, and goes through UTF-8 text only where
 * the answer depends on characters. Prefix, suffix and hash work read the stored units directly,
 * whereas counting, lower-casing, replacing and splitting first call string() and pass the result
 * to the helpers in base. Slicing mixes the two: count() validates the bounds, then
 * unitOffsetOfScalar turns them into unit offsets for substr. The methods leave their object
 * unchanged and return new values, so they can be called in any order.
 */
#include "hub/binary_distinct_string.h"

#include <cstdio>
#include <stdexcept>

#include "base/checked.h"
#include "base/graphemes.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace hub {

namespace internal {
namespace {

constexpr const char* kIndexOutOfBounds = "Index out of bounds";

bool isHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Width in units of the scalar that starts at `offset`: a well-formed surrogate pair is one
// scalar of two units; every other unit (an unpaired surrogate too) stands alone.
std::size_t scalarWidth(std::u16string_view units, std::size_t offset) {
  // The offset + 1 test comes before the second read, so a high surrogate in last place has width
  // 1. Callers must pass an offset below units.size(), which the loop in unitOffsetOfScalar
  // guarantees.
  if (isHighSurrogate(units[offset]) && offset + 1 < units.size() &&
      isLowSurrogate(units[offset + 1])) {
    return 2;
  }
  return 1;
}

// Unit offset at which scalar number `scalarIndex` starts (units.size() past the last).
std::size_t unitOffsetOfScalar(std::u16string_view units, std::int64_t scalarIndex) {
  std::size_t offset = 0;
  // With the units of a, U+1F600 and b, scalar 2 starts at offset 1 + 2 = 3. An index past the end
  // stops at units.size(), and zero or less gives 0.
  for (std::int64_t n = 0; n < scalarIndex && offset < units.size(); ++n) {
    offset += scalarWidth(units, offset);
  }
  return offset;
}

}  // namespace
}  // namespace internal

// --- BinaryDistinctCharacter ---------------------------------------------------------------

BinaryDistinctCharacter::BinaryDistinctCharacter(std::string_view text)
    : bytes_(base::toUtf16(text)) {}

std::string BinaryDistinctCharacter::string() const {
  return base::toUtf8(bytes_);
}

std::string BinaryDistinctCharacter::description() const {
  std::string units;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0) units += ", ";
    char buffer[16];
    // %02X pads to two digits, so U+000A prints as 0x0A. The longest result, 0xFFFF inside its
    // quotes, takes 9 bytes with the terminator and fits the buffer.
    std::snprintf(buffer, sizeof buffer, "\"0x%02X\"", static_cast<unsigned>(bytes_[i]));
    units += buffer;
  }
  return "BinaryDistinctCharacter('" + string() + "', bytes: [" + units + "])";
}

void BinaryDistinctCharacter::hash(base::Hasher& hasher) const {
  // The length goes in first so that strings hashed one after another stay apart: ab then c feeds
  // different data from a then bc.
  hasher.combine(bytes_.size());
  hasher.combineBytes(bytes_.data(), bytes_.size() * sizeof(char16_t));
}

// --- BinaryDistinctString ------------------------------------------------------------------

BinaryDistinctString::BinaryDistinctString(std::string_view text) : value_(base::toUtf16(text)) {}

BinaryDistinctString::BinaryDistinctString(char32_t scalar)
    : value_(base::toUtf16(base::toUtf8(std::u32string_view(&scalar, 1)))) {}

BinaryDistinctString::BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters) {
  for (const auto& character : characters) value_ += character.bytes();
}

std::string BinaryDistinctString::string() const {
  return base::toUtf8(value_);
}

void BinaryDistinctString::hash(base::Hasher& hasher) const {
  hasher.combine(value_.size());
  hasher.combineBytes(value_.data(), value_.size() * sizeof(char16_t));
}

std::size_t BinaryDistinctStringHash::operator()(const BinaryDistinctString& s) const {
  base::Hasher hasher;
  s.hash(hasher);
  return static_cast<std::size_t>(hasher.finalize());
}

// Compares units, not characters: e is a prefix of e followed by U+0301, while the single unit
// U+00E9 is not. An empty prefix matches every string.
bool BinaryDistinctString::hasPrefix(const BinaryDistinctString& prefix) const {
  if (prefix.value_.size() > value_.size()) return false;
  return std::u16string_view(value_).starts_with(prefix.value_);
}

bool BinaryDistinctString::hasSuffix(const BinaryDistinctString& suffix) const {
  if (suffix.value_.size() > value_.size()) return false;
  return std::u16string_view(value_).ends_with(suffix.value_);
}

BinaryDistinctString BinaryDistinctString::lowercased() const {
  return BinaryDistinctString(base::toLower(string()));
}

BinaryDistinctString BinaryDistinctString::replacingOccurrences(
    const BinaryDistinctString& target, const BinaryDistinctString& replacement) const {
  const std::string text = string();
  const std::string needle = target.string();
  // With an empty needle, needleLength would be 0: the loop would index before the first character
  // and could not advance past a match.
  if (needle.empty()) return *this;
  // The search works on whole characters: a run of characters matches when it is
  // canonically equivalent to the target, so "e\u0301" finds "\u00E9" and vice versa.
  const std::vector<std::string_view> haystack = base::graphemes(text);
  const std::size_t needleLength = base::graphemeCount(needle);
  const std::string with = replacement.string();
  std::string result;
  std::size_t i = 0;
  bool replaced = false;
  while (i < haystack.size()) {
    if (i + needleLength <= haystack.size()) {
      // The views in haystack lie back to back in text, so a run of needleLength characters is one
      // span from the first view's start to the last view's end.
      const char* first = haystack[i].data();
      const char* last =
          haystack[i + needleLength - 1].data() + haystack[i + needleLength - 1].size();
      std::string_view candidate(first, static_cast<std::size_t>(last - first));
      if (base::canonicallyEqual(candidate, needle)) {
        result += with;
        // Skipping the whole match rules out overlaps: replacing aa by b in aaa gives ba.
        i += needleLength;
        replaced = true;
        continue;
      }
    }
    result += haystack[i];
    ++i;
  }
  // Returning the original keeps its exact units; a rebuild from text would turn unpaired
  // surrogates into U+FFFD.
  if (!replaced) return *this;
  return BinaryDistinctString(result);
}

std::int64_t BinaryDistinctString::count() const {
  return static_cast<std::int64_t>(base::graphemeCount(string()));
}

std::int64_t BinaryDistinctString::index(std::int64_t i, std::int64_t offsetBy) const {
  // The sum is taken before count(), so an overflow throws without building the text. With count
  // 3, 1 + 2 is accepted as the end position and 1 + 3 throws.
  const std::int64_t result = base::addOrThrow(i, offsetBy);
  if (result < 0 || result > count()) throw std::out_of_range(internal::kIndexOutOfBounds);
  return result;
}

std::optional<std::int64_t> BinaryDistinctString::index(std::int64_t i, std::int64_t offsetBy,
                                                        std::int64_t limitedBy) const {
  const std::int64_t result = base::addOrThrow(i, offsetBy);
  if (result > limitedBy) return std::nullopt;
  return result;
}

BinaryDistinctString BinaryDistinctString::slice(std::int64_t lower, std::int64_t upper) const {
  // Kept in a local because each call to count() rebuilds the text.
  const std::int64_t length = count();
  if (lower < 0 || upper > length || lower > upper) {
    throw std::out_of_range(internal::kIndexOutOfBounds);
  }
  if (lower == upper) return {};
  // Bounds are checked in characters, but the walk counts scalars: the two agree whenever
  // every character is one scalar, which is all the system ever slices.
  const std::size_t begin = internal::unitOffsetOfScalar(value_, lower);
  const std::size_t end = internal::unitOffsetOfScalar(value_, upper);
  if (begin == 0 && end >= value_.size()) return *this;
  return BinaryDistinctString(value_.substr(begin, end - begin));
}

BinaryDistinctString BinaryDistinctString::slice(std::int64_t lower) const {
  if (lower < 0 || lower > count()) throw std::out_of_range(internal::kIndexOutOfBounds);
  const std::size_t begin = internal::unitOffsetOfScalar(value_, lower);
  if (begin == 0) return *this;
  return BinaryDistinctString(value_.substr(begin));
}

std::vector<BinaryDistinctCharacter> BinaryDistinctString::characters() const {
  std::vector<BinaryDistinctCharacter> result;
  const std::string text = string();
  for (base::GraphemeIterator it(text); !it.done(); it.next()) {
    result.emplace_back(it.current());
  }
  return result;
}

}  // namespace hub
