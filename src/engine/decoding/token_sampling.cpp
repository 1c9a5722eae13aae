/*
 * Chooses the next token from a row of logits. GreedyTokenSampler::update calls sample, which
 * copies the logits to floats, applies the temperature, runs a softmax and takes either the
 * arg-max or a random draw among the top k; finalize closes the sequence with the end token. The
 * buffers scaled_, exps_ and order_ belong to the sampler and are overwritten by each sample call,
 * so one sampler must not be used from two threads at once. BeamSearchTokenSampler's constructor
 * derives a candidate limit from beam size and patience.
 */
#include "engine/decoding/token_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "base/number_format.h"
#include "engine/core/logging.h"
#include "engine/decoding/vector_math.h"

namespace engine {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

class SystemRandomSource final : public RandomSource {
 public:
  SystemRandomSource() : generator_(std::random_device{}()) {}

  // upperBound must be above 0, because no value could pass the test below otherwise and the loop
  // would not end. sample checks its mass before calling.
  float uniform(float upperBound) override {
    // 24 random bits scaled by 2^-24 give every float of [0, 1) the same spacing; a product
    // that rounds up to the bound is drawn again.
    constexpr int kMantissaBits = 24;
    constexpr float kScale = 1.0f / static_cast<float>(1U << kMantissaBits);
    for (;;) {
      auto bits = static_cast<std::uint32_t>(generator_() & ((1U << kMantissaBits) - 1));
      float value = static_cast<float>(bits) * kScale * upperBound;
      if (value < upperBound) return value;
    }
  }

 private:
  std::mt19937_64 generator_;
};

// The logits as 32-bit floats, in linear order.
void readLogits(const ml::MultiArray& logits, std::vector<float>& out) {
  out.resize(static_cast<std::size_t>(logits.count()));
  // The bulk conversion walks raw memory and ignores strides, so it needs contiguous halves. Other
  // types and layouts go element by element through value().
  if (logits.dataType() == ml::MultiArrayDataType::float16 && logits.isContiguous()) {
    ml::convertHalfToFloat(logits.dataAs<ml::Half>(), out.data(), out.size());
    return;
  }
  for (std::int64_t i = 0; i < logits.count(); ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<float>(logits.value(i));
  }
}

float maximumOf(const std::vector<float>& values) {
  return internal::maximum(values);
}

// Index of the first largest value (NaN never wins); 0 when nothing compares.
std::size_t argMax(const std::vector<float>& values) {
  float maximum = maximumOf(values);
  // The maximum is one of the values, so an exact comparison finds it, and find stops at the first
  // of several equals. NaN equals nothing, which leads to the fallback index 0.
  auto at = std::find(values.begin(), values.end(), maximum);
  return at == values.end() ? 0 : static_cast<std::size_t>(at - values.begin());
}

// The softmax of `x`, kept as exp(x - max) in `exps` and 1 / their sum in `inverse`, so a
// probability is exps[i] × inverse and only the few that are needed get multiplied. False when
// it gives no distribution (all masked, NaN, overflow).
bool softmax(const std::vector<float>& x, std::vector<float>& exps, float& inverse) {
  exps.resize(x.size());
  float maximum = maximumOf(x);
  // If every logit is masked to negative infinity the maximum is not finite, and subtracting it
  // would produce NaN.
  if (!std::isfinite(maximum)) return false;
  // Subtracting the maximum makes the largest term exp(0) = 1, so large logits cannot overflow.
  // For {1, 2, 3} the terms are about 0.135, 0.368 and 1, their sum is 1.503 and the inverse
  // 0.665, which is also the last probability.
  float sum = internal::sumOfExp(x, maximum, exps);
  if (!(sum > 0) || !std::isfinite(sum)) return false;
  inverse = 1.0f / sum;
  return true;
}

// The indexes of the k largest values, largest first (earlier index first among equals).
void topK(const std::vector<float>& values, std::size_t k, std::vector<std::int32_t>& order) {
  order.clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    float v = values[i];
    // Needs k of at least 1, since back() is read once the list holds k entries. A value equal to
    // the current smallest is skipped, which keeps the earlier index.
    if (order.size() == k && !(v > values[static_cast<std::size_t>(order.back())])) continue;
    // Keeps `order` sorted from largest to smallest and places equals after those already present.
    // For {0.1, 0.4, 0.4, 0.2} and k = 2 the list goes [0], [1, 0], [1, 2], and the last value is
    // skipped.
    auto at = std::upper_bound(order.begin(), order.end(), v, [&](float value, std::int32_t j) {
      return value > values[static_cast<std::size_t>(j)];
    });
    order.insert(at, static_cast<std::int32_t>(i));
    if (order.size() > k) order.pop_back();
  }
}

}  // namespace

std::unique_ptr<RandomSource> makeSystemRandomSource() {
  return std::make_unique<SystemRandomSource>();
}

// A null `random` is replaced by the system source, so random_ can be used without a check;
// passing a source lets the caller control the draws.
GreedyTokenSampler::GreedyTokenSampler(ml::Half temperature, std::int64_t eotToken,
                                       DecodingOptions decodingOptions,
                                       std::unique_ptr<RandomSource> random)
    : temperature(temperature),
      eotToken(eotToken),
      decodingOptions(std::move(decodingOptions)),
      random_(random ? std::move(random) : makeSystemRandomSource()) {}

GreedyTokenSampler::Sample GreedyTokenSampler::sample(const ml::MultiArray& logits) {
  readLogits(logits, scaled_);
  if (scaled_.empty()) throw std::invalid_argument("Sampling needs at least one logit");
  // Exactly 0 selects the arg-max and also skips the division below, which would otherwise divide
  // by zero.
  bool greedy = temperature.toFloat() == 0;
  if (!greedy) {
    // Scaled in single precision: at small temperatures the scaled logits leave the half
    // range (65504), and a near-certain token would get probability 0.
    const float t = temperature.toFloat();
    for (float& x : scaled_) x /= t;
  }
  float inverse = 0;
  if (!softmax(scaled_, exps_, inverse)) {
    Logging::error("Sampling error: softmax gave no distribution; taking the arg-max");
    // Negative infinity is the log of probability 0, so this token carries no confidence in later
    // use of the log probabilities.
    return {static_cast<std::int64_t>(argMax(scaled_)), kNegativeInfinity};
  }
  auto probability = [&](std::size_t i) { return exps_[i] * inverse; };
  std::size_t token = 0;
  if (greedy) {
    token = argMax(scaled_);
  } else {
    // A topK option of 0 or less becomes 1, and one above the number of logits becomes that
    // number, which meets topK's precondition.
    std::size_t k = static_cast<std::size_t>(
        std::clamp<std::int64_t>(decodingOptions.topK, 1, static_cast<std::int64_t>(exps_.size())));
    // Ranking the exponentials gives the order of the probabilities, since all of them share the
    // factor `inverse`.
    topK(exps_, k, order_);
    float mass = 0;
    for (std::int32_t j : order_) mass += probability(static_cast<std::size_t>(j));
    if (!(mass > 0) || !std::isfinite(mass)) {
      Logging::error("Sampling error: top-k mass", mass,
                     "cannot be drawn from; taking the arg-max");
      token = argMax(scaled_);
    } else {
      // Drawing below the mass avoids renormalising the k probabilities. With 0.5 and 0.3 the mass
      // is 0.8; a threshold of 0.6 is not passed by 0.5 but is by 0.8, so the second token is
      // chosen.
      float threshold = random_->uniform(mass);
      // Position 0, the most likely token, stands if no running sum passes the threshold.
      std::size_t chosen = 0;
      float running = 0;
      for (std::size_t position = 0; position < order_.size(); ++position) {
        running += probability(static_cast<std::size_t>(order_[position]));
        if (running > threshold) {
          chosen = position;
          break;
        }
      }
      token = static_cast<std::size_t>(order_[chosen]);
    }
  }
  // The log probability is relative to all logits, not just the top k: in the example above it is
  // log(0.3), not log(0.3 / 0.8). It includes the temperature scaling whenever one was applied.
  return {static_cast<std::int64_t>(token), std::log(probability(token))};
}

SamplingResult GreedyTokenSampler::update(const std::vector<std::int64_t>& tokens,
                                          const ml::MultiArray& logits,
                                          const std::vector<float>& logProbs) {
  Sample next = sample(logits);
  // The inputs are copied and the new token added to the copy, so the caller's vectors stay
  // unchanged. The flag becomes true when the end token was drawn, and that token is appended too.
  SamplingResult result{tokens, logProbs, next.token == eotToken};
  result.tokens.push_back(next.token);
  result.logProbs.push_back(next.logProb);
  return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<std::int64_t>& tokens,
                                            const std::vector<float>& logProbs) {
  SamplingResult result{tokens, logProbs, true};
  // The end token is added only if it is not already last, so finalizing twice does not double it.
  // Its log probability of 0 means probability 1 and leaves a sum over the sequence unchanged.
  if (result.tokens.empty() || result.tokens.back() != eotToken) {
    result.tokens.push_back(eotToken);
    result.logProbs.push_back(0);
  }
  return result;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken,
                                               float patience)
    : beamSize(beamSize), eotToken(eotToken), patience(patience), maxCandidates(0) {
  float product = static_cast<float>(beamSize) * patience;
  constexpr float kLimit = 9.2e18f;  // below 2^63, so the conversion is defined
  // The range checks come before the cast, as converting a float that does not fit is undefined.
  // The fraction is dropped: 5 beams with patience 1.5 give 7 candidates, while 1 beam with 0.5
  // gives 0 and is rejected.
  if (!std::isfinite(product) || product >= kLimit || product <= -kLimit ||
      static_cast<std::int64_t>(product) <= 0) {
    throw std::invalid_argument("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                base::formatFloat(patience));
  }
  maxCandidates = static_cast<std::int64_t>(product);
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<std::int64_t>&,
                                              const ml::MultiArray&, const std::vector<float>&) {
  throw std::logic_error("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<std::int64_t>&,
                                                const std::vector<float>&) {
  throw std::logic_error("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace engine
