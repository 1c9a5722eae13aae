#pragma once
// Checked integer arithmetic and float -> integer conversion.
//
// The original language traps on overflow; here an overflow is reported instead of being
// undefined behaviour: the `checked*` functions return std::nullopt, the `*OrThrow` forms
// throw std::overflow_error.
//
//   checkedAdd(INT64_MAX, 1) == std::nullopt
//   checkedToInt64(3.9) == 3;  checkedToInt64(NAN) == std::nullopt
//   checkedToInt64(1e19) == std::nullopt
//   wholeToInt64(2.0) == 2;  wholeToInt64(2.5) == std::nullopt
//   unsignedToInt64(1u << 63) == std::nullopt

#include <cstdint>
#include <optional>

namespace base {

std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checkedSub(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checkedMul(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checkedDiv(std::int64_t a, std::int64_t b);  // b == 0, MIN / -1
std::optional<std::int64_t> checkedNeg(std::int64_t a);

// Truncates toward zero; nullopt for NaN, infinities and values outside int64's range.
std::optional<std::int64_t> checkedToInt64(double value);
std::optional<std::int32_t> checkedToInt32(double value);

// The rules by which every JSON reader hands numbers on as integers: a double that holds a
// whole number within int64's range ("5.0"), and an unsigned number up to INT64_MAX; nullopt
// for every other value (the reader keeps it as a double, or refuses it).
std::optional<std::int64_t> wholeToInt64(double value);
std::optional<std::int64_t> unsignedToInt64(std::uint64_t value);

std::int64_t addOrThrow(std::int64_t a, std::int64_t b);
std::int64_t subOrThrow(std::int64_t a, std::int64_t b);
std::int64_t mulOrThrow(std::int64_t a, std::int64_t b);
std::int64_t toInt64OrThrow(double value);

}  // namespace base
