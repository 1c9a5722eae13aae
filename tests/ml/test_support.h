#pragma once
// Shared helpers of the runtime tests: temporary model folders and naive reference maths
// in double precision (plain loops, no BLAS, nothing shared with the runtime's kernels).

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ml/internal/products.h"
#include "ml/internal/safetensors.h"
#include "ml/internal/stored_kernels.h"
#include "ml/model.h"
#include "ml/multi_array.h"
#include "ml/test_model.h"
#include "support/process_temp_folder.h"

namespace ml::testing {

using Vector = std::vector<double>;

// Restores the process-wide kernel choices (vector instruction set, product precision) a
// test changes.
class PathGuard {
 public:
  PathGuard() : isa_(internal::vectorIsa()), precision_(internal::productPrecision()) {}
  ~PathGuard() {
    internal::restrictVectorIsa(internal::VectorIsa::avx512);
    internal::restrictVectorIsa(isa_);
    internal::setProductPrecision(precision_);
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  internal::VectorIsa isa_;
  internal::ProductPrecision precision_;
};

// Confines the calling thread to the first CPU it may run on (a pool made there has one thread).
inline void confineToFirstCpu() {
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof one, &one);
}

// An empty folder of this test process alone (see process_temp_folder.h), gone when it exits.
inline std::filesystem::path freshFolder(const std::string& name) {
  auto folder = quillo_test::processTempFolder() / "ml_tests" / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Weights of a model folder, as doubles.
class Weights {
 public:
  explicit Weights(const std::filesystem::path& modelFolder)
      : file_(modelFolder / "weights.safetensors", "test") {}
  Vector operator()(const std::string& name) const {
    const auto& info = file_.tensors().at(name);
    auto buffer = file_.readFloat(name, info.shape);
    return Vector(buffer.data(), buffer.data() + buffer.size());
  }

 private:
  internal::SafetensorsFile file_;
};

// y[out] = W[out, in] x + b
inline Vector linear(const Vector& w, const Vector* b, const Vector& x, std::size_t out) {
  const std::size_t in = x.size();
  Vector y(out);
  for (std::size_t o = 0; o < out; ++o) {
    double sum = b != nullptr ? (*b)[o] : 0.0;
    for (std::size_t i = 0; i < in; ++i) sum += w[o * in + i] * x[i];
    y[o] = sum;
  }
  return y;
}

inline Vector layerNorm(const Vector& x, const Vector& gamma, const Vector& beta) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  Vector y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
  }
  return y;
}

inline double gelu(double x) {
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

inline Vector softmax(const Vector& x) {
  double m = -INFINITY;
  for (double v : x) m = std::max(m, v);
  Vector y(x.size());
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += (y[i] = std::exp(x[i] - m));
  for (double& v : y) v /= sum;
  return y;
}

// A half array of `shape` with uniform values in [-scale, scale].
inline MultiArray randomHalfArray(std::vector<std::int64_t> shape, unsigned seed, double scale) {
  MultiArray a(std::move(shape), MultiArrayDataType::float16);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> dist(-scale, scale);
  for (std::int64_t i = 0; i < a.count(); ++i) a.setValue(i, dist(engine));
  return a;
}

inline Vector valuesOf(const MultiArray& a) {
  Vector v(static_cast<std::size_t>(a.count()));
  for (std::int64_t i = 0; i < a.count(); ++i) v[i] = a.value(i);
  return v;
}

// The encoder's output values for one mel input.
inline Vector encodedValues(Model& encoder, const MultiArray& mel) {
  return valuesOf(*encoder.predict(DictionaryFeatureProvider({{"melspectrogram_features", mel}}))
                       ->featureValue("encoder_output_embeds")
                       ->multiArrayValue());
}

}  // namespace ml::testing
