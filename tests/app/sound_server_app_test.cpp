// The real `quillo` executable whose sound server goes away in the middle of a dictation (a
// crash, `pulseaudio -k`, the desktop restarting its sound service): the dictation still ends
// when the user presses the shortcut, the words heard before are typed, the log says why the
// microphone stopped, the next press says truly that no server is there, and once a new server
// runs on the same socket the next dictation records. The app ends on SIGTERM as always. A server
// held still at a press leaves the app answering: the tray menu, a second press (which gives the
// start up), Quit and SIGTERM.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/overlay_panel.h"
#include "app_test_support.h"
#include "dictation_road.h"
#include "fake_system_tray.h"
#include "platform/pulse_audio_server.h"
#include "platform/x11_test_window.h"
#include "running_app.h"
#include "xtest_input.h"

namespace quillo {
namespace {

using testing::RunningApp;

const QString kRegisteredF5 = QStringLiteral("[Quillo] Hotkey registered: F5");
const QString kStarted = QStringLiteral("[Quillo] Recording started");
const QString kStopped = QStringLiteral("[Quillo] Recording stopped");
const QString kError = QStringLiteral("[Quillo] Recording error: ");
const QString kServerGone = QStringLiteral("[Quillo] Recording error: The sound server went away");
const QString kWaiting = QStringLiteral("[Quillo] Waiting for the sound server to start recording");
const QString kGivenUp =
    QStringLiteral("[Quillo] Recording not started: the wait for the sound server was given up");
const QString kNoSpeech = QStringLiteral("[Quillo] No speech heard");
const QString kWords = QStringLiteral("Hello there, this is a test of the microphone");
// The stop's bound, as the app's user sees it: the capture's two seconds, plus the hop of the
// key press to the app and of its line back (under the sanitizers).
constexpr int kStopAnsweredMs = 4000;
constexpr int kEventTimeoutMs = 10000;  // far above any step here, far below "hangs"
constexpr int kTranscribedMs = 60000;   // the engine runs under the sanitizers
// How soon the app answers the user while a start waits for a held server: the tray menu, a
// press, a quit. The wait itself is told once the start has taken 300 ms. The bound allows for
// the hop of the input to the app and of its answer back, under the sanitizers.
constexpr int kAnsweredMs = 2000;
// Dictations until the random model says something: it says nothing about one time in six.
constexpr int kAttempts = 6;

class SoundServerAppTest : public testing::RealAppTest {
 protected:
  void SetUp() override {
    RealAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
    ASSERT_TRUE(windows.valid());
    ASSERT_TRUE(input.valid());
    testing::placeGeneratedModel(home.filePath(QStringLiteral("Documents")).toStdString());
    words = testing::spokenSamples(kWords.toStdString(), home.path().toStdString());
    ASSERT_FALSE(words.empty()) << "espeak-ng and sox make the spoken words";
    QSettings store(home.filePath(QStringLiteral("config/quillo/quillo.conf")),
                    QSettings::IniFormat);
    store.setValue(QStringLiteral("mode"), QStringLiteral("batch"));
    store.setValue(QStringLiteral("autoSubmit"), false);
    store.sync();
  }

  std::unique_ptr<RunningApp> startReadyApp() {
    QProcessEnvironment env = testing::appEnvironment(home);
    env.insert("PULSE_SERVER", QString::fromStdString(pulse.serverAddress()));
    auto app = std::make_unique<RunningApp>(env);
    if (!app->started() || !app->waitForLine(kRegisteredF5) ||
        !app->waitForLine(QStringLiteral("[Quillo] Model 'base' ready"))) {
      ADD_FAILURE() << "the app did not get ready\n" << app->report();
      return nullptr;
    }
    return app;
  }

  // Presses the shortcut; true once the app printed one more line starting with `prefix`
  // within `timeoutMs`.
  bool press(RunningApp& app, const QString& prefix, int timeoutMs = kEventTimeoutMs) {
    const qsizetype seen = app.linesStartingWith(prefix);
    mappedBeforePress = windows.mappedWindows().size();
    input.chord({XK_F5});
    return waitForMore(app, prefix, seen, timeoutMs);
  }
  bool waitForMore(RunningApp& app, const QString& prefix, qsizetype seen, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    app.waitUntil([&] { return app.linesStartingWith(prefix) > seen || deadline.hasExpired(); },
                  [&] { windows.pump(); });
    return app.linesStartingWith(prefix) > seen;
  }

  // True once the dictation stopped (or the press refused) has ended: an indicator came after
  // the press (the processing pill, a notice, or the pill shown then turned into one) and has
  // gone. A dictation keeps one pill from its start to its end (each later state restyles it,
  // the last notice included), and the app hides it in the step that makes it idle again: once
  // it is gone, nothing of that dictation shows another.
  bool waitForTheEnd(RunningApp& app, std::size_t mappedBeforePress) {
    QDeadlineTimer deadline(kTranscribedMs);
    bool came = false;
    app.waitUntil(
        [&] {
          came = came || !indicatorGone() || windows.mappedWindows().size() > mappedBeforePress;
          return (came && indicatorGone()) || deadline.hasExpired();
        },
        [&] { windows.pump(); });
    return !deadline.hasExpired();
  }
  bool indicatorGone() const {
    const auto& mapped = windows.mappedWindows();
    const auto& unmapped = windows.unmappedWindows();
    return std::none_of(mapped.begin(), mapped.end(), [&](xcb_window_t w) {
      return windows.heightOf(w) == OverlayPanel::pillHeight &&
             std::count(mapped.begin(), mapped.end(), w) >
                 std::count(unmapped.begin(), unmapped.end(), w);
    });
  }

  // One dictation of the words whose server ends by `signal` once they are spoken; the stop's
  // time to answer goes to `stopMs`. Checked on the way: the log tells why the microphone stopped.
  void dictateUntilTheServerEnds(RunningApp& app, int signal, qint64& stopMs) {
    ASSERT_TRUE(press(app, kStarted)) << app.report();
    {
      testing::MicrophoneFeed mic(pulse.micPipe());
      ASSERT_TRUE(mic.valid());
      mic.play(words);
      ASSERT_TRUE(mic.waitUntilPlayed());
    }  // the feed ends first: a pipe without its reader would end the test
    const qsizetype told = app.linesStartingWith(kServerGone);
    pulse.end(signal);
    ASSERT_TRUE(waitForMore(app, kServerGone, told, kEventTimeoutMs)) << app.report();
    QElapsedTimer stop;
    stop.start();
    ASSERT_TRUE(press(app, kStopped, kStopAnsweredMs)) << "the stop was not answered\n"
                                                       << app.report();
    stopMs = stop.elapsed();
    ASSERT_TRUE(waitForTheEnd(app, mappedBeforePress)) << app.report();
  }

  // Ends `app` by `end` (Quit, SIGTERM; true once it ended normally), within kAnsweredMs.
  void expectEndsInTime(RunningApp& app, const char* what, const std::function<bool()>& end) {
    QElapsedTimer answer;
    answer.start();
    EXPECT_TRUE(end()) << what << " did not end the app\n" << app.report();
    EXPECT_LT(answer.elapsed(), kAnsweredMs) << what << " ended the app late\n" << app.report();
  }

  std::size_t mappedBeforePress = 0;  // indicators mapped before the latest press
  testing_x11::PrivatePulseAudio pulse;
  testing::FakeSystemTray windows;  // not started as a tray: it only watches windows
  testing::XTestInput input;
  std::vector<std::int16_t> words;
};

TEST_F(SoundServerAppTest, ADictationWhoseServerGoesAwayEndsTypesItsWordsAndTheNextOneRecords) {
  const struct {
    const char* name;
    int signal;
  } kEndings[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}};
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow front;
  for (const auto& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    // The random model says nothing now and then: dictate again (on a new server) until it
    // says something.
    std::u32string keys;
    for (int attempt = 0; attempt < kAttempts && keys.empty(); ++attempt) {
      if (!pulse.running()) {
        ASSERT_TRUE(pulse.startAgain());
      }
      qint64 stopMs = 0;
      dictateUntilTheServerEnds(app, ending.signal, stopMs);
      if (HasFatalFailure()) return;
      EXPECT_LT(stopMs, kStopAnsweredMs);
      keys = testing_x11::typedText(front.collect());
    }
    EXPECT_FALSE(keys.empty()) << "the words before the server went away are typed\n"
                               << app.report();

    // No server: the press says so, truly.
    ASSERT_TRUE(press(app, kError)) << app.report();
    EXPECT_TRUE(app.lines().filter(kError).last().startsWith(kError + "No sound server"))
        << app.report();
    ASSERT_TRUE(waitForTheEnd(app, mappedBeforePress)) << app.report();

    // A new server on the same socket: the next dictation records and ends as any does.
    ASSERT_TRUE(pulse.startAgain());
    testing::MicrophoneFeed mic(pulse.micPipe());
    ASSERT_TRUE(mic.valid());
    ASSERT_TRUE(press(app, kStarted)) << app.report();
    mic.play(words);
    ASSERT_TRUE(mic.waitUntilPlayed());
    const qsizetype unheard = app.linesStartingWith(kNoSpeech);
    ASSERT_TRUE(press(app, kStopped)) << app.report();
    ASSERT_TRUE(waitForTheEnd(app, mappedBeforePress)) << app.report();
    // The words reached the recording: a stream that delivered nothing, or only silence, ends
    // in "No speech heard".
    EXPECT_EQ(app.linesStartingWith(kNoSpeech), unheard) << app.report();
  }
  // SIGTERM ends the app, whatever became of its sound server (within the harness's bound,
  // which allows for the sanitizers).
  EXPECT_TRUE(app.terminate()) << app.report();
}

// The app's sound server held still (SIGSTOP, as a server stuck on a device or a loaded desktop
// is) for as long as it lives; let go at its end, whatever became of the test.
class HeldServer {
 public:
  explicit HeldServer(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~HeldServer() { kill(pid_, SIGCONT); }
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

 private:
  pid_t pid_;
};

// A press while the sound server is held: the start waits off the main thread, so the app
// answers the user meanwhile, each time within kAnsweredMs: the wait is told, the tray menu
// opens, a second press gives the start up, and Quit in the tray menu ends the app while another
// start waits.
TEST_F(SoundServerAppTest, AServerHeldAtAPressLeavesTheTrayAPressAndQuitAnswering) {
  windows.start();  // a tray to dock into, for the menu
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  ASSERT_TRUE(testing::waitForDock(app, windows)) << app.report();
  HeldServer held(pulse.pid());
  QElapsedTimer answer;

  answer.start();
  ASSERT_TRUE(press(app, kWaiting, kAnsweredMs)) << "the wait was not told\n" << app.report();
  EXPECT_EQ(app.linesStartingWith(kStarted), 0) << app.report();

  answer.start();
  const xcb_window_t menu = testing::openMenuWithAClick(app, windows, input);
  ASSERT_NE(menu, static_cast<xcb_window_t>(XCB_NONE)) << "no menu\n" << app.report();
  EXPECT_LT(answer.elapsed(), kAnsweredMs) << "the menu opened late";
  input.chord({XK_Escape});
  ASSERT_TRUE(app.waitUntil([&] { return windows.wasUnmapped(menu); }, [&] { windows.pump(); }))
      << app.report();

  answer.start();
  ASSERT_TRUE(press(app, kGivenUp, kAnsweredMs)) << "the second press was not answered\n"
                                                 << app.report();
  EXPECT_EQ(app.linesStartingWith(kStarted), 0) << app.report();

  // Another start waits: Quit ends the app all the same.
  ASSERT_TRUE(press(app, kWaiting, kAnsweredMs)) << app.report();
  const xcb_window_t again = testing::openMenuWithAClick(app, windows, input);
  ASSERT_NE(again, static_cast<xcb_window_t>(XCB_NONE)) << "no menu\n" << app.report();
  expectEndsInTime(app, "Quit", [&] {
    input.chord({XK_Control_L, XK_q});
    return app.endsByItself();
  });
}

// Twenty presses two seconds apart on a server held for good, then one left to its deadline,
// more than a minute in all: each press that begins a start tells the wait (never that there is
// no server), each next press gives it up, the one left waiting says the server did not answer,
// and once the server goes on the next press records. Minutes long, so run by hand:
//   app_tests --gtest_also_run_disabled_tests --gtest_filter='*TwentyPresses*'
TEST_F(SoundServerAppTest, DISABLED_TwentyPressesOnAServerHeldForGoodEachTellTheWait) {
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  constexpr int kPresses = 20;
  constexpr int kApartMs = 2000;
  const QString kNoAnswer =
      QStringLiteral("[Quillo] Recording error: The sound server did not answer");
  {
    HeldServer held(pulse.pid());
    for (int i = 0; i < kPresses; ++i) {
      SCOPED_TRACE("press " + std::to_string(i + 1));
      const qsizetype errors = app.linesStartingWith(kError);
      QElapsedTimer answer;
      answer.start();
      ASSERT_TRUE(press(app, i % 2 == 0 ? kWaiting : kGivenUp, kAnsweredMs)) << app.report();
      EXPECT_EQ(app.linesStartingWith(kError), errors) << app.report();
      std::printf("press %d answered in %lld ms\n", i + 1,
                  static_cast<long long>(answer.elapsed()));
      QThread::msleep(static_cast<unsigned long>(std::max<qint64>(0, kApartMs - answer.elapsed())));
    }
    const qsizetype told = app.linesStartingWith(kNoAnswer);
    ASSERT_TRUE(press(app, kWaiting, kAnsweredMs)) << app.report();
    ASSERT_TRUE(waitForMore(app, kNoAnswer, told, 40000)) << app.report();
  }
  ASSERT_TRUE(press(app, kStarted, 40000)) << app.report();
  ASSERT_TRUE(press(app, kStopped)) << app.report();
  ASSERT_TRUE(waitForTheEnd(app, mappedBeforePress)) << app.report();
}

// SIGTERM while a press's start waits for a held server: the app ends within kAnsweredMs.
TEST_F(SoundServerAppTest, SigtermEndsTheAppWhileAStartWaitsForAHeldServer) {
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  HeldServer held(pulse.pid());
  ASSERT_TRUE(press(app, kWaiting, kAnsweredMs)) << "the wait was not told\n" << app.report();
  expectEndsInTime(app, "SIGTERM", [&] { return app.terminate(); });
}

// SIGTERM right after the server went away, mid-dictation: the app ends.
TEST_F(SoundServerAppTest, SigtermEndsTheAppAfterItsServerWentAwayMidDictation) {
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  ASSERT_TRUE(press(app, kStarted)) << app.report();
  const qsizetype told = app.linesStartingWith(kServerGone);
  pulse.end(SIGKILL);
  ASSERT_TRUE(waitForMore(app, kServerGone, told, kEventTimeoutMs)) << app.report();
  // SIGTERM ends the app, whatever became of its sound server (within the harness's bound,
  // which allows for the sanitizers).
  EXPECT_TRUE(app.terminate()) << app.report();
}

}  // namespace
}  // namespace quillo
