#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation_controller.h"
#include "app/shortcut_matcher.h"
#include "app/text_injector.h"
#include "app/transcription_service.h"
#include "app_test_support.h"
#include "base/executor.h"
#include "base/utf.h"
#include "dictation_fakes.h"
#include "platform/borrowed_keys.h"
#include "platform/x11_focus_watch.h"
#include "platform/x11_private_server.h"
#include "platform/x11_test_window.h"
#include "service_harness.h"
#include "xtest_input.h"

namespace quillo {
namespace {

using testing_x11::X11TestWindow;

int pressesOf(const std::vector<testing_x11::ReceivedKey>& keys, KeySym keysym) {
  int n = 0;
  for (const auto& k : keys) n += k.press && k.keysym == keysym;
  return n;
}

TEST(InjectorX11Test, TypesEveryScalarOfEachCharacterInOrder) {
  X11TestWindow window;
  TextInjector injector;
  // An emoji with a skin tone, a precomposed é and an e with a combining accent.
  const std::string text = "Hi \U0001F44B\U0001F3FD caf\u00e9 cafe\u0301";
  injector.typeText(text);
  auto keys = window.collect();
  EXPECT_EQ(testing_x11::typedText(keys), base::toUtf32(text));
  // One pair per scalar, and Shift around the capital H.
  EXPECT_EQ(testing_x11::withoutModifierKeys(keys).size(), 2 * base::toUtf32(text).size());
}

TEST(InjectorX11Test, LineBreaksBecomeOneReturnEach) {
  X11TestWindow window;
  TextInjector injector;
  injector.typeText("a\nb\r\nc\rd");
  auto keys = window.collect();
  EXPECT_EQ(testing_x11::typedText(keys), U"a\nb\nc\nd");
}

TEST(InjectorX11Test, NothingIsPostedForEmptyTextOrNoDeletes) {
  X11TestWindow window;
  TextInjector injector;
  injector.typeText("");
  injector.deleteCharacters(0);
  injector.deleteCharacters(-3);
  constexpr std::uint16_t kUnknownKeyCode = 200;
  injector.simulateKeyPress(kUnknownKeyCode, 0);
  EXPECT_TRUE(window.collect().empty());
}

TEST(InjectorX11Test, DeletesAreBackwardDeletePairs) {
  X11TestWindow window;
  TextInjector injector;
  injector.deleteCharacters(3);
  auto keys = window.collect();
  EXPECT_EQ(pressesOf(keys, XK_BackSpace), 3);
  EXPECT_EQ(pressesOf(keys, XK_Delete), 0);
  EXPECT_EQ(keys.size(), 6u);
}

TEST(InjectorX11Test, ACorrectionDeletesBackToThePrefixAndTypesTheRest) {
  X11TestWindow window;
  TextInjector injector;
  injector.typeText("I scream");
  constexpr int kRun = 7;  // back to "I"
  injector.deleteCharacters(kRun);
  injector.typeText(" see cream");
  const auto keys = window.collect();
  EXPECT_EQ(testing_x11::typedText(keys), U"I scream\b\b\b\b\b\b\b see cream");
  EXPECT_EQ(pressesOf(keys, XK_BackSpace), kRun);
}

// Without a display, or on one without XTest, every call quietly does nothing.
TEST(InjectorX11Test, WithoutADisplayOrXTestNothingIsTypedAndNothingCrashes) {
  X11TestWindow window;  // on the display the tests run on: must receive nothing
  testing_x11::PrivateXServer noXTest({"-extension", "XTEST"});
  std::vector<std::optional<std::string>> displays{std::nullopt, ":9999"};
  if (noXTest.running()) displays.push_back(noXTest.display());
  for (const auto& display : displays) {
    SCOPED_TRACE(display.value_or("(unset)"));
    testing_x11::ScopedDisplay use(display);
    TextInjector injector;
    injector.typeText("Hi \U0001F44B\U0001F3FD");
    injector.deleteCharacters(3);
    injector.pressEnter();
    injector.simulateKeyPress(TextInjector::kKeyCodeReturn, kFlagShift);
  }
  EXPECT_TRUE(window.collect().empty());
}

// The user presses Control while text goes out (the keyboard's own keys would make
// combinations under it), locks Shift (which no key press lifts), or rests a finger on the key
// of a letter the text types (a press would only repeat it): the rest, or that letter, goes out
// on borrowed keys, mapped as it comes. Any wait for a change of the map comes with the server
// free: another client's requests are answered at once all along (here a round trip of its own,
// again and again while the text goes out), and the text arrives whole.
TEST(InjectorX11Test, AModifierOrKeyPressedWhileTextGoesOutStopsNoOtherClient) {
  struct Case {
    const char* name;
    std::function<void(Display*, bool)> press;
    bool typesItself = false;  // the press types a character of its own
  };
  const Case cases[] = {
      {"Control held",
       [](Display* display, bool down) {
         XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), down, CurrentTime);
       }},
      {"Shift locked",
       [](Display* display, bool down) {
         XkbLockModifiers(display, XkbUseCoreKbd, ShiftMask, down ? ShiftMask : 0);
       }},
      {"the key of 'e' held",
       [](Display* display, bool down) {
         // Held without repeats: one 'e' of the user's own among the text.
         const int code = XKeysymToKeycode(display, XK_e);
         XKeyboardControl control{};
         control.key = code;
         control.auto_repeat_mode = down ? AutoRepeatModeOff : AutoRepeatModeDefault;
         XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
         XTestFakeKeyEvent(display, code, down, CurrentTime);
       },
       true},
  };
  std::string text;
  while (text.size() < 400) text += "Quillo types what you say, as if you typed it. ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X11TestWindow window;
    TextInjector injector;
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    std::atomic<bool> typing = true;
    std::chrono::steady_clock::duration longest{};
    std::thread client([&] {
      const auto start = std::chrono::steady_clock::now();
      bool pressed = false;
      while (typing) {
        if (!pressed && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) {
          c.press(other, true);
          pressed = true;
        }
        const auto before = std::chrono::steady_clock::now();
        XSync(other, False);
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      c.press(other, false);
      XSync(other, False);
    });
    EXPECT_EQ(injector.typeText(text, [] { return true; }), text);
    typing = false;
    client.join();
    XCloseDisplay(other);
    std::u32string arrived = testing_x11::typedText(window.collect());
    const std::u32string expected = base::toUtf32(text);
    if (c.typesItself) {  // the user's own character, where it came among the text
      const auto at = std::mismatch(expected.begin(), expected.end(), arrived.begin()).second;
      if (at != arrived.end()) arrived.erase(at);
    }
    EXPECT_EQ(arrived, expected);
    // Well below the quiet time a change of the map may wait for.
    EXPECT_LT(longest, platform::BorrowedKeys::kQuiet * 3 / 5)
        << "another client waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  }
}

// Characters no key can type go nowhere and are not in the answer; deletes are counted.
TEST(InjectorX11Test, AnswersWhatReachedTheWindow) {
  X11TestWindow window;
  TextInjector injector;
  EXPECT_EQ(injector.typeText("ab\x0e"
                              "c\x01 d\r\ne"),
            "abc d\r\ne");
  EXPECT_EQ(injector.deleteCharacters(2), 2);
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"abc d\ne\b\b");
  testing_x11::ScopedDisplay none(std::nullopt);
  TextInjector nowhere;
  EXPECT_EQ(nowhere.typeText("abc"), "");
  EXPECT_EQ(nowhere.deleteCharacters(2), 0);
}

// A dictation controller with the app's own typist and a transcription service that is never
// asked: the tests hand it the engine's texts themselves.
struct TypingController {
  static DictationController::Dependencies dependencies(AppState& state,
                                                        testing::TempPreferences& prefs) {
    DictationController::Dependencies deps;
    deps.state = &state;
    deps.preferences = &prefs.get();
    deps.service = std::make_shared<testing::FakeTranscriptionService>();
    deps.mainThread = base::InlineExecutor::shared();
    deps.print = [](std::string_view) {};
    return deps;
  }

  AppState state;
  testing::TempPreferences prefs;
  DictationController controller{dependencies(state, prefs)};
};

// The dictation controller's live corrections through the real typist: what it keeps as typed
// is what reached the window, so a correction deletes exactly what the dictation typed there.
TEST(InjectorX11Test, LiveCorrectionsDeleteOnlyWhatReachedTheWindow) {
  struct Case {
    std::vector<std::string> updates;  // the dictation's texts, one after another
    std::u32string shown;              // the window afterwards, after the user's own "zz"
  };
  const Case cases[] = {
      {{"ab\x0e"
        "c",
        "abX"},
       U"zzabX"},
      {{"\x0e", "Y"}, U"zzY"},
      {{"ab\x0e",
        "ab\x0e"
        "cd",
        "abX"},
       U"zzabX"},
      {{"Hello wor", "Hello world."}, U"zzHello world."},
      // A correction that would delete into a character of several scalars is not made: the
      // window keeps what was typed, no piece of the character is left.
      {{"Thumbs \U0001F44D\U0001F3FD team", "Thumbs up team"},
       U"zzThumbs \U0001F44D\U0001F3FD team"},
      {{"\u0906\u092a \u0915\u093f", "\u0906\u092a \u0915\u0940"}, U"zz\u0906\u092a \u0915\u093f"},
      // One that deletes only characters after it goes out.
      {{"\U0001F44D\U0001F3FD tam", "\U0001F44D\U0001F3FD team"}, U"zz\U0001F44D\U0001F3FD team"},
  };
  testing::qtApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updates.back());
    X11TestWindow window;
    TypingController typing;
    DictationController& controller = typing.controller;
    TextInjector::shared().typeText("zz");  // typed before the dictation
    for (const std::string& update : c.updates) controller.applyTranscriptionUpdate(update);
    EXPECT_EQ(testing::afterBackspaces(testing_x11::typedText(window.collect())), c.shown);
    TextInjector::shared().giveBackKeys();  // the borrowed key codes, for the other tests' typists
  }
}

// The live dictation's road with the app's own typist and focus watch, a scripted engine that
// answers each pass as the test says, and a microphone the test fills; a pass follows the one
// before at once.
struct LiveRoad {
  LiveRoad() {
    testing::qtApp();
    harness.load();
    DictationController::Dependencies deps;
    deps.state = &harness.state;
    deps.preferences = &harness.prefs.get();
    deps.service = harness.service;
    deps.recorder = microphone;
    deps.indicator = std::make_shared<testing::SilentIndicator>();
    deps.frontApplicationClass = [] { return std::optional<std::string>(); };
    deps.copyToClipboard = [](const std::string&) {};
    deps.mainThread = main;
    deps.print = lines.printer();
    deps.timing = {.firstWait = std::chrono::milliseconds(0),
                   .idleWait = std::chrono::milliseconds(1),
                   .shortWait = std::chrono::milliseconds(1),
                   .passWait = std::chrono::milliseconds(1)};
    controller = std::make_unique<DictationController>(std::move(deps));
    harness.engine->hold();
    harness.prefs.get().setMode(Preferences::TranscriptionMode::live);
  }
  ~LiveRoad() {
    controller.reset();
    TextInjector::shared().giveBackKeys();  // the borrowed key codes, for the other tests' typists
  }

  void start() {
    main->sync([&] { controller->startRecording(); });
  }
  void stop() {
    main->sync([&] { controller->stopRecording(); });
  }
  // Whether the dictation ended before the deadline. Generous: a loaded machine's X server
  // answers the typist's and the focus watch's round trips slowly.
  bool waitUntilIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (controller->isBusy() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    main->sync([] {});
    return !controller->isBusy();
  }
  std::string said() const {
    std::string text;
    for (const std::string& line : lines.get()) text += line + "\n";
    return text;
  }
  int linesStartingWith(std::string_view start) const {
    int count = 0;
    for (const std::string& line : lines.get()) count += line.starts_with(start);
    return count;
  }

  static constexpr std::size_t kHalfSecond = 8000;  // samples
  testing::ServiceHarness harness;
  testing::ScriptedEngine& engine = *harness.engine;
  std::shared_ptr<testing::FakeRecorder> microphone = std::make_shared<testing::FakeRecorder>();
  std::shared_ptr<base::SerialExecutor> main = std::make_shared<base::SerialExecutor>("main");
  testing::CapturedLines lines;
  std::unique_ptr<DictationController> controller;
};

// A correction of a word with a character of several scalars, in a window that deletes one
// scalar a BackSpace (as Tk and Qt windows do, and as afterBackspaces() reads the keys), leaves
// no piece of it, and no BackSpace reaches the text before the dictation's.
TEST(InjectorX11Test, ALiveDictationLeavesNoPieceOfACharacterInTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> passes;  // live, while speech goes on
    std::string finalText;
  };
  const Case cases[] = {
      {"skin tone", {"Thumbs \U0001F44D\U0001F3FD team", "Thumbs up team"}, "Thumbs up team."},
      {"ZWJ family",
       {"my family \U0001F468\u200D\U0001F469\u200D\U0001F467 here", "my family is here"},
       "my family is here."},
      {"Devanagari syllable",
       {"\u0906\u092a \u0915\u093f", "\u0906\u092a \u0915\u0940 \u0915\u093f\u0924\u093e\u092c"},
       "\u0906\u092a \u0915\u0940 \u0915\u093f\u0924\u093e\u092c\u0964"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X11TestWindow window;
    TextInjector::shared().typeText("zz");  // typed before the dictation
    LiveRoad road;
    road.start();
    road.microphone->add(2 * LiveRoad::kHalfSecond, testing::FakeRecorder::kSpeech);
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      ASSERT_TRUE(road.engine.waitForCalls(i + 1));
      road.engine.answer({{c.passes[i]}});
    }
    ASSERT_TRUE(road.engine.waitForCalls(c.passes.size() + 1));
    road.stop();
    road.engine.answer({{"late"}});
    ASSERT_TRUE(road.engine.waitForCalls(c.passes.size() + 2));
    road.engine.answer({{c.finalText}});
    ASSERT_TRUE(road.waitUntilIdle()) << road.said();
    EXPECT_EQ(testing::afterBackspaces(testing_x11::typedText(window.collect())),
              U"zz" + base::toUtf32(c.finalText));
  }
}

// A click in the window while the pass after the speech is in the engine: that pass reads the
// click before it can be known whether it was on one of Quillo's own windows, and its keys wait.
// The passes go on though the speech has ended: a later one tells the move, and the words said
// while the held pass ran show before the stop, at the caret.
TEST(InjectorX11Test, AClickReadByThePassAfterTheSpeechIsToldBeforeTheStop) {
  X11TestWindow window;
  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  LiveRoad road;
  road.start();
  road.microphone->add(2 * LiveRoad::kHalfSecond, testing::FakeRecorder::kSpeech);
  ASSERT_TRUE(road.engine.waitForCalls(1));
  road.microphone->add(LiveRoad::kHalfSecond, 0.0f);  // the speech ends: the next pass commits
  road.engine.answer({{"hello"}});
  ASSERT_TRUE(road.engine.waitForCalls(2));
  constexpr unsigned kLeftButton = 1;
  constexpr int kInside = 10;
  input.press(kLeftButton, kInside, kInside);
  input.release(kLeftButton);
  road.microphone->add(LiveRoad::kHalfSecond, testing::FakeRecorder::kSpeech);
  road.microphone->add(LiveRoad::kHalfSecond, 0.0f);
  road.engine.answer({{"hello"}});

  // Each pass hears what was said in its audio, until a pass or the held text's next try has
  // told the move; the pass after hears what followed the text the move froze.
  const std::string_view caretMoved = "[Quillo] The caret may have moved";
  // All of it: "hello" (a second), a pause, "world", a pause.
  constexpr std::size_t kAll = 5 * LiveRoad::kHalfSecond;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t calls = 2;
  while (road.linesStartingWith(caretMoved) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the move is not told\n" << road.said();
    if (road.engine.calls().size() <= calls) continue;
    const std::size_t heard = road.engine.calls()[calls++].sampleCount;
    std::this_thread::sleep_for(platform::X11FocusWatch::kOwnClickWait / 5);
    road.engine.answer({{heard >= kAll ? "hello world" : "world"}});
  }
  ASSERT_EQ(road.linesStartingWith(caretMoved), 1) << road.said();
  road.engine.answer({{"world"}});
  std::u32string keys;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing::afterBackspaces(keys) != U"hello world" &&
         std::chrono::steady_clock::now() < deadline) {
    keys += testing_x11::typedText(window.take());
  }
  EXPECT_EQ(testing::afterBackspaces(keys), U"hello world") << "before the stop\n" << road.said();
  road.stop();
  ASSERT_TRUE(road.waitUntilIdle()) << road.said();
  EXPECT_EQ(testing::afterBackspaces(keys + testing_x11::typedText(window.collect())),
            U"hello world");
}

// A character the model split between tokens reads as bytes that are no UTF-8 while the
// dictation runs: the cleaned transcript leaves it out, so no U+FFFD reaches the window, and
// the correction once the character is whole deletes only what was typed.
TEST(InjectorX11Test, LostCharactersOfTheTranscriptNeverReachTheWindow) {
  testing::qtApp();
  X11TestWindow window;
  TypingController typing;
  DictationController& controller = typing.controller;
  const char* const engineTexts[] = {"Caf\xc3", "Caf\xc3\xa9 \xe2\x82",
                                     "Caf\xc3\xa9 \xe2\x82\xac"
                                     "5\xef\xbf\xbd"};
  for (const char* text : engineTexts) controller.applyTranscriptionUpdate(cleanTranscript({text}));
  const std::u32string shown = testing::afterBackspaces(testing_x11::typedText(window.collect()));
  EXPECT_EQ(shown, U"Caf\u00e9 \u20ac5");
}

TEST(InjectorX11Test, EnterUnderAHeldShiftIsAPlainReturn) {
  X11TestWindow window;
  TextInjector injector;
  window.fakeKey(XK_Shift_L, true);
  injector.pressEnter();
  auto keys = window.collect();
  EXPECT_TRUE(window.isDown(XK_Shift_L));  // the user's Shift is still held afterwards
  window.fakeKey(XK_Shift_L, false);
  ASSERT_EQ(pressesOf(keys, XK_Return), 1);
  for (const auto& k : keys) {
    if (k.keysym == XK_Return) {
      EXPECT_EQ(k.state & ShiftMask, 0u);
    }
  }
}

TEST(InjectorX11Test, SimulatedKeyPressCarriesExactlyTheGivenModifiers) {
  X11TestWindow window;
  TextInjector injector;
  injector.simulateKeyPress(TextInjector::kKeyCodeReturn, kFlagShift | kFlagControl);
  auto keys = window.collect();
  ASSERT_EQ(pressesOf(keys, XK_Return), 1);
  for (const auto& k : keys) {
    if (k.keysym == XK_Return && k.press) {
      EXPECT_EQ(k.state & (ShiftMask | ControlMask),
                static_cast<unsigned>(ShiftMask | ControlMask));
    }
  }
  EXPECT_FALSE(window.isDown(XK_Shift_L));
  EXPECT_FALSE(window.isDown(XK_Control_L));
}

// A receiver that reads its keys late (a busy or remote client) translates them with the
// keyboard map of the moment it reads: a borrowed key code keeps its character until another
// character needs it, long after the typing stopped; the map is given back at the end.
TEST(InjectorX11Test, ACharacterOnABorrowedKeyReadsRightLongAfterItWasTyped) {
  testing::qtApp();
  X11TestWindow window;
  const std::vector<KeySym> mapBefore = window.keyboardMap();
  TextInjector injector;
  ASSERT_EQ(injector.typeText("\u0416\u00e9"), "\u0416\u00e9");
  constexpr int kLateMs = 1500;  // a receiver busy well beyond any idle spell
  QDeadlineTimer late(kLateMs);
  while (!late.hasExpired()) {
    QCoreApplication::processEvents();  // timers of the injector's, if it had any, run
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"\u0416\u00e9");
  injector.giveBackKeys();
  EXPECT_EQ(window.keyboardMap(), mapBefore);
}

// The app ends right after the last text: a window that reads its keys a while after they came
// (a Qt window busy drawing) still reads its last characters on borrowed keys right.
TEST(InjectorX11Test, TheLastCharactersReachALateReaderThoughTheAppEndsRightAfter) {
  constexpr char32_t kFirstEmoji = 0x1F600;
  constexpr char32_t kEmojiCount = 30;  // fewer than the spare levels
  std::string emoji;
  for (char32_t c = kFirstEmoji; c < kFirstEmoji + kEmojiCount; ++c) {
    emoji += base::toUtf8(std::u32string(1, c));
  }
  const std::string texts[] = {"\u0416\u00e9 \U0001F44D\U0001F3FD", emoji};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    X11TestWindow window;
    const std::vector<KeySym> mapBefore = window.keyboardMap();
    TextInjector injector;
    testing_x11::LateReader reader(window, std::chrono::milliseconds(200));
    ASSERT_EQ(injector.typeText(text), text);
    injector.giveBackKeys();
    auto keys = reader.stop();
    for (const auto& key : window.collect()) keys.push_back(key);
    EXPECT_EQ(base::toUtf8(testing_x11::typedText(keys)), text);
    EXPECT_EQ(window.keyboardMap(), mapBefore);
  }
}

// Text with more distinct characters the keyboard lacks than it has spare key codes (36, which
// their two levels hold), read by a window that gets to its keys a while after they come (a busy
// application on a loaded machine): it arrives exact, as the characters are all mapped before
// the first key and the map does not change while the keys go out.
TEST(InjectorX11Test, ManyCharactersTheKeyboardLacksReachALateReaderExact) {
  X11TestWindow window;
  TextInjector injector;
  const std::string text =
      "\u0416\u0438\u0437\u043d\u044c \u00fcberm\u00e4\u00dfig: "
      "\u0441\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 "
      "\u044d\u0442\u0438\u0445 \u043c\u044f\u0433\u043a\u0438\u0445 "
      "\u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a\u0438\u0445 "
      "\u0431\u0443\u043b\u043e\u043a, \u00e0 \u00e7a \u00ea\u00f4\u00ee\u00fb";
  testing_x11::LateReader reader(window, std::chrono::milliseconds(300));
  EXPECT_EQ(injector.typeText(text), text);
  auto keys = reader.stop();
  for (const auto& key : window.collect()) keys.push_back(key);
  EXPECT_EQ(testing_x11::typedText(keys), base::toUtf32(text));
}

// `length` characters of Russian, French and German words in turn: 30 distinct characters a US
// keyboard lacks, more than the key codes its map leaves empty (19 on Xvfb's own map).
std::string wordsBeyondTheKeymap(std::size_t length) {
  const std::vector<std::string> russian = {"\u0436\u0438\u0437\u043d\u044c",
                                            "\u043f\u0440\u0438\u0432\u0435\u0442",
                                            "\u043c\u0438\u0440",
                                            "\u0434\u043e\u043c",
                                            "\u0432\u0440\u0435\u043c\u044f",
                                            "\u0447\u0435\u043b\u043e\u0432\u0435\u043a",
                                            "\u0434\u0435\u043d\u044c",
                                            "\u0441\u043b\u043e\u0432\u043e",
                                            "\u043c\u0435\u0441\u0442\u043e",
                                            "\u0440\u0443\u043a\u0430",
                                            "\u0440\u0430\u0431\u043e\u0442\u0430",
                                            "\u0432\u043e\u043f\u0440\u043e\u0441"};
  const std::vector<std::string> latin = {"caf\u00e9",   "d\u00e9j\u00e0",  "\u00e9l\u00e8ve",
                                          "gar\u00e7on", "na\u00efve",      "\u00fcber",
                                          "sch\u00f6n",  "gr\u00f6\u00dfe", "m\u00e4dchen"};
  std::u32string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    const auto& words = i % 2 == 0 ? russian : latin;
    text += base::toUtf32(words[(i / 2) % words.size()]);
    text += U' ';
  }
  text.resize(length);
  return base::toUtf8(text);
}

// A dictation's text with more distinct characters the keyboard lacks than it has empty key
// codes, typed through the dictation controller into a window that gets to its keys late and
// through them slowly, and reads the keyboard map for the first time at the first key it
// reads: every character arrives as typed ("\u0436\u0438\u0437\u043d\u044c", not
// "\u0436\u0438\u043d\u044c").
TEST(InjectorX11Test, TextBeyondTheKeymapReachesALateReaderExactThroughTheController) {
  testing::qtApp();
  X11TestWindow window;
  TypingController typing;
  const std::string text = wordsBeyondTheKeymap(600);
  testing_x11::LateReader reader(window, std::chrono::milliseconds(100),
                                 std::chrono::milliseconds(5));
  EXPECT_TRUE(typing.controller.applyTranscriptionUpdate(text));
  auto keys = reader.stop();
  for (const auto& key : window.collect()) keys.push_back(key);
  EXPECT_EQ(base::toUtf8(testing_x11::typedText(keys)), text);
}

}  // namespace
}  // namespace quillo
