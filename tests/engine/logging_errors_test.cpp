/*
 * Covers the process-wide logger, its signpost intervals and the engine's error type, whose
 * descriptions are themselves logged when read. Logger state lives behind Logging::shared() and
 * outlasts a test, so tests change it through a scoped LogCapture or reset it by hand. LogCapture
 * installs a callback and a level, and its destructor removes the callback and sets the level to
 * none. A test that needs the sink must therefore set a level again after such a scope ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/logging.h"
#include "engine/core/vevader_error.h"
#include "log_capture.h"

namespace engine {
namespace {

using engine_test::LogCapture;
using Level = Logging::LogLevel;

// Copies each message, since a string_view need not outlive the call. The entries have no lock, so
// this sink suits tests that log from a single thread.
class RecordingSink : public platform::LogSink {
 public:
  void write(platform::LogLevel level, std::string_view message) override {
    entries.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<platform::LogLevel, std::string>> entries;
};

TEST(Logging, LevelGatesFollowTheOrderOfLevels) {
  struct Case {
    Level level;
    std::vector<std::string> expected;
  };
  // A level admits its own messages and the more severe ones, so the expected list loses its first
  // item with each row.
  const Case cases[] = {
      {Level::debug, {"d", "i", "e"}},
      {Level::info, {"i", "e"}},
      {Level::error, {"e"}},
      {Level::none, {}},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row starts with no lines, and the previous one has already reset
    // the shared logger.
    LogCapture logs(c.level);
    Logging::debug("d");
    Logging::info("i");
    Logging::error("e");
    EXPECT_EQ(logs.lines(), c.expected) << Logging::description(c.level);
  }
}

TEST(Logging, ItemsAreJoinedWithTheSeparatorAndNoTerminator) {
  LogCapture logs(Level::debug);
  // Floating-point items keep a decimal part, so 2.0 does not shrink to "2", and a bool prints as
  // a word.
  Logging::info("Loaded", 3, "models", 0.5f, 2.0, true);
  Logging::shared().log({"a", "b", "c"}, ", ", "\n", Logging::MessageType::info);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Loaded 3 models 0.5 2.0 true", "a, b, c"}));
}

TEST(Logging, CallbackReplacesTheSystemLogAndTheSinkGetsMessagesOtherwise) {
  // The test keeps its own shared_ptr, so the entries can still be read after the logger has
  // dropped the sink.
  auto sink = std::make_shared<RecordingSink>();
  Logging::shared().setLogSink(sink);
  {
    LogCapture logs(Level::debug);  // installs a callback
    Logging::error("to the callback");
    EXPECT_EQ(logs.lines().size(), 1u);
  }
  EXPECT_TRUE(sink->entries.empty());

  // The capture's destructor left the level at none, so without this line neither message would
  // reach the sink.
  Logging::shared().setLogLevel(Level::info);
  Logging::info("to the sink");
  Logging::error("also");
  Logging::shared().setLogLevel(Level::none);
  Logging::shared().setLogSink(nullptr);
  // Stops the test here on a wrong count, because the lines below index into the entries.
  ASSERT_EQ(sink->entries.size(), 2u);
  EXPECT_EQ(sink->entries[0].first, platform::LogLevel::info);
  EXPECT_EQ(sink->entries[0].second, "to the sink");
  EXPECT_EQ(sink->entries[1].first, platform::LogLevel::error);
}

TEST(Logging, LogLevelFromRawValueAcceptsOneToFourOnly) {
  EXPECT_EQ(Logging::logLevelFromRawValue(1), Level::debug);
  EXPECT_EQ(Logging::logLevelFromRawValue(4), Level::none);
  EXPECT_EQ(Logging::logLevelFromRawValue(0), std::nullopt);
  EXPECT_EQ(Logging::logLevelFromRawValue(5), std::nullopt);
}

TEST(Logging, FormatTimeWithPercentage) {
  // 0.5 seconds is 500 ms; over 10 runs that is 50 ms each, and 500 of 2000 ms is 25%. The first
  // argument is thus in seconds and the last in milliseconds.
  EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 10, 2000),
            "  500.00 ms /     10 runs (   50.00 ms/run) 25.00%");
  // With zero runs the average prints as 0.00 instead of dividing by zero.
  EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 0, 2000),
            "  500.00 ms /      0 runs (    0.00 ms/run) 25.00%");
}

TEST(Logging, MemoryLineOnlyAtDebugLevel) {
  {
    // The inner scope ends this capture before the next begins, since both set the same shared
    // callback and level.
    LogCapture logs(Level::info);
    Logging::logCurrentMemoryUsage("Start");
    EXPECT_TRUE(logs.lines().empty());
  }
  LogCapture logs(Level::debug);
  logCurrentMemoryUsage("Start");
  ASSERT_EQ(logs.lines().size(), 1u);
  const std::string line = logs.lines()[0];
  EXPECT_TRUE(line.starts_with("Start - Memory usage: ")) << line;
  EXPECT_TRUE(line.ends_with(" MB")) << line;
  EXPECT_GT(getMemoryUsage(), 0u);  // a running test process has resident pages
}

TEST(Logging, SignpostsMeasureOnlyWhenSomeoneListens) {
  Signposter& signposter = Logging::AudioEncoding::signposter();
  EXPECT_EQ(signposter.subsystem(), "com.dadudevid.zedavevove");
  EXPECT_EQ(signposter.category(), "AudioEncoding");

  // No interval handler is installed yet, so the state is marked unmeasured, and ending it must
  // still be harmless.
  SignpostIntervalState quiet = Logging::beginSignpost("EncodeAudio", signposter);
  EXPECT_FALSE(quiet.measured);
  Logging::endSignpost("EncodeAudio", quiet, signposter);

  std::vector<std::string> names;
  // The handler refers to the local list, while the signposter is reached by reference and
  // outlives this test. It must be removed before the list goes out of scope.
  signposter.setIntervalHandler([&](std::string_view name, std::chrono::steady_clock::duration) {
    names.emplace_back(name);
  });
  { SignpostInterval span("EncodeAudio", signposter); }
  // Two open intervals may share a name; the distinct ids tell them apart.
  SignpostIntervalState a = Logging::beginSignpost("EncodeAudio", signposter);
  SignpostIntervalState b = Logging::beginSignpost("EncodeAudio", signposter);
  EXPECT_NE(a.id, b.id);
  Logging::endSignpost("EncodeAudio", a, signposter);
  signposter.setIntervalHandler(nullptr);
  Logging::endSignpost("EncodeAudio", b, signposter);  // nobody listens any more
  // One entry comes from the scoped span and one from "a". "b" began while the handler was set but
  // ended after its removal, so it is not reported.
  EXPECT_EQ(names, (std::vector<std::string>{"EncodeAudio", "EncodeAudio"}));
}

TEST(VevaderError, DescriptionIsTheMessageAndIsLoggedAtErrorLevel) {
  VevaderError error = VevaderError::modelsUnavailable("Model folder is not set.");
  EXPECT_STREQ(error.what(), "Model folder is not set.");
  EXPECT_EQ(error.kind(), VevaderError::Kind::modelsUnavailable);
  {
    LogCapture logs(Level::error);
    EXPECT_EQ(error.errorDescription(), "Model folder is not set.");
    EXPECT_EQ(error.localizedDescription(), "Model folder is not set.");
    // Each read of a description logs one line, hence two equal lines for the two calls above.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"Model folder is not set.", "Model folder is not set."}));
  }
  LogCapture silent(Level::none);
  EXPECT_EQ(error.errorDescription(), "Model folder is not set.");
  EXPECT_TRUE(silent.lines().empty());
}

TEST(VevaderError, EqualityComparesKindAndMessage) {
  EXPECT_EQ(VevaderError::tokenizerUnavailable("x"), VevaderError::tokenizerUnavailable("x"));
  EXPECT_FALSE(VevaderError::tokenizerUnavailable("x") == VevaderError::tokenizerUnavailable("y"));
  EXPECT_FALSE(VevaderError::tokenizerUnavailable("x") == VevaderError::modelsUnavailable("x"));
  EXPECT_EQ(VevaderError::decodingFailed("").errorDescription(), "");
  // The two messages spell the last letter differently, precomposed and as letter plus mark.
  // Equality follows canonical equivalence, not bytes.
  EXPECT_EQ(VevaderError::loadAudioFailed("Resource path does not exist caf\u00e9"),
            VevaderError::loadAudioFailed("Resource path does not exist cafe\u0301"));
}

TEST(VevaderError, TwelveKindsInStageOrder) {
  using Kind = VevaderError::Kind;
  // A row's position must equal the numeric value of its kind. A new kind needs a row at its own
  // position: the static_assert catches a differing count, and the loop catches a wrong order or
  // name.
  const std::pair<VevaderError, std::string_view> cases[] = {
      {VevaderError::tokenizerUnavailable("m"), "tokenizerUnavailable"},
      {VevaderError::modelsUnavailable("m"), "modelsUnavailable"},
      {VevaderError::prefillFailed("m"), "prefillFailed"},
      {VevaderError::audioProcessingFailed("m"), "audioProcessingFailed"},
      {VevaderError::decodingLogitsFailed("m"), "decodingLogitsFailed"},
      {VevaderError::segmentingFailed("m"), "segmentingFailed"},
      {VevaderError::loadAudioFailed("m"), "loadAudioFailed"},
      {VevaderError::prepareDecoderInputsFailed("m"), "prepareDecoderInputsFailed"},
      {VevaderError::transcriptionFailed("m"), "transcriptionFailed"},
      {VevaderError::decodingFailed("m"), "decodingFailed"},
      {VevaderError::microphoneUnavailable("m"), "microphoneUnavailable"},
      {VevaderError::initializationError("m"), "initializationError"},
  };
  static_assert(std::size(cases) == VevaderError::kKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(VevaderError::kindName(cases[i].first.kind()), cases[i].second);
  }
  // The error derives from std::runtime_error, so handlers for the standard type also catch it.
  EXPECT_THROW(throw VevaderError(Kind::decodingFailed, "Decoding failed"), std::runtime_error);
}

}  // namespace
}  // namespace engine
