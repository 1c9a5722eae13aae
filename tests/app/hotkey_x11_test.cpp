#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/hotkey_manager.h"
#include "platform/x11_test_window.h"

namespace quillo {
namespace {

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

TEST(HotkeyX11Test, AnUnrecognisedStoredShortcutActsAsF5) {
  X11TestWindow window;
  Harness h(std::nullopt);
  h.prefs.writeExternally(QStringLiteral("shortcut"), QStringLiteral("F5"));
  h.manager->start();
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

TEST(HotkeyX11Test, WithoutADisplayStartPrintsTheErrorAndKeepsNothing) {
  Harness h(Preferences::ShortcutChoice::f5);
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":9999", 1);
  h.manager->start();
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(h.manager->isListening());
  EXPECT_EQ(h.lines,
            std::vector<std::string>{
                "[Quillo] ERROR: Could not create event tap. Grant Accessibility access."});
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
