#pragma once
// TranscriptionResult: what a transcription call returns (text, segments, language, timings
// and, for a piece of split audio, its offset in seconds). Results are read and updated from
// several tasks at once, so every field sits behind a lock of its own:
//
//   text_      [lock] std::string
//   segments_  [lock] std::vector<TranscriptionSegment>
//   language_  [lock] std::string
//   timings_   [lock] TranscriptionTimings
//   seekTime_  [lock] std::optional<float>
//
// Each read copies under the field's lock, each write replaces under it, and each modify is
// one critical section, so concurrent modifications never lose an update. Two fields read one
// after the other need not belong to the same moment.
//
// JSON: {"text", "segments", "language", "timings", "seekTime"} in that order; an absent seek
// time is written as null and all five keys are required on reading. TranscriptionResultStruct
// is the lock-free value copy with the same keys, whose absent seek time is left out.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/json_coding.h"
#include "engine/core/locks.h"
#include "engine/core/segments.h"
#include "engine/core/timings.h"

namespace engine {

class TranscriptionResult {
 public:
  TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                      std::string language, TranscriptionTimings timings,
                      std::optional<float> seekTime = std::nullopt);
  virtual ~TranscriptionResult() = default;
  TranscriptionResult(const TranscriptionResult&) = delete;
  TranscriptionResult& operator=(const TranscriptionResult&) = delete;

  virtual std::string text() const;
  virtual void setText(std::string text);
  virtual void modifyText(const std::function<void(std::string&)>& change);

  virtual std::vector<TranscriptionSegment> segments() const;
  virtual void setSegments(std::vector<TranscriptionSegment> segments);
  virtual void modifySegments(
      const std::function<void(std::vector<TranscriptionSegment>&)>& change);

  virtual std::string language() const;
  virtual void setLanguage(std::string language);
  virtual void modifyLanguage(const std::function<void(std::string&)>& change);

  virtual TranscriptionTimings timings() const;
  virtual void setTimings(TranscriptionTimings timings);
  virtual void modifyTimings(const std::function<void(TranscriptionTimings&)>& change);

  virtual std::optional<float> seekTime() const;
  virtual void setSeekTime(std::optional<float> seekTime);
  virtual void modifySeekTime(const std::function<void(std::optional<float>&)>& change);

  // The words of every segment, in segment order; segments without words add nothing.
  std::vector<WordTiming> allWords() const;

  // One debug line per segment: "[Segment 0] [0.00 --> 2.50] text".
  virtual void logSegments() const;
  // The timing report at info level.
  virtual void logTimings() const;
  // The report that logTimings() emits.
  std::string timingReport() const;

  // Each field is encoded under its own lock. Throws JsonEncodingError for non-finite numbers.
  virtual Json toJson() const;
  static std::shared_ptr<TranscriptionResult> fromJson(const Json& json);

 private:
  TranscriptionPropertyLock<std::string> text_;
  TranscriptionPropertyLock<std::vector<TranscriptionSegment>> segments_;
  TranscriptionPropertyLock<std::string> language_;
  TranscriptionPropertyLock<TranscriptionTimings> timings_;
  TranscriptionPropertyLock<std::optional<float>> seekTime_;
};

struct TranscriptionResultStruct {
  std::string text{};
  std::vector<TranscriptionSegment> segments{};
  std::string language{};
  TranscriptionTimings timings{};
  std::optional<float> seekTime{};

  Json toJson() const;
  static TranscriptionResultStruct fromJson(const Json& json);
  bool operator==(const TranscriptionResultStruct&) const = default;
};

namespace internal {

// The multi-line timing report of `timings` for a transcript of `totalTokens` tokens.
std::string timingReport(const TranscriptionTimings& timings, std::int64_t totalTokens);
// "%.<precision>f" of `value`, with NaN always written "nan" whatever its sign bit.
std::string fixed(double value, int precision);

}  // namespace internal
}  // namespace engine
