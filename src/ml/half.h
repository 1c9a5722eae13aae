#pragma once
// ml::Half: an IEEE 754 binary16 value (1 sign bit, 5 exponent bits, 10 fraction bits),
// the element type of the models' half-precision arrays.
//
//   bit 15   14 ........ 10   9 ................ 0
//   [ sign ][ exponent (5) ][ fraction (10)        ]
//
// Conversions from float and double round to nearest, ties to even, in one step (a double
// is never rounded through float first); overflow gives an infinity, NaN stays NaN (quiet,
// sign kept). Conversion to float is exact. Comparisons follow IEEE rules (-0 == +0, NaN
// is unordered), like the float it widens to.
//
//   Half h(65519.0f);  // rounds down to 65504 (largest finite)
//   Half::fromBits(0xFC00).toFloat() == -INFINITY

#include <cstddef>
#include <cstdint>

namespace ml {

class Half {
 public:
  constexpr Half() = default;  // +0
  explicit Half(float value);
  explicit Half(double value);

  static constexpr Half fromBits(std::uint16_t bits) {
    Half h;
    h.bits_ = bits;
    return h;
  }
  constexpr std::uint16_t bits() const { return bits_; }

  float toFloat() const;
  explicit operator float() const { return toFloat(); }
  explicit operator double() const { return toFloat(); }

  constexpr bool isNaN() const { return (bits_ & kMagnitudeMask) > kExponentMask; }
  constexpr bool isInfinite() const { return (bits_ & kMagnitudeMask) == kExponentMask; }
  constexpr bool isFinite() const { return (bits_ & kExponentMask) != kExponentMask; }
  constexpr bool isSubnormal() const {
    return (bits_ & kExponentMask) == 0 && (bits_ & kFractionMask) != 0;
  }

  static constexpr Half infinity() { return fromBits(kExponentMask); }
  static constexpr Half negativeInfinity() { return fromBits(kSignMask | kExponentMask); }
  static constexpr Half quietNaN() { return fromBits(kExponentMask | kQuietBit); }
  static constexpr Half greatestFiniteMagnitude() { return fromBits(0x7BFF); }
  static constexpr Half leastNonzeroMagnitude() { return fromBits(0x0001); }
  static constexpr Half leastNormalMagnitude() { return fromBits(0x0400); }

  friend bool operator==(Half a, Half b) { return a.toFloat() == b.toFloat(); }
  friend bool operator<(Half a, Half b) { return a.toFloat() < b.toFloat(); }
  friend bool operator>(Half a, Half b) { return b < a; }
  friend bool operator<=(Half a, Half b) { return a.toFloat() <= b.toFloat(); }
  friend bool operator>=(Half a, Half b) { return b <= a; }

  static constexpr std::uint16_t kSignMask = 0x8000;
  static constexpr std::uint16_t kExponentMask = 0x7C00;
  static constexpr std::uint16_t kFractionMask = 0x03FF;
  static constexpr std::uint16_t kMagnitudeMask = 0x7FFF;
  static constexpr std::uint16_t kQuietBit = 0x0200;

 private:
  std::uint16_t bits_ = 0;
};

static_assert(sizeof(Half) == 2, "Half must be stored as exactly two bytes");

// Bulk conversions for the runtime's hot loops (a lookup table or the CPU's F16C unit).
void convertHalfToFloat(const Half* source, float* destination, std::size_t count);
void convertFloatToHalf(const float* source, Half* destination, std::size_t count);

}  // namespace ml
