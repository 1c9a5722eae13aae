// The real `quillo` executable on the X display, tried the way a user finds it: settings edited
// by another program while it runs, its menu open while its state changes, a shortcut another
// program holds, a second copy started on the same display.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/model_state.h"
#include "app/transcription_service.h"

#include "app_test_support.h"
#include "dictation_road.h"
#include "fake_system_tray.h"
#include "held_keys.h"
#include "platform/pulse_audio_server.h"
#include "platform/x11_test_window.h"
#include "running_app.h"
#include "xtest_input.h"

namespace quillo {
namespace {

using testing::appEnvironment;
using testing::kGranted;
using testing::RunningApp;
using testing_x11::ReceivedKey;
using testing_x11::X11TestWindow;

const QString kRegisteredF5 = QStringLiteral("[Quillo] Hotkey registered: F5");
const QString kRegisteredOptionSpace =
    QString::fromUtf8("[Quillo] Hotkey registered: \u2325 Space");

int presses(const std::vector<ReceivedKey>& keys, KeySym keysym) {
  int n = 0;
  for (const auto& k : keys) n += k.press && k.keysym == keysym;
  return n;
}

// True once `app` said its model failed to load (false when it does not in time).
bool modelLoadFailed(RunningApp& app) {
  return app.waitUntil([&] {
    const QStringList lines = app.lines();
    return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
      return line.startsWith(QStringLiteral("[Quillo] Model load failed: "));
    });
  });
}

class TrayAppTest : public testing::RealAppTest {
 protected:
  // The app started with `env` beside `tray`, once its icon is docked and F5 registered (null
  // on failure).
  static std::unique_ptr<RunningApp> startDocked(testing::FakeSystemTray& tray,
                                                 const QProcessEnvironment& env) {
    if (!tray.valid()) {
      ADD_FAILURE() << "no tray";
      return nullptr;
    }
    tray.start();
    auto app = std::make_unique<RunningApp>(env);
    if (!app->started() || !testing::waitForDock(*app, tray) || !app->waitForLine(kRegisteredF5)) {
      ADD_FAILURE() << "the app did not dock and register F5\n" << app->report();
      return nullptr;
    }
    return app;
  }

  // Writes a setting the way another program (a defaults tool, an editor) would.
  void writeSettingOutside(const QString& key, const QString& value) const {
    QSettings store(home.filePath(QStringLiteral("config/quillo/quillo.conf")),
                    QSettings::IniFormat);
    store.setValue(key, value);
    store.sync();
  }
};

TEST_F(TrayAppTest, AShortcutWrittenIntoTheSettingsFileWorksWithoutARestart) {
  X11TestWindow window;
  RunningApp app(appEnvironment(home));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine(kRegisteredF5)) << app.report();
  window.tap(XK_F5);
  EXPECT_EQ(presses(window.collect(), XK_F5), 0) << "F5 is the shortcut";

  writeSettingOutside(QStringLiteral("shortcut"), QStringLiteral("optionSpace"));
  ASSERT_TRUE(app.waitForLine(kRegisteredOptionSpace)) << app.report();
  // The new shortcut is the app's now; the old keys are the front application's again.
  window.fakeKey(XK_Alt_L, true);
  window.tap(XK_space);
  window.fakeKey(XK_Alt_L, false);
  window.tap(XK_F5);
  const std::vector<ReceivedKey> keys = window.collect();
  EXPECT_EQ(presses(keys, XK_space), 0) << "Option+Space is the shortcut";
  EXPECT_EQ(presses(keys, XK_F5), 1) << "F5 reaches the front application";
  EXPECT_TRUE(app.terminate()) << app.report();
}

// A user who rests a finger on the shortcut a moment too long: F5 held a second and a half,
// long enough for the server's own key repeat to send it again and again, starts one dictation,
// and the next press stops it.
TEST_F(TrayAppTest, AHeldShortcutStartsOneDictation) {
  testing_x11::PrivatePulseAudio pulse;  // its microphone delivers nothing: a stalled device
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  testing::placeGeneratedModel(home.filePath(QStringLiteral("Documents")).toStdString());
  QProcessEnvironment env = appEnvironment(home);
  env.insert("PULSE_SERVER", QString::fromStdString(pulse.serverAddress()));
  RunningApp app(env);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine(kRegisteredF5)) << app.report();
  ASSERT_TRUE(app.waitForLine(QStringLiteral("[Quillo] Model 'base' ready"))) << app.report();

  X11TestWindow window;
  XKeyboardState keyboard;
  XGetKeyboardControl(window.display(), &keyboard);
  ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn) << "the server repeats held keys";
  window.fakeKey(XK_F5, true);
  constexpr auto kHeld = std::chrono::milliseconds(1500);  // the server repeats after 660 ms
  std::this_thread::sleep_for(kHeld);
  window.fakeKey(XK_F5, false);
  EXPECT_EQ(presses(window.collect(), XK_F5), 0) << "neither the press nor a repeat leaks";

  const QString started = QStringLiteral("[Quillo] Recording started");
  const QString stopped = QStringLiteral("[Quillo] Recording stopped");
  const auto count = [&](const QString& prefix) { return app.lines().filter(prefix).size(); };
  ASSERT_TRUE(app.waitUntil([&] { return count(started) > 0; })) << app.report();
  window.tap(XK_F5);
  ASSERT_TRUE(app.waitForLine(stopped)) << app.report();
  EXPECT_EQ(count(started), 1) << app.report();
  EXPECT_EQ(count(stopped), 1) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

TEST_F(TrayAppTest, TheOpenMenuStaysOpenWhileWhatItShowsChanges) {
  testing::FakeSystemTray tray;
  const auto started = startDocked(tray, appEnvironment(home));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  const xcb_window_t menu = testing::openMenuWithAClick(app, tray, input);
  ASSERT_NE(menu, static_cast<xcb_window_t>(XCB_NONE)) << "no menu\n" << app.report();

  // Another program changes the shortcut: the menu shows the change, and stays open.
  writeSettingOutside(QStringLiteral("shortcut"), QStringLiteral("optionSpace"));
  ASSERT_TRUE(app.waitForLine(kRegisteredOptionSpace)) << app.report();
  testing::letSettle(app, tray);
  EXPECT_FALSE(tray.wasUnmapped(menu)) << "the open menu vanished";
  EXPECT_TRUE(app.terminate()) << app.report();
}

TEST_F(TrayAppTest, AShortcutAnotherProgramHoldsIsNamedAsTheReason) {
  // A window manager binding on F5.
  testing::HeldKeys f5(XK_F5, 0);
  ASSERT_TRUE(f5.valid());

  RunningApp app(appEnvironment(home));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForStartUpLines()) << app.report();
  // What failed, then why; the access line after it does not contradict them: on X nothing
  // needs granting, the keys are simply someone else's.
  // (The model load reports from its own thread, in between.)
  QStringList lines = app.lines();
  lines.removeIf([](const QString& line) {
    return line.startsWith(QStringLiteral("[Quillo] Model")) ||
           line.startsWith(QStringLiteral("[Quillo] Loading model"));
  });
  const QStringList expected{
      QStringLiteral("[Quillo] ERROR: Could not register the shortcut F5"),
      QStringLiteral("[Quillo] The keys of F5 are taken by another program (a window manager "
                     "binding or another running application); choose another shortcut in the "
                     "menu"),
      kGranted};
  const qsizetype at = lines.indexOf(expected[0]);
  ASSERT_GE(at, 0) << app.report();
  EXPECT_EQ(lines.mid(at, expected.size()), expected) << app.report();
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains(QStringLiteral("event tap")) ||
                 line.contains(QStringLiteral("Grant Accessibility")))
        << line.toStdString();
  }
  EXPECT_TRUE(app.terminate()) << app.report();
}

// A window manager's binding holds Alt+Space when the app starts with it: the app says why it
// failed; once the binding is gone, choosing the same shortcut again in the menu grabs it.
TEST_F(TrayAppTest, AShortcutWhoseKeysWereTakenWorksOnceChosenAgainInTheMenu) {
  testing::HeldKeys altSpace(XK_space, Mod1Mask);
  ASSERT_TRUE(altSpace.valid());
  writeSettingOutside(QStringLiteral("shortcut"), QStringLiteral("optionSpace"));

  testing::FakeSystemTray tray;
  ASSERT_TRUE(tray.valid());
  tray.start();
  RunningApp app(appEnvironment(home));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(testing::waitForDock(app, tray)) << app.report();
  ASSERT_TRUE(app.waitForLine(
      QString::fromUtf8("[Quillo] ERROR: Could not register the shortcut \u2325 Space")))
      << app.report();

  altSpace.release();
  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  const xcb_window_t menu = testing::openMenuWithAClick(app, tray, input);
  ASSERT_NE(menu, static_cast<xcb_window_t>(XCB_NONE)) << "no menu\n" << app.report();
  // Shortcut > ⌥ Space with the keyboard: Model, Mode, Language and Shortcut are the first
  // lines a Down arrow reaches; Right opens the submenu on its first item.
  for (int i = 0; i < 4; ++i) input.chord({XK_Down});
  input.chord({XK_Right});
  input.chord({XK_Return});
  ASSERT_TRUE(app.waitForLine(kRegisteredOptionSpace)) << app.report();

  X11TestWindow window;
  window.fakeKey(XK_Alt_L, true);
  window.tap(XK_space);
  window.fakeKey(XK_Alt_L, false);
  EXPECT_EQ(presses(window.collect(), XK_space), 0) << "Option+Space is the app's now";
  EXPECT_TRUE(app.terminate()) << app.report();
}

// A model that failed to load is told as such: the shortcut says the load failed (not "not
// ready yet", which says: wait), and the menu's error line, naming a folder deep down a long
// path, leaves the menu its usual width.
TEST_F(TrayAppTest, AFailedModelLoadIsToldAsAFailure) {
  QString documents = home.filePath(QStringLiteral("Documents"));
  for (int i = 0; i < 4; ++i) documents += QStringLiteral("/") + QString(60, QLatin1Char('d'));
  std::filesystem::create_directories(modelFolder(documents.toStdString(), "base"));
  QProcessEnvironment env = appEnvironment(home);
  env.insert("XDG_DOCUMENTS_DIR", documents);

  testing::FakeSystemTray tray;
  const auto started = startDocked(tray, env);
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  ASSERT_TRUE(modelLoadFailed(app)) << app.report();

  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  input.chord({XK_F5});
  const QString notReady = QString::fromStdString(notReadyLine(ModelState::error("")));
  EXPECT_TRUE(app.waitUntil([&] { return !app.lines().filter(notReady).isEmpty(); }))
      << app.report();
  EXPECT_FALSE(app.lines().contains(QStringLiteral("[Quillo] Model not ready yet")));

  const xcb_window_t menu = testing::openMenuWithAClick(app, tray, input);
  ASSERT_NE(menu, static_cast<xcb_window_t>(XCB_NONE)) << "no menu\n" << app.report();
  testing::letSettle(app, tray);
  // The screen is 1280 pixels wide; the menu's usual lines take well under half of it.
  constexpr int kUsualMenuWidthAtMost = 640;
  EXPECT_LE(tray.widthOf(menu), kUsualMenuWidthAtMost);
  EXPECT_TRUE(app.terminate()) << app.report();
}

// The model folder was empty at the start; once a model is put there, choosing the same model
// in the menu loads it, as the menu's error line says to.
TEST_F(TrayAppTest, AModelWhoseLoadFailedLoadsOnceChosenAgainInTheMenu) {
  testing::FakeSystemTray tray;
  const auto started = startDocked(tray, appEnvironment(home));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  ASSERT_TRUE(modelLoadFailed(app)) << app.report();

  testing::placeGeneratedModel(home.filePath(QStringLiteral("Documents")).toStdString());
  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  const xcb_window_t menu = testing::openMenuWithAClick(app, tray, input);
  ASSERT_NE(menu, static_cast<xcb_window_t>(XCB_NONE)) << "no menu\n" << app.report();
  // Model > Base with the keyboard: Model is the first line a Down arrow reaches, and Right
  // opens its submenu on Base.
  input.chord({XK_Down});
  input.chord({XK_Right});
  input.chord({XK_Return});
  EXPECT_TRUE(app.waitForLine(QStringLiteral("[Quillo] Model 'base' ready"))) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

TEST_F(TrayAppTest, ASecondCopyOnTheSameDisplaySaysOneIsRunningAndExits) {
  testing::FakeSystemTray tray;
  ASSERT_TRUE(tray.valid());
  tray.start();
  RunningApp first(appEnvironment(home));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.waitForLine(kRegisteredF5)) << first.report();

  QTemporaryDir otherHome;
  RunningApp second(appEnvironment(otherHome));
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(second.exitsWith(1)) << second.report();
  EXPECT_EQ(second.lines(),
            QStringList{QStringLiteral("[Quillo] Quillo is already running on this display")});
  tray.pump();
  EXPECT_EQ(tray.dockRequests().size(), 1u) << "one icon";

  // The first keeps working, and once it is gone a new copy may start.
  EXPECT_TRUE(first.terminate()) << first.report();
  RunningApp third(appEnvironment(otherHome));
  ASSERT_TRUE(third.started());
  EXPECT_TRUE(third.waitForLine(kRegisteredF5)) << third.report();
  EXPECT_TRUE(third.terminate()) << third.report();
}

}  // namespace
}  // namespace quillo
