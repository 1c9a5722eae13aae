// Starts the real `quillo` executable on the X display (Xvfb in CI), reads its start-up lines,
// docks it into a stand-in system tray, opens its menu with the pointer, and quits it the way a
// session end does (SIGTERM).
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <vector>

#include "app/app_delegate.h"
#include "app/x11_session.h"
#include "app_test_support.h"
#include "fake_system_tray.h"
#include "platform/x11_private_server.h"
#include "running_app.h"
#include "xtest_input.h"

namespace quillo {
namespace {

const QString kNoTray = QString::fromUtf8(AppDelegate::kNoTrayLine);

using testing::appEnvironment;
using testing::kGranted;
using testing::kQuitTimeoutMs;
using testing::linesOf;
using testing::RunningApp;

using StartupTest = testing::RealAppTest;

TEST_F(StartupTest, StartsLogsItsLinesAndQuitsCleanly) {
  RunningApp app(appEnvironment(home));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForStartUpLines()) << app.report();

  // Xvfb offers XTest and XInput2: the shortcut is registered before access is reported.
  QStringList lines = app.lines();
  if (lines.contains(kGranted)) {
    const qsizetype at = lines.indexOf(kGranted);
    ASSERT_GT(at, 0);
    EXPECT_TRUE(lines[at - 1].startsWith(QStringLiteral("[Quillo] Hotkey registered: ")))
        << lines[at - 1].toStdString();
  }
  // The model load starts at launch, from the (empty) model folder, and fails with the
  // engine's reason.
  EXPECT_TRUE(app.waitForLine(QStringLiteral("[Quillo] Loading model 'base' from local cache...")))
      << app.report();
  EXPECT_TRUE(app.waitUntil([&] {
    const QStringList now = app.lines();
    return std::any_of(now.begin(), now.end(), [](const QString& line) {
      return line.startsWith(QStringLiteral("[Quillo] Model load failed: "));
    });
  })) << app.report();

  ASSERT_TRUE(app.terminate()) << app.report();
  for (const QString& line : app.lines()) {
    EXPECT_TRUE(line.startsWith(QStringLiteral("[Quillo] "))) << line.toStdString();
  }
}

TEST_F(StartupTest, DocksIntoARunningTrayOpensItsMenuOnAClickAndQuitsOnControlQ) {
  testing::FakeSystemTray tray;
  ASSERT_TRUE(tray.valid());
  tray.start();

  RunningApp app(appEnvironment(home));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(testing::waitForDock(app, tray)) << "the icon never asked to dock\n" << app.report();
  ASSERT_TRUE(app.waitForStartUpLines()) << app.report();
  EXPECT_FALSE(app.lines().contains(kNoTray));

  // A plain click on the icon opens the menu, which stays open when the button comes up.
  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  const xcb_window_t menu = testing::openMenuWithAClick(app, tray, input);
  ASSERT_NE(menu, static_cast<xcb_window_t>(XCB_NONE)) << "no menu\n" << app.report();
  testing::letSettle(app, tray);
  EXPECT_FALSE(tray.wasUnmapped(menu)) << "the menu closed by itself";

  // Control-Q in the open menu quits.
  input.chord({XK_Control_L, XK_q});
  EXPECT_TRUE(app.endsByItself()) << app.report();
}

TEST_F(StartupTest, WithoutATrayItSaysSoKeepsRunningAndDocksWhenOneStarts) {
  testing::FakeSystemTray tray;
  ASSERT_TRUE(tray.valid());

  RunningApp app(appEnvironment(home));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForStartUpLines()) << app.report();
  EXPECT_TRUE(app.lines().contains(kNoTray)) << app.report();

  tray.start();  // the desktop's panel comes up after Quillo
  EXPECT_TRUE(testing::waitForDock(app, tray)) << "the icon never asked to dock\n" << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// On an X server with no other client, every start claims the display: nothing the app opens
// and closes on its way may let the server reset under the claim ("already running" is said
// only when another Quillo holds the display). Many starts, as the failure came and went.
TEST_F(StartupTest, EveryStartOnABareXServerClaimsTheDisplay) {
  testing_x11::PrivateXServer bare({}, /*holdConnection=*/false);
  if (!bare.running()) GTEST_SKIP() << "no Xvfb";
  constexpr int kStarts = 8;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE(::testing::Message() << "start " << start);
    QProcessEnvironment env = appEnvironment(home);
    env.insert("DISPLAY", QString::fromStdString(bare.display()));
    RunningApp app(env);
    ASSERT_TRUE(app.started());
    EXPECT_TRUE(app.waitForStartUpLines()) << app.report();
    EXPECT_FALSE(app.lines().contains(QString::fromUtf8(kAlreadyRunningLine))) << app.report();
    EXPECT_TRUE(app.terminate()) << app.report();
  }
}

// Without a usable X display the app explains itself in one line and exits with 1, instead
// of the abort Qt's X11 platform would end it with.
TEST(StartupWithoutDisplayTest, ExplainsAndExits) {
#ifndef QUILLO_APP_EXECUTABLE
  GTEST_SKIP() << "the app executable is not known to this build";
#else
  testing::qtApp();
  struct Case {
    const char* name;
    const char* display;   // nullptr: not set
    const char* platform;  // nullptr: not set
    const char* lineStart;
  };
  // A display number no server listens on.
  constexpr const char* kDeadDisplay = ":4711";
  const Case cases[] = {
      {"no DISPLAY", nullptr, nullptr, "[Quillo] No X11 display"},
      {"unreachable DISPLAY", kDeadDisplay, nullptr, "[Quillo] Cannot open the X11 display"},
      {"unreachable DISPLAY, X platform named", kDeadDisplay, "xcb",
       "[Quillo] Cannot open the X11 display"},
      {"Wayland platform named, no DISPLAY", nullptr, "wayland;xcb", "[Quillo] No X11 display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    if (c.display != nullptr) env.insert("DISPLAY", c.display);
    if (c.platform != nullptr) env.insert("QT_QPA_PLATFORM", c.platform);
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(QUILLO_APP_EXECUTABLE), {});
    ASSERT_TRUE(app.waitForFinished(kQuitTimeoutMs));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "a clear exit, not a crash";
    EXPECT_EQ(app.exitCode(), 1);
    const QStringList lines = linesOf(app.readAllStandardOutput());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QString::fromUtf8(c.lineStart))) << lines[0].toStdString();
  }
#endif
}

}  // namespace
}  // namespace quillo
