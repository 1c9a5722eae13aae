/*
 * Filters that steer decoding by setting the logits of forbidden tokens to negative infinity
 * before the next token is chosen. Each filter takes the logits and the tokens so far, decides
 * from the token count or content whether it applies, and writes through LastDimension, which
 * hides the element type and stride. The timestamp filter works in two stages: it masks what the
 * pairing and ordering rules forbid, then compares what is left of the timestamps with what is
 * left of the text.
 */
#include "engine/decoding/logits_filters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/decoding/vector_math.h"

namespace engine {

namespace {

// Negative infinity becomes probability zero under softmax, and no finite logit can lose to it in
// a maximum.
constexpr ml::Half kMasked = ml::Half::negativeInfinity();
constexpr std::int64_t kTaskTokenSearchLength = 3;  // start, language, task

// The last dimension of [1, 1, V] logits as a strided run of V values: where filters write.
//   LastDimension row(logits);  row.mask(220);  row.maskRange(0, 50257);
class LastDimension {
 public:
  // half_ doubles as the type switch: non-null means direct strided access, null means going
  // through value() and setValue() by index. The array is held by reference and must outlive this
  // view.
  explicit LastDimension(ml::MultiArray& logits)
      : logits_(logits),
        size_(logits.shape().back()),
        stride_(logits.strides().back()),
        half_(logits.dataType() == ml::MultiArrayDataType::float16 ? logits.dataAs<ml::Half>()
                                                                   : nullptr) {}

  std::int64_t size() const { return size_; }

  // Ids outside [0, V) are not in the logits: nothing to forbid.
  void mask(std::int64_t id) {
    if (id < 0 || id >= size_) return;
    if (half_) {
      half_[id * stride_] = kMasked;
    } else {
      logits_.setValue(id, static_cast<double>(kMasked.toFloat()));
    }
  }
  void maskRange(std::int64_t begin, std::int64_t end) {
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min(end, size_);
    for (std::int64_t id = begin; id < end; ++id) mask(id);
  }
  // Hands the values of [begin, end) to `visit` as floats, a chunk at a time (converted in
  // bulk when the logits are contiguous half precision).
  template <typename Visit>
  void forEachChunk(std::int64_t begin, std::int64_t end, Visit&& visit) const {
    // A range of 1100 values arrives as chunks of 512, 512 and 76. The buffer is reused, so
    // `visit` must not keep the pointer, and an empty range never calls it.
    constexpr std::int64_t kChunk = 512;
    float buffer[kChunk];
    for (std::int64_t at = begin; at < end; at += kChunk) {
      std::int64_t count = std::min(kChunk, end - at);
      if (half_ && stride_ == 1) {
        ml::convertHalfToFloat(half_ + at, buffer, static_cast<std::size_t>(count));
      } else {
        for (std::int64_t i = 0; i < count; ++i) buffer[i] = value(at + i);
      }
      visit(buffer, count);
    }
  }
  float value(std::int64_t id) const {
    return half_ ? half_[id * stride_].toFloat() : static_cast<float>(logits_.value(id));
  }

 private:
  ml::MultiArray& logits_;
  std::int64_t size_;
  std::int64_t stride_;
  ml::Half* half_;
};

}  // namespace

SuppressTokensFilter::SuppressTokensFilter(std::vector<std::int64_t> suppressTokens)
    : suppressTokens_(std::move(suppressTokens)) {}

ml::MultiArray SuppressTokensFilter::filterLogits(ml::MultiArray logits,
                                                  const std::vector<std::int64_t>&) const {
  LastDimension row(logits);
  for (std::int64_t id : suppressTokens_) row.mask(id);
  return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin) {}

ml::MultiArray SuppressBlankFilter::filterLogits(ml::MultiArray logits,
                                                 const std::vector<std::int64_t>& tokens) const {
  // Equality, not a minimum: the blank and end tokens are forbidden only for the first sampled
  // token and are allowed again afterwards.
  if (static_cast<std::int64_t>(tokens.size()) != sampleBegin_) return logits;
  LastDimension row(logits);
  row.mask(specialTokens_.whitespaceToken);
  row.mask(specialTokens_.endToken);
  return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                                           std::optional<std::int64_t> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens_(specialTokens),
      sampleBegin_(sampleBegin),
      maxInitialTimestampIndex_(maxInitialTimestampIndex),
      isModelMultilingual_(isModelMultilingual) {}

// Finds where sampled tokens start, which in a multilingual prompt is right after the task token
// but never before sampleBegin_. With the task token at index 2, a sampleBegin_ of 1 gives 3 and a
// sampleBegin_ of 5 gives 5. No task token among the first three gives nullopt, and filterLogits
// then leaves the logits alone.
std::optional<std::int64_t> TimestampRulesFilter::sampleBeginFor(
    const std::vector<std::int64_t>& tokens) const {
  if (!isModelMultilingual_) return sampleBegin_;
  std::int64_t searched =
      std::min<std::int64_t>(kTaskTokenSearchLength, static_cast<std::int64_t>(tokens.size()));
  for (std::int64_t i = 0; i < searched; ++i) {
    std::int64_t token = tokens[static_cast<std::size_t>(i)];
    if (token == specialTokens_.transcribeToken || token == specialTokens_.translateToken) {
      return std::max(i + 1, sampleBegin_);
    }
  }
  return std::nullopt;
}

ml::MultiArray TimestampRulesFilter::filterLogits(ml::MultiArray logits,
                                                  const std::vector<std::int64_t>& tokens) const {
  std::optional<std::int64_t> begin = sampleBeginFor(tokens);
  auto count = static_cast<std::int64_t>(tokens.size());
  // When count equals *begin, nothing has been sampled yet, so the pairing and ordering rules are
  // skipped and only the no-timestamps mask and the final comparison apply.
  if (!begin || count < *begin) return logits;
  LastDimension row(logits);
  const std::int64_t timeBegin = specialTokens_.timeTokenBegin;
  row.mask(specialTokens_.noTimestampsToken);
  if (count > *begin) {
    auto isTimestamp = [&](std::int64_t position) {
      return tokens[static_cast<std::size_t>(position)] >= timeBegin;
    };
    bool lastWasTimestamp = isTimestamp(count - 1);
    // With a single sampled token there is no penultimate one, and it counts as a timestamp. An
    // opening timestamp is therefore treated like a finished pair, and text has to follow it.
    bool penultimateWasTimestamp = count - *begin < 2 || isTimestamp(count - 2);
    if (lastWasTimestamp) {
      if (penultimateWasTimestamp) {
        row.maskRange(timeBegin, row.size());  // a text token must follow a pair
      } else {
        row.maskRange(0, specialTokens_.endToken);  // a lone timestamp closes its pair or ends
      }
    }
    // The scan starts at *begin so prompt tokens don't count, and the latest timestamp wins.
    std::optional<std::int64_t> lastTimestamp;
    for (std::int64_t i = *begin; i < count; ++i) {
      if (isTimestamp(i)) lastTimestamp = tokens[static_cast<std::size_t>(i)];
    }
    if (lastTimestamp) {
      // Timestamps never go back; one that directly follows text may repeat once.
      bool mayRepeat = lastWasTimestamp && !penultimateWasTimestamp;
      // With timeBegin 100 and last timestamp 105, a repeat masks 100 to 104 and leaves 105 open;
      // otherwise 105 is masked too and the next one is at least 106.
      row.maskRange(timeBegin, mayRepeat ? *lastTimestamp : *lastTimestamp + 1);
    }
  }
  // Must run after the masks above, since tokens already forbidden should not add to either side.
  if (internal::timestampMassBeatsText(logits, timeBegin)) row.maskRange(0, timeBegin);
  return logits;
}

LanguageLogitsFilter::LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens,
                                           std::int64_t logitsDim, std::int64_t sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)),
      logitsDim_(logitsDim),
      sampleBegin_(sampleBegin),
      nonLanguageTokenIndexes_(getNonLanguageTokenIndexes(logitsDim, allLanguageTokens_)) {}

// Collects the complement once, so each step only walks a list: a logitsDim of 5 with language
// tokens 1 and 3 gives 0, 2, 4.
std::vector<std::int64_t> LanguageLogitsFilter::getNonLanguageTokenIndexes(
    std::int64_t logitsDim, const std::set<std::int64_t>& allLanguageTokens) {
  std::vector<std::int64_t> indexes;
  for (std::int64_t id = 0; id < logitsDim; ++id) {
    if (!allLanguageTokens.contains(id)) indexes.push_back(id);
  }
  return indexes;
}

ml::MultiArray LanguageLogitsFilter::filterLogits(ml::MultiArray logits,
                                                  const std::vector<std::int64_t>& tokens) const {
  // Unlike the blank filter, this applies at every step from sampleBegin_ on.
  if (static_cast<std::int64_t>(tokens.size()) < sampleBegin_) return logits;
  LastDimension row(logits);
  for (std::int64_t id : nonLanguageTokenIndexes_) row.mask(id);
  return logits;
}

namespace internal {

// Tests whether all timestamps together are likelier than the best single text token. Two
// timestamps at 1.0 give 1.0 + log(2), about 1.69, which beats a text maximum of 1.5 although
// neither does alone.
bool timestampMassBeatsText(const ml::MultiArray& logits, std::int64_t timeTokenBegin) {
  auto& array = const_cast<ml::MultiArray&>(logits);  // read only
  LastDimension row(array);
  std::int64_t split = std::clamp<std::int64_t>(timeTokenBegin, 0, row.size());
  if (split == row.size()) return false;  // no timestamp tokens in these logits
  // Both sides share the softmax normaliser, so comparing in logit space is the same test.
  float textMax = -std::numeric_limits<float>::infinity();
  row.forEachChunk(0, split, [&](const float* values, std::int64_t count) {
    float chunkMax = internal::maximum({values, static_cast<std::size_t>(count)});
    textMax = chunkMax > textMax ? chunkMax : textMax;
  });
  float timestampMax = -std::numeric_limits<float>::infinity();
  row.forEachChunk(split, row.size(), [&](const float* values, std::int64_t count) {
    float chunkMax = internal::maximum({values, static_cast<std::size_t>(count)});
    timestampMax = chunkMax > timestampMax ? chunkMax : timestampMax;
  });
  // When every timestamp is masked the maximum is negative infinity, and using it as the offset
  // below would produce NaN.
  if (!std::isfinite(timestampMax)) return false;
  float sum = 0;
  row.forEachChunk(split, row.size(), [&](const float* values, std::int64_t count) {
    sum += internal::sumOfExp({values, static_cast<std::size_t>(count)}, timestampMax);
  });
  // The exponentials were taken relative to timestampMax to avoid overflow, so it is added back
  // here.
  float logSumExp = timestampMax + std::log(sum);
  return logSumExp > textMax;
}

}  // namespace internal

}  // namespace engine
