#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "app/app_test_support.h"
#include "app/held_keys.h"
#include "app/hotkey_manager.h"
#include "app/text_injector.h"
#include "platform/x11_key_repeat.h"
#include "platform/x11_private_server.h"
#include "platform/x11_test_window.h"

namespace quillo {
namespace {

using testing_x11::QuickKeyRepeat;
using testing_x11::ReceivedKey;
using testing_x11::X11TestWindow;

// An executor fed from the listening thread and drained by the test.
class ThreadSafeQueue final : public base::Executor {
 public:
  void post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  int drain() {
    int ran = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

// A manager wired to a temporary store, a hand-set clock, a counting toggle and captured lines.
struct Harness {
  testing::TempPreferences prefs;
  std::shared_ptr<ThreadSafeQueue> mainThread = std::make_shared<ThreadSafeQueue>();
  std::atomic<double> now{100.0};
  int toggles = 0;
  std::vector<std::string> lines;
  std::optional<HotkeyManager> manager;

  explicit Harness(std::optional<Preferences::ShortcutChoice> shortcut) {
    if (shortcut) prefs.get().setShortcut(*shortcut);
    HotkeyManager::Dependencies deps;
    deps.clock = [this] { return now.load(); };
    deps.toggle = [this] { ++toggles; };
    deps.preferences = &prefs.get();
    deps.mainThread = mainThread;
    deps.print = [this](std::string_view line) { lines.emplace_back(line); };
    manager.emplace(std::move(deps));
  }
  // Runs the toggles the shortcut fired; returns how many ran.
  int fired() {
    mainThread->drain();
    return std::exchange(toggles, 0);
  }
};

int presses(const std::vector<ReceivedKey>& keys, KeySym keysym) {
  int n = 0;
  for (const auto& k : keys) n += k.press && k.keysym == keysym;
  return n;
}

// Presses of the physical key of `keysym`, whatever Shift or Caps Lock made of it.
int pressesOfKey(X11TestWindow& window, const std::vector<ReceivedKey>& keys, KeySym keysym) {
  int n = 0;
  for (const auto& k : keys) n += k.press && k.keycode == window.keycodeOf(keysym);
  return n;
}

// Holds `modifiers` (in order), taps `key`, and lets the modifiers go again.
void chord(X11TestWindow& window, const std::vector<KeySym>& modifiers, KeySym key) {
  for (KeySym m : modifiers) window.fakeKey(m, true);
  window.tap(key);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) window.fakeKey(*m, false);
}

// Lock states a shortcut must work under: each lock key is tapped on before the chord and off
// after it.
struct LockCase {
  const char* name;
  std::vector<KeySym> locks;
};
const LockCase kLockCases[] = {
    {"no lock", {}},
    {"Caps Lock", {XK_Caps_Lock}},
    {"Num Lock", {XK_Num_Lock}},
    {"Caps Lock and Num Lock", {XK_Caps_Lock, XK_Num_Lock}},
};

void chordUnderLocks(X11TestWindow& window, const LockCase& lockCase,
                     const std::vector<KeySym>& modifiers, KeySym key) {
  for (KeySym lock : lockCase.locks) window.tap(lock);
  chord(window, modifiers, key);
  for (KeySym lock : lockCase.locks) window.tap(lock);
}

struct ComboCase {
  Preferences::ShortcutChoice shortcut;
  std::vector<KeySym> modifiers;  // Command is Super, Option is Alt
  KeySym key;
  // The same key with one modifier too many, and with one too few (or another): both pass.
  std::vector<KeySym> extraModifiers;
  std::vector<KeySym> fewerModifiers;
};

const ComboCase kComboCases[] = {
    {Preferences::ShortcutChoice::optionSpace, {XK_Alt_L}, XK_space, {XK_Alt_L, XK_Super_L}, {}},
    {Preferences::ShortcutChoice::ctrlShiftSpace,
     {XK_Control_L, XK_Shift_L},
     XK_space,
     {XK_Control_L, XK_Shift_L, XK_Alt_L},
     {XK_Control_L}},
    {Preferences::ShortcutChoice::ctrlOptionSpace,
     {XK_Control_L, XK_Alt_L},
     XK_space,
     {XK_Control_L, XK_Alt_L, XK_Shift_L},
     {XK_Alt_L}},
    {Preferences::ShortcutChoice::optionShiftS,
     {XK_Alt_L, XK_Shift_L},
     XK_s,
     {XK_Alt_L, XK_Shift_L, XK_Control_L},
     {XK_Shift_L}},
    // F5 has no modifier to leave out: any one held makes it pass.
    {Preferences::ShortcutChoice::f5, {}, XK_F5, {XK_Super_L}, {XK_Alt_L}},
};

TEST(HotkeyX11Test, OptionSpaceIsSwallowedAndToggles) {
  X11TestWindow window;
  Harness h(Preferences::ShortcutChoice::optionSpace);
  h.manager->start();
  ASSERT_TRUE(h.manager->isListening());
  EXPECT_EQ(h.lines, std::vector<std::string>{"[Quillo] Hotkey registered: \u2325 Space"});

  window.fakeKey(XK_Alt_L, true);
  window.tap(XK_space);
  window.fakeKey(XK_Alt_L, false);
  EXPECT_EQ(presses(window.collect(), XK_space), 0);
  EXPECT_EQ(h.fired(), 1);

  // Other modifiers, or none, reach the application untouched.
  window.fakeKey(XK_Alt_L, true);
  window.fakeKey(XK_Shift_L, true);
  window.tap(XK_space);
  window.fakeKey(XK_Shift_L, false);
  window.fakeKey(XK_Alt_L, false);
  window.tap(XK_space);
  EXPECT_EQ(presses(window.collect(), XK_space), 2);
  EXPECT_EQ(h.fired(), 0);
}

TEST(HotkeyX11Test, EveryKeyCombinationIsSwallowedUnderEveryLockState) {
  X11TestWindow window;
  for (const auto& c : kComboCases) {
    SCOPED_TRACE(title(c.shortcut));
    Harness h(c.shortcut);
    h.manager->start();
    ASSERT_TRUE(h.manager->isListening());
    for (const auto& lock : kLockCases) {
      SCOPED_TRACE(lock.name);
      chordUnderLocks(window, lock, c.modifiers, c.key);
      EXPECT_EQ(pressesOfKey(window, window.collect(), c.key), 0);
      EXPECT_EQ(h.fired(), 1);
    }
  }
}

TEST(HotkeyX11Test, KeyCombinationsWithOtherModifiersReachTheApplication) {
  X11TestWindow window;
  for (const auto& c : kComboCases) {
    SCOPED_TRACE(title(c.shortcut));
    Harness h(c.shortcut);
    h.manager->start();
    chordUnderLocks(window, kLockCases[1], c.extraModifiers, c.key);
    chord(window, c.extraModifiers, c.key);
    chord(window, c.fewerModifiers, c.key);
    EXPECT_EQ(pressesOfKey(window, window.collect(), c.key), 3);
    EXPECT_EQ(h.fired(), 0);
  }
}

// Makes the key of `keysym` repeat while held, as a letter does. The server repeats no key
// that acts on the modifiers; without its action the key still sends its symbol, as on a
// keyboard map that gives the right-hand modifier keys none.
void letRepeat(Display* display, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  XkbDescPtr keyboard = XkbGetMap(display, XkbAllMapComponentsMask, XkbUseCoreKbd);
  ASSERT_NE(keyboard, nullptr);
  ASSERT_EQ(XkbGetControls(display, XkbPerKeyRepeatMask, keyboard), Success);
  keyboard->server->key_acts[code] = 0;  // no actions
  keyboard->server->c_explicit[code] |= XkbExplicitInterpretMask | XkbExplicitAutoRepeatMask;
  XkbMapChangesRec changes{};
  changes.changed = XkbKeyActionsMask | XkbExplicitComponentsMask;
  changes.first_key_act = code;
  changes.num_key_acts = 1;
  changes.first_key_explicit = code;
  changes.num_key_explicit = 1;
  EXPECT_TRUE(XkbChangeMap(display, keyboard, &changes));
  keyboard->ctrls->per_key_repeat[code / 8] |= static_cast<unsigned char>(1u << (code % 8));
  EXPECT_TRUE(XkbSetControls(display, XkbPerKeyRepeatMask, keyboard));
  XkbFreeKeyboard(keyboard, 0, True);
  XSync(display, False);
}

// Holds `modifiers` (in order) and `key` down long enough for the server to repeat the key
// over and over, and lets them go again.
void hold(X11TestWindow& window, const std::vector<KeySym>& modifiers, KeySym key) {
  constexpr auto kHeld = std::chrono::milliseconds(400);  // twenty repeats at the quick rate
  for (KeySym m : modifiers) window.fakeKey(m, true);
  window.fakeKey(key, true);
  std::this_thread::sleep_for(kHeld);
  window.fakeKey(key, false);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) window.fakeKey(*m, false);
}

struct HeldCase {
  Preferences::ShortcutChoice shortcut;
  std::vector<KeySym> modifiers;
  KeySym key;
  bool doubleTap;
};

const HeldCase kHeldCases[] = {
    {Preferences::ShortcutChoice::optionSpace, {XK_Alt_L}, XK_space, false},
    {Preferences::ShortcutChoice::ctrlShiftSpace, {XK_Control_L, XK_Shift_L}, XK_space, false},
    {Preferences::ShortcutChoice::ctrlOptionSpace, {XK_Control_L, XK_Alt_L}, XK_space, false},
    {Preferences::ShortcutChoice::optionShiftS, {XK_Alt_L, XK_Shift_L}, XK_s, false},
    {Preferences::ShortcutChoice::f5, {}, XK_F5, false},
    {Preferences::ShortcutChoice::doubleRightCmd, {}, XK_Super_R, true},
    {Preferences::ShortcutChoice::doubleRightOption, {}, XK_Alt_R, true},
};

// A held shortcut is one press, whatever the server's key repeat makes of it: a combination
// fires once and none of its repeats reaches the application; a held double-tap key is one
// tap, its repeats passing on with it. The next press counts again.
TEST(HotkeyX11Test, AHeldShortcutIsOnePress) {
  // A server of its own, where the right-hand modifier keys repeat too.
  testing_x11::PrivateXServer server({});
  ASSERT_TRUE(server.running());
  testing_x11::ScopedDisplay use(server.display());
  X11TestWindow window;
  QuickKeyRepeat quick(window.display());
  letRepeat(window.display(), XK_Super_R);
  letRepeat(window.display(), XK_Alt_R);
  for (const auto& c : kHeldCases) {
    SCOPED_TRACE(title(c.shortcut));
    Harness h(c.shortcut);
    h.manager->start();
    ASSERT_TRUE(h.manager->isListening());
    h.now = 400.0;
    hold(window, c.modifiers, c.key);
    if (c.doubleTap) {
      // The first tap and its repeats reach the window.
      EXPECT_GE(pressesOfKey(window, window.collect(), c.key), 2);
      EXPECT_EQ(h.fired(), 0);
    } else {
      EXPECT_EQ(pressesOfKey(window, window.collect(), c.key), 0);
      EXPECT_EQ(h.fired(), 1);
    }
    h.now = 400.1;
    chord(window, c.modifiers, c.key);
    EXPECT_EQ(pressesOfKey(window, window.collect(), c.key), 0);
    EXPECT_EQ(h.fired(), 1);
  }
}

TEST(HotkeyX11Test, DoubleTapPassesTheFirstPressAndSwallowsTheSecond) {
  X11TestWindow window;
  Harness h(Preferences::ShortcutChoice::doubleRightCmd);
  h.manager->start();

  h.now = 200.0;
  window.tap(XK_Super_R);
  EXPECT_EQ(presses(window.collect(), XK_Super_R), 1);
  h.now = 200.2;
  window.tap(XK_Super_R);
  EXPECT_EQ(presses(window.collect(), XK_Super_R), 0);
  EXPECT_EQ(h.fired(), 1);

  // A third quick press is a new first press; a slow second press does not fire.
  // (Each press is collected before the clock moves: the listening thread reads the clock.)
  h.now = 200.3;
  window.tap(XK_Super_R);
  EXPECT_EQ(presses(window.collect(), XK_Super_R), 1);
  h.now = 201.0;
  window.tap(XK_Super_R);
  EXPECT_EQ(presses(window.collect(), XK_Super_R), 1);
  EXPECT_EQ(h.fired(), 0);

  // The left key never counts, and is never grabbed.
  window.tap(XK_Super_L);
  window.tap(XK_Super_L);
  EXPECT_EQ(presses(window.collect(), XK_Super_L), 2);
  EXPECT_EQ(h.fired(), 0);
}

TEST(HotkeyX11Test, DoubleRightOptionWorksAlikeUnderLocksAndOtherModifiers) {
  X11TestWindow window;
  Harness h(Preferences::ShortcutChoice::doubleRightOption);
  h.manager->start();
  ASSERT_TRUE(h.manager->isListening());
  double t = 300.0;
  for (const auto& lock : kLockCases) {
    SCOPED_TRACE(lock.name);
    for (KeySym l : lock.locks) window.tap(l);
    h.now = t;
    window.tap(XK_Alt_R);
    EXPECT_EQ(presses(window.collect(), XK_Alt_R), 1);  // the first press reaches the window
    h.now = t + 0.1;
    chord(window, {XK_Shift_L}, XK_Alt_R);  // other keys held do not matter
    EXPECT_EQ(presses(window.collect(), XK_Alt_R), 0);
    for (KeySym l : lock.locks) window.tap(l);
    EXPECT_EQ(h.fired(), 1);
    t += 10;
  }
  // Where the right Alt key is AltGr, AltGr is the key.
  h.now = t;
  window.tap(XK_ISO_Level3_Shift);
  h.now = t + 0.1;
  window.tap(XK_ISO_Level3_Shift);
  EXPECT_EQ(presses(window.collect(), XK_ISO_Level3_Shift), 1);
  EXPECT_EQ(h.fired(), 1);
  t += 10;

  // The left Alt key is not the shortcut's.
  h.now = t;
  window.tap(XK_Alt_L);
  h.now = t + 0.1;
  window.tap(XK_Alt_L);
  EXPECT_EQ(presses(window.collect(), XK_Alt_L), 2);
  EXPECT_EQ(h.fired(), 0);
}

// The live loop may type while the user already holds Option to stop the dictation: the typed
// blank must not become the shortcut.
TEST(HotkeyX11Test, TextTypedUnderTheShortcutsModifierDoesNotFireIt) {
  X11TestWindow window;
  Harness h(Preferences::ShortcutChoice::optionSpace);
  h.manager->start();
  TextInjector injector;
  window.fakeKey(XK_Alt_L, true);
  injector.typeText("a b");
  window.fakeKey(XK_Alt_L, false);
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"a b");
  EXPECT_EQ(h.fired(), 0);
}

TEST(HotkeyX11Test, AnUnrecognisedStoredShortcutActsAsF5) {
  X11TestWindow window;
  Harness h(std::nullopt);
  h.prefs.writeExternally(QStringLiteral("shortcut"), QStringLiteral("F5"));
  EXPECT_EQ(h.manager->start(), ShortcutState::registered);
  EXPECT_EQ(h.lines, std::vector<std::string>{"[Quillo] Hotkey registered: F5"});
  window.tap(XK_F5);
  window.fakeKey(XK_Control_L, true);
  window.tap(XK_F5);
  window.fakeKey(XK_Control_L, false);
  EXPECT_EQ(presses(window.collect(), XK_F5), 1);  // only Control+F5 got through
  EXPECT_EQ(h.fired(), 1);
}

TEST(HotkeyX11Test, TheStoredShortcutIsReadAtEveryPress) {
  X11TestWindow window;
  Harness h(Preferences::ShortcutChoice::f5);
  h.manager->start();
  h.prefs.writeExternally(QStringLiteral("shortcut"), QStringLiteral("optionSpace"));
  window.tap(XK_F5);
  EXPECT_EQ(presses(window.collect(), XK_F5), 1);
  EXPECT_EQ(h.fired(), 0);
}

TEST(HotkeyX11Test, StopReleasesTheShortcutAndLateTogglesOfAGoneManagerDoNothing) {
  X11TestWindow window;
  Harness h(Preferences::ShortcutChoice::f5);
  h.manager->start();
  window.tap(XK_F5);
  EXPECT_EQ(presses(window.collect(), XK_F5), 0);
  h.manager->stop();
  EXPECT_FALSE(h.manager->isListening());
  window.tap(XK_F5);
  EXPECT_EQ(presses(window.collect(), XK_F5), 1);

  h.manager.reset();  // the fired toggle is still queued
  EXPECT_EQ(h.fired(), 0);
}

TEST(HotkeyX11Test, KeysAnotherProgramHoldsAreNamedAsTheReason) {
  // Another client (a window manager binding) holds Alt+Space.
  testing::HeldKeys altSpace(XK_space, Mod1Mask);
  ASSERT_TRUE(altSpace.valid());

  Harness h(Preferences::ShortcutChoice::optionSpace);
  EXPECT_EQ(h.manager->start(), ShortcutState::keysTaken);
  EXPECT_FALSE(h.manager->isListening());
  // What failed and why; nothing about a permission, which X does not have.
  EXPECT_EQ(h.lines, (std::vector<std::string>{
                         "[Quillo] ERROR: Could not register the shortcut \u2325 Space",
                         "[Quillo] The keys of \u2325 Space are taken by another program (a "
                         "window manager binding or another running application); choose "
                         "another shortcut in the menu"}));
}

// The app's menu over the real shortcut: another X client grabbed Alt+Space first (as a
// window manager's binding does), so the app's grab fails for real. The menu says so instead
// of "Ready", and choosing the same shortcut again, once the keys are free, grabs them.
class ManagerShortcut final : public ShortcutControl {
 public:
  explicit ManagerShortcut(HotkeyManager& manager) : manager_(manager) {}
  ShortcutState start() override { return manager_.start(); }
  void stop() override { manager_.stop(); }
  void stopRecordingIfActive() override {}  // nothing records here
  void resetDoubleTap() override { manager_.lastDoubleTapTime = 0; }

 private:
  HotkeyManager& manager_;
};

TEST(HotkeyX11Test, TheMenuShowsKeysAnotherClientHoldsAndChoosingThemAgainGrabsThem) {
  X11TestWindow window;
  testing::HeldKeys altSpace(XK_space, Mod1Mask);
  ASSERT_TRUE(altSpace.valid());

  testing::qtApp();
  Harness h(Preferences::ShortcutChoice::optionSpace);
  AppState state;
  state.modelState.set(ModelState::ready());
  auto main = std::make_shared<testing::ManualExecutor>();
  auto permission = std::make_shared<testing::FakePermission>();
  permission->granted = true;
  AppDelegate::Dependencies deps;
  deps.appState = &state;
  deps.preferences = &h.prefs.get();
  deps.permission = permission;
  deps.shortcut = std::make_shared<ManagerShortcut>(*h.manager);
  deps.transcriptionService = std::make_shared<testing::FakeTranscriptionService>();
  deps.modelLoadExecutor = std::make_shared<testing::ManualExecutor>();
  deps.mainThread = main;
  deps.timers = std::make_shared<testing::FakeTimerScheduler>();
  deps.print = [&](std::string_view line) { h.lines.emplace_back(line); };
  deps.terminate = [] {};
  deps.showTrayIcon = false;
  AppDelegate delegate(std::move(deps));
  delegate.applicationDidFinishLaunching();
  main->drain();
  EXPECT_EQ(delegate.menuModel().at(0).title, "Shortcut \u2325 Space is taken by another program");

  altSpace.release();
  delegate.selectShortcut(QVariant(QStringLiteral("optionSpace")));
  EXPECT_TRUE(h.manager->isListening());
  EXPECT_EQ(h.lines.back(), "[Quillo] Hotkey registered: \u2325 Space");
  EXPECT_EQ(delegate.menuModel().at(0).title, "Ready (\u2325 Space to dictate)");
  window.fakeKey(XK_Alt_L, true);
  window.tap(XK_space);
  window.fakeKey(XK_Alt_L, false);
  EXPECT_EQ(presses(window.collect(), XK_space), 0);
  EXPECT_EQ(h.fired(), 1);
}

TEST(HotkeyX11Test, WithoutADisplayStartPrintsTheErrorAndKeepsNothing) {
  Harness h(Preferences::ShortcutChoice::f5);
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":9999", 1);
  EXPECT_EQ(h.manager->start(), ShortcutState::failed);
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(h.manager->isListening());
  EXPECT_EQ(h.lines, (std::vector<std::string>{"[Quillo] ERROR: Could not register the shortcut F5",
                                               "[Quillo] Could not open the X display"}));
  h.manager->stop();  // harmless without a start
}

// Xvfb resets itself when its last client leaves, and a test connecting during the reset finds
// no display; one connection held for the whole program prevents that.
class KeepDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { keeper_ = std::make_unique<testing_x11::X11DisplayKeeper>(); }
  void TearDown() override { keeper_.reset(); }

 private:
  std::unique_ptr<testing_x11::X11DisplayKeeper> keeper_;
};

// gtest takes ownership of registered environments.
[[maybe_unused]] ::testing::Environment* const kKeepDisplay =
    ::testing::AddGlobalTestEnvironment(new KeepDisplayEnvironment);

}  // namespace
}  // namespace quillo
