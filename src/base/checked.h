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

std::int64_t addOrThrow(std::int64_t a, std::int64_t b);
std::int64_t subOrThrow(std::int64_t a, std::int64_t b);
std::int64_t mulOrThrow(std::int64_t a, std::int64_t b);
std::int64_t toInt64OrThrow(double value);

}  // namespace base
