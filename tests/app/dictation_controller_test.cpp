// The dictation controller and its live loop with a scripted engine: what reaches the front
// application is checked as a log of keystrokes.
#include "app/dictation_controller.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <thread>
#include <utility>

#include "app/engine_transcription_service.h"
#include "app/live_text.h"
#include "app_test_support.h"
#include "base/graphemes.h"
#include "base/utf.h"
#include "dictation_fakes.h"
#include "scripted_engine.h"

namespace quillo {

// A failed comparison shows the texts.
void PrintTo(const MissingText& missing, std::ostream* out) {
  *out << "{\"" << missing.replaced << "\", \"" << missing.text << "\", " << missing.untypedWords
       << "}";
}

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::ScriptedEngine;
using Mode = Preferences::TranscriptionMode;

using testing::FakeRecorder;
constexpr float kSpeech = FakeRecorder::kSpeech;
constexpr float kSilence = 0.0f;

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

// The text of the window the keys go to, as it shows it: the user's own text, then what the
// keys made of it. A BackSpace takes the last scalar (as Tk and Qt windows do), or the last
// whole character: which one is the window's choice, and Quillo cannot ask.
class FakeWindow {
 public:
  enum class Backspace { scalar, character };
  static constexpr std::string_view kOwnText = "Note: ";

  // An empty window but for the user's own text, whose BackSpace works as `kind` says.
  void reset(Backspace kind) {
    std::lock_guard lock(mutex_);
    kind_ = kind;
    text_ = kOwnText;
  }
  void type(std::string_view keys) {
    std::lock_guard lock(mutex_);
    text_ += keys;
  }
  void backspace() {
    std::lock_guard lock(mutex_);
    if (text_.empty()) return;
    std::size_t cut = text_.size();
    if (kind_ == Backspace::character) {
      cut -= base::graphemes(text_).back().size();
    } else {
      do --cut;
      while (cut > 0 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80);
    }
    text_.resize(cut);
  }
  // What the dictation left after the user's own text; nullopt when a BackSpace reached into
  // that.
  std::optional<std::string> dictated() const {
    std::lock_guard lock(mutex_);
    if (!std::string_view(text_).starts_with(kOwnText)) return std::nullopt;
    return text_.substr(kOwnText.size());
  }

 private:
  mutable std::mutex mutex_;
  Backspace kind_ = Backspace::scalar;
  std::string text_{kOwnText};
};

// Keystrokes as lines: "type Hello", "delete 2", "enter". Each line holds the keys that went
// out: they stop where the typist's caller says no. `window` shows what they made of it.
class LoggingTypist final : public DictationController::Typist, public EventLog {
 public:
  std::string typeText(std::string_view text, const KeepGoing& keepGoing) override {
    std::string typed;
    for (char c : text) {
      if (keepGoing && !keepGoing()) break;
      typed += c;
    }
    if (!typed.empty()) add("type " + typed);
    window.type(typed);
    if (afterText) afterText();
    return typed;
  }
  // Runs after each text typed (a user acting once the text has gone out).
  std::function<void()> afterText;
  void prepare(std::string_view text) override { prepared_ = text; }
  // The text made ready right before each run of deletes ("" for none).
  std::vector<std::string> preparedAtDeletes;
  std::int64_t deleteCharacters(std::int64_t count, const KeepGoing& keepGoing) override {
    preparedAtDeletes.push_back(std::exchange(prepared_, {}));
    std::int64_t deleted = 0;
    while (deleted < count && (!keepGoing || keepGoing())) {
      window.backspace();
      ++deleted;
    }
    if (deleted > 0) add("delete " + std::to_string(deleted));
    return deleted;
  }
  FakeWindow window;
  bool pressEnter(const KeepGoing& keepGoing) override {
    if (keepGoing && !keepGoing()) return false;
    add("enter");
    return true;
  }

 private:
  std::string prepared_;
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
// of focus, and grab() (or grabAfter() as many checks) lends the keyboard to another client
// until ungrab().
class FakeFocus final : public DictationController::Focus {
 public:
  void mark() override {
    if (route_ != Route::grabbed) route_ = Route::marked;  // a grab outlasts a mark
    moves_ = 0;
    ++marks;
  }
  State check() override {
    if (checksBeforeMove_ >= 0 && checksBeforeMove_-- == 0) clicksOnly_ ? click() : move();
    if (checksBeforeGrab_ >= 0 && checksBeforeGrab_-- == 0) grab();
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
  void grabAfter(int checks) { checksBeforeGrab_ = checks; }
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
  std::atomic<int> checksBeforeGrab_{-1};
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
  // A live dictation (the engine held) whose passes hear `passes` one after another while
  // speech goes on, and whose final transcription hears `finalText`; answers what the window
  // showed after the last live pass, after the user's own text.
  std::string dictateLive(const Strings& passes, const std::string& finalText) {
    const std::size_t calls = engine->calls().size();
    start(Mode::live);
    recorder->add(16000, kSpeech);
    for (std::size_t i = 0; i < passes.size(); ++i) {
      EXPECT_TRUE(engine->waitForCalls(calls + i + 1));
      engine->answer({{passes[i]}});
    }
    EXPECT_TRUE(engine->waitForCalls(calls + passes.size() + 1));  // the last one has been typed
    const std::string live = typist->window.dictated().value_or("(the user's text is gone)");
    stop();
    engine->answer({{"late"}});
    EXPECT_TRUE(engine->waitForCalls(calls + passes.size() + 2));
    engine->answer({{finalText}});
    EXPECT_TRUE(idleAgain());
    main->sync([] {});
    return live;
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

// Characters of several scalars: a BackSpace may take one scalar of them or the whole, so a
// correction deletes only characters of one scalar, and a live pass types a word with such a
// character only once it is settled, unless the window holds it alike already.
TEST(LiveTextTest, CharactersOfSeveralScalarsAreNeverDeletedAndWaitUntilSettled) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";                        // skin tone
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // ZWJ sequence
  const std::string ki = "\u0915\u093f";  // Devanagari KA with its vowel sign I
  for (const std::string& several : {thumbs, family, ki, std::string("e\u0301")}) {
    EXPECT_TRUE(hasSeveralScalars(several)) << several;
  }
  for (const char* one : {"a", "\u00e9", "\u0915", "\U0001F44D", "\r\n", " "}) {
    EXPECT_FALSE(hasSeveralScalars(one)) << one;
  }

  struct Deletes {
    std::string text;
    std::int64_t count;
    bool exact;
  };
  const Deletes deletes[] = {
      {"ok " + thumbs + " team", 5, true},
      {"ok " + thumbs + " team", 6, false},
      {"ok " + thumbs + " team", 60, false},
      {"caf\u00e9", 1, true},
      {"cafe\u0301", 1, false},
      {"a\r\nb", 2, true},
      {ki, 0, true},
  };
  for (const Deletes& d : deletes) {
    SCOPED_TRACE(::testing::Message() << d.text << " less " << d.count);
    EXPECT_EQ(deletesExactly(d.text, d.count), d.exact);
  }

  struct Part {
    std::string typed, wanted;
    std::size_t from;
    std::string part;
  };
  const Part parts[] = {
      {"", "ok " + thumbs + " team", 0, "ok "},
      {"", "Hello world", 0, "Hello world"},
      {"", "caf\u00e9 ok", 0, "caf\u00e9 ok"},  // one scalar
      {"", "cafe\u0301 ok", 0, ""},
      {"", "my family" + family + " here", 0, "my "},  // the word the character is in
      {"\u0906\u092a ", "\u0906\u092a " + ki + "\u0924\u093e\u092c", 0, "\u0906\u092a "},
      {"ok " + thumbs, "ok " + thumbs + " team " + ki, 0, "ok " + thumbs + " team "},  // held alike
      {"ok " + thumbs, "ok " + thumbs + "x", 0, "ok " + thumbs + "x"},
      {"ok " + ki, "ok " + ki + ki + " x", 0, "ok " + ki},  // from the end of what is held alike
      {"Done. ", "Done. " + thumbs, 6, "Done. "},
      {"", "Done. " + thumbs, 3, "Done. "},
      {"", "Done." + thumbs, 3, "Don"},  // never less than `from`
  };
  for (const Part& p : parts) {
    SCOPED_TRACE(p.typed + " -> " + p.wanted);
    EXPECT_EQ(settledPart(p.typed, p.wanted, p.from), p.part);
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

// What the window holds of a text it has shown since a move (or since a word was kept as typed)
// is aligned with a later pass's text in the text's own units: words where there are spaces,
// characters where there are none. A held unit the pass hears otherwise is held; a word cut
// partway is not, and goes again whole; what goes at the caret reads on as the text does. A held
// unit unlike its counterpart never takes the place of a unit of the text's next word, nor
// reaches across a blank the held text lacks; the rest of a correction whose deletes a move cut
// short stands for nothing. Each place the window keeps otherwise is told with its context.
TEST(LiveTextTest, TextGoesOnPastWhatTheWindowHoldsInEveryScript) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";
  struct Case {
    const char* name;
    std::string held;
    std::string text;
    bool whole;            // the held text's last keys went out in full
    std::string heldPart;  // held up to heldEnd
    std::string next;      // continuation(held, text, textEnd)
    std::vector<MissingText> differences;
    std::vector<TextSpan> leftovers = {};
  };
  const Case cases[] = {
      {"spaced, all held", "hello there", "hello there world", true, "hello there", " world", {}},
      {"a word cut partway goes again whole",
       "hello wor",
       "hello world foo",
       false,
       "hello",
       " world foo",
       {{"hello wor", "hello"}}},
      {"a word heard otherwise is held",
       "hello there world",
       "hello their world foo bar baz",
       true,
       "hello there world",
       " foo bar baz",
       {{"hello there world", "hello their world"}}},
      {"a first word heard capitalised",
       "hello there world",
       "Hello there world foo",
       true,
       "hello there world",
       " foo",
       {{"hello there", "Hello there"}}},
      {"a filler the pass leaves out",
       "um so we go",
       "so we go next",
       true,
       "um so we go",
       " next",
       {{"um so", "so"}}},
      {"a word the pass puts in",
       "we go home",
       "we go to home now",
       true,
       "we go home",
       " now",
       {{"go home", "go to home"}}},
      {"the window's last word is a piece of a deleted one, cut short",
       "hello wor",
       "hello there world foo",
       false,
       "hello",
       " there world foo",
       {{"hello wor", "hello"}}},
      {"a whole last word heard otherwise",
       "good job",
       "good jab now",
       true,
       "good job",
       " now",
       {{"good job", "good jab"}}},
      {"words heard otherwise far apart, each told with its neighbours",
       "one two three four five six seven",
       "one too three four five sex seven eight",
       true,
       "one two three four five six seven",
       " eight",
       {{"one two three", "one too three"}, {"five six seven", "five sex seven"}}},
      {"nothing held", "", "hello", true, "", "hello", {}},
      {"nothing alike", "x", "hello", false, "", " hello", {{"x hello", "hello"}}},
      {"all held, nothing more", "hello world", "hello world", true, "hello world", "", {}},
      {"canonically equal",
       "caf\u00E9  ok",
       "cafe\u0301 ok then",
       true,
       "caf\u00E9  ok",
       " then",
       {}},
      {"Chinese cut inside the text",
       "\u4ECA\u5929\u5929",
       "\u4ECA\u5929\u5929\u6C14\u5F88",
       false,
       "\u4ECA\u5929\u5929",
       "\u6C14\u5F88",
       {}},
      {"Japanese, a character heard otherwise",
       "\u5929\u6C17\u304C\u3044",
       "\u5929\u6C17\u304C\u826F\u3044\u306E\u3067",
       false,
       "\u5929\u6C17\u304C",
       "\u826F\u3044\u306E\u3067",
       {{"\u5929\u6C17\u304C\u3044", "\u5929\u6C17\u304C"}}},
      // A last held character unlike the text's next one stands for nothing: the text's word
      // goes on whole at the caret.
      {"Japanese, whole and heard otherwise",
       "\u5929\u6C17\u304C\u3044",
       "\u5929\u6C17\u304C\u826F\u306E\u3067",
       true,
       "\u5929\u6C17\u304C",
       "\u826F\u306E\u3067",
       {{"\u5929\u6C17\u304C\u3044", "\u5929\u6C17\u304C"}}},
      {"Japanese, held words revised, the next word whole",
       "天気がいいです",
       "天気が良いので公園へ" + thumbs,
       true,
       "天気がいいで",
       "公園へ" + thumbs,
       {{"天気がいいです", "天気が良いので"}}},
      {"Thai",
       "\u0E2A\u0E27\u0E31",
       "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35",
       false,
       "\u0E2A\u0E27\u0E31",
       "\u0E2A\u0E14\u0E35",
       {}},
      // Characters of several code points unlike the text's reach no further than the blank.
      {"Thai, a word heard otherwise before a blank",
       "สวัสดีครับ ",
       "สวัสดีค่ะ วันนี้อากาศดี",
       true,
       "สวัสดีครับ",
       "วันนี้อากาศดี",
       {{"สวัสดีครับ", "สวัสดีค่ะ"}}},
      {"an emoji heard otherwise",
       "Thumbs " + thumbs,
       "Thumbs up",
       true,
       "Thumbs " + thumbs,
       "",
       {{"Thumbs " + thumbs, "Thumbs up"}}},
      {"held up to a word that waits, with its blank",
       "good job ",
       "good job " + thumbs + " team",
       true,
       "good job",
       thumbs + " team",
       {}},
      {"the rest of a correction's deletes stands for nothing",
       "hello world f",
       "hello there world foo bar baz",
       false,
       "hello",
       " there world foo bar baz",
       {{"hello world f", "hello"}},
       {{6, 13}}},
      {"the rest of a correction's deletes cut inside a word",
       "hello thei",
       "hello there world foo bar baz",
       false,
       "hello",
       " there world foo bar baz",
       {{"hello thei", "hello"}},
       {{9, 10}}},
      // Context in scripts without spaces runs to the ends of the words it reaches into.
      {"Thai, context of whole words",
       "วันนี้อากาศดีค่ะ เราจะไปเที่ยว",
       "วันนี้อากาศดีครับ เราจะไปเที่ยว ok",
       true,
       "วันนี้อากาศดีค่ะ เราจะไปเที่ยว",
       " ok",
       {{"อากาศดีค่ะ เราจะ", "อากาศดีครับ เราจะ"}}},
      {"Japanese, context of whole words",
       "今日は東京の公園に行きました",
       "今日は東京の公演に行きました。",
       true,
       "今日は東京の公園に行きました",
       "。",
       {{"東京の公園に行きま", "東京の公演に行きま"}}},
      {"Chinese, the rest of a correction's deletes",
       "生中错误的",
       "生中生回的品的等立",
       false,
       "生中",
       "生回的品的等立",
       {{"生中错误的", "生中"}},
       {{6, 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldAlignment alignment = alignHeld(c.held, c.text, c.whole, c.leftovers);
    EXPECT_EQ(c.held.substr(0, alignment.heldEnd), c.heldPart);
    EXPECT_EQ(continuation(c.held, c.text, alignment.textEnd), c.next);
    EXPECT_EQ(alignment.differences, c.differences);
  }
}

// Texts longer than an alignment may take are matched from the start, unit by unit, compared
// as the alignment compares them: a first word heard capitalised is still held.
TEST(LiveTextTest, AnAlignmentTooLongForTheMainThreadMatchesFromTheStart) {
  for (const std::string first : {"a", "A"}) {
    SCOPED_TRACE(first);
    std::string held, text = first + " ";
    for (int i = 0; i < 3000; ++i) held += "a ";
    for (int i = 1; i < 3000; ++i) text += "a ";
    held += "b";
    text += "c d";
    const HeldAlignment alignment = alignHeld(held, text, true);
    EXPECT_EQ(alignment.heldEnd, held.size() - 2);
    EXPECT_EQ(continuation(held, text, alignment.textEnd), " c d");
  }
}

// Two passes agree on a word when it and every word before it are alike in both, and the later
// one goes on past it; those words may go out though a correction could not take them back.
TEST(LiveTextTest, PassesAgreeOnTheWordsBothStartWith) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";
  const std::string ki = "\u0915\u093f";
  struct Case {
    std::string previous, text, agreed;
  };
  const Case cases[] = {
      {"ok " + thumbs + " te", "ok " + thumbs + " team go", "ok " + thumbs + " "},
      {"ok " + thumbs, "ok " + thumbs, "ok "},  // the last word may still grow
      {"ok " + thumbs + " team", "ok " + thumbs, "ok "},
      {"", ki + " " + ki, ""},
      {ki + " a", ki + "\u0940 a b", ""},                            // a word heard otherwise
      {"\u4ECA\u5929", "\u4ECA\u5929\u5929\u6C14", "\u4ECA\u5929"},  // characters without spaces
      {"caf\u00E9 x", "cafe\u0301 x y", "cafe\u0301 x "},            // canonically equal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous + " | " + c.text);
    EXPECT_EQ(agreedPart(c.previous, c.text), c.agreed);
  }
}

// A correction that would delete into a character of several scalars keeps the window's text
// up to the end of the word holding the last such character it deletes.
TEST(LiveTextTest, ACorrectionIntoSuchACharacterKeepsTheWordThatHoldsIt) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";
  const std::string ki = "\u0915\u093f";
  struct Case {
    std::string typed, wanted;
    std::size_t end;
  };
  const Case cases[] = {
      {"Thumbs " + thumbs, "Thumbs up", 7 + thumbs.size()},
      {"ok " + thumbs + "s team go", "ok x team going", 3 + thumbs.size() + 1},
      {"ok " + ki + " " + ki + " x", "ok " + ki + " y", 3 + 2 * ki.size() + 1},
      {"\u4ECA" + thumbs + "\u5929", "\u4ECA\u5929", 3 + thumbs.size()},  // a unit of its own
      {"hello word", "hello world", 0},  // nothing of several scalars deleted
      {"ok " + thumbs + " x", "ok " + thumbs + " y", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " -> " + c.wanted);
    EXPECT_EQ(keptEnd(c.typed, c.wanted), c.end);
  }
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
  // Each correction's text is made ready before its deletes: a wait for the keyboard map comes
  // before them, never between them and the text.
  EXPECT_EQ(typist->preparedAtDeletes, (Strings{"ld.", "!"}));
}

// A correction over a character of several scalars (an emoji with a skin tone, a ZWJ family, a
// Devanagari syllable with its vowel sign, an e with a combining accent) would leave a piece of
// it in a window whose BackSpace takes one scalar (Tk, Qt), or reach past it in one whose
// BackSpace takes the whole character: a word with such a character is typed only once the
// passes settle it (here at the end), so none is ever corrected. Words of one-scalar characters
// (a precomposed "é" among them) are typed and corrected while the user speaks, as before.
TEST_F(DictationControllerTest, ACorrectionLeavesNoPieceOfACharacterInAnyWindow) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* name;
    Strings passes;
    std::string finalText;
    std::string live;   // the window after the last live pass
    Strings keys;       // all that went out
    std::string shown;  // the window at the end
  };
  const Case cases[] = {
      {"skin tone",
       {"Thumbs " + thumbs + " team", "Thumbs up team"},
       "Thumbs up team.",
       "Thumbs up team",
       {"type Thumbs ", "type up team", "type ."},
       "Thumbs up team."},
      {"skin tone corrected away",
       {thumbs + " team", "Great team"},
       "Great team!",
       "Great team",
       {"type Great team", "type !"},
       "Great team!"},
      {"ZWJ family",
       {"my family " + family + " here", "my family is here"},
       "my family is here.",
       "my family is here",
       {"type my family ", "type is here", "type ."},
       "my family is here."},
      {"Devanagari syllable",
       {"\u0906\u092a \u0915\u093f", "\u0906\u092a \u0915\u0940 \u0915\u093f\u0924\u093e\u092c"},
       "\u0906\u092a \u0915\u0940 \u0915\u093f\u0924\u093e\u092c\u0964",
       "\u0906\u092a ",
       {"type \u0906\u092a ", "type \u0915\u0940 \u0915\u093f\u0924\u093e\u092c\u0964"},
       "\u0906\u092a \u0915\u0940 \u0915\u093f\u0924\u093e\u092c\u0964"},
      {"combining accent",
       {"cafe\u0301 ole", "cafe\u0301 ola"},
       "cafe\u0301 ola!",
       "cafe\u0301 ",
       {"type cafe\u0301 ", "type ola!"},
       "cafe\u0301 ola!"},
      {"precomposed",
       {"caf\u00e9 ole", "caf\u00e9 ol\u00e9"},
       "caf\u00e9 ol\u00e9!",
       "caf\u00e9 ol\u00e9",
       {"type caf\u00e9 ole", "delete 1", "type \u00e9", "type !"},
       "caf\u00e9 ol\u00e9!"},
      {"canonically equal",
       {"caf\u00e9 ok"},
       "cafe\u0301 ok.",
       "caf\u00e9 ok",
       {"type caf\u00e9 ok", "type ."},
       "caf\u00e9 ok."},
  };
  loadModel();
  engine->hold();
  for (const FakeWindow::Backspace kind :
       {FakeWindow::Backspace::scalar, FakeWindow::Backspace::character}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.name
                   << (kind == FakeWindow::Backspace::scalar ? ", one scalar" : ", one character")
                   << " a BackSpace");
      typist->window.reset(kind);
      const std::size_t before = typist->log().size();
      EXPECT_EQ(dictateLive(c.passes, c.finalText), c.live);
      const Strings log = typist->log();
      EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.keys);
      EXPECT_EQ(typist->window.dictated(), c.shown) << "nothing else, nothing of the user's";
    }
  }
  EXPECT_TRUE(clipboard.get().empty());
}

// Words with characters of several scalars show while the user speaks: a live pass types a word
// once it and every word before it are alike in two passes in a row, so the text trails speech
// by a pass. A later pass that hears such a word otherwise leaves it as typed and goes on after
// it; the end tells the difference, as for a correction not made.
TEST_F(DictationControllerTest, WordsWithCharactersOfSeveralScalarsShowOnceTwoPassesAgree) {
  const std::string thumbs = "\U0001F44D\U0001F3FD", thumb = "\U0001F44D";
  const std::string wave = "\U0001F44B\U0001F3FD", heart = "\u2764\uFE0F";
  const std::string india = "\U0001F1EE\U0001F1F3";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string namaste = "\u0928\u092e\u0938\u094d\u0924\u0947", aap = "\u0906\u092a";
  const std::string kaise = "\u0915\u0948\u0938\u0947", hain = "\u0939\u0948\u0902";
  struct Case {
    const char* name;
    Strings passes;
    std::string finalText;
    std::string live;   // the window after the last live pass
    Strings keys;       // all that went out
    std::string shown;  // the window at the end
    Strings clipped;    // what went to the clipboard
  };
  const Case cases[] = {
      {"Hindi",
       {namaste + " \u0906", namaste + " " + aap + " \u0915\u0948",
        namaste + " " + aap + " " + kaise + " " + hain},
       namaste + " " + aap + " " + kaise + " " + hain + "\u0964",
       namaste + " " + aap + " ",
       {"type " + namaste + " ", "type " + aap + " ", "type " + kaise + " " + hain + "\u0964"},
       namaste + " " + aap + " " + kaise + " " + hain + "\u0964",
       {}},
      {"emoji with a skin tone, VS16, a flag and ZWJ",
       {"ok " + thumbs, "ok " + thumbs + " " + heart, "ok " + thumbs + " " + heart + " " + india,
        "ok " + thumbs + " " + heart + " " + india + " " + family + " " + wave},
       "ok " + thumbs + " " + heart + " " + india + " " + family + " " + wave + " bye",
       "ok " + thumbs + " " + heart + " " + india + " ",
       {"type ok ", "type " + thumbs + " ", "type " + heart + " ", "type " + india + " ",
        "type " + family + " " + wave + " bye"},
       "ok " + thumbs + " " + heart + " " + india + " " + family + " " + wave + " bye",
       {}},
      {"a typed word heard otherwise, then more speech",
       {"ok " + thumbs, "ok " + thumbs + " team", "ok " + thumb + " team go",
        "ok " + thumb + " team go home"},
       "ok " + thumb + " team go home.",
       "ok " + thumbs + " team go home",
       {"type ok ", "type " + thumbs + " ", "type team go", "type  home", "type ."},
       "ok " + thumbs + " team go home.",
       {"ok " + thumb}},
  };
  loadModel();
  engine->hold();
  for (const FakeWindow::Backspace kind :
       {FakeWindow::Backspace::scalar, FakeWindow::Backspace::character}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.name
                   << (kind == FakeWindow::Backspace::scalar ? ", one scalar" : ", one character")
                   << " a BackSpace");
      typist->window.reset(kind);
      const std::size_t before = typist->log().size();
      const std::size_t clippedBefore = clipboard.get().size();
      EXPECT_EQ(dictateLive(c.passes, c.finalText), c.live);
      const Strings log = typist->log();
      EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.keys);
      EXPECT_EQ(typist->window.dictated(), c.shown) << "nothing else, nothing of the user's";
      const Strings clipped = clipboard.get();
      EXPECT_EQ(
          Strings(clipped.begin() + static_cast<std::ptrdiff_t>(clippedBefore), clipped.end()),
          c.clipped);
    }
  }
}

// Words typed once two passes agreed on them that later passes hear otherwise, far apart in the
// text, are told one by one, each with the words next to it: the clipboard holds each corrected
// place on a line of its own, and the log names each place the window keeps. Nothing moved, so
// the withheld Return says what withheld it.
TEST_F(DictationControllerTest, WordsKeptAsTypedAreToldOneByOne) {
  const std::string thumbs = "\U0001F44D\U0001F3FD", thumb = "\U0001F44D";
  const std::string wave = "\U0001F44B\U0001F3FD", hand = "\U0001F44B";
  const std::string namaste = "नमस्ते", aap = "आप", kaise = "कैसे", kaisi = "कैसी", hain = "हैं";
  const std::string main_ = "मैं", theek = "ठीक", hoon = "हूँ", hoonDot = "हूं";
  struct Case {
    const char* name;
    Strings passes;
    std::string finalText;
    std::vector<MissingText> kept;  // the window's text and the final text's, place by place
  };
  const Case cases[] = {
      {"emoji",
       {"ok " + thumbs + " we go", "ok " + thumbs + " we go home now " + wave + " all",
        "ok " + thumbs + " we go home now " + wave + " all",
        "ok " + thumb + " we go home now " + hand + " all of us"},
       "ok " + thumb + " we go home now " + hand + " all of us.",
       {{"ok " + thumbs + " we", "ok " + thumb + " we"}, {"now " + wave, "now " + hand}}},
      {"Hindi",
       {namaste + " " + aap + " " + kaise + " " + hain,
        namaste + " " + aap + " " + kaise + " " + hain + " " + main_ + " " + theek + " " + hoon +
            " ok",
        namaste + " " + aap + " " + kaise + " " + hain + " " + main_ + " " + theek + " " + hoon +
            " ok",
        namaste + " " + aap + " " + kaisi + " " + hain + " " + main_ + " " + theek + " " + hoonDot +
            " ok"},
       namaste + " " + aap + " " + kaisi + " " + hain + " " + main_ + " " + theek + " " + hoonDot +
           " ok.",
       {{aap + " " + kaise + " " + hain, aap + " " + kaisi + " " + hain},
        {theek + " " + hoon, theek + " " + hoonDot}}},
  };
  loadModel();
  engine->hold();
  prefs.get().setAutoSubmit(true);
  frontClass = "XTerm";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = typist->log().size();
    const std::size_t printedBefore = lines.get().size();
    const std::size_t clippedBefore = clipboard.get().size();
    dictateLive(c.passes, c.finalText);
    const Strings log = typist->log();
    EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), "enter"), 0);
    std::string corrected;
    Strings expected;
    for (const MissingText& place : c.kept) {
      corrected += (corrected.empty() ? "" : "\n") + place.text;
      expected.push_back("[Quillo] A word stays as first typed: a correction was not made; \"" +
                         place.text + "\" is on the clipboard (in place of \"" + place.replaced +
                         "\"), line " + std::to_string(expected.size() + 1) + " of " +
                         std::to_string(c.kept.size()) + " there");
    }
    expected.push_back(
        "[Quillo] The window keeps text the dictation heard otherwise: Return not pressed");
    const Strings clipped = clipboard.get();
    EXPECT_EQ(Strings(clipped.begin() + static_cast<std::ptrdiff_t>(clippedBefore), clipped.end()),
              Strings{corrected});
    const Strings all = lines.get();
    Strings told;
    std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(printedBefore), all.end(),
                 std::back_inserter(told), [](const std::string& line) {
                   return line.find("correction was not made") != line.npos ||
                          line.find("Return not pressed") != line.npos;
                 });
    std::sort(told.begin(), told.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(told, expected);
    EXPECT_EQ(indicator->log().back(), "correction, no Return");
  }
}

// A word the window keeps as typed, because the correction a later pass asks for would delete
// into a character of several scalars, stops nothing: the pass types what follows it, the pass
// at the pause commits, and later passes transcribe only the audio after the commit. The end
// tells the difference, as for a correction not made.
TEST_F(DictationControllerTest, AWordKeptAsTypedStopsNeitherTheCommitNorLaterPasses) {
  const std::string thumbs = "\U0001F44D\U0001F3FD", thumb = "\U0001F44D";
  loadModel();
  engine->hold();
  start(Mode::live);
  recorder->add(16000, kSpeech);
  std::size_t calls = 0;
  const auto answer = [&](const std::string& text) {
    ASSERT_TRUE(engine->waitForCalls(++calls));
    engine->answer({{text}});
  };
  ASSERT_NO_FATAL_FAILURE(answer("ok " + thumbs));
  ASSERT_NO_FATAL_FAILURE(answer("ok " + thumbs + " team"));
  ASSERT_TRUE(engine->waitForCalls(calls + 1));
  recorder->add(8000, kSilence);  // the pause: the pass after this one commits
  ASSERT_NO_FATAL_FAILURE(answer("ok " + thumb + " team"));
  ASSERT_NO_FATAL_FAILURE(answer("ok " + thumb + " team."));
  ASSERT_TRUE(eventually([&] { return controller->committedSampleCount() == 24000; }));
  recorder->add(16000, kSpeech);
  ASSERT_NO_FATAL_FAILURE(answer("go home"));
  ASSERT_TRUE(engine->waitForCalls(calls + 1));
  stop();
  ASSERT_NO_FATAL_FAILURE(answer("LATE"));  // the pass inside the engine at the stop
  ASSERT_NO_FATAL_FAILURE(answer("go home."));
  ASSERT_TRUE(idleAgain());
  main->sync([] {});

  EXPECT_EQ(engine->calls()[4].sampleCount, 16000u) << "the audio after the commit only";
  EXPECT_EQ(typist->log(), (Strings{"type ok ", "type " + thumbs + " ", "type team", "type .",
                                    "type  go home", "type ."}));
  EXPECT_EQ(typist->window.dictated(), "ok " + thumbs + " team. go home.");
  EXPECT_EQ(clipboard.get(), Strings{"ok " + thumb});
  const Strings printed = lines.get();
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "[Quillo] A word stays as first typed: a correction was not made; \"ok " +
                           thumb + "\" is on the clipboard (in place of \"ok " + thumbs + "\")"),
            1);
  EXPECT_EQ(indicator->log().back(), "correction");
}

// A correction that would delete into a character of several scalars all the same is not made:
// here the pass at the pause, which settles the words, was cut short after the emoji by a menu
// that took the keyboard, and the final transcription hears that word otherwise. The window
// keeps what was typed, not a key goes out, the corrected text goes to the clipboard, and the
// log and the indicator say so, as for a last correction that could not go out.
TEST_F(DictationControllerTest, ACorrectionIntoSuchACharacterIsHandedOnLikeOneThatCannotGoOut) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";
  loadModel();
  engine->hold();
  prefs.get().setAutoSubmit(true);
  frontClass = "XTerm";
  for (const FakeWindow::Backspace kind :
       {FakeWindow::Backspace::scalar, FakeWindow::Backspace::character}) {
    SCOPED_TRACE(kind == FakeWindow::Backspace::scalar ? "one scalar a BackSpace"
                                                       : "one character a BackSpace");
    typist->window.reset(kind);
    const std::size_t before = typist->log().size();
    const std::size_t printedBefore = lines.get().size();
    const std::size_t clippedBefore = clipboard.get().size();
    const std::size_t calls = engine->calls().size();
    start(Mode::live);
    recorder->add(16000, kSpeech);
    ASSERT_TRUE(engine->waitForCalls(calls + 1));
    engine->answer({{"Thumbs " + thumbs}});
    ASSERT_TRUE(engine->waitForCalls(calls + 2));
    focus->grabAfter(1 + static_cast<int>(thumbs.size()));  // the pass's check, the emoji's keys
    engine->answer({{"Thumbs " + thumbs + " team"}});
    ASSERT_TRUE(eventually([&] { return typist->window.dictated() == "Thumbs " + thumbs; }));
    // The speech goes on, so nothing is settled; the stop comes while the grab lasts, and the
    // final transcription is what hears the word otherwise.
    ASSERT_TRUE(engine->waitForCalls(calls + 3));
    stop();
    engine->answer({{"LATE"}});  // the pass inside the engine at the stop
    ASSERT_TRUE(engine->waitForCalls(calls + 4));
    focus->ungrab();
    EXPECT_EQ(engine->calls().back().sampleCount, 16000u) << "nothing was committed";
    engine->answer({{"Thumbs up"}});
    ASSERT_TRUE(idleAgain());
    main->sync([] {});
    const Strings log = typist->log();
    EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
              (Strings{"type Thumbs ", "type " + thumbs}))
        << "no BackSpace, no Return";
    EXPECT_EQ(typist->window.dictated(), "Thumbs " + thumbs);
    const Strings clipped = clipboard.get();
    EXPECT_EQ(Strings(clipped.begin() + static_cast<std::ptrdiff_t>(clippedBefore), clipped.end()),
              Strings{"Thumbs up"});
    const Strings all = lines.get();
    const Strings printed(all.begin() + static_cast<std::ptrdiff_t>(printedBefore), all.end());
    EXPECT_EQ(std::count(printed.begin(), printed.end(),
                         "[Quillo] A word stays as first typed: a correction was not made; "
                         "\"Thumbs up\" is on the clipboard (in place of \"Thumbs " +
                             thumbs + "\")"),
              1);
    // Nothing moved: the Return is withheld for what the window keeps.
    EXPECT_EQ(std::count(printed.begin(), printed.end(),
                         "[Quillo] The window keeps text the dictation heard otherwise: Return not "
                         "pressed"),
              1);
    EXPECT_EQ(indicator->log().back(), "correction, no Return");
  }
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

// Live Hindi dictation, pass by pass, as a speech engine gives it: each pass transcribes all the
// audio since the last commit, so its last word is often cut short (at any scalar: a consonant
// without its vowel sign, a syllable without its nasal mark), a word is now and then misheard
// for a few passes (a vowel sign for its twin, the other nasal mark, a nukta left out) until
// more context puts it right, and a word flips for one pass now and then. The pass at each
// pause, and the final one, hear the phrase right. Fixed seed: the same passes every run.
class HindiDictation {
 public:
  struct Pass {
    std::vector<std::string> heard;  // each phrase since the last commit, as this pass hears it
    std::string saidSoFar;           // everything said up to the end of this pass's audio
  };
  static constexpr std::size_t kPhrases = 8;
  static constexpr const char* kSaid[kPhrases] = {
      "\u0928\u092e\u0938\u094d\u0924\u0947 \u0906\u092a \u0915\u0948\u0938\u0947 "
      "\u0939\u0948\u0902\u0964",
      "\u092e\u0948\u0902 \u0906\u091c \u092c\u093e\u095b\u093e\u0930 \u091c\u093e "
      "\u0930\u0939\u093e \u0939\u0942\u0901\u0964",
      "\u0915\u0943\u092a\u092f\u093e \u0926\u0930\u0935\u093e\u095b\u093e "
      "\u092c\u0902\u0926 \u0915\u0930 \u0926\u0940\u091c\u093f\u090f\u0964",
      "\u0939\u092e\u0947\u0902 \u0915\u0932 \u0938\u0941\u092c\u0939 "
      "\u091c\u0932\u094d\u0926\u0940 \u0928\u093f\u0915\u0932\u0928\u093e "
      "\u0939\u0948\u0964",
      "\u092f\u0939 \u0915\u093f\u0924\u093e\u092c \u092c\u0939\u0941\u0924 "
      "\u0905\u091a\u094d\u091b\u0940 \u0939\u0948\u0964",
      "\u092e\u0947\u0930\u093e \u0928\u093e\u092e \u0930\u093e\u0939\u0941\u0932 "
      "\u0939\u0948 \u0914\u0930 \u092e\u0948\u0902 \u0926\u093f\u0932\u094d\u0932\u0940 "
      "\u092e\u0947\u0902 \u0930\u0939\u0924\u093e \u0939\u0942\u0901\u0964",
      "\u0915\u094d\u092f\u093e \u0906\u092a \u092e\u0947\u0930\u0940 \u092e\u0926\u0926 "
      "\u0915\u0930 \u0938\u0915\u0924\u0947 \u0939\u0948\u0902?",
      "\u092c\u093e\u0930\u093f\u0936 \u0915\u0947 \u092c\u093e\u0926 "
      "\u092e\u094c\u0938\u092e \u0920\u0902\u0921\u093e \u0939\u094b "
      "\u0917\u092f\u093e\u0964",
  };

  // The live passes of phrase `index` (the pass at its pause not among them).
  static std::vector<std::vector<std::string>> livePasses(std::size_t index, std::mt19937& random) {
    const std::vector<std::string> said = words(kSaid[index]);
    // Without its closing mark until the pause.
    std::vector<std::string> spoken = said;
    spoken.back() = base::toUtf8(
        std::u32string_view(base::toUtf32(spoken.back())).substr(0, scalars(spoken.back()) - 1));
    const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    std::vector<std::string> misheardAs(spoken.size());
    for (std::string& variant : misheardAs) variant = chance(25) ? "?" : "";
    std::vector<std::vector<std::string>> passes;
    for (std::size_t heard = 1; heard <= spoken.size() + 1; ++heard) {
      std::vector<std::string> pass;
      for (std::size_t i = 0; i < std::min(heard, spoken.size()); ++i) {
        std::string word = spoken[i];
        if (i + 1 == heard && scalars(word) > 1 && chance(50)) {
          // Cut short while it is being said.
          const std::size_t keep = 1 + random() % (scalars(word) - 1);
          word = base::toUtf8(std::u32string_view(base::toUtf32(word)).substr(0, keep));
        } else if (!misheardAs[i].empty() && heard <= i + 3) {
          if (misheardAs[i] == "?") misheardAs[i] = misheard(word, random);
          word = misheardAs[i];
        } else if (chance(8)) {
          word = misheard(word, random);
        }
        pass.push_back(word);
      }
      passes.push_back(pass);
    }
    return passes;
  }

  static std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find(' ', start), text.size());
      out.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
  }

 private:
  static std::size_t scalars(std::string_view word) { return base::toUtf32(word).size(); }
  // `word` misheard: a vowel sign for its twin, a nasal mark for the other, a nukta left out;
  // else its last scalar left out.
  static std::string misheard(const std::string& word, std::mt19937& random) {
    constexpr std::pair<char32_t, char32_t> kTwins[] = {{U'\u093f', U'\u0940'},
                                                        {U'\u0941', U'\u0942'},
                                                        {U'\u0947', U'\u0948'},
                                                        {U'\u094b', U'\u094c'},
                                                        {U'\u0902', U'\u0901'}};
    constexpr char32_t kNukta = U'\u093c';
    std::u32string w = base::toUtf32(word);
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const bool twin = std::any_of(std::begin(kTwins), std::end(kTwins), [&](const auto& t) {
        return t.first == w[i] || t.second == w[i];
      });
      if (twin || w[i] == kNukta) places.push_back(i);
    }
    if (places.empty()) {
      if (w.size() > 1) w.pop_back();
      return base::toUtf8(w);
    }
    const std::size_t i = places[random() % places.size()];
    if (w[i] == kNukta) {
      w.erase(i, 1);
    } else {
      for (const auto& [a, b] : kTwins) {
        if (w[i] == a || w[i] == b) {
          w[i] = w[i] == a ? b : a;
          break;
        }
      }
    }
    return base::toUtf8(w);
  }
};

// Edits (insertions, deletions, replacements) between the characters of two texts.
std::size_t characterEdits(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> x = base::graphemes(a);
  const std::vector<std::string_view> y = base::graphemes(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// How many characters two texts start with alike.
std::size_t commonCharacters(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> x = base::graphemes(a);
  const std::vector<std::string_view> y = base::graphemes(b);
  std::size_t n = 0;
  while (n < x.size() && n < y.size() && x[n] == y[n]) ++n;
  return n;
}

// A live Hindi dictation of eight phrases, each ended by a pause (the last by the stop), into a
// window whose BackSpace takes one scalar and into one whose BackSpace takes a whole character:
// words show while they are said, once two passes agree on them; the window ends with every
// word said, none twice and no piece of a character, and no BackSpace reaches the user's own
// text before it. A word typed once two passes agreed on it that a later pass heard otherwise
// stays as typed, and its corrected form goes to the clipboard. Prints how much of what was
// said the window showed while it was said, and how much it showed that was not (yet) said.
TEST_F(DictationControllerTest, ALiveHindiDictationShowsWhileSaidAndEndsWithEveryWordOnce) {
  loadModel();
  engine->hold();
  for (const FakeWindow::Backspace kind :
       {FakeWindow::Backspace::scalar, FakeWindow::Backspace::character}) {
    SCOPED_TRACE(kind == FakeWindow::Backspace::scalar ? "one scalar a BackSpace"
                                                       : "one character a BackSpace");
    std::mt19937 random(20240611);
    typist->window.reset(kind);
    const std::size_t clipped = clipboard.get().size();
    std::size_t calls = engine->calls().size();
    std::int64_t total = 0;  // samples recorded
    const auto record = [&](float level) {
      recorder->add(8000, level);
      total += 8000;
    };
    std::vector<std::int64_t> phraseStarts;
    // The engine's answer to the call in it now, which transcribes from the last commit on: the
    // phrases before `phrase` in it heard right, then `live` (its text so far).
    const auto answer = [&](std::size_t phrase, const std::string& live) {
      const std::int64_t from =
          total - static_cast<std::int64_t>(engine->calls().back().sampleCount);
      std::vector<std::string> parts;
      for (std::size_t i = 0; i < phrase; ++i) {
        if (phraseStarts[i] >= from) parts.push_back(HindiDictation::kSaid[i]);
      }
      parts.push_back(live);
      engine->answer({{HindiDictation::joined(parts)}});
    };
    std::string said;
    std::size_t shown = 0, heard = 0, passes = 0, unsaid = 0, wordsShown = 0, wordsHeard = 0;
    start(Mode::live);
    for (std::size_t phrase = 0; phrase < HindiDictation::kPhrases; ++phrase) {
      const bool last = phrase + 1 == HindiDictation::kPhrases;
      const std::string before = said.empty() ? said : said + " ";
      phraseStarts.push_back(total);
      record(kSpeech);
      const auto live = HindiDictation::livePasses(phrase, random);
      const std::vector<std::string> spoken = HindiDictation::words(HindiDictation::kSaid[phrase]);
      for (std::size_t pass = 0; pass < live.size(); ++pass) {
        ASSERT_TRUE(engine->waitForCalls(++calls));
        // The audio of the next pass arrives while this one is in the engine: speech, or the
        // pause after the phrase.
        record(pass + 1 < live.size() || last ? kSpeech : kSilence);
        answer(phrase, HindiDictation::joined(live[pass]));
        ASSERT_TRUE(engine->waitForCalls(calls + 1));  // this pass is in the window
        const std::vector<std::string> saidWords(
            spoken.begin(),
            spoken.begin() + static_cast<std::ptrdiff_t>(std::min(pass + 1, spoken.size())));
        const std::string saidSoFar = before + HindiDictation::joined(saidWords);
        const std::string window = typist->window.dictated().value_or("");
        const std::size_t alike = commonCharacters(window, saidSoFar);
        const std::size_t settled = base::graphemeCount(before);
        shown += alike > settled ? alike - settled : 0;
        heard += base::graphemeCount(saidSoFar) - settled;
        unsaid += base::graphemeCount(window) -
                  commonCharacters(window, before + HindiDictation::kSaid[phrase]);
        // Words in any form, where a word kept as first typed stops the characters alike.
        const std::size_t settledWords = HindiDictation::words(before).size();
        wordsShown +=
            std::min(HindiDictation::words(window).size(), settledWords + saidWords.size()) -
            std::min(HindiDictation::words(window).size(), settledWords);
        wordsHeard += saidWords.size();
        ++passes;
      }
      said = before + HindiDictation::kSaid[phrase];
      if (!last) {
        // The pass at the pause commits the phrase.
        answer(phrase, HindiDictation::kSaid[phrase]);
        ++calls;
      }
    }
    stop();
    engine->answer({{"late"}});  // a live pass of the stopped dictation
    ASSERT_TRUE(engine->waitForCalls(++calls + 1));
    answer(HindiDictation::kPhrases - 1, HindiDictation::kSaid[HindiDictation::kPhrases - 1]);
    ++calls;
    ASSERT_TRUE(idleAgain());
    main->sync([] {});
    const std::optional<std::string> window = typist->window.dictated();
    ASSERT_TRUE(window.has_value()) << "a BackSpace reached the user's own text";
    const std::vector<std::string> windowWords = HindiDictation::words(*window);
    const std::vector<std::string> saidWords = HindiDictation::words(said);
    std::printf(
        "[ MEASURED ] %s: final text %zu of %zu characters off (%s), clipboard %zu; "
        "said characters shown while said %.0f%%, words shown while said %.0f%%, unsaid "
        "characters shown %.1f a pass\n",
        kind == FakeWindow::Backspace::scalar ? "scalar window" : "character window",
        characterEdits(*window, said), base::graphemeCount(said),
        *window == said ? "exact" : "differs", clipboard.get().size() - clipped,
        100.0 * static_cast<double>(shown) / static_cast<double>(heard),
        100.0 * static_cast<double>(wordsShown) / static_cast<double>(wordsHeard),
        static_cast<double>(unsaid) / static_cast<double>(passes));
    EXPECT_GT(2 * wordsShown, wordsHeard) << "most words show while they are said";
    ASSERT_EQ(windowWords.size(), saidWords.size()) << "no word lost, none typed twice";
    // Every word kept as first typed has its said form on the clipboard, in order.
    const Strings clippedNow = clipboard.get();
    const std::string told = clippedNow.size() > clipped ? clippedNow.back() : std::string();
    std::size_t kept = 0, at = 0;
    for (std::size_t i = 0; i < saidWords.size(); ++i) {
      if (windowWords[i] == saidWords[i]) continue;
      ++kept;
      at = told.find(saidWords[i], at);
      ASSERT_NE(at, std::string::npos) << saidWords[i] << " kept as " << windowWords[i];
    }
    EXPECT_EQ(clippedNow.size() - clipped, kept > 0 ? 1u : 0u);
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

// A case's name as the test's name takes it: the letters and digits of its description.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char c : std::string(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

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
                         caseName<MoveWithNothingTyped>);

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

// ---------------------------------------------------------------------------------------------
// A caret move while the window holds other than the whole text of some audio
//
// A correction that the move cut short (after its deletes, partway through them, or partway
// through its new text), or a pass whose words with characters of several scalars wait to be
// settled, leaves the window holding text that is no pass's whole text: no audio is frozen then.
// The audio since the last commit is transcribed again, and its text goes on at the caret
// without the words it starts with that the window already holds; a word whose keys stopped
// partway is not one of them, and goes again whole, nor is what a correction's deletes left. A
// held unit heard otherwise never takes the place of a unit of the text's next word. Nothing said
// is lost, no word the window holds is typed twice where the text agrees with it, and what the
// window keeps that the last text hears otherwise is told at the end, place by place.
// ---------------------------------------------------------------------------------------------

struct MoveWithPartOfAText {
  struct Pass {
    std::function<void(FakeFocus&)> before;  // while the pass is inside the engine; may be empty
    std::string heard;                       // empty: what was said in the audio it got
  };
  const char* name;
  Strings said;              // what is said in each second of the recording
  std::vector<Pass> passes;  // the live passes; then the stop and the final text
  Strings keys;
  std::string shown;            // the window at the end, after the user's own text
  long told;                    // "The caret may have moved" lines
  const char* separator = " ";  // between the seconds' texts: none in Chinese and Japanese
  // What the window keeps that the final text hears otherwise: its text there, and the final
  // text's, each with the words alike next to it.
  std::vector<MissingText> kept = {};
};

void PrintTo(const MoveWithPartOfAText& c, std::ostream* out) {
  *out << c.name;
}

class CaretMoveWithPartOfATextTest : public DictationControllerTest,
                                     public ::testing::WithParamInterface<MoveWithPartOfAText> {};

const std::string kThumbsUp = "\U0001F44D\U0001F3FD";

// The first pass hears "hello world foo" and the second all that was said, "hello there world
// foo bar baz": its correction deletes "world foo" (9 keys) and types "there world foo bar baz".
// Each of its keys, after the pass's own check, asks the focus once: clickAfter(n) lets n - 1
// keys out.
const MoveWithPartOfAText kMovesWithPartOfAText[] = {
    {"a correction cut short after its deletes",
     {"hello there world foo", "bar baz"},
     {{{}, "hello world foo"}, {[](FakeFocus& focus) { focus.clickAfter(10); }, ""}, {{}, ""}},
     {"type hello world foo", "delete 9", "type there world foo bar baz", "type ."},
     "hello there world foo bar baz.",
     1},
    {"a correction cut short partway through its new text",
     {"hello there world foo", "bar baz"},
     {{{}, "hello world foo"}, {[](FakeFocus& focus) { focus.clickAfter(13); }, ""}, {{}, ""}},
     {"type hello world foo", "delete 9", "type the", "type  there world foo bar baz", "type ."},
     "hello the there world foo bar baz.",
     1,
     " ",
     {{"hello the", "hello"}}},
    {"a correction cut short inside a word it deleted",
     {"hello there world foo", "bar baz"},
     {{{}, "hello world foo"}, {[](FakeFocus& focus) { focus.clickAfter(7); }, ""}, {{}, ""}},
     {"type hello world foo", "delete 6", "type  there world foo bar baz", "type ."},
     "hello wor there world foo bar baz.",
     1,
     " ",
     {{"hello wor", "hello"}}},
    // A click after "hel" of the first word: it stands for nothing, and nothing alike is beside
    // it; the place is told with the word that follows it at the caret.
    {"a first word cut short",
     {"hello world", "foo bar"},
     {{[](FakeFocus& focus) { focus.clickAfter(4); }, "hello world"}, {{}, ""}},
     {"type hel", "type  hello world foo bar", "type ."},
     "hel hello world foo bar.",
     1,
     " ",
     {{"hel hello", "hello"}}},
    // The correction begins inside "their": the deletes leave its "i", so the window's "thei"
    // is a piece of the corrected word, and "there" follows it whole.
    {"a correction cut short inside the word it corrects",
     {"hello there world", "foo bar baz"},
     {{{}, "hello their world"}, {[](FakeFocus& focus) { focus.clickAfter(8); }, ""}, {{}, ""}},
     {"type hello their world", "delete 7", "type  there world foo bar baz", "type ."},
     "hello thei there world foo bar baz.",
     1,
     " ",
     {{"hello thei", "hello"}}},
    // Here what the deletes left is a whole word the text has after one the window lacks: it
    // stands for nothing, so the word before it is not lost.
    {"a correction cut short after its first deletes",
     {"hello there world foo", "bar baz"},
     {{{}, "hello world foo"}, {[](FakeFocus& focus) { focus.clickAfter(3); }, ""}, {{}, ""}},
     {"type hello world foo", "delete 2", "type  there world foo bar baz", "type ."},
     "hello world f there world foo bar baz.",
     1,
     " ",
     {{"hello world f", "hello"}}},
    {"a pass typed up to a word waiting to be settled",
     {"good", "job " + kThumbsUp + " team"},
     {{{}, ""}, {{}, ""}, {[](FakeFocus& focus) { focus.click(); }, ""}},
     {"type good", "type  job ", "type " + kThumbsUp + " team."},
     "good job " + kThumbsUp + " team.",
     1},
    // After the first move the passes hear "for bar" a while; the second correction, to "foo
    // bar baz", is cut short after its 5 deletes and the "o".
    {"two corrections cut short, each by a move",
     {"hello there world foo", "bar baz"},
     {{{}, "hello world foo"},
      {[](FakeFocus& focus) { focus.clickAfter(7); }, ""},
      {{}, "hello there world for bar"},
      {[](FakeFocus& focus) { focus.clickAfter(7); }, ""},
      {{}, ""}},
     {"type hello world foo", "delete 6", "type  there world for bar", "delete 5", "type o",
      "type  bar baz", "type ."},
     "hello wor there world foo bar baz.",
     2,
     " ",
     {{"hello wor there", "hello there"}}},
    // In a script written without spaces the text is compared character by character, so the
    // window's characters are not typed again. A CJK character is 3 keys here.
    {"a Chinese correction cut short partway through its new text",
     {"今天天气", "很好我们去公园"},
     {{{}, "今天天七"}, {[](FakeFocus& focus) { focus.clickAfter(8); }, ""}, {{}, ""}},
     {"type 今天天七", "delete 1", "type 气很", "type 好我们去公园", "type ."},
     "今天天气很好我们去公园.",
     1,
     ""},
    {"a Chinese pass cut short partway through the text it adds",
     {"今天天气", "很好我们去公园"},
     {{{}, ""}, {[](FakeFocus& focus) { focus.clickAfter(10); }, ""}, {{}, ""}},
     {"type 今天天气", "type 很好我", "type 们去公园", "type ."},
     "今天天气很好我们去公园.",
     1,
     ""},
    {"a Japanese correction cut short partway through its new text",
     {"今日は天気が", "良いのでお弁当"},
     {{{}, "今日は天気がいい"}, {[](FakeFocus& focus) { focus.clickAfter(9); }, ""}, {{}, ""}},
     {"type 今日は天気がいい", "delete 2", "type 良い", "type のでお弁当", "type ."},
     "今日は天気が良いのでお弁当.",
     1,
     ""},
    {"a Japanese pass cut short partway through the text it adds",
     {"今日は天気が", "良いのでお弁当"},
     {{{}, ""}, {[](FakeFocus& focus) { focus.clickAfter(7); }, ""}, {{}, ""}},
     {"type 今日は天気が", "type 良い", "type のでお弁当", "type ."},
     "今日は天気が良いのでお弁当.",
     1,
     ""},
    // A word the window holds that a later pass hears otherwise is not typed again.
    {"a held word heard otherwise in spelling",
     {"hello there", "world foo bar baz"},
     {{{}, ""},
      {[](FakeFocus& focus) { focus.clickAfter(7); }, ""},
      {{}, "hello their world foo bar baz"}},
     {"type hello there", "type  world", "type  foo bar baz", "type ."},
     "hello there world foo bar baz.",
     1},
    {"a held word heard otherwise in case",
     {"hello there", "world foo bar baz"},
     {{{}, ""},
      {[](FakeFocus& focus) { focus.clickAfter(7); }, ""},
      {{}, "Hello there world foo bar baz"}},
     {"type hello there", "type  world", "type  foo bar baz", "type ."},
     "hello there world foo bar baz.",
     1},
    // Thai is written without spaces between words, and its characters have several code points:
    // two passes agree on "สวัสดีครับ ", a click, and the passes hear it "สวัสดีค่ะ" before a blank.
    // The window's word stands for the passes', and the next word goes at the caret whole.
    {"a Thai held word heard otherwise before the next word",
     {"สวัสดีค่ะ", "วันนี้อากาศดี"},
     {{{}, "สวัสดีครับ"},
      {{}, "สวัสดีครับ วันนี้"},
      {[](FakeFocus& focus) { focus.click(); }, ""},
      {{}, ""}},
     {"type สวัสดีครับ ", "type วันนี้อากาศ", "type ดี."},
     "สวัสดีครับ วันนี้อากาศดี.",
     1,
     " ",
     {{"สวัสดีครับ", "สวัสดีค่ะ"}}},
    // Japanese: "天気がいいです" shows (an emoji after it waits), a click, and the passes hear
    // "天気が良いので公園へ👍🏽": the last held character stands for none of
    // "公園".
    {"Japanese held words heard otherwise before the next word",
     {"天気が良いので", "公園へ" + kThumbsUp},
     {{{}, "天気がいいです" + kThumbsUp},
      {{}, "天気がいいです" + kThumbsUp},
      {[](FakeFocus& focus) { focus.click(); }, ""},
      {{}, ""}},
     {"type 天気がいいです", "type 公園へ", "type " + kThumbsUp + "."},
     "天気がいいです公園へ" + kThumbsUp + ".",
     1,
     "",
     {{"天気がいいです", "天気が良いので"}}},
    // A click inside a correction's deletes: the characters they did not reach stand for
    // nothing, and the text goes on at the caret from where the correction began.
    {"a Chinese correction cut short inside its deletes",
     {"今天天气很好", "我们去公园散步"},
     {{{}, "今天天汽很号我们"}, {[](FakeFocus& focus) { focus.clickAfter(3); }, ""}, {{}, ""}},
     {"type 今天天汽很号我们", "delete 2", "type 气很好我们去公园散步", "type ."},
     "今天天汽很号气很好我们去公园散步.",
     1,
     "",
     {{"今天天汽很号", "今天天"}}},
    {"a Japanese correction cut short inside its deletes",
     {"今日は天気が", "良いのでお弁当"},
     {{{}, "今日は天気がいいので"}, {[](FakeFocus& focus) { focus.clickAfter(3); }, ""}, {{}, ""}},
     {"type 今日は天気がいいので", "delete 2", "type 良いのでお弁当", "type ."},
     "今日は天気がいい良いのでお弁当.",
     1,
     "",
     {{"は天気がいい", "は天気が"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CaretMoveWithPartOfATextTest,
                         ::testing::ValuesIn(kMovesWithPartOfAText), caseName<MoveWithPartOfAText>);

TEST_P(CaretMoveWithPartOfATextTest, LosesNoWordAndTypesNoHeldWordTwice) {
  const MoveWithPartOfAText& c = GetParam();
  constexpr std::size_t kSecond = 16000;
  loadModel();
  engine->hold();
  start(Mode::live);
  recorder->add(kSecond, kSpeech);
  std::size_t recorded = kSecond;
  // As an engine hears it: the seconds the audio a call got covers, from the last commit on.
  const auto heardIn = [&](std::size_t samples) {
    std::string text;
    for (std::size_t second = 0; second < c.said.size(); ++second) {
      if (second * kSecond >= recorded - samples && (second + 1) * kSecond <= recorded) {
        text += (text.empty() ? "" : c.separator) + c.said[second];
      }
    }
    return text;
  };
  std::size_t calls = 0;
  const auto answer = [&](const std::string& heard, const std::string& end) {
    ASSERT_TRUE(engine->waitForCalls(++calls));
    const std::string text =
        heard.empty() ? heardIn(engine->calls()[calls - 1].sampleCount) : heard;
    if (calls == 1) {
      // The rest is said while the first pass is inside the engine: every later pass has it.
      recorder->add(kSecond * (c.said.size() - 1), kSpeech);
      recorded = kSecond * c.said.size();
    }
    engine->answer({{text + end}});
  };
  for (const MoveWithPartOfAText::Pass& pass : c.passes) {
    ASSERT_TRUE(engine->waitForCalls(calls + 1));  // the pass before has been applied
    if (pass.before) pass.before(*focus);
    ASSERT_NO_FATAL_FAILURE(answer(pass.heard, ""));
  }
  ASSERT_TRUE(engine->waitForCalls(calls + 1));
  stop();
  ASSERT_NO_FATAL_FAILURE(answer("LATE", ""));  // the pass inside the engine at the stop
  ASSERT_NO_FATAL_FAILURE(answer("", "."));
  ASSERT_TRUE(idleAgain());
  main->sync([] {});

  EXPECT_EQ(typist->log(), c.keys);
  EXPECT_EQ(typist->window.dictated(), c.shown);
  // Told place by place: the corrected text on the clipboard, a line each in the log.
  std::string corrected;
  Strings keptLines;
  for (const MissingText& place : c.kept) {
    corrected += (corrected.empty() ? "" : "\n") + place.text;
    keptLines.push_back("[Quillo] The caret moved: a correction was not made; \"" + place.text +
                        "\" is on the clipboard (in place of \"" + place.replaced + "\")");
  }
  EXPECT_EQ(clipboard.get(), c.kept.empty() ? Strings{} : Strings{corrected});
  const Strings printed = lines.get();
  Strings printedKept;
  std::copy_if(printed.begin(), printed.end(), std::back_inserter(printedKept),
               [](const std::string& line) { return line.find("a correction") != line.npos; });
  EXPECT_EQ(printedKept, keptLines);
  EXPECT_EQ(indicator->log().back(), c.kept.empty() ? "hidden" : "correction");
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                          [](const std::string& line) {
                            return line.rfind("[Quillo] The caret may have moved", 0) == 0;
                          }),
            c.told);
}

// ---------------------------------------------------------------------------------------------
// Another client holds the keyboard after the speech
//
// The pass after the speech finds its keys withheld: another client holds the keyboard (a popup
// menu, a launcher, a screen locker), or a click is not yet known to be elsewhere, or a key
// stopped short. Its words still reach the window before the stop, once the keys do. While no
// speech comes meanwhile, no pass transcribes the audio again, however long the grab: a grab
// through silence costs no more engine work than the silence alone. Words said during the grab
// are transcribed once, with the audio before them.
// ---------------------------------------------------------------------------------------------

struct GrabAfterTheSpeech {
  struct Pass {
    std::function<void(FakeFocus&)> before;  // while the pass is inside the engine; may be empty
    std::size_t speech = 0;                  // samples said while it is inside the engine
    std::size_t silence = 0;                 // and of silence after them
    std::string text;                        // what it hears
  };
  const char* name;
  std::vector<Pass> passes;        // after a second of speech; the grab begins during the last one
  std::string later;               // what any later pass hears
  std::string grabbed;             // the window during the grab, after the user's own text
  std::string shown;               // and once it has ended, before the stop
  std::vector<std::size_t> heard;  // the samples each engine call transcribed, up to the stop
  Strings keys;
  long told;  // "The caret may have moved" lines
};

void PrintTo(const GrabAfterTheSpeech& c, std::ostream* out) {
  *out << c.name;
}

class GrabAfterTheSpeechTest : public DictationControllerTest,
                               public ::testing::WithParamInterface<GrabAfterTheSpeech> {};

const GrabAfterTheSpeech kGrabsAfterTheSpeech[] = {
    {"a grab through the silence after the speech",
     {{{}, 0, 8000, "Hello wor"}, {[](FakeFocus& focus) { focus.grab(); }, 0, 0, "Hello world."}},
     "Hello world.",
     "Hello wor",
     "Hello world.",
     {16000, 24000},
     {"type Hello wor", "type ld."},
     0},
    {"a word said while the pass after the speech ran, then a grab through silence",
     {{{}, 0, 8000, "Hello wor"},
      {[](FakeFocus& focus) { focus.grab(); }, 8000, 8000, "Hello world."}},
     "There.",
     "Hello wor",
     "Hello world. There.",
     {16000, 24000, 16000},
     {"type Hello wor", "type ld. There."},
     0},
    // The second pass types its words up to the one with a character of several scalars, which
    // waits to be settled: the window holds part of the text when the click comes.
    {"a click and a grab at once as the pass after the speech begins",
     {{{}, 16000, 0, "good"},
      {{}, 0, 8000, "good job " + kThumbsUp + " team"},
      {[](FakeFocus& focus) {
         focus.click();
         focus.grab();
       },
       0, 0, "good job " + kThumbsUp + " team"}},
     "good job " + kThumbsUp + " team",
     "good job ",
     "good job " + kThumbsUp + " team",
     {16000, 32000, 40000},
     {"type good", "type  job ", "type " + kThumbsUp + " team"},
     1},
    // The pass's own check, then 6 keys (" there"); the click and the grab come at the 7th.
    {"a click and a grab at once inside the keys of the pass after the speech",
     {{{}, 0, 8000, "Hello"},
      {[](FakeFocus& focus) {
         focus.clickAfter(7);
         focus.grabAfter(7);
       },
       0, 0, "Hello there world"}},
     "Hello there world",
     "Hello there",
     "Hello there world",
     {16000, 24000},
     {"type Hello", "type  there", "type  world"},
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, GrabAfterTheSpeechTest, ::testing::ValuesIn(kGrabsAfterTheSpeech),
                         caseName<GrabAfterTheSpeech>);

TEST_P(GrabAfterTheSpeechTest, ItsWordsGoOutWhenItEndsAndItsSilenceIsNotTranscribedAgain) {
  const GrabAfterTheSpeech& c = GetParam();
  constexpr std::size_t kSecond = 16000;
  constexpr std::size_t kTenth = kSecond / 10;  // as the microphone brings it
  loadModel();
  engine->hold();
  engine->setDefault({{c.later}});
  start(Mode::live);
  recorder->add(kSecond, kSpeech);
  for (std::size_t i = 0; i < c.passes.size(); ++i) {
    const GrabAfterTheSpeech::Pass& pass = c.passes[i];
    ASSERT_TRUE(engine->waitForCalls(i + 1));
    if (pass.before) pass.before(*focus);
    recorder->add(pass.speech, kSpeech);
    recorder->add(pass.silence, kSilence);
    engine->answer({{pass.text}});
  }
  engine->release();  // a later call hears c.later at once
  ASSERT_TRUE(engine->waitForCalls(c.heard.size()));
  // Ten seconds of silence while the grab holds; the loop looks at each tenth.
  const auto loopLooked = [&](int checks) {
    return eventually([&] { return focus->checks >= checks + 2; });
  };
  ASSERT_TRUE(loopLooked(focus->checks));
  for (int tenth = 0; tenth < 100; ++tenth) {
    const int checks = focus->checks;
    recorder->add(kTenth, kSilence);
    ASSERT_TRUE(loopLooked(checks));
  }
  EXPECT_EQ(typist->window.dictated(), c.grabbed) << "no key goes out during the grab";

  focus->ungrab();
  EXPECT_TRUE(eventually([&] { return typist->window.dictated() == c.shown; }))
      << "before the stop: " << typist->window.dictated().value_or("");
  std::vector<std::size_t> heard;
  for (const ScriptedEngine::Call& call : engine->calls()) heard.push_back(call.sampleCount);
  EXPECT_EQ(heard, c.heard);
  stop();
  ASSERT_TRUE(idleAgain());
  main->sync([] {});
  EXPECT_EQ(engine->calls().size(), c.heard.size()) << "the silence after the text is not heard";
  EXPECT_EQ(typist->log(), c.keys);
  EXPECT_EQ(typist->window.dictated(), c.shown);
  EXPECT_TRUE(clipboard.get().empty());
  const Strings printed = lines.get();
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                          [](const std::string& line) {
                            return line.rfind("[Quillo] The caret may have moved", 0) == 0;
                          }),
            c.told);
}

// ---------------------------------------------------------------------------------------------
// Another client holds the keyboard while the user speaks on
//
// A grab (a menu, a launcher, a screen locker) only delays the typing: the passes go on as they
// go without it, committing at each pause, so none transcribes more audio than without the
// grab; what they settle goes to the window in order once the grab ends. A grab that outlasts
// the dictation ends as a final text's does: the wait, then the clipboard and the notice. Room
// noise under the speech level after the speech is transcribed by the stop alone, from the last
// commit, with the grab as without it.
// ---------------------------------------------------------------------------------------------

struct GrabWhileSpeaking {
  const char* name;
  std::size_t phrases;   // each a second of speech, then a second of pause (or noise)
  float pauseLevel;      // the pauses' level: silence, or room noise
  std::size_t grabFrom;  // the phrase the grab begins with; phrases: no grab
  bool grabOutlasts;     // the grab lasts past the stop
};

void PrintTo(const GrabWhileSpeaking& c, std::ostream* out) {
  *out << c.name;
}

class GrabWhileSpeakingTest : public DictationControllerTest,
                              public ::testing::WithParamInterface<GrabWhileSpeaking> {
 public:
  static constexpr float kNoise = 0.005f;  // above the service's floor, below the speech level

 protected:
  static constexpr std::size_t kTenth = 1600;
  // Phrase k is said at its own level, and heard as word k.
  static float levelOf(std::size_t phrase) { return 0.1f + 0.01f * static_cast<float>(phrase); }
  static std::string wordOf(std::size_t phrase) { return "w" + std::to_string(phrase); }
  // Each run of speech in the audio as its word.
  static ScriptedEngine::Reply hear(const std::vector<float>& audio) {
    std::string text;
    for (std::size_t i = 0; i < audio.size();) {
      if (std::abs(audio[i]) < FakeRecorder::kSpeech / 2) {
        ++i;
        continue;
      }
      const auto phrase =
          static_cast<std::size_t>(std::lround((std::abs(audio[i]) - 0.1f) / 0.01f));
      text += (text.empty() ? "" : " ") + wordOf(phrase);
      while (i < audio.size() && std::abs(audio[i]) >= FakeRecorder::kSpeech / 2) ++i;
    }
    return {{text}};
  }
  // Adds `tenths` tenths of a second at `level`, each once the loop has looked at the one before.
  void say(std::size_t tenths, float level) {
    for (std::size_t i = 0; i < tenths; ++i) {
      const int looked = recorder->countsRead;
      recorder->add(kTenth, level);
      ASSERT_TRUE(eventually([&] { return recorder->countsRead >= looked + 2; }));
    }
  }
  struct Dictated {
    std::size_t largest = 0;  // the most samples a live pass transcribed
    std::size_t atStop = 0;   // what the stop transcribed (0: nothing)
    std::optional<std::string> beforeStop;
    std::optional<std::string> shown;
  };
  Dictated dictate(const GrabWhileSpeaking& c, bool grab) {
    Dictated result;
    engine->setHearing(hear);
    const std::size_t before = engine->calls().size();
    start(Mode::live);
    for (std::size_t phrase = 0; phrase < c.phrases; ++phrase) {
      if (grab && phrase == c.grabFrom) focus->grab();
      say(10, levelOf(phrase));
      say(10, c.pauseLevel);
    }
    if (grab && !c.grabOutlasts) focus->ungrab();
    say(5, c.pauseLevel);
    result.beforeStop = typist->window.dictated();
    const std::vector<ScriptedEngine::Call> calls = engine->calls();
    for (std::size_t i = before; i < calls.size(); ++i) {
      result.largest = std::max(result.largest, calls[i].sampleCount);
    }
    stop();
    EXPECT_TRUE(idleAgain());
    main->sync([] {});
    focus->ungrab();
    if (engine->calls().size() > calls.size()) result.atStop = engine->calls().back().sampleCount;
    result.shown = typist->window.dictated();
    return result;
  }
};

const GrabWhileSpeaking kGrabsWhileSpeaking[] = {
    {"six phrases through a grab", 6, 0.0f, 1, false},
    {"six phrases and room noise through a grab", 6, GrabWhileSpeakingTest::kNoise, 1, false},
    {"a grab from the second phrase past the stop", 4, 0.0f, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, GrabWhileSpeakingTest, ::testing::ValuesIn(kGrabsWhileSpeaking),
                         caseName<GrabWhileSpeaking>);

TEST_P(GrabWhileSpeakingTest, OnlyDelaysTheWordsAndTranscribesNoMoreThanWithoutIt) {
  const GrabWhileSpeaking& c = GetParam();
  loadModel();
  const Dictated free = dictate(c, false);
  const std::size_t clippedBefore = clipboard.get().size();
  const std::size_t printedBefore = lines.get().size();
  typist->window.reset(FakeWindow::Backspace::scalar);
  const Dictated grabbed = dictate(c, true);

  std::string said;
  for (std::size_t phrase = 0; phrase < c.phrases; ++phrase) {
    said += (said.empty() ? "" : " ") + wordOf(phrase);
  }
  std::printf(
      "[ MEASURED ] %s: the largest pass %zu samples without the grab, %zu with it; the stop "
      "%zu and %zu; shown \"%s\" and \"%s\"\n",
      c.name, free.largest, grabbed.largest, free.atStop, grabbed.atStop,
      free.shown.value_or("").c_str(), grabbed.shown.value_or("").c_str());
  EXPECT_EQ(free.shown, said);
  // A commit at each pause: a pass hears a phrase and the pauses around it, at most.
  EXPECT_LE(free.largest, 24 * kTenth);
  EXPECT_LE(grabbed.largest, free.largest + 2 * kTenth) << "no pass grows with the grab";
  EXPECT_NEAR(static_cast<double>(grabbed.atStop), static_cast<double>(free.atStop), 2.0 * kTenth)
      << "the stop transcribes what followed the last commit, as without the grab";
  const Strings clipped = clipboard.get();
  const Strings printed = lines.get();
  const auto grabLines = std::count_if(
      printed.begin() + static_cast<std::ptrdiff_t>(printedBefore), printed.end(),
      [](const std::string& line) { return line.rfind("[Quillo] Another program kept", 0) == 0; });
  if (!c.grabOutlasts) {
    EXPECT_EQ(grabbed.beforeStop, said) << "the settled words go out once the grab ends";
    EXPECT_EQ(grabbed.shown, said);
    EXPECT_EQ(clipped.size(), clippedBefore);
    EXPECT_EQ(grabLines, 0);
    return;
  }
  // Past the stop: the first phrase was typed before the grab, the rest is told.
  const std::string rest = said.substr(wordOf(0).size() + 1);
  EXPECT_EQ(grabbed.shown, wordOf(0));
  EXPECT_EQ(clipped, (Strings{" " + rest})) << "nothing said is dropped";
  EXPECT_EQ(grabLines, 1);
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "[Quillo] Another program kept the keyboard: the rest of the dictation was "
                      "not typed (" +
                          std::to_string(c.phrases - 1) + " words) and is on the clipboard"),
            printed.end());
}

// An abort (a setting changed from the menu) while settled words wait for a grab to end: they
// would be in the window without the grab, so they go to the clipboard and are told.
TEST_F(GrabWhileSpeakingTest, AnAbortLeavesNoSettledWordUntold) {
  loadModel();
  engine->setHearing(hear);
  start(Mode::live);
  say(10, levelOf(0));
  say(10, 0.0f);
  focus->grab();
  say(10, levelOf(1));
  say(10, 0.0f);
  main->sync([&] { controller->stopRecordingIfActive(); });
  focus->ungrab();
  EXPECT_EQ(typist->window.dictated(), wordOf(0));
  EXPECT_EQ(clipboard.get(), Strings{" " + wordOf(1)});
  const Strings printed = lines.get();
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "[Quillo] Another program kept the keyboard: the rest of the dictation was "
                      "not typed (1 word) and is on the clipboard"),
            printed.end());
  EXPECT_EQ(indicator->log().back(), "not typed 1");
}

// A start that waits (a sound server stuck) holds nothing: the press returns, the wait is told
// once the recorder says it lasts, and the next press gives it up. A start that ends begins
// the dictation; one that fails is told as any start that cannot record.
TEST_F(DictationControllerTest, APressWhileTheStartWaitsGivesItUpAndTheWaitIsTold) {
  loadModel();
  recorder->startsWait = true;
  prefs.get().setMode(Mode::batch);
  auto press = [&] { main->sync([&] { controller->toggle(); }); };
  auto printed = [&](const std::string& line) {
    const std::vector<std::string> all = lines.get();
    return std::count(all.begin(), all.end(), line);
  };
  press();
  EXPECT_FALSE(state.isRecording.get());
  ASSERT_TRUE(recorder->waiting);
  main->sync([&] { recorder->waiting(); });
  EXPECT_TRUE(state.isWaitingForMicrophone.get());
  EXPECT_EQ(printed("[Quillo] Waiting for the sound server to start recording"), 1);
  press();
  EXPECT_EQ(recorder->cancels, 1);
  EXPECT_FALSE(state.isWaitingForMicrophone.get());
  EXPECT_FALSE(state.isRecording.get());
  EXPECT_EQ(printed("[Quillo] Recording not started: the wait for the sound server was given up"),
            1);

  press();
  ASSERT_TRUE(recorder->started);
  main->sync([&] { recorder->started(nullptr); });
  EXPECT_TRUE(state.isRecording.get());
  EXPECT_EQ(printed("[Quillo] Recording started (After recording)"), 1);
  press();  // the stop
  ASSERT_TRUE(idleAgain());

  press();
  ASSERT_TRUE(recorder->started);
  main->sync([&] {
    recorder->started(
        std::make_exception_ptr(std::runtime_error("The sound server did not answer")));
  });
  EXPECT_FALSE(state.isRecording.get());
  EXPECT_EQ(state.recordingError.get(), "The sound server did not answer");
  EXPECT_EQ(printed("[Quillo] Recording error: The sound server did not answer"), 1);
  EXPECT_EQ(recorder->cancels, 1);
}

}  // namespace
}  // namespace quillo
