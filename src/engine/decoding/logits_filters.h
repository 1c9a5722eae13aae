#pragma once
// Logits filters: rules that forbid tokens before each token is sampled, by writing
// half-precision negative infinity into their logits. The decoding loop runs the caller's
// filters first, then the built-in ones of the window:
//
//   SuppressTokensFilter   a fixed list of ids, every step
//   SuppressBlankFilter    blank and end-of-text at the first sampled position only
//   TimestampRulesFilter   timestamps come in pairs, never go back, and win when their total
//                          probability beats every single text token
//   LanguageLogitsFilter   everything but language tokens (language detection)
//
// Logits are [1, 1, V] half-precision arrays; a filter changes them in place and returns the
// same handle. A filter never writes outside the logits: ids below 0 or at/after V are skipped
// and ranges are clamped to [0, V) (small test vocabularies can put timeTokenBegin past V).
// Filters are immutable after construction and may serve any number of steps and threads.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "engine/models/vevader_tokenizer.h"
#include "ml/multi_array.h"

namespace engine {

class LogitsFiltering {
 public:
  virtual ~LogitsFiltering() = default;
  // `tokens` is the whole sequence so far, prompt included.
  virtual ml::MultiArray filterLogits(ml::MultiArray logits,
                                      const std::vector<std::int64_t>& tokens) const = 0;
};

class SuppressTokensFilter : public LogitsFiltering {
 public:
  explicit SuppressTokensFilter(std::vector<std::int64_t> suppressTokens);
  ml::MultiArray filterLogits(ml::MultiArray logits,
                              const std::vector<std::int64_t>& tokens) const override;
  const std::vector<std::int64_t>& suppressTokens() const { return suppressTokens_; }

 private:
  std::vector<std::int64_t> suppressTokens_;
};

class SuppressBlankFilter : public LogitsFiltering {
 public:
  // `sampleBegin` is the number of tokens in the sequence when the first token is sampled:
  // the prompt's length.
  SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin);
  ml::MultiArray filterLogits(ml::MultiArray logits,
                              const std::vector<std::int64_t>& tokens) const override;
  std::int64_t sampleBegin() const { return sampleBegin_; }

 private:
  SpecialTokens specialTokens_;
  std::int64_t sampleBegin_;
};

class TimestampRulesFilter : public LogitsFiltering {
 public:
  // maxInitialTimestampIndex is kept for callers; no rule reads it.
  TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                       std::optional<std::int64_t> maxInitialTimestampIndex,
                       bool isModelMultilingual);
  ml::MultiArray filterLogits(ml::MultiArray logits,
                              const std::vector<std::int64_t>& tokens) const override;

  std::int64_t sampleBegin() const { return sampleBegin_; }
  std::optional<std::int64_t> maxInitialTimestampIndex() const { return maxInitialTimestampIndex_; }

 private:
  // Where sampled tokens start: for a multilingual model right after a task token among the
  // first three tokens (nullopt when there is none), else sampleBegin.
  std::optional<std::int64_t> sampleBeginFor(const std::vector<std::int64_t>& tokens) const;

  SpecialTokens specialTokens_;
  std::int64_t sampleBegin_;
  std::optional<std::int64_t> maxInitialTimestampIndex_;
  bool isModelMultilingual_;
};

class LanguageLogitsFilter : public LogitsFiltering {
 public:
  LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, std::int64_t logitsDim,
                       std::int64_t sampleBegin);
  ml::MultiArray filterLogits(ml::MultiArray logits,
                              const std::vector<std::int64_t>& tokens) const override;

  // The ids of [0, logitsDim) that are not language tokens, ascending.
  static std::vector<std::int64_t> getNonLanguageTokenIndexes(
      std::int64_t logitsDim, const std::set<std::int64_t>& allLanguageTokens);

  const std::set<std::int64_t>& allLanguageTokens() const { return allLanguageTokens_; }
  std::int64_t logitsDim() const { return logitsDim_; }
  const std::vector<std::int64_t>& nonLanguageTokenIndexes() const {
    return nonLanguageTokenIndexes_;
  }

 private:
  std::set<std::int64_t> allLanguageTokens_;
  std::int64_t logitsDim_;
  std::int64_t sampleBegin_;
  std::vector<std::int64_t> nonLanguageTokenIndexes_;
};

namespace internal {
// Whether the total probability of the timestamp tokens [timeTokenBegin, V) exceeds that of
// the most likely other token: log-sum-exp of the one side against the maximum of the other
// (equal values give false). Single precision, over the logits as filtered so far.
bool timestampMassBeatsText(const ml::MultiArray& logits, std::int64_t timeTokenBegin);
}  // namespace internal

}  // namespace engine
