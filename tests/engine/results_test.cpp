/*
 * These tests fix the behaviour of what a transcription returns: timings and their derived
 * figures, the text report, segments with their words, and the result object that holds them
 * together. Most build a value with the two small helpers, send it through a report, JSON or a
 * comparison, and check the exact outcome, including the order of keys and the width of columns.
 * JSON checks go both ways, and cover missing keys, wrong types and non-finite numbers. One test
 * shares a single result between threads to check that each modification is atomic, and the
 * logging tests depend on the level their log capture is opened with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/segments.h"
#include "engine/core/timings.h"
#include "engine/core/transcription_result.h"
#include "log_capture.h"

namespace engine {
namespace {

using engine_test::LogCapture;
using Level = Logging::LogLevel;

// Fields not passed in keep their defaults, so two segments made from equal arguments compare
// equal, and a test can vary just one field.
TranscriptionSegment segment(std::int64_t id, float start, float end, std::string text,
                             std::vector<std::int64_t> tokens = {}) {
  TranscriptionSegment s;
  s.id = id;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  s.tokens = std::move(tokens);
  return s;
}

// The single token 1 and the probability 0.9 are fixed, so words differ only in text and times.
// WordJsonRequiresEveryKey spells out both constants in its expected text.
WordTiming word(std::string text, float start, float end) {
  return WordTiming{std::move(text), {1}, start, end, 0.9f};
}

TEST(TranscriptionTimings, DefaultsAndDerivedValues) {
  TranscriptionTimings t;
  // The largest finite double marks a moment that has not come yet; it is the value of kNotYet
  // and, unlike infinity, can be written as JSON.
  EXPECT_EQ(t.pipelineStart, std::numeric_limits<double>::max());
  EXPECT_EQ(t.firstTokenTime, std::numeric_limits<double>::max());
  EXPECT_EQ(t.inputAudioSeconds, 0.001);
  // The pipeline time is still 0: 0 / 0.001 gives 0, while the other two figures divide by that 0
  // and are not finite. The small default audio length keeps this first division defined.
  EXPECT_EQ(t.realTimeFactor(), 0);
  EXPECT_FALSE(std::isfinite(t.speedFactor()));
  EXPECT_FALSE(std::isfinite(t.tokensPerSecond()));
  t.fullPipeline = 2;
  t.totalDecodingLoops = 10;
  t.inputAudioSeconds = 4;
  // 10 loops / 2 s = 5, 2 s / 4 s = 0.5, and 4 s / 2 s = 2. The rate counts decoding loops, not
  // the tokens in segments.
  EXPECT_EQ(t.tokensPerSecond(), 5);
  EXPECT_EQ(t.realTimeFactor(), 0.5);
  EXPECT_EQ(t.speedFactor(), 2);
}

TEST(TranscriptionTimings, JsonHasAllThirtyFourKeysAndRoundTrips) {
  TranscriptionTimings t;
  // A value away from its default in two fields, so the round trip below cannot pass by returning
  // untouched timings.
  t.decodingWordTimestamps = 2.5;
  t.totalDecodingWindows = 3;
  Json json = t.toJson();
  std::vector<std::string> keys;
  // The list is compared in order, so toJson has to write the keys in this sequence. A new,
  // renamed or moved key needs the same change here.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "pipelineStart",
                      "firstTokenTime",
                      "inputAudioSeconds",
                      "modelLoading",
                      "prewarmLoadTime",
                      "encoderLoadTime",
                      "decoderLoadTime",
                      "encoderSpecializationTime",
                      "decoderSpecializationTime",
                      "tokenizerLoadTime",
                      "audioLoading",
                      "audioProcessing",
                      "logmels",
                      "encoding",
                      "prefill",
                      "decodingInit",
                      "decodingLoop",
                      "decodingPredictions",
                      "decodingFiltering",
                      "decodingSampling",
                      "decodingFallback",
                      "decodingWindowing",
                      "decodingKvCaching",
                      "decodingWordTimestamps",
                      "decodingNonPrediction",
                      "totalAudioProcessingRuns",
                      "totalLogmelRuns",
                      "totalEncodingRuns",
                      "totalDecodingLoops",
                      "totalKVUpdateRuns",
                      "totalTimestampAlignmentRuns",
                      "totalDecodingFallbacks",
                      "totalDecodingWindows",
                      "fullPipeline",
                  }));
  // Each key holds its own field (a swapped pair in the key table would still round-trip).
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Marks one key at a time with 42.5, which is not a default of any field. The value must
    // return under the same key after decoding and encoding, and the inequality shows that
    // comparison takes this field into account.
    TranscriptionTimings marked;
    Json one = marked.toJson();
    one[keys[i]] = 42.5;
    TranscriptionTimings decoded = TranscriptionTimings::fromJson(one);
    EXPECT_EQ(decoded.toJson()[keys[i]], 42.5) << keys[i];
    EXPECT_NE(decoded, marked) << keys[i];
  }
  EXPECT_EQ(json["decodingWordTimestamps"], 2.5);
  // Goes through text, so number formatting and parsing are part of the round trip.
  EXPECT_EQ(TranscriptionTimings::fromJson(Json::parse(json.dump())), t);

  // A missing key is an error and does not fall back to the field's default. The erase changes
  // json, so it comes after the checks that need the full object.
  json.erase("fullPipeline");
  EXPECT_THROW(TranscriptionTimings::fromJson(json), JsonDecodingError);
  Json wrongType = t.toJson();
  // A number given as a string is refused, not converted.
  wrongType["logmels"] = "1";
  EXPECT_THROW(TranscriptionTimings::fromJson(wrongType), JsonDecodingError);
  // JSON has no form for infinity, so encoding throws instead of writing something that cannot be
  // read back.
  t.encoding = std::numeric_limits<double>::infinity();
  EXPECT_THROW(t.toJson(), JsonEncodingError);
}

TEST(TranscriptionTimings, LabelledInitializerFillsFieldsInOrder) {
  // Designated initializers must follow the declaration order of TranscriptionTimingsInit. One
  // parameter has another name than its field: decodingTimestampAlignment ends up in
  // decodingWordTimestamps.
  TranscriptionTimings t(TranscriptionTimingsInit{
      .modelLoading = 1, .decodingTimestampAlignment = 2.5, .fullPipeline = 3});
  EXPECT_EQ(t.modelLoading, 1);
  EXPECT_EQ(t.decodingWordTimestamps, 2.5);
  EXPECT_EQ(t.fullPipeline, 3);
  // The first three fields are no parameters: they keep their defaults.
  EXPECT_EQ(t.pipelineStart, TranscriptionTimings::kNotYet);
  EXPECT_EQ(t.inputAudioSeconds, 0.001);
  EXPECT_EQ(t.toJson()["decodingWordTimestamps"], 2.5);
  // With no parameter given, the initializer must produce exactly the default timings.
  EXPECT_EQ(TranscriptionTimings(TranscriptionTimingsInit{}), TranscriptionTimings{});
}

TEST(TranscriptionTimings, GreatestFiniteDefaultsSurviveTheJsonText) {
  TranscriptionTimings t;
  std::string text = t.toJson().dump();
  // All 17 digits matter. Rounded up to 1.797693134862316e+308, the number would exceed the double
  // range and could not return as the same value.
  EXPECT_NE(text.find(R"("pipelineStart":1.7976931348623157e+308)"), std::string::npos) << text;
  TranscriptionTimings back = TranscriptionTimings::fromJson(Json::parse(text));
  EXPECT_EQ(back.pipelineStart, std::numeric_limits<double>::max());
  EXPECT_EQ(back.firstTokenTime, std::numeric_limits<double>::max());
  EXPECT_EQ(back, t);
}

TEST(TranscriptionProgress, OptionalFiguresStartAbsent) {
  // Only the first three members are given; the optional figures must start empty so that "not
  // known" differs from a real 0.
  TranscriptionProgress progress{TranscriptionTimings{}, "hi", {1, 2}};
  EXPECT_FALSE(progress.temperature.has_value());
  EXPECT_FALSE(progress.avgLogprob.has_value());
  EXPECT_FALSE(progress.compressionRatio.has_value());
  EXPECT_EQ(progress.windowId, 0);
  EXPECT_EQ(description(TranscriptionState::convertingAudio), "Converting Audio");
  EXPECT_EQ(description(TranscriptionState::transcribing), "Transcribing");
  EXPECT_EQ(description(TranscriptionState::finished), "Finished");
}

TEST(TranscriptionResult, TimingReportText) {
  TranscriptionTimings t;
  // The pipeline is the longer of the two totals, so percentages are taken against 2000 ms: audio
  // loading 500 / 2000 = 25%, and the decoding loop 1000 / 2000 = 50% at 1000 / 10 = 100 ms per
  // run.
  t.fullPipeline = 2.0;
  t.decodingLoop = 1.0;
  t.audioLoading = 0.5;
  // Also the divisor of the average per window: 1.0 s / 3 = 0.33. The report's "Audio Windows"
  // line shows this count, while totalDecodingWindows stays 0 in this test.
  t.totalAudioProcessingRuns = 3;
  t.totalDecodingLoops = 10;
  t.inputAudioSeconds = 4;
  t.totalDecodingFallbacks = 2;
  // The time to the first token is the difference of the two moments: 100.25 - 100 = 0.25 s.
  t.pipelineStart = 100;
  t.firstTokenTime = 100.25;
  t.modelLoading = 1.234;
  TranscriptionResult result(
      "", {segment(0, 0, 1, "a", {1, 2, 3}), segment(1, 1, 2, "b", {4, 5, 6, 7})}, "en", t);
  // Compared character by character, so padding and alignment are part of the contract. The 7
  // tokens are counted from the segments (3 + 4), whereas 5.00 tok/s comes from 10 loops over 2 s.
  // A stage with 0 runs shows 0.00 ms per run.
  const std::string expected =
      "---- Transcription Timings ----\n"
      "Audio Load:            500.00 ms /      1 runs (  500.00 ms/run) 25.00%\n"
      "Audio Processing:        0.00 ms /      3 runs (    0.00 ms/run)  0.00%\n"
      "Mels:                    0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
      "Encoding:                0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
      "Matrices Init:           0.00 ms /      1 runs (    0.00 ms/run)  0.00%\n"
      "Prefill:                 0.00 ms /      1 runs (    0.00 ms/run)  0.00%\n"
      "Decoding:                0.00 ms /     10 runs (    0.00 ms/run)  0.00%\n"
      "Non-inference:           0.00 ms /     10 runs (    0.00 ms/run)  0.00%\n"
      "- Logit Filtering:       0.00 ms /     10 runs (    0.00 ms/run)  0.00%\n"
      "- Sampling:              0.00 ms /     10 runs (    0.00 ms/run)  0.00%\n"
      "- Kv Caching:            0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
      "- Word Timestamps:       0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
      "- Windowing:             0.00 ms /      0 runs (    0.00 ms/run)  0.00%\n"
      "Fallbacks:               0.00 ms /      2 runs (    0.00 ms/run)  0.00%\n"
      "Decoding Full Loop:   1000.00 ms /     10 runs (  100.00 ms/run) 50.00%\n"
      "-------------------------------\n"
      "Model Load Time:               1.23 seconds\n"
      "- Prewarm:                     0.00 seconds\n"
      "- Encoder:                     0.00 seconds\n"
      "- Decoder:                     0.00 seconds\n"
      "- Tokenizer:                   0.00 seconds\n"
      "Inference Duration (Global):   2.00 seconds\n"
      "- Decoding Loop (Avg/window):  0.33 seconds\n"
      "- Audio Windows:               3.00\n"
      "Time to first token:           0.25 seconds\n"
      "Total Tokens:                  7\n"
      "Tokens per Second:             5.00 tok/s\n"
      "Real Time Factor:              0.500\n"
      "Speed Factor:                  2.000\n"
      "Fallbacks:                     2.0";
  EXPECT_EQ(result.timingReport(), expected);

  // The whole report arrives as one log entry with its line breaks inside, hence a list of one
  // string.
  LogCapture logs(Level::info);
  result.logTimings();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{expected});
}

TEST(TranscriptionResult, ReportUsesTheLongerOfLoopAndPipelineAsTotal) {
  TranscriptionTimings t;
  t.fullPipeline = 1.0;
  t.decodingLoop = 4.0;  // exceeds the pipeline: percentages against 4000 ms
  t.totalDecodingLoops = 1;
  TranscriptionResult result("", {}, "en", t);
  std::string report = result.timingReport();
  // 4000 of 4000 ms is 100%; measured against the 1 s pipeline it would read 400%.
  EXPECT_NE(report.find("Decoding Full Loop:   4000.00 ms /      1 runs ( 4000.00 ms/run) 100.00%"),
            std::string::npos)
      << report;
  // No segments means no tokens, although one decoding loop is counted. The check after this one
  // divides 4.0 s by zero windows and so expects "inf".
  EXPECT_NE(report.find("Total Tokens:                  0"), std::string::npos);
  // Zero windows: 0/0 reads "nan", never "-nan".
  EXPECT_NE(report.find("- Decoding Loop (Avg/window):  inf seconds"), std::string::npos);
  // The loop time is 0 here as well, which turns the average from 4 / 0 into 0 / 0.
  TranscriptionResult empty("", {}, "en", TranscriptionTimings{});
  EXPECT_NE(empty.timingReport().find("- Decoding Loop (Avg/window):  nan seconds"),
            std::string::npos);
}

TEST(TranscriptionResult, ReportOfUntouchedTimings) {
  // Nothing ran: every share is 0 of 0 ms and prints "nan" (never the C library's "-nan").
  const std::string stage = "0.00 ms /      1 runs (    0.00 ms/run)   nan%";
  // Three stages (audio load, matrices init, prefill) have a fixed count of 1 run even if nothing
  // happened; the others print their counters, which are 0 here.
  const std::string none = "0.00 ms /      0 runs (    0.00 ms/run)   nan%";
  // Both moments still hold the largest double, so their difference prints as 0.00 s. The speed
  // factor is 0.001 / 0, hence "inf", and the rate is 0 / 0, hence "nan".
  const std::string expected =
      "---- Transcription Timings ----\n"
      "Audio Load:              " +
      stage +
      "\n"
      "Audio Processing:        " +
      none +
      "\n"
      "Mels:                    " +
      none +
      "\n"
      "Encoding:                " +
      none +
      "\n"
      "Matrices Init:           " +
      stage +
      "\n"
      "Prefill:                 " +
      stage +
      "\n"
      "Decoding:                " +
      none +
      "\n"
      "Non-inference:           " +
      none +
      "\n"
      "- Logit Filtering:       " +
      none +
      "\n"
      "- Sampling:              " +
      none +
      "\n"
      "- Kv Caching:            " +
      none +
      "\n"
      "- Word Timestamps:       " +
      none +
      "\n"
      "- Windowing:             " +
      none +
      "\n"
      "Fallbacks:               " +
      none +
      "\n"
      "Decoding Full Loop:      " +
      none +
      "\n"
      "-------------------------------\n"
      "Model Load Time:               0.00 seconds\n"
      "- Prewarm:                     0.00 seconds\n"
      "- Encoder:                     0.00 seconds\n"
      "- Decoder:                     0.00 seconds\n"
      "- Tokenizer:                   0.00 seconds\n"
      "Inference Duration (Global):   0.00 seconds\n"
      "- Decoding Loop (Avg/window):  nan seconds\n"
      "- Audio Windows:               0.00\n"
      "Time to first token:           0.00 seconds\n"
      "Total Tokens:                  0\n"
      "Tokens per Second:             nan tok/s\n"
      "Real Time Factor:              0.000\n"
      "Speed Factor:                  inf\n"
      "Fallbacks:                     0.0";
  EXPECT_EQ(TranscriptionResult("", {}, "en", TranscriptionTimings{}).timingReport(), expected);
}

TEST(TranscriptionResult, LogSegmentsAtDebugOnly) {
  TranscriptionResult result("",
                             {segment(0, 0, 2.5f, " Hello"), segment(1, 2.5f, 3.125f, " there")},
                             "en", TranscriptionTimings{});
  {
    // Each capture has its own block, so only one is open at a time and its level alone decides
    // what is recorded. At info the segments add nothing and the timings add one entry.
    LogCapture logs(Level::info);
    result.logSegments();
    result.logTimings();
    EXPECT_EQ(logs.lines().size(), 1u);  // the timings only
  }
  {
    // At error level the timings are held back too.
    LogCapture logs(Level::error);
    result.logTimings();
    EXPECT_TRUE(logs.lines().empty());
  }
  LogCapture logs(Level::debug);
  result.logSegments();
  // Segment text is printed as it is: the leading space of " Hello" follows the separator, which
  // gives two spaces. 3.125 is exact in binary, so two decimals are a tie, and it goes to the even
  // digit: 3.12.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[Segment 0] [0.00 --> 2.50]  Hello",
                                                    "[Segment 1] [2.50 --> 3.12]  there"}));
}

TEST(TranscriptionResult, AllWordsInSegmentOrder) {
  TranscriptionSegment a = segment(0, 0, 1, "a");
  a.words = std::vector<WordTiming>{word(" one", 0, 0.5f), word(" two", 0.5f, 1)};
  // Its words stay absent, not empty; such a segment must be skipped without disturbing the order
  // of the words around it.
  TranscriptionSegment b = segment(1, 1, 2, "b");  // no words
  TranscriptionSegment c = segment(2, 2, 3, "c");
  c.words = std::vector<WordTiming>{word(" three", 2, 3)};
  TranscriptionResult result("", {a, b, c}, "en", TranscriptionTimings{});
  std::vector<std::string> texts;
  for (const WordTiming& w : result.allWords()) texts.push_back(w.word);
  EXPECT_EQ(texts, (std::vector<std::string>{" one", " two", " three"}));
  EXPECT_TRUE(TranscriptionResult("", {}, "en", {}).allWords().empty());
}

TEST(TranscriptionResult, JsonWritesNullSeekTimeAndRequiresIt) {
  TranscriptionResult result("Hi", {segment(0, 0, 1, "Hi", {7})}, "en", TranscriptionTimings{});
  // Taken while no seek time is set. The checks further down work on this copy or on copies of it,
  // so the later setSeekTime calls do not affect them.
  Json json = result.toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"text", "segments", "language", "timings", "seekTime"}));
  // The class writes an absent seek time as null and keeps the key, since its own fromJson insists
  // on finding it.
  EXPECT_TRUE(json["seekTime"].is_null());

  auto back = TranscriptionResult::fromJson(Json::parse(json.dump()));
  EXPECT_EQ(back->text(), "Hi");
  EXPECT_EQ(back->segments(), result.segments());
  EXPECT_EQ(back->seekTime(), std::nullopt);

  result.setSeekTime(3.0f);
  EXPECT_EQ(TranscriptionResult::fromJson(result.toJson())->seekTime(), 3.0f);

  Json missing = json;
  missing.erase("seekTime");
  EXPECT_THROW(TranscriptionResult::fromJson(missing), JsonDecodingError);
  // The struct differs from the class here: it accepts the object without the key, and leaves the
  // key out again when it encodes an absent seek time.
  TranscriptionResultStruct plain = TranscriptionResultStruct::fromJson(missing);
  EXPECT_EQ(plain.seekTime, std::nullopt);
  EXPECT_FALSE(plain.toJson().contains("seekTime"));
  EXPECT_EQ(TranscriptionResultStruct::fromJson(plain.toJson()), plain);
  plain.seekTime = 1.5f;
  EXPECT_EQ(plain.toJson()["seekTime"], 1.5);

  // NaN is refused like infinity: the error comes on encoding, not on setting the value.
  result.setSeekTime(std::numeric_limits<float>::quiet_NaN());
  EXPECT_THROW(result.toJson(), JsonEncodingError);
}

TEST(TranscriptionResult, ConcurrentModificationsLoseNothing) {
  // Every thread read-modify-writes each field, and encodes the whole result, while the others
  // do the same; a modification split into two critical sections would lose increments. The
  // segment list keeps one element whose id counts, so encoding stays cheap however many
  // rounds run.
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  TranscriptionResult result("", {TranscriptionSegment{}}, "en", TranscriptionTimings{});
  // Holds each thread until all eight have arrived, so that their rounds overlap; otherwise the
  // first could be done before the last one starts.
  std::latch start(kThreads);
  {
    // A jthread joins when it is destroyed, so at the end of this block all threads have finished.
    // The totals below may only be read after that point.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          result.modifyText([](std::string& text) { text += 'x'; });
          result.modifyTimings(
              [](TranscriptionTimings& timings) { timings.totalDecodingLoops += 1; });
          result.modifySegments(
              [](std::vector<TranscriptionSegment>& segments) { segments[0].id += 1; });
          // An absent seek time counts as 0, so the first modification gives 1 and the final value
          // equals the number of modifications.
          result.modifySeekTime([](std::optional<float>& seek) { seek = seek.value_or(0) + 1; });
          // A plain overwrite with no count to lose; it adds contention on one more field.
          result.setLanguage(i % 2 ? "en" : "de");
          Json json = result.toJson();
          // A failing ASSERT returns from the lambda only. That thread then stops its rounds, and
          // the totals below come out short as well.
          ASSERT_EQ(json["segments"].size(), 1u);
        }
      });
    }
  }
  // 8 * 500 = 4000. Each modification adds one, so the text length, the loop count, the segment id
  // and the seek time must all reach exactly this number.
  constexpr int kTotal = kThreads * kRounds;
  EXPECT_EQ(result.text().size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(result.timings().totalDecodingLoops, kTotal);
  EXPECT_EQ(result.segments()[0].id, kTotal);
  EXPECT_EQ(result.seekTime(), static_cast<float>(kTotal));  // exact: 4000 < 2^24
}

TEST(Segments, JsonFormAndRoundTrip) {
  TranscriptionSegment s = segment(0, 0.5f, 1.25f, " Hi", {50364, 7, 50390});
  // A list of maps from token to log probability, here one map with one entry.
  s.tokenLogProbs = {{{7, -0.25f}}};
  Json json = s.toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // No "words" key: absent words are left out instead of being written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "seek", "start", "end", "text", "tokens",
                                            "tokenLogProbs", "temperature", "avgLogprob",
                                            "compressionRatio", "noSpeechProb"}));
  // JSON object keys are strings, so token 7 becomes "7"; decoding has to turn it back into an
  // integer.
  EXPECT_EQ(json["tokenLogProbs"].dump(), R"([{"7":-0.25}])");
  EXPECT_EQ(TranscriptionSegment::fromJson(Json::parse(json.dump())), s);

  TranscriptionSegment withEmptyWords = s;
  // Present but empty is another state than absent: it is written as "[]", compares unequal to the
  // segment without words, and survives the round trip.
  withEmptyWords.words = std::vector<WordTiming>{};
  EXPECT_EQ(withEmptyWords.toJson()["words"].dump(), "[]");
  // Steps back from the end to the last key: "words" comes after all the fixed keys.
  EXPECT_EQ((--withEmptyWords.toJson().end()).key(), "words");
  EXPECT_FALSE(withEmptyWords == s);
  EXPECT_EQ(TranscriptionSegment::fromJson(withEmptyWords.toJson()), withEmptyWords);

  // On reading, null means the same as a missing key, so the segment equals the one without words.
  json["words"] = nullptr;
  EXPECT_EQ(TranscriptionSegment::fromJson(json), s);
  Json badKey = s.toJson();
  // A key that is no integer fails the decoding; the entry is not silently skipped.
  badKey["tokenLogProbs"] = Json::parse(R"([{"seven":-0.25}])");
  EXPECT_THROW(TranscriptionSegment::fromJson(badKey), JsonDecodingError);
}

TEST(Segments, WordJsonRequiresEveryKey) {
  WordTiming w = word(" hi", 1, 2);
  Json json = w.toJson();
  // The probability is a float and must print as 0.9. Widened to double without care it would show
  // digits such as 0.8999999761581421. Whole times keep their ".0".
  EXPECT_EQ(json.dump(), R"({"word":" hi","tokens":[1],"start":1.0,"end":2.0,"probability":0.9})");
  EXPECT_EQ(WordTiming::fromJson(json), w);
  json.erase("probability");
  EXPECT_THROW(WordTiming::fromJson(json), JsonDecodingError);
}

TEST(Segments, TextsCompareByCanonicalEquivalence) {
  // The same visible text in two encodings: one code point for the accented letter, or a plain e
  // followed by a combining accent. The bytes differ, so a plain string comparison would call them
  // unequal.
  TranscriptionSegment composed = segment(0, 0, 1, " caf\u00e9");
  TranscriptionSegment decomposed = segment(0, 0, 1, " cafe\u0301");
  EXPECT_EQ(composed, decomposed);
  // Equal values must have equal hashes, or unordered containers would treat them as two keys. The
  // hash therefore has to follow the same equivalence as the comparison.
  EXPECT_EQ(std::hash<TranscriptionSegment>{}(composed),
            std::hash<TranscriptionSegment>{}(decomposed));
  // Equivalence does not mean ignoring accents: without the accent it is another text.
  EXPECT_FALSE(composed == segment(0, 0, 1, " cafe"));

  WordTiming a = word("\u00e9t\u00e9", 0, 1);
  WordTiming b = word("e\u0301te\u0301", 0, 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<WordTiming>{}(a), std::hash<WordTiming>{}(b));
  // The words inside a segment are compared by the same rule, so segments with differently encoded
  // words are still equal.
  composed.words = std::vector<WordTiming>{a};
  decomposed.words = std::vector<WordTiming>{b};
  EXPECT_EQ(composed, decomposed);
}

TEST(Segments, EqualityAndHashingAreNumeric) {
  TranscriptionSegment a = segment(0, 0.0f, 1, "x");
  // 0.0 and -0.0 are equal numbers with different bits, so neither comparison nor hash may work on
  // the raw bytes.
  TranscriptionSegment b = segment(0, -0.0f, 1, "x");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<TranscriptionSegment>{}(a), std::hash<TranscriptionSegment>{}(b));
  TranscriptionSegment c = a;
  c.noSpeechProb = 0.5f;
  EXPECT_FALSE(a == c);
  TranscriptionSegment nan = a;
  // NaN is unequal to itself, and this carries over to the whole segment. A lookup by equality
  // will therefore not find such a segment, even with an identical copy.
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(nan == nan);

  // The duration is simply end minus start, 1 - 2 = -1. It is not clamped to 0, so callers must
  // expect negative values when the times are reversed.
  TranscriptionSegment backwards = segment(0, 2, 1, "x");
  EXPECT_EQ(backwards.duration(), -1);
  EXPECT_EQ(word("w", 1, 1.5f).duration(), 0.5f);
}

}  // namespace
}  // namespace engine
