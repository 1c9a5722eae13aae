// The runtime's hand-written numeric kernels: accuracy, special values, and agreement of
// the vector and scalar paths (the same value must give the same bits in either).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ml/internal/kernels.h"
#include "ml/internal/thread_pool.h"
#include "ml/internal/vector_math.h"

namespace ml::internal {
namespace {

std::uint32_t bitsOf(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST(KernelsTest, ExpIsAccurateAndHandlesSpecialValues) {
  std::vector<float> values;
  for (float v = -90.0f; v <= 90.0f; v += 0.37f) values.push_back(v);
  for (float v : {0.0f, -0.0f, 1.0f, -87.3365f, -87.34f, 88.376f, 88.38f, 1e-8f}) {
    values.push_back(v);
  }
  values.push_back(INFINITY);
  values.push_back(-INFINITY);
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  std::vector<float> vectorised = values;
  expInPlace(vectorised.data(), static_cast<std::int64_t>(vectorised.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // One element at a time runs the scalar tail path.
    float scalar = v;
    expInPlace(&scalar, 1);
    EXPECT_EQ(bitsOf(vectorised[i]), bitsOf(scalar)) << v;
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(scalar));
      continue;
    }
    const double expected = std::exp(static_cast<double>(v));
    if (expected > std::numeric_limits<float>::max()) {
      EXPECT_EQ(scalar, INFINITY) << v;
    } else if (expected < std::numeric_limits<float>::min()) {
      EXPECT_LE(scalar, std::numeric_limits<float>::min()) << v;  // flushed to 0 or tiny
    } else {
      EXPECT_NEAR(scalar, expected, 4e-7 * expected) << v;
    }
  }
}

// GELU, exp and log10 against double references over a row whose length leaves a tail for
// every vector width, and each element alone (the tail path) giving the same bits.
TEST(KernelsTest, VectorMathIsAccurateAndTheSameInEveryPosition) {
  std::vector<float> inputs;
  for (float v = -12.0f; v <= 12.0f; v += 0.0371f) inputs.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 3.5f, -3.5f, 40.0f, -40.0f}) inputs.push_back(v);
  inputs.push_back(INFINITY);
  inputs.push_back(-INFINITY);
  const auto n = static_cast<std::int64_t>(inputs.size());
  ASSERT_NE(n % 16, 0);

  struct Case {
    const char* name;
    void (*kernel)(float*, std::int64_t);
    double (*reference)(double);
    bool positiveOnly;
    double absoluteTolerance;  // GELU of negative inputs cancels in 1 + erf
  };
  const Case cases[] = {
      {"gelu", geluRow, [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); },
       false, 1e-6},
      {"exp", expInPlace, [](double x) { return std::exp(x); }, false, 0.0},
      {"log10", vectorLog10, [](double x) { return std::log10(x); }, true, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<float> row;
    for (float v : inputs) {
      if (!c.positiveOnly || v > 0.0f) row.push_back(v);
    }
    const std::vector<float> original = row;
    c.kernel(row.data(), static_cast<std::int64_t>(row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      float alone = original[i];
      c.kernel(&alone, 1);
      EXPECT_EQ(bitsOf(alone), bitsOf(row[i])) << c.name << " " << original[i];
      const double expected = c.reference(original[i]);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(row[i])) << c.name << " " << original[i];
      } else if (std::isinf(expected) || std::abs(expected) > std::numeric_limits<float>::max()) {
        EXPECT_EQ(row[i], static_cast<float>(expected)) << c.name << " " << original[i];
      } else if (std::abs(expected) < std::numeric_limits<float>::min()) {
        EXPECT_LE(std::abs(row[i]), std::numeric_limits<float>::min()) << c.name;
      } else {
        EXPECT_NEAR(row[i], expected, 4e-7 * std::abs(expected) + c.absoluteTolerance)
            << c.name << " " << original[i];
      }
    }
  }
}

// Softmax of scaled scores (attention's 1/sqrt(head width)) against a double reference.
TEST(KernelsTest, ScaledSoftmaxMatchesReference) {
  for (std::int64_t n : {1, 7, 16, 37, 1500}) {
    std::vector<float> row(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) row[i] = static_cast<float>((i * 7919) % 200) / 9.0f - 11;
    const float scale = 0.125f;
    double maximum = -INFINITY, sum = 0;
    for (float v : row) maximum = std::max(maximum, static_cast<double>(v));
    std::vector<double> expected(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      expected[i] = std::exp(scale * (row[i] - maximum));
      sum += expected[i];
    }
    softmax(row.data(), n, scale);
    for (std::size_t i = 0; i < row.size(); ++i) {
      EXPECT_NEAR(row[i], expected[i] / sum, 1e-6 * expected[i] / sum + 1e-9) << n << " " << i;
    }
  }
}

// The numerators a bf16 product takes are the fp32 numerators rounded to nearest even, with
// the same factor, for rows with a vector tail and for the special rows.
TEST(KernelsTest, SoftmaxNumeratorsRoundToBf16AsTheFp32Ones) {
  const auto bf16Of = [](float f) {
    const std::uint32_t bits = bitsOf(f);
    return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
  };
  for (std::int64_t n : {1, 7, 37, 1500}) {
    for (float special : {0.0f, INFINITY, -INFINITY}) {
      std::vector<float> row(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i)
        row[i] = static_cast<float>((i * 7919) % 200) / 9.0f - 11;
      if (special != 0.0f) row[n / 2] = special;
      if (special == -INFINITY) std::fill(row.begin(), row.end(), -INFINITY);
      std::vector<float> plain = row;
      std::vector<std::uint16_t> rounded(row.size());
      const float factor = softmaxNumerators(plain.data(), n, 0.125f);
      EXPECT_EQ(bitsOf(softmaxNumerators(row.data(), n, 0.125f, rounded.data())), bitsOf(factor))
          << n;
      for (std::int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(rounded[i], bf16Of(plain[i])) << n << " " << special << " " << i;
      }
    }
    // Each instruction set's rows, the one in use or not.
    std::vector<const VectorMathRows*> tables;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      tables.push_back(&kVectorMathAvx2);
    }
    if (vectorMathIsa() == VectorMathIsa::avx512) tables.push_back(&kVectorMathAvx512);
    for (const VectorMathRows* table : tables) {
      std::vector<float> row(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) row[i] = static_cast<float>((i * 31) % 97) / 7.0f - 6;
      std::vector<std::uint16_t> rounded(row.size());
      const float sum = table->expShiftedBf16(row.data(), rounded.data(), n, 8.0f, 0.5f);
      EXPECT_EQ(bitsOf(table->expShifted(row.data(), n, 8.0f, 0.5f)), bitsOf(sum)) << n;
      for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(rounded[i], bf16Of(row[i])) << n << " " << i;
    }
  }
}

TEST(KernelsTest, SoftmaxOfAFullyExcludedRowIsZeroNotNaN) {
  std::vector<float> row(13, -INFINITY);
  softmax(row.data(), static_cast<std::int64_t>(row.size()));
  for (float v : row) EXPECT_EQ(v, 0.0f);
  std::vector<float> mixed = {0.0f, -INFINITY, std::log(3.0f), -10000.0f};
  softmax(mixed.data(), 4);
  EXPECT_NEAR(mixed[0], 0.25f, 1e-6f);
  EXPECT_EQ(mixed[1], 0.0f);
  EXPECT_NEAR(mixed[2], 0.75f, 1e-6f);
  EXPECT_EQ(mixed[3], 0.0f);
}

TEST(KernelsTest, SoftmaxStaysDefinedOnInfiniteAndNaNScores) {
  // Rows long enough for the vector path and a scalar tail; the sanitizer build checks
  // that no NaN reaches an integer conversion.
  for (std::int64_t n : {4, 37}) {
    std::vector<float> overflowed(n, 1.0f);
    overflowed[0] = INFINITY;
    overflowed[2] = INFINITY;
    overflowed[3] = -INFINITY;
    softmax(overflowed.data(), n);
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(overflowed[i], i == 0 || i == 2 ? 0.5f : 0.0f);

    std::vector<float> withNaN(n, 0.0f);
    withNaN[1] = std::numeric_limits<float>::quiet_NaN();
    softmax(withNaN.data(), n);
    EXPECT_TRUE(std::isnan(withNaN[1]));

    std::vector<float> nanAndInfinity(n, 2.0f);
    nanAndInfinity[0] = INFINITY;
    nanAndInfinity[n - 1] = std::numeric_limits<float>::quiet_NaN();
    softmax(nanAndInfinity.data(), n);
    EXPECT_EQ(nanAndInfinity[0], 1.0f);
    EXPECT_TRUE(std::isnan(nanAndInfinity[n - 1]));
  }
}

TEST(ThreadPoolTest, RunsEveryIndexOnceAlsoForNestedLoops) {
  ThreadPool pool(4);
  std::vector<std::atomic<int>> hits(1000);
  pool.parallelFor(10, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t outer = begin; outer < end; ++outer) {
      // A loop started inside a loop of the same pool runs on the calling thread.
      pool.parallelFor(100, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t inner = b; inner < e; ++inner) ++hits[outer * 100 + inner];
      });
    }
  });
  for (const auto& hit : hits) ASSERT_EQ(hit.load(), 1);
  EXPECT_THROW(pool.parallelFor(100, 1,
                                [](std::int64_t begin, std::int64_t) {
                                  if (begin > 50) throw std::runtime_error("chunk failed");
                                }),
               std::runtime_error);
}

}  // namespace
}  // namespace ml::internal
