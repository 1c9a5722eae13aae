// Starts the real `quillo` executable on the X display (Xvfb in CI), reads its start-up lines
// and quits it the way a session end does (SIGTERM).
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include "app_test_support.h"

namespace quillo {
namespace {

constexpr int kStartTimeoutMs = 60000;  // generous: sanitizers slow the start
constexpr int kQuitTimeoutMs = 30000;

QStringList linesOf(const QByteArray& output) {
  return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(StartupTest, StartsInTheTrayLogsItsLinesAndQuitsCleanly) {
#ifndef QUILLO_APP_EXECUTABLE
  GTEST_SKIP() << "the app executable is not known to this build";
#else
  if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
  testing::qtApp();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  // libxkbcommon-x11 (loaded by Qt's X11 platform) hands strndup a bounded, unterminated
  // buffer, which the strict string checks of the sanitizer options misreport as an overflow.
  const QString asan = env.value("ASAN_OPTIONS");
  env.insert("ASAN_OPTIONS",
             (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + "strict_string_checks=0");
  // Settings and models stay inside the temporary home.
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DOCUMENTS_DIR", home.filePath("Documents"));

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::SeparateChannels);
  app.start(QStringLiteral(QUILLO_APP_EXECUTABLE), {});
  ASSERT_TRUE(app.waitForStarted(kStartTimeoutMs)) << app.errorString().toStdString();

  const QString granted = QStringLiteral("[Quillo] Accessibility access: granted");
  const QString waiting = QStringLiteral("[Quillo] Waiting for Accessibility access...");
  QByteArray out;
  QDeadlineTimer deadline(kStartTimeoutMs);
  while (!deadline.hasExpired() && app.state() == QProcess::Running) {
    app.waitForReadyRead(100);
    out += app.readAllStandardOutput();
    const QStringList lines = linesOf(out);
    if (lines.contains(granted) || lines.contains(waiting)) break;
  }
  QStringList lines = linesOf(out);
  ASSERT_TRUE(lines.contains(granted) || lines.contains(waiting))
      << "output so far:\n"
      << out.toStdString() << "\nerrors:\n"
      << app.readAllStandardError().toStdString();

  // Xvfb offers XTest and XInput2: the shortcut is registered before access is reported.
  if (lines.contains(granted)) {
    const qsizetype at = lines.indexOf(granted);
    ASSERT_GT(at, 0);
    EXPECT_TRUE(lines[at - 1].startsWith(QStringLiteral("[Quillo] Hotkey registered: ")))
        << lines[at - 1].toStdString();
  }

  app.terminate();
  ASSERT_TRUE(app.waitForFinished(kQuitTimeoutMs));
  out += app.readAllStandardOutput();
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
  for (const QString& line : linesOf(out)) {
    EXPECT_TRUE(line.startsWith(QStringLiteral("[Quillo] "))) << line.toStdString();
  }
#endif
}

TEST(StartupTest, WithoutADisplayItExplainsAndExits) {
#ifndef QUILLO_APP_EXECUTABLE
  GTEST_SKIP() << "the app executable is not known to this build";
#else
  testing::qtApp();
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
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
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[Quillo] No X11 display")));
#endif
}

}  // namespace
}  // namespace quillo
