#pragma once
// Token sampling: turning one decoding step's logits into the next token.
//
// TokenSampling is the interface the decoding loop calls: update() once per step with the
// caller's token and log-probability lists (the sampler keeps no history; it returns the lists
// with one entry appended), finalize() once when the pass ends. GreedyTokenSampler takes the
// arg-max at temperature 0 and otherwise draws from the `topK` most probable tokens of the
// temperature-scaled softmax:
//
//   GreedyTokenSampler sampler(ml::Half(0.0f), specialTokens.endToken, options);
//   SamplingResult r = sampler.update(tokens, logits, logProbs);  // r.tokens = tokens + [t]
//   r = sampler.finalize(r.tokens, r.logProbs);                    // ends with endToken
//
// The recorded log-probability is ln p(token) under the scaled softmax over the whole
// vocabulary (not renormalised over the top k). Arithmetic is 32-bit float; the scaled logits
// are rounded to half precision as the model's own values are. Random draws come from an
// injectable RandomSource (the system generator by default), so tests can script them.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/decoding_options.h"
#include "ml/half.h"
#include "ml/multi_array.h"

namespace engine {

struct SamplingResult {
  std::vector<std::int64_t> tokens{};
  std::vector<float> logProbs{};
  bool completed = false;
};

class TokenSampling {
 public:
  virtual ~TokenSampling() = default;
  virtual SamplingResult update(const std::vector<std::int64_t>& tokens,
                                const ml::MultiArray& logits,
                                const std::vector<float>& logProbs) = 0;
  virtual SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                                  const std::vector<float>& logProbs) = 0;
};

// A source of uniform 32-bit floats in [0, upperBound) for a finite upperBound > 0.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual float uniform(float upperBound) = 0;
};

// Seeded from the system's entropy source; one per sampler, so never shared between threads.
std::unique_ptr<RandomSource> makeSystemRandomSource();

class GreedyTokenSampler : public TokenSampling {
 public:
  GreedyTokenSampler(ml::Half temperature, std::int64_t eotToken, DecodingOptions decodingOptions,
                     std::unique_ptr<RandomSource> random = makeSystemRandomSource());

  // Appends the sampled token and its log-probability; completed when it is eotToken. A top-k
  // of 0 or less, or beyond the vocabulary, is clamped to 1 ... vocabulary. Logits that give
  // no usable distribution (every logit masked, NaN) fall back to the arg-max, logged.
  SamplingResult update(const std::vector<std::int64_t>& tokens, const ml::MultiArray& logits,
                        const std::vector<float>& logProbs) override;
  // Appends eotToken with log-probability 0 unless the tokens already end with it.
  SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                          const std::vector<float>& logProbs) override;

  ml::Half temperature;
  std::int64_t eotToken;
  DecodingOptions decodingOptions;

 private:
  struct Sample {
    std::int64_t token = 0;
    float logProb = 0;
  };
  Sample sample(const ml::MultiArray& logits);

  std::unique_ptr<RandomSource> random_;
  // Scratch buffers reused from step to step: no allocation per token after the first.
  std::vector<float> scaled_;
  std::vector<float> exps_;
  std::vector<std::int32_t> order_;
};

// A placeholder for beam search: fields, construction and reset only. update() and finalize()
// throw std::logic_error ("Not implemented: ...").
class BeamSearchTokenSampler : public TokenSampling {
 public:
  // Throws std::invalid_argument "Invalid beam size <b> or patience <p>" when
  // beamSize × patience truncates to 0 or less (or is not a finite integer).
  BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience = 1);

  void reset() { finishedSequences.clear(); }
  SamplingResult update(const std::vector<std::int64_t>& tokens, const ml::MultiArray& logits,
                        const std::vector<float>& logProbs) override;
  SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                          const std::vector<float>& logProbs) override;

  std::int64_t beamSize;
  std::int64_t eotToken;
  float patience;
  std::int64_t maxCandidates;
  std::vector<float> finishedSequences;
};

}  // namespace engine
