/*
 * Detects results that do not fit a signed integer before any undefined operation takes place. The
 * checked functions decide and answer with an empty optional; the throwing forms call them and
 * turn that empty answer into std::overflow_error, so each limit is tested in one place.
 * Conversions from double share one template that serves both integer widths. Nothing here keeps
 * state.
 */
#include "base/checked.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace base {
namespace internal {
namespace {

// Truncation toward zero fits in a signed N-bit integer exactly when -2^(N-1) - 1 < v < 2^(N-1).
// Both bounds are powers of two (or one past), so they are exact doubles; comparing against
// them avoids converting an out-of-range double, which would be undefined.
template <typename Int>
std::optional<Int> truncateChecked(double value) {
  // NaN makes both range comparisons below false, so without this test it would reach the cast.
  if (std::isnan(value)) return std::nullopt;
  // Taken from min because max, 2^63 - 1 for int64, has no exact double and would round up.
  const double upper = -static_cast<double>(std::numeric_limits<Int>::min());  // 2^(N-1)
  // Truncating first admits a fraction just past the lower end: for int32, -2147483648.5 becomes
  // -2147483648 and passes, while 2147483648.0 is refused.
  const double truncated = std::trunc(value);
  if (truncated >= upper || truncated < -upper) return std::nullopt;
  return static_cast<Int>(truncated);
}

[[noreturn]] void overflow(const char* operation) {
  throw std::overflow_error(std::string("arithmetic overflow in ") + operation);
}

std::int64_t orThrow(std::optional<std::int64_t> result, const char* operation) {
  if (!result) overflow(operation);
  return *result;
}

}  // namespace
}  // namespace internal

std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checkedSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checkedMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checkedDiv(std::int64_t a, std::int64_t b) {
  if (b == 0) return std::nullopt;
  // The quotient would be 2^63, one more than int64 holds.
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return std::nullopt;
  return a / b;
}

std::optional<std::int64_t> checkedNeg(std::int64_t a) {
  if (a == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -a;
}

std::optional<std::int64_t> checkedToInt64(double value) {
  return internal::truncateChecked<std::int64_t>(value);
}

std::optional<std::int32_t> checkedToInt32(double value) {
  return internal::truncateChecked<std::int32_t>(value);
}

std::optional<std::int64_t> wholeToInt64(double value) {
  // An infinity equals its own truncation and passes here; the range check in checkedToInt64
  // refuses it.
  if (value != std::trunc(value)) return std::nullopt;  // a fraction, or NaN
  return checkedToInt64(value);
}

std::optional<std::int64_t> unsignedToInt64(std::uint64_t value) {
  // Compared as unsigned, because casting first would turn 2^63 into a negative number.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::int64_t addOrThrow(std::int64_t a, std::int64_t b) {
  return internal::orThrow(checkedAdd(a, b), "addition");
}

std::int64_t subOrThrow(std::int64_t a, std::int64_t b) {
  return internal::orThrow(checkedSub(a, b), "subtraction");
}

std::int64_t mulOrThrow(std::int64_t a, std::int64_t b) {
  return internal::orThrow(checkedMul(a, b), "multiplication");
}

std::int64_t toInt64OrThrow(double value) {
  const auto result = checkedToInt64(value);
  if (!result) throw std::overflow_error("double value cannot be converted to Int");
  return *result;
}

}  // namespace base
