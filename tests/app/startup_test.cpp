// Starts the real `quillo` executable on the X display (Xvfb in CI), reads its start-up lines,
// docks it into a stand-in system tray, opens its menu with the pointer, and quits it the way a
// session end does (SIGTERM).
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "app/x11_session.h"
#include "app_test_support.h"
#include "fake_system_tray.h"
#include "platform/sigpipe_hold.h"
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

  // Xvfb offers XTest and XInput2: the shortcut is registered before access is reported (the
  // model load, on a thread of its own, may say its first line in between).
  QStringList lines = app.lines();
  if (lines.contains(kGranted)) {
    const qsizetype at = lines.indexOf(kGranted);
    const auto registered =
        std::find_if(lines.begin(), lines.end(), [](const QString& line) {
          return line.startsWith(QStringLiteral("[Quillo] Hotkey registered: "));
        });
    EXPECT_LT(registered - lines.begin(), at) << app.report();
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

// Qt's own options are Qt's, as for every Qt program: -display names the X display (where
// nothing else does, so the whole app runs there), -platform the platform; what Qt does not
// take is refused, named in one line, with status 2.
TEST_F(StartupTest, TakesQtsOwnOptionsAndRefusesWhatIsLeft) {
  const QString display = qEnvironmentVariable("DISPLAY");
  struct Case {
    QStringList arguments;
    bool withoutDisplay;  // no DISPLAY in the environment
    QString refused;      // empty: the app runs
  };
  const Case cases[] = {
      {{"-display", display}, true, {}},
      {{"--display", display, "-style", "fusion"}, true, {}},
      {{"-platform", "offscreen"}, false, {}},
      {{"--bogus"}, false, "--bogus"},
      {{"-platform", "offscreen", "--bogus"}, false, "--bogus"},
      {{"-display", display, "extra"}, true, "extra"},
      {{"-style", "Fusion", "extra"}, false, "extra"},
      {{"-display"}, false, "-display"},  // no display named: not Qt's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    QProcessEnvironment env = appEnvironment(home);
    if (c.withoutDisplay) env.remove("DISPLAY");
    RunningApp app(env, c.arguments);
    ASSERT_TRUE(app.started());
    if (c.refused.isEmpty()) {
      EXPECT_TRUE(app.waitForLine(kGranted)) << app.report();
      EXPECT_TRUE(app.terminate()) << app.report();
      continue;
    }
    EXPECT_TRUE(app.exitsWith(2)) << app.report();
    EXPECT_EQ(app.errors().toStdString(),
              "quillo: unknown argument '" + c.refused.toStdString() +
                  "': quillo takes no arguments of its own (see quillo --help)\n");
    EXPECT_TRUE(app.lines().isEmpty()) << app.report();
  }
}

// An X server started without XTest never gains it: the app names the missing extension and
// does not wait for it (no waiting line, no prompt).
TEST_F(StartupTest, OnAnXServerWithoutXTestItNamesTheExtensionAndDoesNotWait) {
  testing_x11::PrivateXServer server({"-extension", "XTEST"});
  if (!server.running()) GTEST_SKIP() << "no Xvfb";
  QProcessEnvironment env = appEnvironment(home);
  env.insert("DISPLAY", QString::fromStdString(server.display()));
  RunningApp app(env);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine(QStringLiteral(
      "[Quillo] The X server has no XTest extension: Quillo needs XTest and XInput2 to hear the "
      "shortcut and type, so it cannot work on this display")))
      << app.report();
  EXPECT_FALSE(app.lines().contains(testing::kWaiting)) << app.report();
  EXPECT_FALSE(app.lines().contains(QString::fromUtf8(AppDelegate::kAccessPromptLine)));
  EXPECT_TRUE(app.terminate()) << app.report();
}

// On an X server with no other client, every start claims the display: nothing the app opens
// and closes on its way may let the server reset under the claim ("already running" is said
// only when another Quillo holds the display). Many starts, as the failure came and went; each
// follows the previous one's end, which resets the server, so starts meet a resetting server
// too. Whether a start took the display is known from its first line (the claim comes before
// everything else), and the app is then killed: its clean quit is another test's.
TEST_F(StartupTest, EveryStartOnABareXServerClaimsTheDisplay) {
  testing_x11::PrivateXServer bare({}, /*holdConnection=*/false);
  if (!bare.running()) GTEST_SKIP() << "no Xvfb";
  constexpr int kStarts = 8;
  const QStringList claimFailures{QString::fromUtf8(kAlreadyRunningLine),
                                  QStringLiteral("[Quillo] Cannot open the X11 display"),
                                  QStringLiteral("[Quillo] The X11 display")};
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE(::testing::Message() << "start " << start);
    QProcessEnvironment env = appEnvironment(home);
    env.insert("DISPLAY", QString::fromStdString(bare.display()));
    RunningApp app(env);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitUntil([&] { return !app.lines().isEmpty(); })) << app.report();
    for (const QString& failure : claimFailures) {
      EXPECT_FALSE(app.lines().front().startsWith(failure)) << app.report();
    }
  }  // killed here
}

// Stands in for an X server while it resets: it listens at a free local display (the abstract
// socket, as the X server binds it) and closes every connection it takes before any set-up.
class ClosingDisplay {
 public:
  ClosingDisplay() {
    constexpr int kFirstNumber = 4800;
    constexpr int kNumbers = 100;
    for (int number = kFirstNumber; number < kFirstNumber + kNumbers && listener_ < 0; ++number) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (fd >= 0 && !std::filesystem::exists(name) &&
          bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
          listen(fd, 8) == 0) {
        listener_ = fd;
        display_ = ":" + std::to_string(number);
      } else if (fd >= 0) {
        close(fd);
      }
    }
    if (listener_ < 0) return;
    closer_ = std::thread([this] {
      for (int taken; (taken = accept(listener_, nullptr, nullptr)) >= 0;) {
        ++taken_;
        close(taken);
      }
    });
  }
  ~ClosingDisplay() {
    if (listener_ < 0) return;
    shutdown(listener_, SHUT_RDWR);  // ends the accept
    closer_.join();
    close(listener_);
  }
  ClosingDisplay(const ClosingDisplay&) = delete;
  ClosingDisplay& operator=(const ClosingDisplay&) = delete;

  bool valid() const { return listener_ >= 0; }
  const std::string& display() const { return display_; }
  int taken() const { return taken_; }

 private:
  int listener_ = -1;
  std::string display_;
  std::atomic<int> taken_{0};
  std::thread closer_;
};

// The claim tells why it failed as a value, and tries again only where a server listens: a
// display nothing listens on is told at once; a server that closes connections (as a bare one
// does while it resets) is given a few more tries. A real bare server is claimed, once.
std::atomic<int> sigpipes{0};

// Counts SIGPIPE delivered to this process while it lives.
class SigpipeCounter {
 public:
  SigpipeCounter() {
    struct sigaction counting {};
    counting.sa_handler = [](int) { ++sigpipes; };
    sigaction(SIGPIPE, &counting, &previous_);
    sigpipes = 0;
  }
  ~SigpipeCounter() { sigaction(SIGPIPE, &previous_, nullptr); }
  SigpipeCounter(const SigpipeCounter&) = delete;
  SigpipeCounter& operator=(const SigpipeCounter&) = delete;

 private:
  struct sigaction previous_ {};
};

// A server that closes a connection before the client has written its set-up makes that write
// raise SIGPIPE (about one connection in a hundred where client and server run on two CPUs at
// once), whose default ends the app, and the tests claiming such a display, without a word.
// While the claim talks to the server, SIGPIPE is held off: a write to a closed socket fails with
// EPIPE and raises nothing (outside, the same write does), and a thousand connections to a closing
// server deliver none.
TEST(InstanceClaimTest, AServerClosingConnectionsNeverRaisesSigpipe) {
  const SigpipeCounter counter;
  const auto writeToClosedPeer = [] {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return false;
    close(ends[1]);
    const char byte = 0;
    const bool failed = write(ends[0], &byte, 1) < 0 && errno == EPIPE;
    close(ends[0]);
    return failed;
  };
  {
    const platform::SigpipeHold hold;
    EXPECT_TRUE(writeToClosedPeer());
  }
  EXPECT_EQ(sigpipes.load(), 0) << "held off, then discarded";
  EXPECT_TRUE(writeToClosedPeer());
  EXPECT_EQ(sigpipes.load(), 1) << "the process's own handling is back";

  sigpipes = 0;
  ClosingDisplay resetting;
  ASSERT_TRUE(resetting.valid());
  testing_x11::ScopedDisplay use(resetting.display());
  // Whether a closing server's SIGPIPE reaches the client at all depends on the race (libxcb
  // may see the hang-up before it writes), so the hold is checked where it must be: between
  // two tries at the server, SIGPIPE is blocked on the claiming thread.
  const auto sigpipeBlocked = [] {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    return sigismember(&blocked, SIGPIPE) == 1;
  };
  int pauses = 0;
  int pausesHeld = 0;
  constexpr int kClaims = 100;  // ten connections each
  for (int i = 0; i < kClaims; ++i) {
    EXPECT_EQ(InstanceClaim::take([&](std::chrono::milliseconds) {
                ++pauses;
                pausesHeld += sigpipeBlocked();
              }).failure,
              InstanceClaim::Failure::cannotOpen);
  }
  EXPECT_EQ(sigpipes.load(), 0);
  EXPECT_GE(resetting.taken(), kClaims * 10) << "every connection reached the server";
  EXPECT_EQ(pauses, kClaims * 9);
  EXPECT_EQ(pausesHeld, pauses) << "SIGPIPE held off all through the claim";
  EXPECT_FALSE(sigpipeBlocked()) << "and let go after it";
}

TEST(InstanceClaimTest, TriesAgainOnlyWhereAServerListensAndSaysWhyItFailed) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    InstanceClaim::Failure failure;
    int pauses;
  };
  ClosingDisplay resetting;
  ASSERT_TRUE(resetting.valid());
  testing_x11::PrivateXServer bare({}, /*holdConnection=*/false);
  if (!bare.running()) GTEST_SKIP() << "no Xvfb";
  constexpr int kTries = 10;
  const Case cases[] = {
      {"no DISPLAY", std::nullopt, InstanceClaim::Failure::noDisplay, 0},
      {"nothing listens", ":4711", InstanceClaim::Failure::cannotOpen, 0},
      {"nothing listens, TCP", "127.0.0.1:4711", InstanceClaim::Failure::cannotOpen, 0},
      {"a server closing connections", resetting.display(), InstanceClaim::Failure::cannotOpen,
       kTries - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_x11::ScopedDisplay use(c.display);
    int pauses = 0;
    const InstanceClaim::Outcome outcome =
        InstanceClaim::take([&](std::chrono::milliseconds) { ++pauses; });
    EXPECT_EQ(outcome.claim, nullptr);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_TRUE(outcome.problem.starts_with("[Quillo] ")) << outcome.problem;
  }
  EXPECT_GE(resetting.taken(), kTries) << "each try reached the listening server";

  testing_x11::ScopedDisplay use(bare.display());
  InstanceClaim::Outcome first = InstanceClaim::take();
  ASSERT_NE(first.claim, nullptr) << first.problem;
  EXPECT_EQ(first.failure, InstanceClaim::Failure::none);
  const InstanceClaim::Outcome second = InstanceClaim::take();
  EXPECT_EQ(second.claim, nullptr);
  EXPECT_EQ(second.failure, InstanceClaim::Failure::alreadyRunning);
  EXPECT_EQ(second.problem, kAlreadyRunningLine);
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
