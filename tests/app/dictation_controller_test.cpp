// The dictation controller and its live loop with a scripted engine: what reaches the front
// application is checked as a log of keystrokes.
#include "app/dictation_controller.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <thread>

#include "app/engine_transcription_service.h"
#include "app/live_text.h"
#include "app_test_support.h"
#include "scripted_engine.h"

namespace quillo {

// A failed comparison shows the texts.
void PrintTo(const MissingText& missing, std::ostream* out) {
  *out << "{\"" << missing.replaced << "\", \"" << missing.text << "\", " << missing.untypedWords
       << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using Mode = Preferences::TranscriptionMode;

constexpr float kSpeech = 0.1f;  // well above the speech threshold
constexpr float kSilence = 0.0f;

// A microphone the test fills by hand; `tailAtStop` samples arrive only when it stops, as the
// last ones a resampler's filter gives up.
class FakeRecorder final : public DictationController::Recorder {
 public:
  void startRecording() override {
    std::lock_guard lock(mutex_);
    if (startError) throw std::runtime_error(*startError);
    samples_.clear();
    ++starts;
  }
  void stopRecording() override {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), tailAtStop, kSpeech);
    tailAtStop = 0;
  }
  std::vector<float> getSamples(std::int64_t from) const override {
    std::lock_guard lock(mutex_);
    if (from < 0 || from >= static_cast<std::int64_t>(samples_.size())) return {};
    return {samples_.begin() + from, samples_.end()};
  }
  std::int64_t getSampleCount() const override {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(samples_.size());
  }
  void cleanup() override {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  std::string inputDeviceName() const override { return "Test Mic"; }
  void add(std::size_t count, float level) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) samples_.push_back(i % 2 == 0 ? level : -level);
  }

  std::optional<std::string> startError;
  std::size_t tailAtStop = 0;
  int starts = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
};

// Lines appended from any thread, read as a whole.
class EventLog {
 public:
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 protected:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

// Keystrokes as lines: "type Hello", "delete 2", "enter". Each line holds the keys that went
// out: they stop where the typist's caller says no.
class LoggingTypist final : public DictationController::Typist, public EventLog {
 public:
  std::string typeText(std::string_view text, const KeepGoing& keepGoing) override {
    std::string typed;
    for (char c : text) {
      if (keepGoing && !keepGoing()) break;
      typed += c;
    }
    if (!typed.empty()) add("type " + typed);
    if (afterText) afterText();
    return typed;
  }
  // Runs after each text typed (a user acting once the text has gone out).
  std::function<void()> afterText;
  std::int64_t deleteCharacters(std::int64_t count, const KeepGoing& keepGoing) override {
    std::int64_t deleted = 0;
    while (deleted < count && (!keepGoing || keepGoing())) ++deleted;
    if (deleted > 0) add("delete " + std::to_string(deleted));
    return deleted;
  }
  bool pressEnter(const KeepGoing& keepGoing) override {
    if (keepGoing && !keepGoing()) return false;
    add("enter");
    return true;
  }
};

class LoggingIndicator final : public DictationController::Indicator, public EventLog {
 public:
  void show() override { add("listening"); }
  void showProcessing() override { add("processing"); }
  void hide() override { add("hidden"); }
  void showNoSpeech() override { add("no speech"); }
  // "not typed 3", "no Return", "not typed 3, no Return", "correction",
  // "not typed 3, correction, no Return".
  void showUnfinished(std::int64_t words, bool correctionNotMade, bool returnWithheld) override {
    std::vector<std::string> parts;
    if (words > 0) parts.push_back("not typed " + std::to_string(words));
    if (correctionNotMade) parts.push_back("correction");
    if (returnWithheld) parts.push_back("no Return");
    std::string entry;
    for (const std::string& part : parts) entry += (entry.empty() ? "" : ", ") + part;
    add(entry);
  }
  void showRecordingError() override { add("recording error"); }
};

// The keyboard focus as the test moves it: keys reach the window found by the last mark()
// until move() (or until it has been checked `checksBeforeMove` more times) sends the focus
// elsewhere; comeBack() returns it. click() (or clickAfter()) moves the caret without a change
// of focus, and grab() lends the keyboard to another client until ungrab().
class FakeFocus final : public DictationController::Focus {
 public:
  void mark() override {
    if (route_ != Route::grabbed) route_ = Route::marked;  // a grab outlasts a mark
    moves_ = 0;
    ++marks;
  }
  State check() override {
    if (checksBeforeMove_ >= 0 && checksBeforeMove_-- == 0) clicksOnly_ ? click() : move();
    ++checks;
    return {route_.load(), moves_.load()};
  }
  void release() override { route_ = Route::elsewhere; }
  void move() {
    route_ = Route::elsewhere;
    ++moves_;
  }
  void moveAfter(int checks) {
    clicksOnly_ = false;
    checksBeforeMove_ = checks;
  }
  void clickAfter(int checks) {
    clicksOnly_ = true;
    checksBeforeMove_ = checks;
  }
  void comeBack() { route_ = Route::marked; }
  void click() { ++moves_; }
  void grab() { route_ = Route::grabbed; }
  void ungrab() { route_ = Route::marked; }

  std::atomic<int> marks{0};
  std::atomic<int> checks{0};

 private:
  std::atomic<Route> route_{Route::elsewhere};
  std::atomic<std::uint64_t> moves_{0};
  std::atomic<int> checksBeforeMove_{-1};
  std::atomic<bool> clicksOnly_{false};
};

// Waits until `done` holds, polling; false after a generous timeout.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class DictationControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TranscriptionServiceDependencies serviceDeps;
    serviceDeps.state = &state;
    serviceDeps.preferences = &prefs.get();
    serviceDeps.mainThread = main;
    serviceDeps.print = lines.printer();
    serviceDeps.engineFactory = [this](const EngineArguments&) { return engine; };
    serviceDeps.documentsDirectory = [this] {
      return std::filesystem::path(documents.path().toStdString());
    };
    service = makeTranscriptionService(std::move(serviceDeps));

    DictationController::Dependencies deps;
    deps.state = &state;
    deps.preferences = &prefs.get();
    deps.service = service;
    deps.recorder = recorder;
    deps.typist = typist;
    deps.indicator = indicator;
    deps.focus = focus;
    deps.frontApplicationClass = [this] { return frontClass; };
    deps.copyToClipboard = clipboard.printer();
    deps.mainThread = main;
    deps.print = lines.printer();
    deps.now = [this] { return clock; };
    // The loop's waits shortened, so passes follow each other quickly.
    deps.timing = {.firstWait = 0ms,
                   .idleWait = 1ms,
                   .shortWait = 1ms,
                   .passWait = 1ms,
                   .submitDelay = 100ms,
                   .grabWait = 300ms,
                   .grabPoll = 1ms};
    controller = std::make_unique<DictationController>(std::move(deps));
  }
  void TearDown() override {
    controller.reset();  // joins its threads while the main thread still runs jobs
  }

  void loadModel() {
    service->switchModel("base");
    main->sync([] {});  // the published state has arrived
  }
  void start(Mode mode) {
    prefs.get().setMode(mode);
    main->sync([&] { controller->startRecording(); });
  }
  void stop() {
    main->sync([&] { controller->stopRecording(); });
  }
  // A live dictation of one second of speech whose first pass typed "Hello wor"; the second
  // pass is inside the (held) engine on return.
  void typeHelloWorInLiveMode() {
    loadModel();
    engine->hold();
    start(Mode::live);
    recorder->add(16000, kSpeech);
    ASSERT_TRUE(engine->waitForCalls(1));
    engine->answer({{"Hello wor"}});
    ASSERT_TRUE(engine->waitForCalls(2));
  }
  long noSpeechLines() const {
    const std::vector<std::string> printed = lines.get();
    return std::count(printed.begin(), printed.end(),
                      "[Quillo] No speech heard (input device: Test Mic)");
  }
  bool idleAgain() {
    return eventually([&] { return !state.isProcessing.get() && !controller->isBusy(); });
  }

  QTemporaryDir documents;
  AppState state;
  testing::TempPreferences prefs;
  std::shared_ptr<base::SerialExecutor> main = std::make_shared<base::SerialExecutor>("main");
  testing::CapturedLines lines;
  testing::CapturedLines clipboard;  // each text put on the clipboard
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<TranscriptionService> service;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<LoggingTypist> typist = std::make_shared<LoggingTypist>();
  std::shared_ptr<LoggingIndicator> indicator = std::make_shared<LoggingIndicator>();
  std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>();
  std::optional<std::string> frontClass;
  std::chrono::steady_clock::time_point clock;  // moved by hand; read on the main thread
  std::unique_ptr<DictationController> controller;
};

using Strings = std::vector<std::string>;

TEST(LiveTextTest, CorrectsOnlyTheDifferingTail) {
  struct Case {
    std::string typed, wanted;
    TextCorrection expected;
  };
  const Case cases[] = {
      {"Hello wor", "Hello world.", {0, "ld."}},
      {"Hello word", "Hello world", {1, "ld"}},
      {"Hello", "Hello", {0, ""}},
      {"Hello there", "Hello", {6, ""}},
      {"caf\u00e9 ok", "cafe\u0301 ok!", {0, "!"}},  // canonically equal characters
      {"\U0001F44B\U0001F3FD hi", "\U0001F44B hi", {4, "\U0001F44B hi"}},  // one emoji, one key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " -> " + c.wanted);
    EXPECT_EQ(textCorrection(c.typed, c.wanted), c.expected);
  }
}

// What a window lacks: text never typed belongs at the caret; a correction not made replaces
// only the window's words that differ, never the words it already holds after them, and what
// it carries past the window's end beyond the words it replaces was never typed.
TEST(LiveTextTest, WhatTheWindowLacksIsTextAtTheCaretOrTheWordsOfACorrection) {
  struct Case {
    std::string typed, wanted;
    MissingText expected;
  };
  const Case cases[] = {
      {"Hello wor", "Hello world.", {"", "ld."}},
      {"Hello", "Hello", {"", ""}},
      {"", "Hello", {"", "Hello"}},
      {"left window zero door door call the",
       "left world zero door door call the",
       {"window", "world"}},
      // At the window's end, words beyond as many as the correction replaces go at the caret.
      {"left window zero door",
       "left world zero door call the",
       {"window zero door", "world zero door call the", 2}},
      {"go up", "go go down call", {"up", "go down call", 2}},
      {"Hello wor", "Help me now", {"Hello wor", "Help me now", 1}},
      {"a b ", "a x y z", {"b", "x y z", 2}},  // white space after the window's last word
      {"a b ", "a x y ", {"b", "x y", 1}},
      {"left zero", "left window zero", {"zero", "window zero", 1}},  // a word put in at the end
      // Between words the window holds, the whole corrected text is the correction.
      {"a b c d", "a x y d", {"b c", "x y"}},
      {"left door home", "left big red door home", {"door", "big red door"}},
      {"one two two three", "one two three", {"two three", "three"}},  // a word taken out
      {"a bc d", "a xc d", {"bc", "xc"}},  // whole words, though their ends agree
      {"door door", "floor door", {"door", "floor"}},
      {"caf\u00e9 one", "cafe\u0301 two", {"one", "two"}},  // canonically equal characters
      {"Hello  ", "Hello world", {"", "world"}},  // only a blank differs: words never typed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " -> " + c.wanted);
    EXPECT_EQ(missingText(c.typed, c.wanted), c.expected);
  }
}

TEST(LiveTextTest, JoinsChunksWithOneBlankAtMost) {
  EXPECT_EQ(joinChunks("Hello.", "How are you"), "Hello. How are you");
  EXPECT_EQ(joinChunks("Hello ", "x"), "Hello x");
  EXPECT_EQ(joinChunks("Hello", " x"), "Hello x");
  EXPECT_EQ(joinChunks("", "x"), "x");
  EXPECT_EQ(joinChunks("Hello", ""), "Hello");
  EXPECT_EQ(joinChunks("a\u3000", "b"), "a\u3000b");  // ideographic space is white space
}

TEST(LiveTextTest, TerminalsAreKnownByTheirWindowClass) {
  for (const char* name :
       {"XTerm", "URxvt", "Gnome-terminal", "konsole", "kitty", "Alacritty",
        "org.wezfurlong.wezterm", "Tilix", "Terminator", "Xfce4-terminal", "st-256color"}) {
    EXPECT_TRUE(isTerminalClass(name)) << name;
  }
  for (const char* name : {"Gedit", "xterm", "firefox", "", "com.apple.Terminal"}) {
    EXPECT_FALSE(isTerminalClass(name)) << name;
  }
}

TEST_F(DictationControllerTest, APressBeforeTheModelIsReadyOnlySaysSo) {
  start(Mode::batch);
  EXPECT_EQ(lines.get(), Strings{"[Quillo] Model not ready yet"});
  EXPECT_FALSE(state.isRecording.get());
  EXPECT_TRUE(indicator->log().empty());
  EXPECT_EQ(recorder->starts, 0);
}

// It says so in the log, on the indicator for a moment, and on the menu's status line until a
// recording starts.
TEST_F(DictationControllerTest, ARecorderThatCannotStartLeavesTheAppIdleAndSaysSo) {
  loadModel();
  recorder->startError = "no microphone";
  start(Mode::batch);
  EXPECT_EQ(lines.get().back(), "[Quillo] Recording error: no microphone");
  EXPECT_FALSE(state.isRecording.get());
  EXPECT_EQ(indicator->log(), Strings{"recording error"});
  EXPECT_EQ(state.recordingError.get(), "no microphone");

  recorder->startError.reset();
  start(Mode::batch);
  EXPECT_TRUE(state.isRecording.get());
  EXPECT_EQ(state.recordingError.get(), "");
  main->sync([&] { controller->stopRecordingIfActive(); });
}

TEST_F(DictationControllerTest, ABatchDictationTypesTheWholeText) {
  loadModel();
  engine->setDefault({{"Hello", "world."}});
  start(Mode::batch);
  EXPECT_TRUE(state.isRecording.get());
  recorder->add(32000, kSpeech);
  stop();
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(), Strings{"type Hello world."});
  EXPECT_EQ(indicator->log(), (Strings{"listening", "processing", "hidden"}));
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(engine->calls()[0].sampleCount, 32000u);
  EXPECT_EQ(recorder->getSampleCount(), 0) << "the buffer is emptied";
  const Strings printed = lines.get();
  EXPECT_EQ(
      Strings(printed.end() - 2, printed.end()),
      (Strings{"[Quillo] Recording started (After recording)", "[Quillo] Recording stopped"}));
}

// Samples taken at the stop include those the recorder gives up when it stops.
TEST_F(DictationControllerTest, TooShortRecordingsAreDiscarded) {
  struct Case {
    std::size_t recorded;
    std::size_t tail;
    bool transcribed;
  };
  const Case cases[] = {{7999, 0, false}, {8000, 0, true}, {7990, 10, true}};
  loadModel();
  engine->setDefault({{"Hi"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.recorded << " + " << c.tail);
    const std::size_t callsBefore = engine->calls().size();
    const std::size_t typedBefore = typist->log().size();
    start(Mode::batch);
    recorder->add(c.recorded, kSpeech);
    recorder->tailAtStop = c.tail;
    stop();
    ASSERT_TRUE(idleAgain());
    EXPECT_EQ(engine->calls().size() - callsBefore, c.transcribed ? 1u : 0u);
    EXPECT_EQ(typist->log().size() - typedBefore, c.transcribed ? 1u : 0u);
    EXPECT_EQ(indicator->log().back(), "hidden");
    EXPECT_FALSE(state.isRecording.get());
  }
}

TEST_F(DictationControllerTest, APressWhileProcessingIsIgnored) {
  loadModel();
  engine->hold();
  start(Mode::batch);
  recorder->add(16000, kSpeech);
  stop();
  ASSERT_TRUE(engine->waitForCalls(1));
  EXPECT_TRUE(controller->isBusy());
  EXPECT_TRUE(state.isProcessing.get());
  const std::size_t printed = lines.get().size();
  start(Mode::batch);
  EXPECT_EQ(lines.get().size(), printed) << "no line at all";
  EXPECT_FALSE(state.isRecording.get());
  EXPECT_EQ(recorder->starts, 1);
  engine->answer({{"Done"}});
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(), Strings{"type Done"});
}

TEST_F(DictationControllerTest, AutoSubmitPressesReturnOnlyAfterTextInATerminal) {
  struct Case {
    bool autoSubmit;
    std::optional<std::string> front;
    float level;
    Strings expected;
    bool focusMoves = false;  // to another terminal, after the text went out
    Mode mode = Mode::batch;
  };
  const Case cases[] = {
      {true, "XTerm", kSpeech, {"type ls", "enter"}},
      {true, "kitty", kSpeech, {"type ls", "enter"}},
      {true, "Gedit", kSpeech, {"type ls"}},
      {true, std::nullopt, kSpeech, {"type ls"}},
      {false, "XTerm", kSpeech, {"type ls"}},
      {true, "XTerm", kSilence, {}},
      {true, "XTerm", kSpeech, {"type ls"}, true},
      {true, "XTerm", kSpeech, {"type ls", "enter"}, false, Mode::live},
      {true, "XTerm", kSpeech, {"type ls"}, true, Mode::live},
      {true, "XTerm", kSilence, {}, false, Mode::live},
  };
  loadModel();
  engine->setDefault({{"ls"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.autoSubmit << " " << c.front.value_or("(none)") << " " << c.level);
    const std::size_t before = typist->log().size();
    prefs.get().setAutoSubmit(c.autoSubmit);
    frontClass = c.front;
    typist->afterText = nullptr;
    if (c.focusMoves) typist->afterText = [this] { focus->move(); };
    start(c.mode);
    recorder->add(16000, c.level);
    stop();
    ASSERT_TRUE(idleAgain());
    const Strings log = typist->log();
    EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.expected);
  }
}

// Live auto-submit as it is used: the words are committed at the pause before the stop, so the
// final transcription finds only silence, or less than half a second and none runs; the
// Return follows the words all the same. After a click in the window it is withheld, and the
// log and the indicator say so.
TEST_F(DictationControllerTest, LiveAutoSubmitFollowsWordsCommittedBeforeTheStop) {
  struct Case {
    const char* name;
    std::size_t tail;  // silent samples after the commit
    bool click;        // in the window, after the words
    Strings typed;
    std::string notice;  // the indicator's last entry
  };
  const Case cases[] = {
      {"silence left for the final transcription", 16000, false, {"type ls", "enter"}, "hidden"},
      {"too little left for one", 4000, false, {"type ls", "enter"}, "hidden"},
      {"a click after the words", 4000, true, {"type ls"}, "no Return"},
  };
  const std::string withheld =
      "[Quillo] The text did not all go to one window without a move: Return not pressed";
  loadModel();
  engine->setDefault({{"ls"}});
  prefs.get().setAutoSubmit(true);
  frontClass = "XTerm";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = typist->log().size();
    const Strings printedBefore = lines.get();
    const auto withheldBefore = std::count(printedBefore.begin(), printedBefore.end(), withheld);
    const std::size_t calls = engine->calls().size();
    start(Mode::live);
    recorder->add(16000, kSpeech);
    ASSERT_TRUE(eventually([&] { return engine->calls().size() > calls; }));
    recorder->add(8000, kSilence);  // the pause
    ASSERT_TRUE(eventually([&] { return controller->committedSampleCount() == 24000; }));
    if (c.click) focus->click();
    recorder->add(c.tail, kSilence);
    stop();
    ASSERT_TRUE(idleAgain());
    main->sync([] {});
    const Strings log = typist->log();
    EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.typed);
    EXPECT_EQ(indicator->log().back(), c.notice);
    const Strings printed = lines.get();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), withheld) - withheldBefore,
              c.click ? 1 : 0);
  }
}

// What a grab kept from the window goes to the clipboard as the user would paste it, and the
// log and the indicator say what it is: words never typed, which belong at the caret, or a
// last correction not made, whose corrected words go in place of the window's words that
// differ; words the window holds are neither put on the clipboard nor counted as missing.
TEST_F(DictationControllerTest, WhatAGrabKeptFromTheWindowIsOnTheClipboardAsWhatItIs) {
  const std::string notTyped =
      "[Quillo] Another program kept the keyboard: the rest of the "
      "dictation was not typed (";
  const std::string notMade =
      "[Quillo] Another program kept the keyboard: the last correction "
      "was not made; the corrected text is on the clipboard (in place of ";
  struct Case {
    std::string typed;  // by the live pass
    std::string finalText;
    std::string kept;
    std::string notice;
    Strings said;  // the lines that say what is on the clipboard
  };
  const Case cases[] = {
      {"Hello wor",
       "Hello world.",
       "ld.",
       "not typed 1",
       {notTyped + "1 word) and is on the clipboard"}},
      {"left window zero door door call the",
       "left world zero door door call the",
       "world",
       "correction",
       {notMade + "\"window\")"}},
      {"left door home",
       "left big red door home",
       "big red door",
       "correction",
       {notMade + "\"door\")"}},
      // The corrected text runs past the window's end: words beyond those in place of the
      // window's were never typed.
      {"Hello wor",
       "Help me now",
       "Help me now",
       "not typed 1, correction",
       {notTyped + "1 word) and is on the clipboard", notMade + "\"Hello wor\")"}},
      {"left window zero door",
       "left world zero door call the",
       "world zero door call the",
       "not typed 2, correction",
       {notTyped + "2 words) and is on the clipboard", notMade + "\"window zero door\")"}},
      {"Look up",
       "Look go down call",
       "go down call",
       "not typed 2, correction",
       {notTyped + "2 words) and is on the clipboard", notMade + "\"up\")"}},
  };
  loadModel();
  engine->hold();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finalText);
    const std::size_t calls = engine->calls().size();
    const std::size_t printedBefore = lines.get().size();
    start(Mode::live);
    recorder->add(16000, kSpeech);
    ASSERT_TRUE(engine->waitForCalls(calls + 1));
    engine->answer({{c.typed}});
    ASSERT_TRUE(engine->waitForCalls(calls + 2));
    focus->grab();
    stop();
    engine->answer({{"late"}});
    ASSERT_TRUE(engine->waitForCalls(calls + 3));
    engine->answer({{c.finalText}});
    ASSERT_TRUE(idleAgain());
    focus->ungrab();
    main->sync([] {});
    ASSERT_FALSE(clipboard.get().empty());
    EXPECT_EQ(clipboard.get().back(), c.kept);
    EXPECT_EQ(indicator->log().back(), c.notice);
    const Strings all = lines.get();
    Strings said;
    std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(printedBefore), all.end(),
                 std::back_inserter(said),
                 [](const std::string& l) { return l.find("clipboard") != l.npos; });
    EXPECT_EQ(said, c.said);
  }
  EXPECT_EQ(clipboard.get().size(), std::size(cases));
}

TEST_F(DictationControllerTest, LiveCorrectionsTypeOnlyTheChangedTail) {
  ASSERT_NO_FATAL_FAILURE(typeHelloWorInLiveMode());
  engine->answer({{"Hello word"}});
  ASSERT_TRUE(engine->waitForCalls(3));
  engine->answer({{"Hello world."}});
  ASSERT_TRUE(engine->waitForCalls(4));
  EXPECT_EQ(typist->log(), (Strings{"type Hello wor", "type d", "delete 1", "type ld."}));
  EXPECT_EQ(controller->committedSampleCount(), 0) << "speech goes on: nothing committed";

  stop();  // the pass inside the engine now is late: its answer must not be typed
  engine->answer({{"LATE"}});
  ASSERT_TRUE(engine->waitForCalls(5));
  EXPECT_EQ(engine->calls()[4].sampleCount, 16000u) << "all uncommitted audio";
  engine->answer({{"Hello world!"}});
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(),
            (Strings{"type Hello wor", "type d", "delete 1", "type ld.", "delete 1", "type !"}));
  EXPECT_EQ(controller->typedText(), "Hello world!");
}

// The settings file is watched, so another program may change the mode while a dictation
// runs: the dictation ends in the mode it started in, and its text is typed once.
TEST_F(DictationControllerTest, ADictationKeepsTheModeItStartedIn) {
  loadModel();
  engine->hold();
  start(Mode::live);
  recorder->add(16000, kSpeech);
  ASSERT_TRUE(engine->waitForCalls(1));
  engine->answer({{"hello world"}});
  ASSERT_TRUE(engine->waitForCalls(2));
  prefs.get().setMode(Mode::batch);
  stop();
  engine->answer({{"LATE"}});
  ASSERT_TRUE(engine->waitForCalls(3));
  EXPECT_EQ(engine->calls()[2].sampleCount, 16000u) << "the uncommitted audio";
  engine->answer({{"hello world"}});
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(), Strings{"type hello world"});
  EXPECT_EQ(controller->typedText(), "hello world");

  // A batch dictation stays one too: no live text, one final text.
  engine->answer({{"once"}});
  start(Mode::batch);
  recorder->add(16000, kSpeech);
  prefs.get().setMode(Mode::live);
  stop();
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(), (Strings{"type hello world", "type once"}));
  EXPECT_EQ(engine->calls().size(), 4u);
}

TEST_F(DictationControllerTest, LiveTextIsCommittedAtAPauseWithTheAudioCountedBeforeThePass) {
  loadModel();
  engine->hold();
  start(Mode::live);
  recorder->add(16000, kSpeech);
  ASSERT_TRUE(engine->waitForCalls(1));
  recorder->add(8000, kSilence);  // the pause
  engine->answer({{"Hello."}});
  ASSERT_TRUE(engine->waitForCalls(2));
  EXPECT_EQ(engine->calls()[1].sampleCount, 24000u);
  recorder->add(4000, kSilence);  // arrives during the pass: stays uncommitted
  engine->answer({{"Hello."}});
  ASSERT_TRUE(eventually([&] { return controller->committedSampleCount() == 24000; }));
  EXPECT_EQ(controller->committedText(), "Hello.");

  std::this_thread::sleep_for(50ms);  // many silent passes
  EXPECT_EQ(engine->calls().size(), 2u) << "silence after a commit is not transcribed";

  recorder->add(16000, kSpeech);
  ASSERT_TRUE(engine->waitForCalls(3));
  EXPECT_EQ(engine->calls()[2].sampleCount, 20000u) << "from the committed count on";
  engine->answer({{"How are you"}});
  ASSERT_TRUE(engine->waitForCalls(4));
  stop();
  engine->answer({{"ignored"}});
  engine->answer({{"How are you?"}});
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(), (Strings{"type Hello.", "type  How are you", "type ?"}));
}

TEST_F(DictationControllerTest, LongSpeechIsCommittedPastThirtySeconds) {
  loadModel();
  engine->hold();
  start(Mode::live);
  recorder->add(DictationController::kMaxUncommittedSamples, kSpeech);
  ASSERT_TRUE(engine->waitForCalls(1));
  engine->answer({{"One"}});
  ASSERT_TRUE(engine->waitForCalls(2));
  EXPECT_EQ(controller->committedSampleCount(), 0) << "exactly 30 s is not past the limit";
  recorder->add(1, kSpeech);
  engine->answer({{"One"}});
  ASSERT_TRUE(engine->waitForCalls(3));
  const std::int64_t past = DictationController::kMaxUncommittedSamples + 1;
  engine->answer({{"One two"}});
  ASSERT_TRUE(eventually([&] { return controller->committedSampleCount() == past; }));
  EXPECT_EQ(controller->committedText(), "One two");
  main->sync([&] { controller->stopRecordingIfActive(); });
  engine->answer({{"late"}});
}

TEST_F(DictationControllerTest, SilenceFromTheStartIsNeverTranscribed) {
  loadModel();
  engine->setDefault({{"ghost"}});
  start(Mode::live);
  recorder->add(48000, kSilence);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(engine->calls().empty());
  stop();
  ASSERT_TRUE(idleAgain());
  EXPECT_TRUE(typist->log().empty()) << "the service gates silence";
}

// An abort keeps what was typed; a pass of the aborted dictation still inside the engine
// changes nothing of the next dictation.
TEST_F(DictationControllerTest, AnAbortKeepsTypedTextAndALatePassStaysInItsDictation) {
  loadModel();
  engine->hold();
  start(Mode::live);
  recorder->add(16000, kSpeech);
  ASSERT_TRUE(engine->waitForCalls(1));
  engine->answer({{"Keep me"}});
  ASSERT_TRUE(engine->waitForCalls(2));  // the next pass is inside the engine
  main->sync([&] { controller->stopRecordingIfActive(); });
  EXPECT_FALSE(state.isRecording.get());
  EXPECT_EQ(indicator->log().back(), "hidden");
  EXPECT_EQ(controller->typedText(), "");

  prefs.get().setMode(Mode::batch);
  start(Mode::batch);
  engine->answer({{"LATE"}});  // the aborted pass returns during the new dictation
  std::this_thread::sleep_for(20ms);
  main->sync([] {});
  EXPECT_EQ(typist->log(), Strings{"type Keep me"});
  recorder->add(8000, kSpeech);
  stop();
  engine->answer({{"Next"}});
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(), (Strings{"type Keep me", "type Next"}));
}

// The caret of the dictation's window moved under the user's hand (a click, an arrow key)
// while a live pass was inside the engine: no correction reaches back over it. The text typed
// so far stays as it is, frozen with its audio, and later text goes on at the caret, joined to
// the frozen text as within one pass.
TEST_F(DictationControllerTest, ACaretMoveEndsCorrectionsAndLaterTextIsJoinedAsInAPass) {
  ASSERT_NO_FATAL_FAILURE(typeHelloWorInLiveMode());
  focus->click();
  engine->answer({{"Help me"}});  // would delete back to "Hel" where the caret is no more
  ASSERT_TRUE(eventually([&] { return controller->committedSampleCount() == 16000; }))
      << "the typed text is frozen with the audio it came from";
  EXPECT_EQ(controller->typedText(), "");

  recorder->add(16000, kSpeech);
  ASSERT_TRUE(engine->waitForCalls(3));
  EXPECT_EQ(engine->calls()[2].sampleCount, 16000u) << "only the audio after the frozen text";
  engine->answer({{"home"}});
  ASSERT_TRUE(engine->waitForCalls(4));
  stop();
  engine->answer({{"LATE"}});
  ASSERT_TRUE(engine->waitForCalls(5));
  EXPECT_EQ(engine->calls()[4].sampleCount, 16000u);
  engine->answer({{"home!"}});
  ASSERT_TRUE(idleAgain());
  EXPECT_EQ(typist->log(), (Strings{"type Hello wor", "type  home", "type !"}));
  EXPECT_EQ(focus->marks, 1) << "one window, marked at the start";
  const Strings printed = lines.get();
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                          [](const std::string& line) {
                            return line.rfind("[Quillo] The caret may have moved", 0) == 0;
                          }),
            1);
}

// The window that gets the dictation is the one in front when the shortcut goes down, before
// any text: a window that takes the focus by itself later (a dialog) never gets a key.
TEST_F(DictationControllerTest, TheWindowIsMarkedWhenTheShortcutStartsALiveDictation) {
  loadModel();
  engine->hold();
  start(Mode::live);
  EXPECT_EQ(focus->marks, 1);
  focus->move();  // a dialog took the focus
  recorder->add(16000, kSpeech);
  ASSERT_TRUE(engine->waitForCalls(1));
  engine->answer({{"Discard this"}});
  ASSERT_TRUE(engine->waitForCalls(2));
  EXPECT_TRUE(typist->log().empty());
  EXPECT_EQ(focus->marks, 1) << "never marked again at the first text";
  main->sync([&] { controller->stopRecordingIfActive(); });
  engine->answer({{"late"}});
}

// The focus went to another window: nothing is typed there, nor anywhere, until it is back;
// then typing goes on. A dictation that ends with the focus elsewhere says how many words of
// it were never typed, and presses no auto-submit Return anywhere.
TEST_F(DictationControllerTest, NothingIsTypedWhileTheFocusIsElsewhere) {
  struct Case {
    bool comesBack;
    Strings typed;
    std::string notice;  // printed last but one; empty when everything was typed
  };
  const Case cases[] = {
      {true, {"type Hello world", "type  again"}, ""},
      {false,
       {},
       "[Quillo] The focus moved: the rest of the dictation was not typed (3 words) and is on "
       "the clipboard"},
  };
  loadModel();
  prefs.get().setAutoSubmit(true);
  frontClass = "XTerm";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comesBack);
    const std::size_t before = typist->log().size();
    const std::size_t linesBefore = lines.get().size();
    const std::size_t calls = engine->calls().size();
    engine->hold();
    start(Mode::live);
    focus->move();
    recorder->add(16000, kSpeech);
    ASSERT_TRUE(engine->waitForCalls(calls + 1));
    engine->answer({{"Hello"}});
    ASSERT_TRUE(engine->waitForCalls(calls + 2));
    if (c.comesBack) focus->comeBack();
    engine->answer({{"Hello world"}});
    ASSERT_TRUE(engine->waitForCalls(calls + 3));
    stop();
    engine->answer({{"late"}});
    ASSERT_TRUE(engine->waitForCalls(calls + 4));
    engine->answer({{"Hello world again"}});
    ASSERT_TRUE(idleAgain());
    const Strings log = typist->log();
    EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.typed)
        << "no Return after a move";
    const Strings all = lines.get();
    const Strings printed(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
    if (c.notice.empty()) {
      EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                              [](const std::string& l) {
                                return l.find("was not typed") != std::string::npos;
                              }),
                0);
    } else {
      EXPECT_EQ(std::count(printed.begin(), printed.end(), c.notice), 1);
      EXPECT_EQ(indicator->log().back(), "not typed 3, no Return");
      EXPECT_EQ(clipboard.get(), Strings{"Hello world again"}) << "the words are kept";
    }
    EXPECT_EQ(std::count(printed.begin(), printed.end(),
                         "[Quillo] The text did not all go to one window without a move: Return "
                         "not pressed"),
              1);
  }
}

// Another client holds the keyboard (a menu, a window switcher): keys would go to it, so none
// goes out, and nothing typed is lost; the corrections go on once the grab ends.
TEST_F(DictationControllerTest, NoKeyGoesOutWhileAnotherClientHoldsTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(typeHelloWorInLiveMode());
  focus->grab();
  engine->answer({{"Hello world"}});
  ASSERT_TRUE(engine->waitForCalls(3));
  EXPECT_EQ(typist->log(), (Strings{"type Hello wor"}));
  focus->ungrab();
  engine->answer({{"Hello world."}});
  ASSERT_TRUE(engine->waitForCalls(4));
  EXPECT_EQ(typist->log(), (Strings{"type Hello wor", "type ld."}));
  main->sync([&] { controller->stopRecordingIfActive(); });
  engine->answer({{"late"}});
  const Strings printed = lines.get();
  EXPECT_EQ(
      std::count_if(printed.begin(), printed.end(),
                    [](const std::string& l) { return l.find("caret") != std::string::npos; }),
      0)
      << "a grab moves no caret";
}

// The final text waits for a grab to end, up to Timing::grabWait (300 ms here); past that the
// rest is not typed, and the log and the indicator say so.
TEST_F(DictationControllerTest, AFinalTextWaitsForAGrabToEndButNotIndefinitely) {
  loadModel();
  engine->setDefault({{"Hello world"}});
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released);
    const std::size_t before = typist->log().size();
    start(Mode::batch);
    recorder->add(16000, kSpeech);
    focus->grab();
    const int checks = focus->checks;
    stop();
    if (released) {
      ASSERT_TRUE(eventually([&] { return focus->checks > checks + 1; })) << "it waits";
      focus->ungrab();
    }
    ASSERT_TRUE(idleAgain());
    focus->ungrab();
    const Strings log = typist->log();
    EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
              released ? Strings{"type Hello world"} : Strings{});
    const Strings printed = lines.get();
    EXPECT_EQ(std::count(printed.begin(), printed.end(),
                         "[Quillo] Another program kept the keyboard: the rest of the dictation "
                         "was not typed (2 words) and is on the clipboard"),
              released ? 0 : 1);
    EXPECT_EQ(clipboard.get(), released ? Strings{} : Strings{"Hello world"});
  }
}

// The focus moves while a correction is being pressed: the keys stop there, and the text that
// did reach the window is left as it is.
TEST_F(DictationControllerTest, ACorrectionStopsAtTheKeyWhereTheFocusMoved) {
  ASSERT_NO_FATAL_FAILURE(typeHelloWorInLiveMode());
  focus->moveAfter(2);  // the pass's own check, then one Delete
  engine->answer({{"Help me"}});
  ASSERT_TRUE(engine->waitForCalls(3));
  EXPECT_EQ(engine->calls()[2].sampleCount, 16000u) << "nothing committed after a cut correction";
  main->sync([&] { controller->stopRecordingIfActive(); });
  engine->answer({{"late"}});
  main->sync([] {});
  EXPECT_EQ(typist->log(), (Strings{"type Hello wor", "delete 1"}));
}

// A recording long enough for speech from a microphone that gave (next to) nothing heard
// nothing, and says so; a press too short to count is only ended.
TEST_F(DictationControllerTest, AMicrophoneThatGaveNothingSaysNoSpeechWasHeard) {
  struct Case {
    Mode mode;
    std::chrono::milliseconds held;
    std::size_t samples;
    bool told;
  };
  const Case cases[] = {
      {Mode::batch, 3000ms, 0, true}, {Mode::live, 3000ms, 4000, true},
      {Mode::batch, 1000ms, 0, true}, {Mode::batch, 400ms, 4000, false},
      {Mode::live, 900ms, 0, false},
  };
  loadModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " " << c.held.count());
    const auto before = noSpeechLines();
    start(c.mode);
    recorder->add(c.samples, kSpeech);
    main->sync([&] { clock += c.held; });
    stop();
    ASSERT_TRUE(idleAgain());
    main->sync([] {});
    EXPECT_EQ(noSpeechLines() - before, c.told ? 1 : 0);
    EXPECT_EQ(indicator->log().back(), c.told ? "no speech" : "hidden");
  }
}

// A dictation that heard nothing but silence says so, naming the microphone, on the indicator
// and in the log; one that heard speech, or whose silent tail follows committed speech, does not.
TEST_F(DictationControllerTest, ADictationOfSilenceSaysNoSpeechWasHeard) {
  struct Case {
    Mode mode;
    float level;
    bool heard;
  };
  const Case cases[] = {
      {Mode::batch, kSilence, false},
      {Mode::live, kSilence, false},
      {Mode::batch, kSilenceFloor / 2, false},  // a microphone's hiss
      {Mode::batch, kSpeech, true},
      {Mode::live, kSpeech, true},
  };
  loadModel();
  engine->setDefault({{"Hi"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " " << c.level);
    const auto before = noSpeechLines();
    start(c.mode);
    recorder->add(16000, c.level);
    stop();
    ASSERT_TRUE(idleAgain());
    main->sync([] {});
    EXPECT_EQ(noSpeechLines() - before, c.heard ? 0 : 1);
    EXPECT_EQ(indicator->log().back(), c.heard ? "hidden" : "no speech");
  }

  // Speech committed at a pause, then silence until the stop.
  const auto before = noSpeechLines();
  start(Mode::live);
  const std::size_t calls = engine->calls().size();
  recorder->add(16000, kSpeech);
  ASSERT_TRUE(eventually([&] { return engine->calls().size() > calls; }));
  recorder->add(8000, kSilence);
  ASSERT_TRUE(eventually([&] { return controller->committedSampleCount() > 0; }));
  recorder->add(16000, kSilence);
  stop();
  ASSERT_TRUE(idleAgain());
  main->sync([] {});
  EXPECT_EQ(indicator->log().back(), "hidden");
  EXPECT_EQ(noSpeechLines(), before);
}

// The engine keeps memory for its next transcription while a dictation goes on, through every
// live pass, and gives it back once when the dictation ends, however it ends: a final text, a
// stop right after a commit (nothing left to transcribe), an abort, or a batch stop.
TEST_F(DictationControllerTest, TheEngineReleasesItsKeptMemoryOnceWhenADictationEnds) {
  enum class End { finalText, afterCommit, abort, batch };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"final text", End::finalText},
      {"stop after a commit", End::afterCommit},
      {"abort", End::abort},
      {"batch", End::batch},
  };
  loadModel();
  engine->setDefault({{"Hello."}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int released = engine->releases();
    const std::size_t calls = engine->calls().size();
    start(c.end == End::batch ? Mode::batch : Mode::live);
    recorder->add(16000, kSpeech);
    if (c.end != End::batch) {
      ASSERT_TRUE(engine->waitForCalls(calls + 3)) << "several live passes";
      EXPECT_EQ(engine->releases(), released) << "nothing is released between passes";
    }
    switch (c.end) {
      case End::finalText:
      case End::batch:
        stop();
        ASSERT_TRUE(idleAgain());
        break;
      case End::afterCommit:
        recorder->add(8000, kSilence);
        ASSERT_TRUE(eventually([&] { return controller->committedSampleCount() == 24000; }));
        stop();
        break;
      case End::abort:
        main->sync([&] { controller->stopRecordingIfActive(); });
        break;
    }
    ASSERT_TRUE(eventually([&] { return engine->releases() > released; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(engine->releases(), released + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// A caret move while nothing the dictation typed is in its window
//
// The user's click or key (or the focus leaving) can come while the window holds none of the
// dictation's text: before its first words, or between a correction's deletes and the text it
// types again. There is nothing to freeze then: the audio stays uncommitted, and its text goes
// at the caret once the keys reach the window; a later correction reaches no further back than
// that. The log tells a move that comes after text the window held, once, as any other; a move
// before any text, or one more while the focus is away after a move told, is not told.
// ---------------------------------------------------------------------------------------------

struct MoveWithNothingTyped {
  struct Pass {
    std::function<void(FakeFocus&)> before;  // while the pass is inside the engine; may be empty
    std::string text;
  };
  const char* name;
  bool helloWorFirst;  // a first pass types "Hello wor"; the next one retypes it all as "Yellow"
  std::vector<Pass> passes;  // the live passes after that; then the stop and the final text
  long told;                 // "The caret may have moved" lines
  Strings typed;
};

void PrintTo(const MoveWithNothingTyped& c, std::ostream* out) {
  *out << c.name;
}

class CaretMoveWithNothingTypedTest : public DictationControllerTest,
                                      public ::testing::WithParamInterface<MoveWithNothingTyped> {};

// The 10 checks before the move are the second pass's own and one for each of the 9 Deletes
// of "Hello wor": the move comes as the "Y" of "Yellow" asks.
const MoveWithNothingTyped kMovesWithNothingTyped[] = {
    {"a click before the first words",
     false,
     {{[](FakeFocus& focus) { focus.click(); }, "Hello"}},
     0,
     {"type Hello", "type ."}},
    {"a click after a correction deleted all it had typed",
     true,
     {{[](FakeFocus& focus) { focus.clickAfter(10); }, "Yellow"}, {{}, "Yellow world"}},
     1,
     {"type Hello wor", "delete 9", "type Yellow world", "type ."}},
    {"the focus leaving there, a click while it is away, and its return",
     true,
     {{[](FakeFocus& focus) { focus.moveAfter(10); }, "Yellow"},
      {{}, "Yellow world"},
      {[](FakeFocus& focus) { focus.click(); }, "Yellow world"},
      {[](FakeFocus& focus) { focus.comeBack(); }, "Yellow world"}},
     1,
     {"type Hello wor", "delete 9", "type Yellow world", "type ."}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CaretMoveWithNothingTypedTest,
                         ::testing::ValuesIn(kMovesWithNothingTyped),
                         [](const ::testing::TestParamInfo<MoveWithNothingTyped>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST_P(CaretMoveWithNothingTypedTest, FreezesNothingAndIsToldOnlyAfterText) {
  const MoveWithNothingTyped& c = GetParam();
  loadModel();
  engine->hold();
  start(Mode::live);
  recorder->add(16000, kSpeech);
  std::size_t calls = 0;
  const auto answer = [&](const std::string& text) {
    ASSERT_TRUE(engine->waitForCalls(++calls));
    engine->answer({{text}});
  };
  if (c.helloWorFirst) {
    ASSERT_NO_FATAL_FAILURE(answer("Hello wor"));
  }
  for (const MoveWithNothingTyped::Pass& pass : c.passes) {
    ASSERT_TRUE(engine->waitForCalls(calls + 1));  // the pass before has been applied
    if (pass.before) pass.before(*focus);
    ASSERT_NO_FATAL_FAILURE(answer(pass.text));
  }
  ASSERT_TRUE(engine->waitForCalls(calls + 1));
  stop();
  ASSERT_NO_FATAL_FAILURE(answer("LATE"));  // the pass inside the engine at the stop
  ASSERT_NO_FATAL_FAILURE(answer(c.passes.back().text + "."));
  ASSERT_TRUE(idleAgain());

  EXPECT_EQ(typist->log(), c.typed);
  for (const auto& call : engine->calls()) {
    EXPECT_EQ(call.sampleCount, 16000u) << "no audio is frozen: its text is not in the window";
  }
  const Strings printed = lines.get();
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                          [](const std::string& line) {
                            return line.rfind("[Quillo] The caret may have moved", 0) == 0;
                          }),
            c.told);
}

}  // namespace
}  // namespace quillo
