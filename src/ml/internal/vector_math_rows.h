#pragma once
// The row loops of vector_math.h, written once over an instruction set's traits `Isa` and
// instantiated by each ISA's own file (compiled with that ISA enabled). Only for those files:
// everything here has internal linkage, and it calls no inline library template (std::copy
// and the like), so no ISA-specific copy of a shared function can be picked at link time for
// another file.
//
// Isa provides: V, kWidth, load, store, storeBf16 (rounding to nearest even), set1, add, sub,
// mul, max (NaN in its first operand gives the second), reduceAdd, reduceMax, exp, erf, log10.

#include <cstdint>

namespace ml::internal {
namespace {

constexpr float kInverseSqrt2 = 0.70710678118654752440f;

// Applies `f` to whole vectors, and to the tail through a padded vector, so that every element
// goes through the same instructions.
template <typename Isa, typename F>
inline void eachVector(float* x, std::int64_t n, float padding, F f) {
  std::int64_t i = 0;
  for (; i + Isa::kWidth <= n; i += Isa::kWidth) Isa::store(x + i, f(Isa::load(x + i)));
  if (i < n) {
    alignas(64) float tail[Isa::kWidth];
    const std::int64_t rest = n - i;
    for (std::int64_t j = 0; j < Isa::kWidth; ++j) tail[j] = j < rest ? x[i + j] : padding;
    Isa::store(tail, f(Isa::load(tail)));
    for (std::int64_t j = 0; j < rest; ++j) x[i + j] = tail[j];
  }
}

template <typename Isa>
void expRow(float* x, std::int64_t n) {
  eachVector<Isa>(x, n, 0.0f, [](typename Isa::V v) { return Isa::exp(v); });
}

template <typename Isa>
void geluRow(float* x, std::int64_t n) {
  const auto half = Isa::set1(0.5f), one = Isa::set1(1.0f), c = Isa::set1(kInverseSqrt2);
  eachVector<Isa>(x, n, 0.0f, [&](typename Isa::V v) {
    return Isa::mul(Isa::mul(half, v), Isa::add(one, Isa::erf(Isa::mul(v, c))));
  });
}

template <typename Isa>
void log10Row(float* x, std::int64_t n) {
  eachVector<Isa>(x, n, 1.0f, [](typename Isa::V v) { return Isa::log10(v); });
}

template <typename Isa>
float expShiftedRow(float* x, std::int64_t n, float maximum, float scale) {
  const auto m = Isa::set1(maximum), s = Isa::set1(scale);
  auto sum = Isa::set1(0.0f);
  // The padding's exponential is 0, so the tail adds nothing else to the sum.
  eachVector<Isa>(x, n, -__builtin_inff(), [&](typename Isa::V v) {
    const auto e = Isa::exp(Isa::mul(s, Isa::sub(v, m)));
    sum = Isa::add(sum, e);
    return e;
  });
  return Isa::reduceAdd(sum);
}

// exp(scale (x - maximum)) rounded to bf16 into `rounded`; the tail goes through a padded
// vector as in eachVector.
template <typename Isa>
float expShiftedBf16Row(const float* x, std::uint16_t* rounded, std::int64_t n, float maximum,
                        float scale) {
  const auto m = Isa::set1(maximum), s = Isa::set1(scale);
  auto sum = Isa::set1(0.0f);
  std::int64_t i = 0;
  for (; i + Isa::kWidth <= n; i += Isa::kWidth) {
    const auto e = Isa::exp(Isa::mul(s, Isa::sub(Isa::load(x + i), m)));
    sum = Isa::add(sum, e);
    Isa::storeBf16(rounded + i, e);
  }
  if (i < n) {
    alignas(64) float tail[Isa::kWidth];
    alignas(64) std::uint16_t tailRounded[Isa::kWidth];
    const std::int64_t rest = n - i;
    for (std::int64_t j = 0; j < Isa::kWidth; ++j)
      tail[j] = j < rest ? x[i + j] : -__builtin_inff();
    const auto e = Isa::exp(Isa::mul(s, Isa::sub(Isa::load(tail), m)));
    sum = Isa::add(sum, e);
    Isa::storeBf16(tailRounded, e);
    for (std::int64_t j = 0; j < rest; ++j) rounded[i + j] = tailRounded[j];
  }
  return Isa::reduceAdd(sum);
}

// The largest element, NaN left out (-inf for a row of NaN or -inf only).
template <typename Isa>
float maxRow(const float* x, std::int64_t n) {
  auto best = Isa::set1(-__builtin_inff());
  std::int64_t i = 0;
  for (; i + Isa::kWidth <= n; i += Isa::kWidth) best = Isa::max(Isa::load(x + i), best);
  float result = Isa::reduceMax(best);
  for (; i < n; ++i) result = x[i] > result ? x[i] : result;
  return result;
}

template <typename Isa>
void scaleRow(float* x, std::int64_t n, float factor) {
  const auto f = Isa::set1(factor);
  std::int64_t i = 0;
  for (; i + Isa::kWidth <= n; i += Isa::kWidth) Isa::store(x + i, Isa::mul(Isa::load(x + i), f));
  for (; i < n; ++i) x[i] *= factor;
}

template <typename Isa>
constexpr VectorMathRows rowsOf() {
  return {expRow<Isa>, geluRow<Isa>, log10Row<Isa>, expShiftedRow<Isa>, expShiftedBf16Row<Isa>,
          maxRow<Isa>, scaleRow<Isa>};
}

}  // namespace
}  // namespace ml::internal
