#pragma once
// The real `quillo` executable as a child process of a test: started on the test's X display
// with its settings and models in a temporary home, its standard output collected line by line.
//
//   QTemporaryDir home;
//   RunningApp app(appEnvironment(home));
//   ASSERT_TRUE(app.started());
//   ASSERT_TRUE(app.waitForStartUpLines()) << app.report();
//   ASSERT_TRUE(app.terminate()) << app.report();      // SIGTERM, as a session end does

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/transcription_service.h"
#include "app_test_support.h"
#include "fake_system_tray.h"
#include "xtest_input.h"

namespace quillo::testing {

inline constexpr int kStartTimeoutMs = 60000;  // generous: sanitizers slow the start
inline constexpr int kQuitTimeoutMs = 30000;
inline constexpr int kPollMs = 50;

inline const QString kGranted = QStringLiteral("[Quillo] Accessibility access: granted");
inline const QString kWaiting = QStringLiteral("[Quillo] Waiting for Accessibility access...");

inline QStringList linesOf(const QByteArray& output) {
  return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The environment of a started app: settings and models inside a temporary home, no session
// bus (so Qt uses the X11 tray protocol, not a D-Bus tray), the X platform. Where the default
// model loads from there is an empty folder unless a test put a model there: the load fails
// at once, and no test ever downloads a model.
inline QProcessEnvironment appEnvironment(const QTemporaryDir& home) {
  std::filesystem::create_directories(
      modelFolder(home.filePath(QStringLiteral("Documents")).toStdString(), "base"));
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
  explicit RunningApp(const QProcessEnvironment& env, const QStringList& arguments = {}) {
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
#ifdef QUILLO_APP_EXECUTABLE
    process_.start(QStringLiteral(QUILLO_APP_EXECUTABLE), arguments);
#else
    static_cast<void>(arguments);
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
  // How many of the lines read so far start with `prefix`.
  int linesStartingWith(const QString& prefix) {
    int count = 0;
    for (const QString& line : lines()) count += line.startsWith(prefix);
    return count;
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
  qint64 pid() const {
    return process_.processId();
  }
  // True when the app ended by itself with `code` in good time.
  bool exitsWith(int code) {
    if (!process_.waitForFinished(kQuitTimeoutMs)) return false;
    read();
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == code;
  }
  std::string report() {
    read();
    return "output:\n" + out_.toStdString() + "\nerrors:\n" + err_.toStdString();
  }
  // What the app wrote to standard error so far.
  QByteArray errors() {
    read();
    return err_;
  }

 private:
  void read() {
    out_ += process_.readAllStandardOutput();
    err_ += process_.readAllStandardError();
  }

  QProcess process_;
  QByteArray out_;
  QByteArray err_;
};

// True once `app` asked `tray` to dock its icon (false when that does not happen in time).
inline bool waitForDock(RunningApp& app, FakeSystemTray& tray) {
  return app.waitUntil([&] { return !tray.dockRequests().empty(); }, [&] { tray.pump(); });
}

// Lets `app` run (and `tray` hear what happens) for a while: long enough for a menu that
// would close to do so, or a change of settings to take effect.
inline void letSettle(RunningApp& app, FakeSystemTray& tray) {
  constexpr int kSettleMs = 300;
  QDeadlineTimer settle(kSettleMs);
  app.waitUntil([&] { return settle.hasExpired(); }, [&] { tray.pump(); });
}

// Shows the icon `app` docked into `tray` at the screen's top left corner (no tray embeds it
// here), clicks it as a user does, and returns the menu window that opened (XCB_NONE when
// none did).
inline xcb_window_t openMenuWithAClick(RunningApp& app, FakeSystemTray& tray, XTestInput& input) {
  constexpr int kMenuHeightAtLeast = 100;  // the menu's thirteen lines, whatever the font
  constexpr int kInsideIcon = 4;           // pixels from the icon's top left corner
  constexpr int kClickMs = 80;             // how long a quick click holds the button down
  constexpr unsigned kLeftButton = 1;
  if (tray.dockRequests().empty()) return XCB_NONE;
  const xcb_window_t icon = tray.dockRequests().front();
  tray.pump();
  // Only a menu mapped from now on: one opened and closed before is mapped no more.
  const std::size_t seen = tray.mappedWindows().size();
  tray.show(icon);
  const auto menus = [&] {
    std::vector<xcb_window_t> found;
    const std::vector<xcb_window_t>& mapped = tray.mappedWindows();
    for (std::size_t i = seen; i < mapped.size(); ++i) {
      if (mapped[i] != icon && tray.heightOf(mapped[i]) >= kMenuHeightAtLeast) {
        found.push_back(mapped[i]);
      }
    }
    return found;
  };
  // A click before the icon is on screen would go to the root window.
  const auto shown = [&] {
    for (const xcb_window_t w : tray.mappedWindows()) {
      if (w == icon) return true;
    }
    return false;
  };
  if (!app.waitUntil(shown, [&] { tray.pump(); })) return XCB_NONE;
  input.press(kLeftButton, kInsideIcon, kInsideIcon);
  QDeadlineTimer held(kClickMs);
  app.waitUntil([&] { return held.hasExpired(); }, [&] { tray.pump(); });
  input.release(kLeftButton);
  if (!app.waitUntil([&] { return !menus().empty(); }, [&] { tray.pump(); })) return XCB_NONE;
  return menus().front();
}

// A test of the real executable, with a temporary home for it: skipped where the build does
// not know the executable or no X display runs.
class RealAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QUILLO_APP_EXECUTABLE
    GTEST_SKIP() << "the app executable is not known to this build";
#endif
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
    qtApp();
    ASSERT_TRUE(home.isValid());
  }

  QTemporaryDir home;
};

}  // namespace quillo::testing
