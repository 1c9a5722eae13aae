// Numbers in the engine's log lines and reports keep "." as the decimal mark when the process
// runs under a comma-decimal locale, as a desktop program that adopts LANG=de_DE.UTF-8 does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "engine/zedavev_ove.h"
#include "engine_test_models.h"
#include "log_capture.h"
#include "support/comma_locale.h"

namespace engine {
namespace {

using engine_test::LogCapture;

bool anyLineMatches(const std::vector<std::string>& lines, const std::regex& pattern) {
  for (const std::string& line : lines) {
    if (std::regex_search(line, pattern)) return true;
  }
  return false;
}

TEST(CommaDecimalLocale, SegmentLinesAndTheTimingReportKeepThePoint) {
  TranscriptionSegment hello;
  hello.end = 2.5f;
  hello.text = " Hello";
  TranscriptionTimings timings;
  timings.modelLoading = 1.234;
  timings.fullPipeline = 2.0;
  timings.audioLoading = 0.5;
  TranscriptionResult result("", {hello}, "en", timings);

  quillo_test::ScopedCommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.failure();
  LogCapture logs(Logging::LogLevel::debug);
  result.logSegments();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[Segment 0] [0.00 --> 2.50]  Hello"});
  const std::string report = result.timingReport();
  EXPECT_NE(report.find("Model Load Time:               1.23 seconds"), std::string::npos);
  EXPECT_NE(report.find("Audio Load:            500.00 ms /      1 runs (  500.00 ms/run) 25.00%"),
            std::string::npos)
      << report;
}

// A whole load and transcription at debug level: every figure the engine writes on the way.
TEST(CommaDecimalLocale, EngineLogLinesKeepThePoint) {
  const auto folder = engine_test::generatedModel("engine_locale/model");
  quillo_test::ScopedCommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.failure();
  LogCapture logs(Logging::LogLevel::debug);
  ZedavevOveConfig config;
  config.modelFolder = folder.string();
  config.download = false;
  config.verbose = true;
  config.logLevel = Logging::LogLevel::debug;
  const auto engine = ZedavevOve::create(config);
  std::vector<float> tone(2 * ZedavevOve::sampleRate);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 *
                                                 static_cast<double>(i) / ZedavevOve::sampleRate));
  }
  DecodingOptions options;
  options.temperatureFallbackCount = 1;
  options.sampleLength = 6;
  options.wordTimestamps = true;
  options.firstTokenLogProbThreshold.reset();
  options.noSpeechThreshold.reset();
  const TranscriptionResults results = engine->transcribe(tone, options);
  const std::vector<std::string> lines = logs.lines();
  // A random model's fallback samples, so a window may end without any segment; its lines
  // are expected only when one came out.
  const bool segmented = std::any_of(results.begin(), results.end(), [](const auto& result) {
    return result && !result->segments().empty();
  });

  const char* const expected[] = {
      R"(^Loaded .* in \d+\.\d\ds$)",
      R"(^Decoding \d+\.\d\ds - \d+\.\d\ds$)",
      R"(^Decoding Seek: \d+ \(\d+\.\d\ds\)$)",
      R"(^Decoding with temperatures \[0\.0, 0\.2\]$)",
      R"(^Decoding Temperature: 0\.0$)",
      R"(^Decoding Window Size: \d+ \(\d+\.\d\ds\)$)",
      R"(^ *-?\d+\.\d{6} \| +-?\d+\.\d{6} \| )",
      R"(^Found first token at: \d+\.\d{6}$)",
  };
  const char* const segmentLines[] = {
      R"(^\[\d+\.\d\d --> \d+\.\d\d\] )",
      R"(^\[[\d.e+-]+ -> [\d.e+-]+\] prob: )",
  };
  std::vector<const char*> patterns(std::begin(expected), std::end(expected));
  if (segmented) patterns.insert(patterns.end(), std::begin(segmentLines), std::end(segmentLines));
  for (const char* pattern : patterns) {
    EXPECT_TRUE(anyLineMatches(lines, std::regex(pattern)))
        << "no line matches " << pattern << " among:\n"
        << testing::PrintToString(lines);
  }
  // A comma between digits where a figure ends: "0,00s", "2,50]", "25,00%".
  const std::regex comma(R"(\d,\d+(s\b| seconds| ms|%|\]| -->| \|))");
  for (const std::string& line : lines) EXPECT_FALSE(std::regex_search(line, comma)) << line;
}

}  // namespace
}  // namespace engine
