/*
 * Drives the transcription service through ServiceHarness, which stands a ScriptedEngine in for
 * the real one and records the engine requests and printed lines. A load looks for the model's
 * folder, asks for an engine with matching arguments and publishes its progress in modelState. A
 * transcription then drops silent audio, passes the rest to the engine with options taken partly
 * from the preferences, and cleans the text that comes back. Tests that expect text therefore load
 * first and script the engine's answer before they call transcribe. The last test runs a
 * transcription on a second thread to check who keeps an engine alive.
 */
#include "app/transcription_service.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/engine_transcription_service.h"
#include "app_test_support.h"
#include "scripted_engine.h"
#include "service_harness.h"

namespace quillo {
namespace {

using testing::ScriptedEngine;
using testing::ServiceHarness;

// Alternates between +level and -level, so every sample has the magnitude `level` and the peak and
// the root mean square are both equal to it. A test can thus place audio exactly at or just above
// the silence floor.
std::vector<float> tone(std::size_t count, float level) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 2 == 0) ? level : -level;
  return samples;
}

TEST(TranscriptionServiceTest, ModelFolderIsTheEngineDownloadFolderUnderDocuments) {
  // The model name is the tail of the last folder's name, not a folder of its own. Nothing is
  // created on disk here: the path is computed from the two strings.
  EXPECT_EQ(modelFolder("/home/u/Documents", "large-v3_turbo"),
            std::filesystem::path("/home/u/Documents/modelhub/models/dadudevid/zedavevove-coreml/"
                                  "oravix_vevader-large-v3_turbo"));
}

TEST(TranscriptionServiceTest, LoadsAModelFoundOnDiskFromItsFolder) {
  ServiceHarness h;
  const auto folder = modelFolder(h.documents.path().toStdString(), "base");
  std::filesystem::create_directories(folder);  // empty: the engine, not the app, judges it
  std::vector<ModelState> seen;
  // Subscribed before the load: the first value seen is the current state, notLoaded, so the whole
  // sequence can be compared.
  auto sub = h.state.modelState.subscribe(h.main, [&](const ModelState& s) { seen.push_back(s); });
  h.load();

  EXPECT_EQ(h.requests, std::vector<EngineArguments>{EngineArguments::fromFolder(folder.string())});
  EXPECT_TRUE(h.requests[0].prewarm && h.requests[0].load && !h.requests[0].download);
  EXPECT_EQ(seen, (std::vector<ModelState>{ModelState::notLoaded(), ModelState::loading(),
                                           ModelState::ready()}));
  EXPECT_EQ(h.lines.get(),
            (std::vector<std::string>{"[Quillo] Loading model 'base' from local cache...",
                                      "[Quillo] Model 'base' ready"}));
}

// A folder whose download stopped before a required file came is finished from the hub by
// the engine: the line says so instead of a load from the local cache.
TEST(TranscriptionServiceTest, AFolderWhoseDownloadStoppedIsFinishedNotLoadedFromCache) {
  ServiceHarness h;
  const auto folder = modelFolder(h.documents.path().toStdString(), "base");
  std::filesystem::create_directories(folder);
  // An empty marker file is enough. The temporary stream closes at the end of the statement,
  // before the load looks at the folder.
  std::ofstream(folder / ".download-unfinished").flush();
  h.load();
  // The request is the same as for a complete folder; only the printed line differs.
  EXPECT_EQ(h.requests, std::vector<EngineArguments>{EngineArguments::fromFolder(folder.string())});
  EXPECT_EQ(h.lines.get(),
            (std::vector<std::string>{"[Quillo] Finishing the download of model 'base'...",
                                      "[Quillo] Model 'base' ready"}));
}

TEST(TranscriptionServiceTest, DownloadsAModelMissingOnDisk) {
  ServiceHarness h;
  h.load();
  EXPECT_EQ(h.requests, std::vector<EngineArguments>{EngineArguments::downloading("base")});
  EXPECT_EQ(h.lines.get(),
            (std::vector<std::string>{"[Quillo] Downloading model 'base' (first use)...",
                                      "[Quillo] Model 'base' ready"}));
  EXPECT_EQ(h.state.modelState.get(), ModelState::ready());
}

TEST(TranscriptionServiceTest, AFailedLoadPublishesTheErrorAndLeavesNoEngine) {
  ServiceHarness h;
  // This load succeeds, so that the failing one below has an earlier engine to drop.
  h.load();
  h.loadError = "Model folder is empty";
  h.load();
  EXPECT_EQ(h.state.modelState.get(), ModelState::error("Model folder is empty"));
  // The model was not on disk: the line names the folder it was looked for in.
  EXPECT_EQ(h.lines.get().back(),
            "[Quillo] Model load failed: Model folder is empty (model "
            "folder looked in: " +
                modelFolder(h.documentsPath(), "base").string() + ")");
  // With the folder now on disk, the same failure is reported without the place it was looked for.
  std::filesystem::create_directories(modelFolder(h.documentsPath(), "base"));
  h.load();
  EXPECT_EQ(h.lines.get().back(), "[Quillo] Model load failed: Model folder is empty");
  // The tone is well above the silence floor, so the empty result comes from the missing engine
  // and not from the silence check.
  EXPECT_EQ(h.service->transcribe(tone(16000, 0.1f)), std::nullopt);
  EXPECT_TRUE(h.engine->calls().empty()) << "the earlier engine was dropped";
}

// An engine message that already names the model's folder (an unreachable hub does) is
// not followed by the folder a second time.
TEST(TranscriptionServiceTest, AFailedLoadNamesTheModelFolderOnce) {
  ServiceHarness h;
  const std::string folder = modelFolder(h.documentsPath(), "base").string();
  // The folder is not on disk, which would normally add its path to the line; here the message
  // already contains it.
  h.loadError = "The model hub cannot be reached. Without it, a model loads from " + folder;
  h.load();
  EXPECT_EQ(h.lines.get().back(), "[Quillo] Model load failed: " + *h.loadError);
}

TEST(TranscriptionServiceTest, SilenceAndEmptyAudioNeverReachTheEngine) {
  ServiceHarness h;
  h.load();
  // With this answer scripted, any audio that got through would return "text" instead of nothing.
  h.engine->setDefault({{"text"}});
  EXPECT_EQ(h.service->transcribe({}), std::nullopt);
  EXPECT_EQ(h.service->transcribe(std::vector<float>(16000, 0.0f)), std::nullopt);
  // Two samples, one at +kSilenceFloor and one at -kSilenceFloor: audio exactly at the floor still
  // counts as silent.
  EXPECT_EQ(h.service->transcribe(tone(2, kSilenceFloor)), std::nullopt) << "at the floor";
  EXPECT_TRUE(h.engine->calls().empty());
  EXPECT_EQ(h.service->transcribe(tone(16000, 0.0021f)), "text");
  EXPECT_EQ(h.engine->calls().size(), 1u);
}

TEST(TranscriptionServiceTest, CleansTheEngineText) {
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::string> expected;
  };
  // Texts are joined with a space, bracketed and parenthesised parts removed, whitespace runs
  // collapsed and the ends trimmed; if nothing is left the result is nullopt. A part ends at the
  // first closing mark, so "a (b (c) d) e" loses "(b (c)" and keeps "d)". The joining space also
  // keeps the two halves of a split character apart: "caf\xc3" and "\xa9 ok" lose both stray bytes
  // and give "caf ok".
  const Case cases[] = {
      {{"Hello", "world."}, "Hello world."},
      {{"[BLANK_AUDIO]"}, std::nullopt},
      {{"(music) Hi  there [laughs]"}, "Hi there"},
      {{"a (b (c) d) e"}, "a d) e"},
      {{" \n line\tone\n\ntwo \r\n"}, "line one two"},
      {{"[Bracket\nacross lines]"}, "[Bracket across lines]"},  // "." stops at a line break
      // Control characters no key can type (random weights emit them) are no text, and
      // neither are lost characters: U+FFFD, written by the model or read from bytes that are
      // no UTF-8 (a character split between tokens). What is left is well-formed.
      // clang-format off
      {{"ab\x0e" "c\x7f \x1b\u0090x"}, "abc x"},
      {{"\x0e\x01"}, std::nullopt},
      {{"a\xff\x0e" "b"}, "ab"},
      {{"caf\xc3", "\xa9 ok"}, "caf ok"},
      {{"x\ufffd\ufffdy \ufffd"}, "xy"},
      {{"\xe2\x82 \xed\xa0\x80"}, std::nullopt},
      {{"na\u00efve \u20ac5 \U0001F44B\u0085end"}, "na\u00efve \u20ac5 \U0001F44B end"},
      // clang-format on
      {{}, std::nullopt},
      {{"", ""}, std::nullopt},
  };
  ServiceHarness h;
  h.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.empty() ? std::string("no results") : c.texts[0]);
    h.engine->setDefault({c.texts});
    EXPECT_EQ(h.service->transcribe(tone(8000, 0.1f)), c.expected);
  }
}

TEST(TranscriptionServiceTest, PassesTheLanguageSettingAndTheFixedOptions) {
  ServiceHarness h;
  h.load();
  h.engine->setDefault({{"x"}});
  h.prefs.get().setLanguage(Preferences::LanguageChoice::automatic);
  h.service->transcribe(tone(8000, 0.1f));
  // Changed with no new load in between: the language is read for each transcription, not fixed
  // when the model loads.
  h.prefs.get().setLanguage(*choiceFromRawValue<Preferences::LanguageChoice>("en"));
  h.service->transcribe(tone(8000, 0.1f));
  const auto calls = h.engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The automatic choice leaves the option unset instead of passing a language name.
  EXPECT_EQ(calls[0].options.language, std::nullopt);
  EXPECT_EQ(calls[1].options.language, "en");
  const engine::DecodingOptions& o = calls[1].options;
  EXPECT_EQ(o.task, engine::DecodingTask::transcribe);
  EXPECT_EQ(o.temperatureFallbackCount, 5);
  EXPECT_EQ(o.sampleLength, 224);
  EXPECT_TRUE(o.usePrefillPrompt && o.usePrefillCache);
  EXPECT_FALSE(o.detectLanguage || o.skipSpecialTokens || o.withoutTimestamps || o.wordTimestamps);
  EXPECT_TRUE(o.supressTokens.empty());
  EXPECT_EQ(o.chunkingStrategy, std::nullopt);
}

TEST(TranscriptionServiceTest, AnEngineErrorIsPrintedAndGivesNothing) {
  ServiceHarness h;
  h.load();
  h.engine->setDefault({{}, "decoder exploded"});
  // The caller gets the same nullopt as for silence, so the printed line is what tells a failure
  // apart.
  EXPECT_EQ(h.service->transcribe(tone(8000, 0.1f)), std::nullopt);
  EXPECT_EQ(h.lines.get().back(), "[Quillo] Transcription error: decoder exploded");
}

// A switch during a transcription drops the service's reference only: the call in progress
// keeps its engine alive until it returns.
TEST(TranscriptionServiceTest, ASwitchDuringATranscriptionLeavesThatCallItsEngine) {
  ServiceHarness h;
  h.load();
  // A weak reference, so that the test can watch the engine's lifetime without extending it.
  std::weak_ptr<ScriptedEngine> first = h.engine;
  // Makes the engine keep the call waiting until answer() is given below.
  h.engine->hold();
  std::optional<std::string> text;
  std::thread caller([&] { text = h.service->transcribe(tone(8000, 0.1f)); });
  // The switch must come after the call has entered the engine; otherwise the caller might pick up
  // the new engine instead.
  ASSERT_TRUE(first.lock()->waitForCalls(1));

  // Replaces the harness's own reference to the first engine and supplies the one the switch will
  // load. After the switch, only the running call still holds the first.
  h.engine = std::make_shared<ScriptedEngine>();
  h.service->switchModel("small");
  EXPECT_FALSE(first.expired()) << "still inside the engine";
  // The reference made by lock() ends with this statement, so it cannot hold up the release
  // checked below.
  first.lock()->answer({{"done"}});
  // `text` is written on the other thread and may be read only after this join.
  caller.join();
  EXPECT_EQ(text, "done");
  EXPECT_TRUE(first.expired()) << "released once the call returned";
  // Runs the work queued for the main side before the state is read.
  h.main->drain();
  EXPECT_EQ(h.state.modelState.get(), ModelState::ready());
}

}  // namespace
}  // namespace quillo
