// The decoder step's kernels against plain double-precision loops, on every instruction set
// this machine has, every weight type and lengths around the vector widths.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ml/half.h"
#include "ml/internal/step_kernels.h"
#include "ml/internal/stored_kernels.h"
#include "ml/test_support.h"

namespace ml {
namespace {

using internal::StoredSpan;
using internal::TensorType;
using internal::VectorIsa;

// Ordered from narrowest to widest; an entry the machine lacks is skipped by onEveryIsa, not
// counted as a failure.
constexpr VectorIsa kIsas[] = {VectorIsa::portable, VectorIsa::avx2, VectorIsa::avx512};
constexpr TensorType kTypes[] = {TensorType::f32, TensorType::f16, TensorType::bf16};
// Around the 8- and 16-lane widths, the 64-byte prefetch step and the four-row groups.
constexpr std::int64_t kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 65, 515};

// Runs `body` once per instruction set this machine has, with the kernels restricted to it.
template <typename Body>
void onEveryIsa(Body body) {
  testing::PathGuard guard;
  for (VectorIsa isa : kIsas) {
    // The restriction is process-wide, so each round first opens it to the widest setting;
    // otherwise the limit left by the round before could still apply.
    internal::restrictVectorIsa(VectorIsa::avx512);
    internal::restrictVectorIsa(isa);
    // The kernels report the instruction set really in force. When it differs from the one asked
    // for, running the body would only repeat another round under a wrong label.
    if (internal::vectorIsa() != isa) continue;  // not on this machine
    SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
    body();
  }
}

// `count` random values stored as `type` (bytes) and the values they hold (exact).
struct StoredValues {
  std::vector<std::uint8_t> bytes;
  std::vector<double> exact;
  // Points into `bytes`, so the span is valid only while this object lives and `bytes` is not
  // resized.
  StoredSpan span() const { return {type, bytes.data()}; }
  TensorType type = TensorType::f32;
};

// Rounds each random float to `type`, then reads it back for `exact`. The tests compare with what
// is stored, so the rounding of storage does not count as an error of the kernel.
StoredValues storedRandom(std::size_t count, TensorType type, std::mt19937& engine) {
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  StoredValues s;
  s.type = type;
  const std::size_t size = internal::elementBytes(type);
  s.bytes.resize(count * size);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = dist(engine);
    if (type == TensorType::f32) {
      std::memcpy(s.bytes.data() + i * 4, &v, 4);
    } else {
      std::uint32_t word;
      std::memcpy(&word, &v, 4);
      // A bf16 is the upper half of a float's bits: 1.0f is 0x3F800000 and becomes 0x3F80. The
      // lower bits are dropped without rounding, which still leaves a valid bf16 value.
      const std::uint16_t bits =
          type == TensorType::f16 ? Half(v).bits() : static_cast<std::uint16_t>(word >> 16);
      std::memcpy(s.bytes.data() + i * 2, &bits, 2);
    }
    s.exact.push_back(StoredSpan(type, s.bytes.data()).at(static_cast<std::int64_t>(i)));
  }
  return s;
}

std::vector<float> randomFloats(std::size_t count, std::mt19937& engine) {
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(engine);
  return v;
}

// Comparing bits is stricter than comparing floats: it tells -0 from +0, which == treats as equal.
std::uint32_t bitsOf(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST(StepKernelsTest, RowProductsMatchThePlainProductForEveryTypeAndLength) {
  std::mt19937 engine(11);
  constexpr std::int64_t kRows = 11, kFirst = 2;  // rows 2 ... 10: two groups of four and one
  for (std::int64_t cols : kLengths) {
    const std::int64_t pitch = cols + 3;  // rows that do not start on a vector boundary
    const auto x = randomFloats(static_cast<std::size_t>(cols), engine);
    for (TensorType type : kTypes) {
      const StoredValues w = storedRandom(static_cast<std::size_t>(kRows * pitch), type, engine);
      const StoredValues bias = storedRandom(kRows, type, engine);
      // Inputs are drawn outside the lambda, so every instruction set works on the same numbers.
      onEveryIsa([&] {
        SCOPED_TRACE(::testing::Message() << "cols " << cols << " type " << static_cast<int>(type));
        // The starting values show how each call treats what is already there: the 7 must be
        // replaced by product plus bias, while the 1 must remain as part of the accumulated sum.
        std::vector<float> y(kRows, 7.0f), accumulated(kRows, 1.0f), plain(kRows);
        internal::rowProducts(w.span(), cols, pitch, x.data(), kFirst, kRows, y.data(),
                              bias.span());
        // The empty span stands for no bias, so the expected value here is the product plus the
        // initial 1 alone.
        internal::rowProducts(w.span(), cols, pitch, x.data(), kFirst, kRows, accumulated.data(),
                              {}, true);
        internal::rowProducts(w.span(), cols, pitch, x.data(), kFirst, kRows, plain.data());
        EXPECT_EQ(y[kFirst - 1], 7.0f);  // outside [begin, end)
        for (std::int64_t r = kFirst; r < kRows; ++r) {
          double expected = 0, magnitude = 0;
          for (std::int64_t i = 0; i < cols; ++i) {
            expected += w.exact[r * pitch + i] * x[i];
            magnitude += std::abs(w.exact[r * pitch + i] * x[i]);
          }
          // The tolerance grows with the sum of absolute terms, not with the result, because large
          // terms can cancel to almost zero and keep their rounding error. The constant covers
          // zero columns, where the magnitude is 0, and the added 1.
          const double tolerance = 1e-6 * magnitude + 1e-6;
          EXPECT_NEAR(y[r], expected + bias.exact[r], tolerance + 1e-6 * std::abs(bias.exact[r]))
              << "row " << r;
          EXPECT_NEAR(accumulated[r], expected + 1.0, tolerance) << "row " << r;
          // A row gives the same bits alone as in a group: the split over threads cannot
          // change a result.
          std::vector<float> alone(kRows);
          internal::rowProducts(w.span(), cols, pitch, x.data(), r, r + 1, alone.data());
          EXPECT_EQ(bitsOf(alone[r]), bitsOf(plain[r])) << "row " << r;
        }
      });
    }
  }
}

TEST(StepKernelsTest, ColumnProductsMatchThePlainProductForEveryType) {
  // The attention caches (float16) and the weights held input-major (any stored type).
  std::mt19937 engine(12);
  // With zero channels the sum is empty, so the kernel must still overwrite the 9s in `s` with
  // zeros.
  for (std::int64_t channels : {0, 1, 3, 4, 5, 8, 9, 64, 67}) {
    for (std::int64_t n : kLengths) {
      const std::int64_t pitch = n + 5;
      const auto q = randomFloats(static_cast<std::size_t>(channels), engine);
      for (TensorType type : kTypes) {
        // At least one value is stored even for zero channels, since data() of an empty vector may
        // be null.
        const StoredValues k = storedRandom(
            static_cast<std::size_t>(std::max<std::int64_t>(channels * pitch, 1)), type, engine);
        onEveryIsa([&] {
          SCOPED_TRACE(::testing::Message() << "channels " << channels << " n " << n << " type "
                                            << static_cast<int>(type));
          std::vector<float> s(static_cast<std::size_t>(n) + 1, 9.0f);
          internal::columnProducts(k.span(), channels, pitch, n, q.data(), s.data());
          EXPECT_EQ(s[n], 9.0f);  // nothing written past n
          for (std::int64_t t = 0; t < n; ++t) {
            double expected = 0, magnitude = 0;
            for (std::int64_t c = 0; c < channels; ++c) {
              expected += q[c] * k.exact[c * pitch + t];
              magnitude += std::abs(q[c] * k.exact[c * pitch + t]);
            }
            EXPECT_NEAR(s[t], expected, 1e-6 * magnitude + 1e-30) << "column " << t;
          }
        });
      }
    }
  }
}

// Source element (t, c) at t * srcPitch + c must land at c * dstPitch + t. With 7 rows and 5
// columns the pitches are 7 and 8, so element (2, 3) moves from index 17 to 26.
TEST(StepKernelsTest, TransposesConvertExactlyAtEveryShape) {
  std::mt19937 engine(13);
  for (std::int64_t rows : {1, 7, 8, 9, 23}) {
    for (std::int64_t cols : {1, 5, 8, 16, 19}) {
      const std::int64_t srcPitch = cols + 2, dstPitch = rows + 1;
      auto floats = randomFloats(static_cast<std::size_t>(rows * srcPitch), engine);
      floats[0] = 70000.0f;  // beyond float16: rounds to infinity on every path
      std::vector<Half> halves(floats.size());
      // Halving brings the 70000 down to 35000, within float16's range, where it is stored as
      // 35008.
      for (std::size_t i = 0; i < floats.size(); ++i) halves[i] = Half(floats[i] * 0.5f);
      // A failed ASSERT returns from this lambda only, so the remaining instruction sets still
      // run.
      onEveryIsa([&] {
        SCOPED_TRACE(::testing::Message() << rows << " x " << cols);
        std::vector<Half> toHalf(static_cast<std::size_t>(cols * dstPitch));
        std::vector<float> toFloat(toHalf.size());
        internal::transposeToHalf(floats.data(), srcPitch, rows, cols, toHalf.data(), dstPitch);
        internal::transposeHalfToFloat(halves.data(), srcPitch, rows, cols, toFloat.data(),
                                       dstPitch);
        for (std::int64_t t = 0; t < rows; ++t) {
          for (std::int64_t c = 0; c < cols; ++c) {
            ASSERT_EQ(toHalf[c * dstPitch + t].bits(), Half(floats[t * srcPitch + c]).bits());
            ASSERT_EQ(toFloat[c * dstPitch + t], halves[t * srcPitch + c].toFloat());
          }
        }
      });
    }
  }
}

TEST(StepKernelsTest, FirstNonFiniteFindsTheFirstNaNOrInfinity) {
  std::vector<Half> values(40, Half(1.0f));
  EXPECT_EQ(internal::firstNonFinite(values.data(), 40), -1);
  EXPECT_EQ(internal::firstNonFinite(values.data(), 0), -1);
  // In blocks of 16, index 31 is the last lane of the second block and 35 lies in the remainder of
  // eight.
  values[31] = Half(std::numeric_limits<float>::quiet_NaN());
  values[35] = Half(-INFINITY);
  EXPECT_EQ(internal::firstNonFinite(values.data(), 40), 31);
  // A count of 31 ends just before the NaN, so a kernel that looks past its count would fail here.
  EXPECT_EQ(internal::firstNonFinite(values.data(), 31), -1);
  values[2] = Half(INFINITY);
  EXPECT_EQ(internal::firstNonFinite(values.data(), 40), 2);
  // Its exponent is one below the all-ones pattern that marks infinity and NaN. The count of 2
  // keeps the infinity at index 2 out of the search.
  values[1] = Half(65504.0f);  // the largest finite value
  EXPECT_EQ(internal::firstNonFinite(values.data(), 2), -1);
}

}  // namespace
}  // namespace ml
