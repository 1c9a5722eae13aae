/*
 * Implements the result of a transcription, its JSON forms and its timing report.
 * TranscriptionResult keeps each of its five fields in a wrapper of its own, and goes through that
 * wrapper's get, set, modify or read for every access. Nothing here holds two fields at once, so a
 * method that visits several of them may see a change made in between. TranscriptionResultStruct
 * is the plain counterpart and shares the segment and seek time helpers. The report is laid out by
 * a free function from a copy of the timings and a token count.
 */
#include "engine/core/transcription_result.h"

#include <cmath>
#include <utility>

#include "base/number_format.h"
#include "engine/core/logging.h"

namespace engine {

namespace {

// Both widths must exceed the longest label of their block, since padded cuts off what does not
// fit. The longest are "Decoding Full Loop:" with 19 characters and "- Decoding Loop
// (Avg/window):" with 29.
constexpr std::size_t kStageLabelWidth = 21;
constexpr std::size_t kSummaryLabelWidth = 31;
constexpr double kMillisecondsPerSecond = 1000.0;

// The label padded with blanks (or cut) to exactly `width` characters.
std::string padded(std::string_view label, std::size_t width) {
  // The width is counted in bytes, which equals characters only for ASCII labels.
  std::string text(label.substr(0, width));
  text.resize(width, ' ');
  return text;
}

Json segmentsJson(const std::vector<TranscriptionSegment>& segments) {
  Json array = Json::array();
  for (const TranscriptionSegment& segment : segments) array.push_back(segment.toJson());
  return array;
}

std::vector<TranscriptionSegment> segmentsFromJson(const internal::JsonObjectReader& in) {
  const Json& array = in.require("segments");
  if (!array.is_array()) in.fail("segments", "Expected an array");
  std::vector<TranscriptionSegment> segments;
  segments.reserve(array.size());
  for (const Json& segment : array) segments.push_back(TranscriptionSegment::fromJson(segment));
  return segments;
}

// Gives nullopt for a missing key as well as for null; a caller that insists on the key must check
// for it first.
std::optional<float> seekTimeFromJson(const internal::JsonObjectReader& in) {
  if (const Json* value = in.optional("seekTime")) {
    return internal::decodeFloat(*value, "key \"seekTime\"");
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

std::string fixed(double value, int precision) {
  return base::formatFixed(printable(value), precision);
}

std::string timingReport(const TranscriptionTimings& t, std::int64_t totalTokens) {
  // The base for the percentages, in milliseconds, while the stage times are passed in seconds. It
  // is the larger of the two totals, so a decoding loop of 2 s with a pipeline time still at 0
  // gives 2000 and not 0.
  double full =
      kMillisecondsPerSecond * (t.decodingLoop <= t.fullPipeline ? t.fullPipeline : t.decodingLoop);
  // Each line begins with its own newline, so the report ends without one.
  auto stage = [&](std::string_view label, double seconds, double runs) {
    std::string line(1, '\n');
    line.append(padded(label, kStageLabelWidth))
        .append(Logging::formatTimeWithPercentage(seconds, runs, full));
    return line;
  };
  auto summary = [&](std::string_view label, const std::string& value, std::string_view unit) {
    std::string line(1, '\n');
    line.append(padded(label, kSummaryLabelWidth)).append(value).append(unit);
    return line;
  };
  double realTimeFactor = t.fullPipeline / t.inputAudioSeconds;

  std::string report = "---- Transcription Timings ----";
  // Stages that have no run counter are passed a count of 1.
  report += stage("Audio Load:", t.audioLoading, 1);
  report += stage("Audio Processing:", t.audioProcessing, t.totalAudioProcessingRuns);
  report += stage("Mels:", t.logmels, t.totalLogmelRuns);
  report += stage("Encoding:", t.encoding, t.totalEncodingRuns);
  report += stage("Matrices Init:", t.decodingInit, 1);
  report += stage("Prefill:", t.prefill, 1);
  report += stage("Decoding:", t.decodingPredictions, t.totalDecodingLoops);
  report += stage("Non-inference:", t.decodingNonPrediction, t.totalDecodingLoops);
  report += stage("- Logit Filtering:", t.decodingFiltering, t.totalDecodingLoops);
  report += stage("- Sampling:", t.decodingSampling, t.totalDecodingLoops);
  report += stage("- Kv Caching:", t.decodingKvCaching, t.totalKVUpdateRuns);
  report += stage("- Word Timestamps:", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns);
  // The windowing time is shown without the word timestamp time, which has the line above to
  // itself: 1.5 s of windowing with 0.5 s of timestamps shows 1.0 s here.
  report +=
      stage("- Windowing:", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows);
  report += stage("Fallbacks:", t.decodingFallback, t.totalDecodingFallbacks);
  report += stage("Decoding Full Loop:", t.decodingLoop, t.totalDecodingLoops);
  report += "\n" + std::string(kSummaryLabelWidth, '-');
  report += summary("Model Load Time:", fixed(t.modelLoading, 2), " seconds");
  report += summary("- Prewarm:", fixed(t.prewarmLoadTime, 2), " seconds");
  report += summary("- Encoder:", fixed(t.encoderLoadTime, 2), " seconds");
  report += summary("- Decoder:", fixed(t.decoderLoadTime, 2), " seconds");
  report += summary("- Tokenizer:", fixed(t.tokenizerLoadTime, 2), " seconds");
  report += summary("Inference Duration (Global):", fixed(t.fullPipeline, 2), " seconds");
  // The average is per audio processing run, the same count that the next line shows as windows.
  // With no runs the floating-point division gives NaN or infinity instead of trapping, and fixed
  // passes the value through printable before formatting.
  report += summary("- Decoding Loop (Avg/window):",
                    fixed(t.decodingLoop / t.totalAudioProcessingRuns, 2), " seconds");
  report += summary("- Audio Windows:", fixed(t.totalAudioProcessingRuns, 2), "");
  // Both times start at the same greatest double, so a record that was never started gives a
  // difference of 0.
  report +=
      summary("Time to first token:", fixed(t.firstTokenTime - t.pipelineStart, 2), " seconds");
  report += summary("Total Tokens:", std::to_string(totalTokens), "");
  report +=
      summary("Tokens per Second:", fixed(t.totalDecodingLoops / t.fullPipeline, 2), " tok/s");
  report += summary("Real Time Factor:", fixed(realTimeFactor, 3), "");
  // The inverse of the line above: 5 s of work on 20 s of audio gives a real time factor of 0.250
  // and a speed factor of 4.000.
  report += summary("Speed Factor:", fixed(1 / realTimeFactor, 3), "");
  report += summary("Fallbacks:", base::formatDouble(t.totalDecodingFallbacks), "");
  return report;
}

}  // namespace internal

// Text, segments and language are taken by value and moved on, so a caller that passes temporaries
// avoids copying them.
TranscriptionResult::TranscriptionResult(std::string text,
                                         std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

// The getters return by value, so changing what they return leaves the result itself untouched.
std::string TranscriptionResult::text() const {
  return text_.get();
}
void TranscriptionResult::setText(std::string text) {
  text_.set(std::move(text));
}
// Changes the text in place within one call on the wrapper. Calling text() and then setText()
// instead could overwrite a change made between the two; the same holds for the other modify
// methods.
void TranscriptionResult::modifyText(const std::function<void(std::string&)>& change) {
  text_.modify(change);
}

std::vector<TranscriptionSegment> TranscriptionResult::segments() const {
  return segments_.get();
}
void TranscriptionResult::setSegments(std::vector<TranscriptionSegment> segments) {
  segments_.set(std::move(segments));
}
void TranscriptionResult::modifySegments(
    const std::function<void(std::vector<TranscriptionSegment>&)>& change) {
  segments_.modify(change);
}

std::string TranscriptionResult::language() const {
  return language_.get();
}
void TranscriptionResult::setLanguage(std::string language) {
  language_.set(std::move(language));
}
void TranscriptionResult::modifyLanguage(const std::function<void(std::string&)>& change) {
  language_.modify(change);
}

TranscriptionTimings TranscriptionResult::timings() const {
  return timings_.get();
}
void TranscriptionResult::setTimings(TranscriptionTimings timings) {
  timings_.set(timings);
}
void TranscriptionResult::modifyTimings(const std::function<void(TranscriptionTimings&)>& change) {
  timings_.modify(change);
}

std::optional<float> TranscriptionResult::seekTime() const {
  return seekTime_.get();
}
void TranscriptionResult::setSeekTime(std::optional<float> seekTime) {
  seekTime_.set(seekTime);
}
void TranscriptionResult::modifySeekTime(const std::function<void(std::optional<float>&)>& change) {
  seekTime_.modify(change);
}

std::vector<WordTiming> TranscriptionResult::allWords() const {
  std::vector<WordTiming> words;
  // Reading in place copies only the words and not the whole segments with their tokens and
  // log-probabilities. Segments without word timings add nothing, and the order of segments and
  // words is kept.
  segments_.read([&](const std::vector<TranscriptionSegment>& segments) {
    for (const TranscriptionSegment& segment : segments) {
      if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
    }
  });
  return words;
}

void TranscriptionResult::logSegments() const {
  // Tested first so that the segments are not copied when debug messages are dropped.
  if (!Logging::shared().passes(Logging::MessageType::debug)) return;
  std::vector<TranscriptionSegment> segments = segments_.get();  // log outside the lock
  for (std::size_t i = 0; i < segments.size(); ++i) {
    Logging::debug("[Segment " + std::to_string(i) + "] [" + internal::fixed(segments[i].start, 2) +
                   " --> " + internal::fixed(segments[i].end, 2) + "] " + segments[i].text);
  }
}

std::string TranscriptionResult::timingReport() const {
  // Counts the tokens without copying the segments: two segments with 3 and 5 tokens give 8. The
  // timings are fetched afterwards in a separate access.
  std::int64_t totalTokens = segments_.read([](const std::vector<TranscriptionSegment>& segments) {
    std::int64_t count = 0;
    for (const TranscriptionSegment& segment : segments) {
      count += static_cast<std::int64_t>(segment.tokens.size());
    }
    return count;
  });
  return internal::timingReport(timings_.get(), totalTokens);
}

void TranscriptionResult::logTimings() const {
  // Saves building the whole report when info messages are dropped.
  if (!Logging::shared().passes(Logging::MessageType::info)) return;
  Logging::info(timingReport());
}

Json TranscriptionResult::toJson() const {
  Json json = Json::object();
  json["text"] = text_.read([](const std::string& text) { return Json(text); });
  json["segments"] = segments_.read(segmentsJson);
  json["language"] = language_.read([](const std::string& language) { return Json(language); });
  json["timings"] = timings_.read([](const TranscriptionTimings& t) { return t.toJson(); });
  // An absent seek time is written as null rather than left out, because fromJson below requires
  // the key.
  json["seekTime"] = seekTime_.read([](const std::optional<float>& seekTime) {
    return seekTime ? internal::encodeFloat(*seekTime, "seekTime") : Json(nullptr);
  });
  return json;
}

std::shared_ptr<TranscriptionResult> TranscriptionResult::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "TranscriptionResult");
  // Everything is read into locals first, so a read that throws leaves no half-filled result
  // behind.
  std::string text = in.string("text");
  std::vector<TranscriptionSegment> segments = segmentsFromJson(in);
  std::string language = in.string("language");
  TranscriptionTimings timings = TranscriptionTimings::fromJson(in.require("timings"));
  in.require("seekTime");  // must be present, though it may be null
  std::optional<float> seekTime = seekTimeFromJson(in);
  return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments),
                                               std::move(language), timings, seekTime);
}

Json TranscriptionResultStruct::toJson() const {
  Json json = Json::object();
  json["text"] = text;
  json["segments"] = segmentsJson(segments);
  json["language"] = language;
  json["timings"] = timings.toJson();
  // Here an absent seek time leaves the key out. TranscriptionResult::fromJson does not accept
  // such JSON, while the struct's own fromJson reads both forms.
  if (seekTime) json["seekTime"] = internal::encodeFloat(*seekTime, "seekTime");
  return json;
}

TranscriptionResultStruct TranscriptionResultStruct::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "TranscriptionResultStruct");
  TranscriptionResultStruct result;
  result.text = in.string("text");
  result.segments = segmentsFromJson(in);
  result.language = in.string("language");
  result.timings = TranscriptionTimings::fromJson(in.require("timings"));
  result.seekTime = seekTimeFromJson(in);
  return result;
}

}  // namespace engine
