/*
 * Gives the networks their shared groundwork: bounding a pass's memory, validating
 * hyper-parameters, and moving array values in and out as fp32. Reading and checking inputs share
 * one path, which splits the elements into ranges, optionally converts each, tests the bits for
 * NaN and infinities, and merges the results into the lowest bad index. Ranges only report what
 * they find; the error is thrown afterwards, on the calling thread. A null output pointer means
 * check only, which works just for contiguous float16 and float32 arrays.
 */
#include "ml/internal/network.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "ml/internal/buffer.h"
#include "ml/model_error.h"

namespace ml::internal {

namespace {
// Largest accepted size hyper-parameter: products of three stay far inside int64.
constexpr std::int64_t kMaxParameter = std::int64_t{1} << 24;
}  // namespace

// expectedDescription() is virtual and reads the derived network's sizes, so those must be set
// before this runs. From the base constructor the call could not reach the override.
void Network::registerPassArea(std::size_t shared, std::size_t own) {
  const ModelDescription description = expectedDescription();
  for (const auto* features :
       {&description.inputDescriptionsByName, &description.outputDescriptionsByName}) {
    for (const auto& [name, feature] : *features) {
      if (!feature.multiArrayConstraint) continue;
      // Saturating: a bound, not an allocation.
      std::size_t bytes = elementSize(feature.multiArrayConstraint->dataType);
      for (const std::int64_t dimension : feature.multiArrayConstraint->shape) {
        const auto d = static_cast<std::size_t>(dimension);
        // Dividing SIZE_MAX by d tests for overflow before multiplying, and a zero d skips the
        // division and makes the product 0. Two-byte elements of shape {1, 80, 1, 3000} give 2 *
        // 80 * 3000 = 480000 bytes.
        bytes = d != 0 && bytes > SIZE_MAX / d ? SIZE_MAX : bytes * d;
      }
      own = bytes > SIZE_MAX - own ? SIZE_MAX : own + bytes;
    }
  }
  passArea_ = std::make_unique<PassArea>(shared, own);
}

void failInput(const std::string& modelName, const std::string& feature, const std::string& what) {
  throw ModelError(ModelError::Kind::invalidInput,
                   modelName + ": input \"" + feature + "\" " + what);
}

void failModel(const std::string& modelName, const std::string& what) {
  throw ModelError(ModelError::Kind::invalidModel, modelName + ": model.json: " + what);
}

std::int64_t positiveParameter(const std::string& modelName, const nlohmann::json& parameters,
                               const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end())
    failModel(modelName, std::string("missing hyper-parameter \"") + key + "\"");
  // The type test comes first because get() throws the JSON library's own exception on a string. A
  // float such as 80.0 is refused too, and 2^24 itself is still accepted.
  if (!it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
      it->get<std::int64_t>() > kMaxParameter) {
    failModel(modelName, std::string("hyper-parameter \"") + key +
                             "\" must be a positive integer up to " +
                             std::to_string(kMaxParameter));
  }
  return it->get<std::int64_t>();
}

FeatureDescription arrayFeature(const std::string& name, std::vector<std::int64_t> shape,
                                MultiArrayDataType type) {
  return FeatureDescription{name, FeatureType::multiArray,
                            MultiArrayConstraint{std::move(shape), type}};
}

namespace {

// Elements per conversion task: large enough to amortise a task, small enough to balance.
constexpr std::int64_t kConversionGrain = 1 << 15;

// True for NaN, +inf, and -inf unless allowed, judged on the element's bits: exponent all
// ones. Integer tests vectorise where float comparisons with NaN do not.
template <typename Bits>
bool isRejected(Bits bits, Bits exponentMask, Bits negativeInfinity, Infinities infinities) {
  // The mask leaves out the sign bit, so both infinities and NaNs of either sign match. In fp32,
  // 0x7F7FFFFF, the largest finite value, passes, while 0x7F800000 does not. Only the exact bits
  // of -inf can be exempted, so a negative NaN is still refused.
  return (bits & exponentMask) == exponentMask &&
         !(infinities == Infinities::negativeAllowed && bits == negativeInfinity);
}

// `bitsAt(i)` gives element i's bits.
template <typename Bits, typename BitsAt>
std::int64_t firstRejected(BitsAt bitsAt, std::int64_t begin, std::int64_t end, Bits exponentMask,
                           Bits negativeInfinity, Infinities infinities) {
  // The first loop ORs without an early exit, which keeps it vectorisable. The second, branching
  // loop looks for the position only once something bad is known to exist. An empty range gives
  // -1.
  bool any = false;
  for (std::int64_t i = begin; i < end; ++i) {
    any |= isRejected(bitsAt(i), exponentMask, negativeInfinity, infinities);
  }
  if (!any) return -1;
  for (std::int64_t i = begin; i < end; ++i) {
    if (isRejected(bitsAt(i), exponentMask, negativeInfinity, infinities)) return i;
  }
  return -1;
}

constexpr std::uint32_t kFloatExponentMask = 0x7F800000;
constexpr std::uint32_t kFloatNegativeInfinity = 0xFF800000;

// Converts elements [begin, end) in row-major order (a contiguous float16 or float32 array is
// only checked when `out` is null); returns the first bad index or -1.
std::int64_t convertRange(const MultiArray& array, std::int64_t begin, std::int64_t end, float* out,
                          Infinities infinities) {
  const std::int64_t n = end - begin;
  if (array.isContiguous() && array.dataType() == MultiArrayDataType::float16) {
    const Half* in = array.dataAs<Half>();
    if (out != nullptr) convertHalfToFloat(in + begin, out + begin, static_cast<std::size_t>(n));
    // Tests the half bits of the source, so the check is the same whether or not `out` was
    // written.
    return firstRejected([in](std::int64_t i) { return in[i].bits(); }, begin, end,
                         Half::kExponentMask, Half::negativeInfinity().bits(), infinities);
  }
  // Strided arrays and other element types go through value(i) one by one and need a non-null
  // `out`.
  if (!(array.isContiguous() && array.dataType() == MultiArrayDataType::float32)) {
    for (std::int64_t i = begin; i < end; ++i) out[i] = static_cast<float>(array.value(i));
  } else if (out == nullptr) {
    const float* in = array.dataAs<float>();
    return firstRejected([in](std::int64_t i) { return std::bit_cast<std::uint32_t>(in[i]); },
                         begin, end, kFloatExponentMask, kFloatNegativeInfinity, infinities);
  } else {
    std::copy_n(array.dataAs<float>() + begin, n, out + begin);
  }
  // Both branches that filled `out` are judged here on the converted fp32 values.
  return firstRejected([out](std::int64_t i) { return std::bit_cast<std::uint32_t>(out[i]); },
                       begin, end, kFloatExponentMask, kFloatNegativeInfinity, infinities);
}

}  // namespace

namespace {

void convertAndCheck(const std::string& modelName, const std::string& feature,
                     const MultiArray& array, float* out, ThreadPool* pool, Infinities infinities) {
  const std::int64_t count = array.count();
  std::int64_t firstBad = -1;
  float badValue = 0;
  std::mutex mutex;
  const auto run = [&](std::int64_t begin, std::int64_t end) {
    // Indices are absolute in the array and in `out`, so ranges that don't overlap write to
    // separate places and `bad` needs no offset.
    const std::int64_t bad = convertRange(array, begin, end, out, infinities);
    if (bad < 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Ranges may finish in any order. If one reports element 40000 and a later one element 10, 10
    // replaces it, so the message names the first bad element regardless of scheduling.
    if (firstBad < 0 || bad < firstBad) {
      firstBad = bad;
      badValue = out != nullptr ? out[bad] : static_cast<float>(array.value(bad));
    }
  };
  // The tasks capture locals by reference, and firstBad is read below without the lock, so this
  // relies on parallelFor returning only after every range is done.
  if (pool != nullptr) {
    pool->parallelFor(count, kConversionGrain, run);
  } else {
    run(0, count);
  }
  // NaN or an infinity would spread through every later value; name it at the door instead.
  if (firstBad >= 0) {
    // Only NaN differs from itself, which tells the two messages apart. By now `out` has been
    // filled, bad values included.
    failInput(modelName, feature,
              std::string(badValue != badValue ? "holds NaN" : "holds an infinite value") +
                  " at element " + std::to_string(firstBad));
  }
}

}  // namespace

void readFloats(const std::string& modelName, const std::string& feature, const MultiArray& array,
                float* out, ThreadPool* pool, Infinities infinities) {
  convertAndCheck(modelName, feature, array, out, pool, infinities);
}

void checkValues(const std::string& modelName, const std::string& feature, const MultiArray& array,
                 ThreadPool* pool, Infinities infinities) {
  if (array.isContiguous() && (array.dataType() == MultiArrayDataType::float16 ||
                               array.dataType() == MultiArrayDataType::float32)) {
    convertAndCheck(modelName, feature, array, nullptr, pool, infinities);
    return;
  }
  // These arrays can't be checked in place, so they are converted into a temporary buffer that is
  // dropped on return.
  FloatBuffer values(static_cast<std::size_t>(array.count()));
  convertAndCheck(modelName, feature, array, values.data(), pool, infinities);
}

// `values` must hold at least as many floats as the product of `shape`, in row-major order.
MultiArray halfArray(const std::vector<std::int64_t>& shape, const float* values) {
  MultiArray result(shape, MultiArrayDataType::float16);
  convertFloatToHalf(values, result.dataAs<Half>(), static_cast<std::size_t>(result.count()));
  return result;
}

}  // namespace ml::internal
