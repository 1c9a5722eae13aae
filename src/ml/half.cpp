/*
 * Converts between binary16 and float or double by working on the bit patterns, one value at a
 * time, or eight at a time where the CPU has F16C. Float input is widened to double, which is
 * exact, so one narrowing routine serves both types and rounds once. The bulk functions choose
 * between a vector loop, whose leftover elements go through the scalar routines, and a plain
 * scalar loop.
 */
#include "ml/half.h"

#include <immintrin.h>

#include <bit>
#include <cmath>

#include "ml/internal/cpu_features.h"

namespace ml {
namespace internal {
namespace {

constexpr int kDoubleFractionBits = 52;
constexpr int kDoubleExponentBias = 1023;
constexpr std::uint64_t kDoubleExponentAll = 0x7FF;
constexpr int kHalfFractionBits = 10;
constexpr int kHalfExponentBias = 15;
// Unbiased exponents: normal halves start at 2^-14, and finite ones stay below 2^16.
constexpr int kHalfMinNormalExponent = -14;
constexpr int kHalfMaxExponent = 15;
constexpr int kFloatFractionBits = 23;
constexpr int kFloatExponentBias = 127;
// Bits of the double fraction that do not fit a half fraction.
constexpr int kFractionShift = kDoubleFractionBits - kHalfFractionBits;
// Beyond this shift even the rounding bit of the significand is gone: the result is zero.
constexpr int kMaxShift = kDoubleFractionBits + 2;

std::uint16_t doubleToHalfBits(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 63) << 15);
  const std::uint64_t exponentField = (bits >> kDoubleFractionBits) & kDoubleExponentAll;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << kDoubleFractionBits) - 1);

  if (exponentField == kDoubleExponentAll) {
    if (fraction == 0) return sign | Half::kExponentMask;
    // NaN: quiet, keep the sign and the top payload bits.
    return sign | Half::kExponentMask | Half::kQuietBit |
           static_cast<std::uint16_t>(fraction >> kFractionShift);
  }
  if (exponentField == 0) return sign;  // zero or a double subnormal, far below half's range

  const int exponent = static_cast<int>(exponentField) - kDoubleExponentBias;
  // Catches magnitudes from 2^16 up; those from 65520 to just below 2^16 become infinite through
  // the rounding carry at the end.
  if (exponent > kHalfMaxExponent) return sign | Half::kExponentMask;

  const std::uint64_t significand = fraction | (std::uint64_t{1} << kDoubleFractionBits);
  // Below 2^-14 the exponent is pinned and the significand shifts further instead: 2^-24 has
  // exponent -24, so shift is 42 + 10 = 52 and 2^52 >> 52 gives fraction 1. The early return also
  // keeps the shift under 64, where shifting would be undefined.
  int shift = kFractionShift;
  if (exponent < kHalfMinNormalExponent) shift += kHalfMinNormalExponent - exponent;
  if (shift > kMaxShift) return sign;

  std::uint64_t rounded = significand >> shift;
  const std::uint64_t remainder = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
  // A tie rounds up only from an odd result, so exactly 2^-25 becomes zero and anything just above
  // it becomes 2^-24.
  if (remainder > halfway || (remainder == halfway && (rounded & 1) != 0)) ++rounded;

  if (exponent < kHalfMinNormalExponent) {
    // Subnormal; a carry into bit 10 correctly yields the smallest normal.
    return sign | static_cast<std::uint16_t>(rounded);
  }
  // `rounded` carries the implicit bit at position 10, which adds one to the exponent field,
  // hence the -1; a carry out of the fraction moves to the next exponent (or to infinity).
  const auto biased = static_cast<std::uint64_t>(exponent + kHalfExponentBias - 1);
  // The sum must be an addition, not an OR, for the carry to work. 65519 gives (29 << 10) + 2047 =
  // 0x7BFF, while 65520 ties, rounds to 2048 and gives 0x7C00, infinity.
  return sign | static_cast<std::uint16_t>((biased << kHalfFractionBits) + rounded);
}

float halfBitsToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & Half::kSignMask) << 16;
  const std::uint32_t exponent = (h & Half::kExponentMask) >> kHalfFractionBits;
  const std::uint32_t fraction = h & Half::kFractionMask;
  constexpr std::uint32_t kHalfExponentAll = 0x1F;
  constexpr std::uint32_t kFloatExponentAll = 0xFF;
  constexpr int kFractionWiden = kFloatFractionBits - kHalfFractionBits;
  if (exponent == 0) {
    // Zero or subnormal: fraction * 2^-24, exact in float.
    constexpr int kSubnormalScale = -(kHalfExponentBias - 1 + kHalfFractionBits);
    const float magnitude = std::ldexp(static_cast<float>(fraction), kSubnormalScale);
    // Negating the float, zero included, keeps the sign of -0.
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == kHalfExponentAll) {
    return std::bit_cast<float>(sign | (kFloatExponentAll << kFloatFractionBits) |
                                (fraction << kFractionWiden));
  }
  // Unsigned arithmetic may wrap midway but ends right: for 0.5 the field is 14, and 14 - 15 + 127
  // gives 126.
  const std::uint32_t floatExponent = exponent - kHalfExponentBias + kFloatExponentBias;
  return std::bit_cast<float>(sign | (floatExponent << kFloatFractionBits) |
                              (fraction << kFractionWiden));
}

constexpr std::size_t kF16cLanes = 8;

// Compiled for AVX and F16C whatever the rest of the build targets, so call it only once hasF16c()
// has returned true. Loads and stores are unaligned; for a count of 19, two vectors cover 16
// elements and the scalar loop the last 3.
__attribute__((target("avx,f16c"))) void halfToFloatF16c(const Half* source, float* destination,
                                                         std::size_t count) {
  std::size_t i = 0;
  for (; i + kF16cLanes <= count; i += kF16cLanes) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) destination[i] = halfBitsToFloat(source[i].bits());
}

__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* source, Half* destination,
                                                         std::size_t count) {
  std::size_t i = 0;
  for (; i + kF16cLanes <= count; i += kF16cLanes) {
    // The rounding mode is given in the instruction, so the thread's current floating-point mode
    // does not affect it; ties go to even, as in the scalar tail.
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), h);
  }
  for (; i < count; ++i) destination[i] = Half::fromBits(doubleToHalfBits(source[i]));
}

// The CPU is queried on the first call and the answer kept. AVX is required too, because the loops
// use 256-bit registers.
bool hasF16c() {
  static const bool supported = __builtin_cpu_supports("avx") && cpuHasF16c();
  return supported;
}

}  // namespace
}  // namespace internal

Half::Half(float value) : bits_(internal::doubleToHalfBits(static_cast<double>(value))) {}
Half::Half(double value) : bits_(internal::doubleToHalfBits(value)) {}

float Half::toFloat() const {
  return internal::halfBitsToFloat(bits_);
}

void convertHalfToFloat(const Half* source, float* destination, std::size_t count) {
  if (internal::hasF16c()) {
    internal::halfToFloatF16c(source, destination, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) destination[i] = source[i].toFloat();
}

// A count of zero touches neither array.
void convertFloatToHalf(const float* source, Half* destination, std::size_t count) {
  if (internal::hasF16c()) {
    internal::floatToHalfF16c(source, destination, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) destination[i] = Half(source[i]);
}

}  // namespace ml
