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
#include "app_test_support.h"
#include "fake_system_tray.h"
#include "xtest_input.h"

namespace quillo {
namespace {

constexpr int kStartTimeoutMs = 60000;  // generous: sanitizers slow the start
constexpr int kQuitTimeoutMs = 30000;
constexpr int kPollMs = 50;
constexpr int kMenuHeightAtLeast = 100;  // the menu's thirteen lines, whatever the font
constexpr int kInsideIcon = 4;           // pixels from the icon's top left corner
constexpr int kClickMs = 80;             // how long a quick click holds the button down
constexpr int kSettleMs = 300;           // long enough for a menu that would close to do so

const QString kGranted = QStringLiteral("[Quillo] Accessibility access: granted");
const QString kWaiting = QStringLiteral("[Quillo] Waiting for Accessibility access...");
const QString kNoTray = QString::fromUtf8(AppDelegate::kNoTrayLine);

QStringList linesOf(const QByteArray& output) {
  return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The environment of a started app: settings and models inside a temporary home, no session
// bus (so Qt uses the X11 tray protocol, not a D-Bus tray), the X platform.
QProcessEnvironment appEnvironment(const QTemporaryDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  // libxkbcommon-x11 (loaded by Qt's X11 platform) hands strndup a bounded, unterminated
  // buffer, which the strict string checks of the sanitizer options misreport as an overflow.
  const QString asan = env.value("ASAN_OPTIONS");
  env.insert("ASAN_OPTIONS",
             (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + "strict_string_checks=0");
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DOCUMENTS_DIR", home.filePath("Documents"));
  return env;
}

// The app as a child process, with its standard output collected line by line.
class RunningApp {
 public:
  explicit RunningApp(const QProcessEnvironment& env) {
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
#ifdef QUILLO_APP_EXECUTABLE
    process_.start(QStringLiteral(QUILLO_APP_EXECUTABLE), {});
#endif
  }
  ~RunningApp() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kQuitTimeoutMs);
    }
  }

  bool started() {
    return process_.waitForStarted(kStartTimeoutMs);
  }

  // Reads output until `done` holds (true) or the time runs out or the app ends (false).
  // `between` runs on every round, for a test's own event handling.
  bool waitUntil(const std::function<bool()>& done, const std::function<void()>& between = {}) {
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
      if (between) between();
      read();
      if (done()) return true;
      if (process_.state() != QProcess::Running) return false;
      process_.waitForReadyRead(kPollMs);
    }
    return false;
  }
  bool waitForLine(const QString& line) {
    return waitUntil([&] { return lines().contains(line); });
  }
  bool waitForStartUpLines() {
    return waitUntil([&] { return lines().contains(kGranted) || lines().contains(kWaiting); });
  }

  // Quits as a session end does; true when the app ended normally with exit code 0.
  bool terminate() {
    process_.terminate();
    return endsByItself();
  }
  // True when the app ends normally with exit code 0 in good time.
  bool endsByItself() {
    if (!process_.waitForFinished(kQuitTimeoutMs)) return false;
    read();
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
  }

  QStringList lines() const {
    return linesOf(out_);
  }
  std::string report() {
    read();
    return "output:\n" + out_.toStdString() + "\nerrors:\n" +
           process_.readAllStandardError().toStdString();
  }

 private:
  void read() {
    out_ += process_.readAllStandardOutput();
  }

  QProcess process_;
  QByteArray out_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QUILLO_APP_EXECUTABLE
    GTEST_SKIP() << "the app executable is not known to this build";
#endif
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
    testing::qtApp();
    ASSERT_TRUE(home.isValid());
  }

  QTemporaryDir home;
};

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
  // The model load starts at launch; until the engine is in, it reports why it cannot.
  EXPECT_TRUE(app.waitForLine(QStringLiteral("[Quillo] Model load failed: ") +
                              QString::fromUtf8(kSpeechEngineUnavailable)))
      << app.report();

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
  ASSERT_TRUE(app.waitUntil([&] { return !tray.dockRequests().empty(); }, [&] { tray.pump(); }))
      << "the icon never asked to dock\n"
      << app.report();
  ASSERT_TRUE(app.waitForStartUpLines()) << app.report();
  EXPECT_FALSE(app.lines().contains(kNoTray));

  // A plain click on the icon opens the menu, which stays open when the button comes up.
  const xcb_window_t icon = tray.dockRequests().front();
  tray.show(icon);  // at the screen's top left corner: no tray embeds it here
  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  const auto menus = [&] {
    std::vector<xcb_window_t> found;
    for (const xcb_window_t w : tray.mappedWindows()) {
      if (w != icon && tray.heightOf(w) >= kMenuHeightAtLeast) found.push_back(w);
    }
    return found;
  };
  constexpr unsigned kLeftButton = 1;
  input.press(kLeftButton, kInsideIcon, kInsideIcon);
  QDeadlineTimer held(kClickMs);
  app.waitUntil([&] { return held.hasExpired(); }, [&] { tray.pump(); });
  input.release(kLeftButton);
  ASSERT_TRUE(app.waitUntil([&] { return !menus().empty(); }, [&] { tray.pump(); }))
      << "no menu\n"
      << app.report();
  const xcb_window_t menu = menus().front();
  QDeadlineTimer settle(kSettleMs);
  app.waitUntil([&] { return settle.hasExpired(); }, [&] { tray.pump(); });
  const auto& gone = tray.unmappedWindows();
  EXPECT_EQ(std::count(gone.begin(), gone.end(), menu), 0) << "the menu closed by itself";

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
  EXPECT_TRUE(app.waitUntil([&] { return !tray.dockRequests().empty(); }, [&] { tray.pump(); }))
      << "the icon never asked to dock\n"
      << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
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
