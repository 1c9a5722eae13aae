// The real `quillo` executable recording from a microphone, with a private PulseAudio server
// whose microphone is a pipe (stalled while nothing writes to it, or fed spoken words in real
// time), a generated model in its Documents folder, and a plain X server without a compositing
// manager (as under i3, Openbox, or Xfce with compositing off). The dictations go the whole
// road a desktop has: PortAudio through ALSA's pulse plugin, the shortcut through XTest, and
// the text typed into an X client of the test's own.
#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/overlay_panel.h"
#include "app_test_support.h"
#include "dictation_road.h"
#include "fake_system_tray.h"
#include "platform/pulse_audio_server.h"
#include "platform/x11_test_window.h"
#include "running_app.h"
#include "support/comma_locale.h"
#include "window_manager.h"
#include "xtest_input.h"

namespace quillo {
namespace {

using testing::RunningApp;

const QString kRegisteredF5 = QStringLiteral("[Quillo] Hotkey registered: F5");
constexpr int kIndicatorTimeoutMs = 10000;  // far above a fade, far below "hangs"

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;
template <typename Reply>
ReplyPtr<Reply> own(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// A plain XCB connection of the test's own: a white backdrop under the indicator's place, and
// the screen's pixels read back.
class Screen {
 public:
  Screen() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) == 0) {
      screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
  }
  ~Screen() { xcb_disconnect(connection_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool valid() const { return screen_ != nullptr; }
  std::uint32_t white() const { return screen_->white_pixel & kRgbMask; }

  // A white window over the top of the screen, beneath everything mapped after it.
  void showWhiteBackdrop(std::uint16_t height) {
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen_->white_pixel, 1};  // background, override-redirect
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0,
                      screen_->width_in_pixels, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    sync();
  }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Geometry> geometryOf(xcb_window_t window) {
    const auto g =
        own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    if (!g) return std::nullopt;
    const auto t = own(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, screen_->root, 0, 0), nullptr));
    if (!t) return std::nullopt;
    return Geometry{t->dst_x, t->dst_y, g->width, g->height};
  }

  // The colour on screen at (x, y), as 0xRRGGBB (a 24-bit screen).
  std::optional<std::uint32_t> pixel(int x, int y) {
    const auto image = own(xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, ~0u),
        nullptr));
    if (!image || xcb_get_image_data_length(image.get()) < 4) return std::nullopt;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    return (std::uint32_t{data[2]} << 16 | std::uint32_t{data[1]} << 8 | data[0]) & kRgbMask;
  }

  // The pixels of `window` as the screen shows them now; empty when they cannot be read.
  std::vector<std::uint8_t> image(xcb_window_t window) {
    const auto g =
        own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    if (!g) return {};
    const auto image =
        own(xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                              g->width, g->height, ~0u),
                                nullptr));
    if (!image) return {};
    const std::uint8_t* data = xcb_get_image_data(image.get());
    return {data, data + xcb_get_image_data_length(image.get())};
  }

  // Whether a compositing manager owns the screen's compositing selection.
  bool compositorRunning() {
    const xcb_atom_t selection = atom("_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE) return false;
    const auto owner = own(xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection), nullptr));
    return owner && owner->owner != XCB_NONE;
  }

  // The text on the clipboard, as its owner gives it (UTF-8); none when no client owns the
  // clipboard or its owner does not answer within `timeout`.
  std::optional<std::string> clipboardText(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const xcb_atom_t property = atom("QUILLO_TEST_CLIPBOARD");
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_convert_selection(connection_, window, atom("CLIPBOARD"), atom("UTF8_STRING"), property,
                          XCB_CURRENT_TIME);
    xcb_flush(connection_);
    std::optional<xcb_atom_t> answered;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      const auto event = own(xcb_poll_for_event(connection_));
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if ((event->response_type & ~0x80) == XCB_SELECTION_NOTIFY) {
        answered = reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property;
      }
    }
    std::optional<std::string> text;
    if (answered && *answered != XCB_ATOM_NONE) {
      constexpr std::uint32_t kMostWords = 1 << 20;
      const auto reply =
          own(xcb_get_property_reply(connection_,
                                     xcb_get_property(connection_, 1, window, property,
                                                      XCB_GET_PROPERTY_TYPE_ANY, 0, kMostWords),
                                     nullptr));
      if (reply) {
        text.emplace(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
      }
    }
    xcb_destroy_window(connection_, window);
    xcb_flush(connection_);
    return text;
  }

 private:
  static constexpr std::uint32_t kRgbMask = 0xFFFFFF;
  xcb_atom_t atom(const std::string& name) {
    const auto reply = own(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  void sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
};

// CPU time the process has used so far, in seconds.
double cpuSeconds(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = stat.readAll();
  // Fields after the command name (which is in parentheses and may hold blanks): state is the
  // 3rd field, utime the 14th and stime the 15th.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  constexpr int kUtime = 14 - 3;
  constexpr int kStime = 15 - 3;
  if (fields.size() <= kStime) return -1;
  return static_cast<double>(fields[kUtime].toLongLong() + fields[kStime].toLongLong()) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// True once one of `app`'s lines starts with `prefix`, or once `deadline` passes; `between`
// runs on every round of the wait.
bool waitForLineStartingWith(RunningApp& app, const QString& prefix, QDeadlineTimer deadline,
                             const std::function<void()>& between = {}) {
  app.waitUntil([&] { return !app.lines().filter(prefix).isEmpty() || deadline.hasExpired(); },
                between);
  return !app.lines().filter(prefix).isEmpty();
}

class RecordingAppTest : public testing::RealAppTest {
 protected:
  void SetUp() override {
    RealAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
    ASSERT_TRUE(windows.valid());
    ASSERT_TRUE(input.valid());
    testing::placeGeneratedModel(home.filePath(QStringLiteral("Documents")).toStdString());
  }

  // Settings as the user left them before the app starts.
  void writeSettings(const QString& mode, bool autoSubmit) const {
    QSettings store(home.filePath(QStringLiteral("config/quillo/quillo.conf")),
                    QSettings::IniFormat);
    store.setValue(QStringLiteral("mode"), mode);
    store.setValue(QStringLiteral("autoSubmit"), autoSubmit);
    store.sync();
  }

  // True once the app's model is ready; the shortcut starts a dictation only then.
  bool modelReady(RunningApp& app) {
    const QString ready = QStringLiteral("[Quillo] Model 'base' ready");
    const QString failed = QStringLiteral("[Quillo] Model load failed: ");
    app.waitUntil([&] {
      for (const QString& line : app.lines()) {
        if (line == ready || line.startsWith(failed)) return true;
      }
      return false;
    });
    return app.lines().contains(ready);
  }

  // The app started, once its shortcut is registered and its model ready (null on failure).
  std::unique_ptr<RunningApp> startReadyApp() {
    auto app = std::make_unique<RunningApp>(environment());
    if (!app->started() || !app->waitForLine(kRegisteredF5) || !modelReady(*app)) {
      ADD_FAILURE() << "the app did not get ready\n" << app->report();
      return nullptr;
    }
    return app;
  }

  // The app started where its sound server is not yet (a session that brings it up late, or
  // the user starting it by hand): a first press fails to record and its notice goes; then the
  // server comes, at the address the app was given. Null on failure.
  std::unique_ptr<RunningApp> startBeforeTheSoundServer() {
    const QString late = home.filePath(QStringLiteral("late-server"));
    extraEnvironment = {{"PULSE_SERVER", "unix:" + late.toStdString()}};
    auto app = startReadyApp();
    if (!app) return nullptr;
    const xcb_window_t notice = startListening(*app);
    if (notice == XCB_NONE ||
        !waitForLineStartingWith(*app, QStringLiteral("[Quillo] Recording error: "),
                                 QDeadlineTimer(kIndicatorTimeoutMs))) {
      ADD_FAILURE() << "a press without a sound server told nothing\n" << app->report();
      return nullptr;
    }
    QDeadlineTimer shown(kIndicatorTimeoutMs);
    app->waitUntil([&] { return windows.wasUnmapped(notice) || shown.hasExpired(); },
                   [&] { windows.pump(); });
    const std::string socket = pulse.serverAddress().substr(std::string_view("unix:").size());
    if (symlink(socket.c_str(), late.toLocal8Bit().constData()) != 0) {
      ADD_FAILURE() << "could not bring the sound server to " << late.toStdString();
      return nullptr;
    }
    return app;
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = testing::appEnvironment(home);
    env.insert("PULSE_SERVER", QString::fromStdString(pulse.serverAddress()));
    for (const auto& [name, value] : extraEnvironment) {
      env.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    return env;
  }
  std::vector<std::pair<std::string, std::string>> extraEnvironment;

  // Presses the shortcut and returns the indicator that appeared (XCB_NONE when none did).
  xcb_window_t startListening(RunningApp& app) {
    const std::size_t seen = windows.mappedWindows().size();
    input.chord({XK_F5});
    xcb_window_t pill = XCB_NONE;
    QDeadlineTimer deadline(kIndicatorTimeoutMs);
    app.waitUntil(
        [&] {
          const auto& mapped = windows.mappedWindows();
          for (std::size_t i = seen; i < mapped.size(); ++i) {
            if (windows.heightOf(mapped[i]) == OverlayPanel::pillHeight) pill = mapped[i];
          }
          return pill != XCB_NONE || deadline.hasExpired();
        },
        [&] { windows.pump(); });
    return pill;
  }

  // Presses the shortcut, lets the microphone deliver nothing past the second after which
  // nothing heard is told, and presses it again; false when no indicator appeared.
  bool recordWhileNothingComes(RunningApp& app) {
    if (startListening(app) == XCB_NONE) return false;
    constexpr int kStalledMs = 1500;
    QDeadlineTimer stalled(kStalledMs);
    app.waitUntil([&] { return stalled.hasExpired(); });
    input.chord({XK_F5});
    return true;
  }

  // Presses the shortcut again; true when the indicator went away in good time.
  bool stopListening(RunningApp& app, xcb_window_t pill) {
    input.chord({XK_F5});
    QDeadlineTimer deadline(kIndicatorTimeoutMs);
    app.waitUntil([&] { return windows.wasUnmapped(pill) || deadline.hasExpired(); },
                  [&] { windows.pump(); });
    return windows.wasUnmapped(pill);
  }

  // Presses the shortcut again; true once the dictation has ended in good time: every
  // indicator (listening, then processing while the final transcription runs) has gone and
  // stayed away a moment.
  // `between` runs on every round of the wait (a test reading its windows' keys as they come).
  bool stopDictation(RunningApp& app, const std::function<void()>& between = {}) {
    input.chord({XK_F5});
    return waitForTheEnd(app, between);
  }
  // True once the dictation stopped has ended within `timeoutMs` (see stopDictation).
  bool waitForTheEnd(RunningApp& app, const std::function<void()>& between = {},
                     int timeoutMs = 60000) {  // the engine runs under the sanitizers
    constexpr int kGoneForMs = 500;            // far above the step from one indicator to the next
    QDeadlineTimer deadline(timeoutMs);
    QDeadlineTimer gone(kGoneForMs);
    app.waitUntil(
        [&] {
          if (!indicatorGone()) gone.setRemainingTime(kGoneForMs);
          return gone.hasExpired() || deadline.hasExpired();
        },
        [&] {
          windows.pump();
          if (between) between();
        });
    return !deadline.hasExpired();
  }
  bool indicatorGone() const {
    const auto& mapped = windows.mappedWindows();
    const auto& unmapped = windows.unmappedWindows();
    for (const xcb_window_t w : mapped) {
      if (windows.heightOf(w) == OverlayPanel::pillHeight &&
          std::count(mapped.begin(), mapped.end(), w) >
              std::count(unmapped.begin(), unmapped.end(), w)) {
        return false;
      }
    }
    return true;
  }

  testing_x11::PrivatePulseAudio pulse;
  testing::FakeSystemTray windows;  // not started as a tray: it only watches windows
  testing::XTestInput input;
};

// A second press while the microphone delivers nothing: the recording ends at once, the
// indicator goes, and the app neither hangs nor spins.
TEST_F(RecordingAppTest, AStalledMicrophoneNeverHangsTheApp) {
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  const xcb_window_t pill = startListening(app);
  ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();

  EXPECT_TRUE(stopListening(app, pill)) << "the indicator stayed up\n" << app.report();
  const double before = cpuSeconds(app.pid());
  constexpr int kIdleMs = 1000;
  QDeadlineTimer idle(kIdleMs);
  app.waitUntil([&] { return idle.hasExpired(); });
  // An idle tray app uses next to nothing; a capture thread spinning on the stalled device
  // uses a whole core.
  constexpr double kMostCpuWhileIdle = 0.5;
  EXPECT_LT(cpuSeconds(app.pid()) - before, kMostCpuWhileIdle * kIdleMs / 1000.0);
  EXPECT_TRUE(app.terminate()) << app.report();
}

// A microphone that delivers nothing for as long as a dictation needs: the app says that no
// speech was heard and from which input device, rather than ending as if the press had been
// too short to count.
TEST_F(RecordingAppTest, AStalledMicrophoneSaysNoSpeechWasHeard) {
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  ASSERT_TRUE(recordWhileNothingComes(app)) << "no indicator\n" << app.report();

  const QString prefix = QStringLiteral("[Quillo] No speech heard (input device: ");
  EXPECT_TRUE(app.waitUntil([&] { return !app.lines().filter(prefix).isEmpty(); })) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// No input device (the sound server is gone): the press says so in the log as before, and on
// screen, as a notice that goes by itself; the app stays idle.
TEST_F(RecordingAppTest, ARecordingThatCannotStartSaysSoOnTheIndicator) {
  extraEnvironment = {{"PULSE_SERVER", "unix:" + home.filePath("no-server").toStdString()}};
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  const xcb_window_t pill = startListening(app);
  ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
  EXPECT_TRUE(waitForLineStartingWith(app, QStringLiteral("[Quillo] Recording error: "),
                                      QDeadlineTimer(kIndicatorTimeoutMs)))
      << app.report();
  QDeadlineTimer deadline(kIndicatorTimeoutMs);
  app.waitUntil([&] { return windows.wasUnmapped(pill) || deadline.hasExpired(); },
                [&] { windows.pump(); });
  EXPECT_TRUE(windows.wasUnmapped(pill)) << "the notice goes by itself\n" << app.report();
  EXPECT_TRUE(app.lines().filter(QStringLiteral("[Quillo] Recording started")).isEmpty());
  EXPECT_TRUE(app.terminate()) << app.report();
}

// The sound server starts after the app (a session that brings it up late, or the user starting
// it by hand): the press before says it cannot record, the press after records from it.
TEST_F(RecordingAppTest, ARecordingStartsOnceTheSoundServerIsThere) {
  const auto started = startBeforeTheSoundServer();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  const QString error = QStringLiteral("[Quillo] Recording error: ");
  const xcb_window_t pill = startListening(app);
  ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << app.report();
  EXPECT_TRUE(waitForLineStartingWith(app, QStringLiteral("[Quillo] Recording started"),
                                      QDeadlineTimer(kIndicatorTimeoutMs)))
      << app.report();
  EXPECT_EQ(app.lines().filter(error).size(), 1) << app.report();
  EXPECT_TRUE(stopListening(app, pill)) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// The first recording from a sound server that came after the app names its microphone, as
// every later one does: the press that finds the server is the one that asks for the name.
TEST_F(RecordingAppTest, TheFirstRecordingFromALateSoundServerNamesItsMicrophone) {
  const auto started = startBeforeTheSoundServer();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  ASSERT_TRUE(recordWhileNothingComes(app)) << app.report();
  const QString heard = QStringLiteral("[Quillo] No speech heard (input device: ");
  ASSERT_TRUE(waitForLineStartingWith(app, heard, QDeadlineTimer(kIndicatorTimeoutMs)))
      << app.report();
  EXPECT_EQ(app.lines().filter(heard).first().toStdString(),
            heard.toStdString() + "Unix FIFO source " + pulse.micPipe() + ")")
      << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// The menu's status line tells the state the app is in, whatever came before: a press without
// a sound server ("Recording error: ..."), then, once the server is there, a recording that
// starts and ends; the menu opened afterwards is the one of a ready app, as at the start. The
// menu is compared as the screen shows it, its first line's text being drawn nowhere else.
TEST_F(RecordingAppTest, TheStatusLineIsReadyAgainAfterAFailedPressAndARecording) {
  Screen screen;
  ASSERT_TRUE(screen.valid());
  testing::FakeSystemTray tray;
  ASSERT_TRUE(tray.valid());
  tray.start();
  const QString late = home.filePath(QStringLiteral("late-server"));
  extraEnvironment = {{"PULSE_SERVER", "unix:" + late.toStdString()}};
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  ASSERT_TRUE(testing::waitForDock(app, tray)) << app.report();
  // The menu as the screen shows it, opened with a click and closed with Escape; the pointer
  // waits away from it, so that no line is highlighted.
  const auto menuOnScreen = [&] {
    const xcb_window_t menu = testing::openMenuWithAClick(app, tray, input);
    if (menu == XCB_NONE) return std::vector<std::uint8_t>();
    input.moveTo(1000, 700);
    testing::letSettle(app, tray);
    std::vector<std::uint8_t> pixels = screen.image(menu);
    const auto closings = [&] {
      const auto& unmapped = tray.unmappedWindows();
      return std::count(unmapped.begin(), unmapped.end(), menu);
    };
    const auto closed = closings();
    input.chord({XK_Escape});
    app.waitUntil([&] { return closings() > closed; }, [&] { tray.pump(); });
    return pixels;
  };
  const std::vector<std::uint8_t> ready = menuOnScreen();
  ASSERT_FALSE(ready.empty()) << "no menu\n" << app.report();

  const xcb_window_t notice = startListening(app);
  ASSERT_NE(notice, static_cast<xcb_window_t>(XCB_NONE)) << app.report();
  ASSERT_TRUE(waitForLineStartingWith(app, QStringLiteral("[Quillo] Recording error: "),
                                      QDeadlineTimer(kIndicatorTimeoutMs)))
      << app.report();
  const std::vector<std::uint8_t> failed = menuOnScreen();
  EXPECT_FALSE(failed.empty());
  EXPECT_TRUE(failed != ready) << "the status line tells the failed press";

  const std::string socket = pulse.serverAddress().substr(std::string_view("unix:").size());
  ASSERT_EQ(symlink(socket.c_str(), late.toLocal8Bit().constData()), 0);
  const xcb_window_t pill = startListening(app);
  ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << app.report();
  ASSERT_TRUE(waitForLineStartingWith(app, QStringLiteral("[Quillo] Recording started"),
                                      QDeadlineTimer(kIndicatorTimeoutMs)))
      << app.report();
  const std::vector<std::uint8_t> recording = menuOnScreen();
  EXPECT_TRUE(recording != ready) << "the status line tells the recording";
  EXPECT_TRUE(recording != failed);
  ASSERT_TRUE(stopListening(app, pill)) << app.report();
  EXPECT_TRUE(menuOnScreen() == ready) << "the status line is Ready again\n" << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// Another program types into the window in front (a second keyboard, a tool, a remote session)
// while the user starts and stops live dictations: every one of its keys reaches the window,
// none is caught on the way by the app's look at who holds the keyboard.
TEST_F(RecordingAppTest, KeysTypedAcrossTheShortcutPressAllReachTheWindow) {
  writeSettings(QStringLiteral("live"), /*autoSubmit=*/false);
  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow window;
  std::atomic<bool> typing = true;
  std::atomic<int> sent = 0;
  std::thread other([&] {
    Display* keyboard = XOpenDisplay(nullptr);
    const KeyCode a = XKeysymToKeycode(keyboard, XK_a);
    while (typing) {
      XTestFakeKeyEvent(keyboard, a, True, CurrentTime);
      XTestFakeKeyEvent(keyboard, a, False, CurrentTime);
      XSync(keyboard, False);
      ++sent;
    }
    XCloseDisplay(keyboard);
  });
  int received = 0;
  const auto read = [&] {
    for (const auto& key : window.take()) received += key.press && key.keysym == XK_a;
  };
  constexpr int kStarts = 6;
  for (int i = 0; i < kStarts; ++i) {
    const xcb_window_t pill = startListening(app);
    EXPECT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << app.report();
    read();
    EXPECT_TRUE(stopListening(app, pill)) << app.report();
    read();
  }
  typing = false;
  other.join();
  for (const auto& key : window.collect()) received += key.press && key.keysym == XK_a;
  EXPECT_EQ(received, sent.load());
  EXPECT_TRUE(app.terminate()) << app.report();
}

// Without a compositor the indicator is cut to its pill shape: what lies beneath shows at its
// corners, where a translucent window would show black squares.
TEST_F(RecordingAppTest, TheIndicatorHasNoCornersWithoutACompositor) {
  Screen screen;
  ASSERT_TRUE(screen.valid());
  ASSERT_FALSE(screen.compositorRunning()) << "this needs a plain X server";
  constexpr std::uint16_t kBackdropHeight = 120;  // the pill sits 14 pixels below the top
  screen.showWhiteBackdrop(kBackdropHeight);

  const auto started = startReadyApp();
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  const xcb_window_t pill = startListening(app);
  ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
  testing::letSettle(app, windows);  // the fade-in ends

  const auto frame = screen.geometryOf(pill);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, OverlayPanel::pillWidth);
  ASSERT_LE(frame->y + frame->height, kBackdropHeight);
  const int right = frame->x + frame->width - 1;
  const int bottom = frame->y + frame->height - 1;
  for (const auto& [x, y] : {std::pair{frame->x, frame->y}, std::pair{right, frame->y},
                             std::pair{frame->x, bottom}, std::pair{right, bottom}}) {
    SCOPED_TRACE(::testing::Message() << "corner " << x << ", " << y);
    EXPECT_EQ(screen.pixel(x, y), screen.white());
  }
  const auto middle = screen.pixel(frame->x + frame->width / 2, frame->y + frame->height / 2);
  ASSERT_TRUE(middle);
  EXPECT_NE(*middle, screen.white()) << "the pill's dark body is drawn";

  EXPECT_TRUE(stopListening(app, pill)) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// How the front window is known: a window manager names it, or (a bare X server) it holds the
// keyboard focus, as the test window does from its start.
enum class FrontBy { windowManager, inputFocus };

// Gives `window` a terminal's window class and makes it the front window.
void frontAsTerminal(const testing_x11::X11TestWindow& window, FrontBy by) {
  Display* display = window.display();
  XClassHint hint{const_cast<char*>("xterm"), const_cast<char*>("XTerm")};
  XSetClassHint(display, window.window(), &hint);
  const Window id = window.window();
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  if (by == FrontBy::windowManager) {
    XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
  } else {
    XDeleteProperty(display, DefaultRootWindow(display), active);
  }
  XSync(display, False);
}

// The live loop's first text after the words: a pass takes a second or two under the
// sanitizers, many more on a loaded machine; a model that says nothing never types.
constexpr int kLiveTextTimeoutMs = 60000;
// Silence the user leaves after the words: the live loop measures a pause there and commits.
constexpr std::chrono::milliseconds kPauseAfterWords{3000};
const std::string kWords = "Please type this sentence into the window in front";
const QString kCaretMoved = QStringLiteral("[Quillo] The caret may have moved");
const QString kNotTyped =
    QStringLiteral("[Quillo] The focus moved: the rest of the dictation was not typed (");
// Dictations until the random model says something: it says nothing about one time in six.
constexpr int kAttempts = 6;

// Dictations of words spoken into the microphone, which is fed in real time throughout.
class DictationAppTest : public RecordingAppTest {
 protected:
  void SetUp() override {
    RecordingAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    words = testing::spokenSamples(kWords, home.path().toStdString());
    ASSERT_FALSE(words.empty()) << "espeak-ng and sox make the spoken words";
    mic = std::make_unique<testing::MicrophoneFeed>(pulse.micPipe());
    ASSERT_TRUE(mic->valid());
  }

  // The app started in `mode` with auto-submit on, once its model is ready (null on failure).
  // One batch dictation into a terminal, checked (see the test).
  void dictateInBatch(FrontBy frontBy);

  std::unique_ptr<RunningApp> startReadyApp(const QString& mode) {
    writeSettings(mode, /*autoSubmit=*/true);
    return RecordingAppTest::startReadyApp();
  }

  // Live dictations of the words until `window` holds typed text, the last one still running.
  // The random model says nothing now and then: a dictation that typed nothing is ended. The
  // keys the window got are added to `keys`; `pill` is the running dictation's indicator.
  void dictateUntilTypedInto(RunningApp& app, testing_x11::X11TestWindow& window,
                             std::u32string* keys = nullptr, xcb_window_t* pill = nullptr);
  // A live dictation that typed, a click into its window's text (the pointer then moving on
  // onto the indicator, or not) and more words: checked (see the tests).
  void clickIntoTheTypedText(bool thenOntoTheIndicator);
  // A live dictation that typed into `window`; once the words have played and the window holds
  // text the dictation typed, the user's `move` of its caret (given the dictation's indicator);
  // more words, and the stop once a live pass has read the move. Checked: the app tells the
  // move once, and no Delete after it takes a character typed before it. Which keys came after
  // the move is told exactly by the window's own order of events, where the move shows as a
  // press of `seenAs` (a recorded click, or the key itself).
  void moveTheCaretMidDictation(RunningApp& app, testing_x11::X11TestWindow& window, KeySym seenAs,
                                const std::function<void(xcb_window_t pill)>& move);

  std::vector<std::int16_t> words;
  std::unique_ptr<testing::MicrophoneFeed> mic;
};

// Batch: nothing is typed while recording; after the stop the transcript arrives in the front
// window in one piece, and in a terminal Return follows it.
TEST_F(DictationAppTest, ABatchDictationTypesItsTranscriptIntoTheFrontTerminal) {
  dictateInBatch(FrontBy::windowManager);
}

// The same for a user whose language writes numbers with a decimal comma, which Qt adopts
// for the C library from the environment, on an X server without a window manager: the
// terminal holding the keyboard focus is in front, and gets its Return.
TEST_F(DictationAppTest, ABatchDictationWorksUnderACommaDecimalLocaleWithoutAWindowManager) {
  if (!quillo_test::ScopedCommaDecimalLocale().active()) {
    GTEST_SKIP() << quillo_test::ScopedCommaDecimalLocale().failure();
  }
  extraEnvironment = quillo_test::ScopedCommaDecimalLocale::environmentFor();
  dictateInBatch(FrontBy::inputFocus);
}

void DictationAppTest::dictateInBatch(FrontBy frontBy) {
  const auto started = startReadyApp(QStringLiteral("batch"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow front;
  frontAsTerminal(front, frontBy);

  // The random model says nothing now and then (and then nothing is typed, no Return
  // either): dictate again until it says something.
  std::u32string keys;
  for (int attempt = 0; attempt < kAttempts && keys.empty(); ++attempt) {
    SCOPED_TRACE(::testing::Message() << "dictation " << attempt + 1);
    const xcb_window_t pill = startListening(app);
    ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("[Quillo] Recording started (After recording)")));
    mic->play(words);
    ASSERT_TRUE(mic->waitUntilPlayed());
    EXPECT_TRUE(testing_x11::typedText(front.collect()).empty())
        << "batch mode types nothing while recording";
    ASSERT_TRUE(stopDictation(app)) << app.report();
    keys = testing_x11::typedText(front.collect());
  }
  ASSERT_FALSE(keys.empty()) << "the random model writes something for speech\n" << app.report();
  EXPECT_EQ(keys.find(U'\b'), std::u32string::npos) << "one piece, never corrected";
  EXPECT_EQ(keys.back(), U'\n') << "Return after the text in a terminal";
  EXPECT_EQ(keys.find(U'\n'), keys.size() - 1) << "one Return, last";
  EXPECT_TRUE(app.lines().contains(QStringLiteral("[Quillo] Recording stopped")));
  EXPECT_TRUE(app.terminate()) << app.report();
}

// Live: text appears while the words are spoken and is corrected in place; the stop leaves the
// front window holding one transcript of the whole dictation, with no Return outside a terminal.
// The window reads its keys as they come, as an editor does; Quillo's own keys never count as
// the user's; and the keyboard map is as before once the app has ended.
TEST_F(DictationAppTest, ALiveDictationTypesWhileSpeakingAndEndsWithOneTranscript) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow front;  // not a terminal: no window manager names it
  const std::vector<KeySym> keyboardMap = front.keyboardMap();

  // The random model says nothing now and then, and then the dictation types nothing at all:
  // dictate again until it says something. Each wait is for an event, with a deadline far
  // beyond a live pass under the sanitizers on a loaded machine.
  std::u32string keys;
  const auto read = [&] { keys += testing_x11::typedText(front.take()); };
  bool typedWhileRecording = false;
  for (int attempt = 0; attempt < kAttempts && keys.empty(); ++attempt) {
    SCOPED_TRACE(::testing::Message() << "dictation " << attempt + 1);
    const std::size_t startedBefore =
        app.lines().count(QStringLiteral("[Quillo] Recording started (Live (as you speak))"));
    const xcb_window_t pill = startListening(app);
    ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
    ASSERT_TRUE(app.waitUntil([&] {
      return static_cast<std::size_t>(app.lines().count(QStringLiteral(
                 "[Quillo] Recording started (Live (as you speak))"))) > startedBefore;
    })) << app.report();
    mic->play(words);
    ASSERT_TRUE(mic->waitUntilPlayed());
    QDeadlineTimer typed(kLiveTextTimeoutMs);
    app.waitUntil([&] {
      read();
      return !testing::afterBackspaces(keys).empty() || typed.hasExpired();
    });
    typedWhileRecording = !testing::afterBackspaces(keys).empty();
    if (typedWhileRecording) {
      // The user stays silent a while before the stop, as after a sentence.
      QDeadlineTimer pause(static_cast<int>(kPauseAfterWords.count()));
      app.waitUntil([&] { return pause.hasExpired(); }, read);
    }
    ASSERT_TRUE(stopDictation(app, read)) << app.report();
    keys += testing_x11::typedText(front.collect());
  }
  ASSERT_FALSE(keys.empty()) << "the random model writes something for speech\n" << app.report();
  EXPECT_TRUE(typedWhileRecording) << "typed while recording\n" << app.report();
  const std::u32string text = testing::afterBackspaces(keys);
  EXPECT_FALSE(text.empty());
  if (!text.empty()) {
    EXPECT_EQ(text.find(U'\n'), std::u32string::npos) << "no Return outside a terminal";
    EXPECT_NE(text.front(), U' ');
    EXPECT_NE(text.back(), U' ');
  }
  EXPECT_TRUE(app.lines().filter(kCaretMoved).isEmpty()) << "Quillo's keys are not the user's\n"
                                                         << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
  EXPECT_EQ(front.keyboardMap(), keyboardMap) << "borrowed key codes are given back at the end";
}

// Whether any of `keys` deletes a character the dictation did not type there: a BackSpace
// with nothing typed before it, which takes the window's own text.
bool deletesForeignText(const std::u32string& keys) {
  std::size_t typedHere = 0;
  for (const char32_t c : keys) {
    if (c != U'\b') {
      ++typedHere;
    } else if (typedHere == 0) {
      return true;
    } else {
      --typedHere;
    }
  }
  return false;
}

void DictationAppTest::dictateUntilTypedInto(RunningApp& app, testing_x11::X11TestWindow& window,
                                             std::u32string* typedKeys, xcb_window_t* shown) {
  bool typed = false;
  for (int attempt = 0; attempt < kAttempts && !typed; ++attempt) {
    SCOPED_TRACE(::testing::Message() << "dictation " << attempt + 1);
    const xcb_window_t pill = startListening(app);
    ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
    if (shown != nullptr) *shown = pill;
    mic->play(words);
    std::u32string keys;
    QDeadlineTimer waited(kLiveTextTimeoutMs);
    app.waitUntil([&] {
      keys += testing_x11::typedText(window.take());
      return !testing::afterBackspaces(keys).empty() || waited.hasExpired();
    });
    typed = !testing::afterBackspaces(keys).empty();
    if (typed && typedKeys != nullptr) *typedKeys += keys;
    if (!typed) {
      ASSERT_TRUE(mic->waitUntilPlayed());
      ASSERT_TRUE(stopDictation(app)) << app.report();
    }
  }
  ASSERT_TRUE(typed) << "the random model writes something for speech\n" << app.report();
}

// Live: another program takes the keyboard right after the stop and holds it past the half
// minute a final text waits (a menu left open), so the last correction cannot go out. What the
// window lacks goes to the clipboard as what it is: the corrected text, in place of the words
// of the window the log names, never with words the window holds after them, and told as a
// correction; the words it carries past the window's end beyond those it puts in place of the
// window's are told as never typed.
TEST_F(DictationAppTest, AGrabThatCutsTheLastCorrectionPutsOnlyTheCorrectionOnTheClipboard) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow grabber;
  testing_x11::X11TestWindow window;  // made last: it has the focus
  const QString notMade = QStringLiteral(
      "[Quillo] Another program kept the keyboard: the last correction was not made; the "
      "corrected text is on the clipboard (in place of \"");
  constexpr int kGrabWaitAndMoreMs = 120000;  // the app waits 30 s for the grab to end
  // The random model's final text may only add words to the window's, or be the same: then
  // there is no correction to cut (one try in five or so), and the user dictates again (each
  // try takes a minute).
  constexpr int kTries = 4;
  std::u32string keys;
  QStringList said;
  QStringList notTyped;
  for (int attempt = 0; attempt < kTries && said.isEmpty(); ++attempt) {
    SCOPED_TRACE(::testing::Message() << "try " << attempt + 1);
    keys.clear();
    const qsizetype linesBefore = app.lines().size();
    ASSERT_NO_FATAL_FAILURE(dictateUntilTypedInto(app, window, &keys));
    const auto read = [&] { keys += testing_x11::typedText(window.take()); };
    mic->play(words);  // the final text is of more words than the window holds
    app.waitUntil([&] { return mic->waitUntilPlayed(std::chrono::milliseconds(0)); }, read);
    const QString stopped = QStringLiteral("[Quillo] Recording stopped");
    const qsizetype stops = app.lines().count(stopped);
    input.chord({XK_F5});
    // The grab follows the stop at once, while the final text is being transcribed (the
    // shortcut's own grab ends with its key).
    ASSERT_TRUE(app.waitUntil([&] { return app.lines().count(stopped) > stops; }, read));
    int grab = AlreadyGrabbed;
    for (int i = 0; i < 100 && grab == AlreadyGrabbed; ++i) {
      grab = XGrabKeyboard(grabber.display(), grabber.window(), False, GrabModeAsync, GrabModeAsync,
                           CurrentTime);
      if (grab == AlreadyGrabbed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(grab, GrabSuccess);
    XSync(grabber.display(), False);
    const bool ended = waitForTheEnd(app, read, kGrabWaitAndMoreMs);
    const std::u32string grabbed = testing_x11::typedText(grabber.take());
    XUngrabKeyboard(grabber.display(), CurrentTime);
    XSync(grabber.display(), False);
    ASSERT_TRUE(ended) << app.report();
    EXPECT_TRUE(grabbed.empty()) << "keys went to the grab\n" << app.report();
    keys += testing_x11::typedText(window.collect());
    const QStringList lines = app.lines().mid(linesBefore);
    said = lines.filter(notMade);
    notTyped = lines.filter(QStringLiteral("was not typed"));
  }
  ASSERT_EQ(said.size(), 1) << "no try cut a correction\n" << app.report();
  const std::string line = said.front().toStdString();
  ASSERT_TRUE(line.ends_with("\")")) << line;
  const std::string replaced =
      line.substr(notMade.toStdString().size(), line.size() - notMade.toStdString().size() - 2);
  const std::string typed = QString::fromStdU32String(testing::afterBackspaces(keys)).toStdString();
  const std::size_t at = typed.rfind(replaced);
  ASSERT_NE(at, std::string::npos) << "the words named are in the window: " << typed;
  const std::string after = typed.substr(at + replaced.size());
  const std::optional<std::string> kept = Screen().clipboardText();
  ASSERT_TRUE(kept) << "the corrected text is on the clipboard\n" << app.report();
  EXPECT_FALSE(kept->empty());
  EXPECT_NE(*kept, replaced);
  if (!after.empty()) {
    EXPECT_FALSE(kept->ends_with(after)) << "the clipboard holds what the window holds after "
                                         << replaced << ": " << *kept << "\nthe window: " << typed;
  }
  const auto wordCount = [](const std::string& text) {
    qsizetype words = 0;
    bool inWord = false;
    for (const QChar c : QString::fromStdString(text)) {
      if (!c.isSpace() && !inWord) ++words;
      inWord = !c.isSpace();
    }
    return words;
  };
  const qsizetype beyond = wordCount(after) == 0 ? wordCount(*kept) - wordCount(replaced) : 0;
  if (beyond > 0) {
    EXPECT_EQ(notTyped,
              QStringList{QStringLiteral("[Quillo] Another program kept the keyboard: "
                                         "the rest of the dictation was not typed "
                                         "(%1 %2) and is on the clipboard")
                              .arg(beyond)
                              .arg(beyond == 1 ? QStringLiteral("word") : QStringLiteral("words"))})
        << "words past the window's end are told as never typed\n"
        << app.report();
  } else {
    EXPECT_TRUE(notTyped.isEmpty()) << "no word is told as missing\n" << app.report();
  }
  EXPECT_TRUE(app.terminate()) << app.report();
}

// Live: the user moves the keyboard focus to another window in the middle of the words. No key
// reaches that window, neither a correction nor the later words: the dictation types nothing
// until the focus is back, and says how much it did not type.
TEST_F(DictationAppTest, ALiveDictationNeverTypesInTheWindowTheFocusMovedTo) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow other;
  testing_x11::X11TestWindow first;  // made last: it has the focus

  ASSERT_NO_FATAL_FAILURE(dictateUntilTypedInto(app, first));

  XSetInputFocus(other.display(), other.window(), RevertToPointerRoot, CurrentTime);
  XSync(other.display(), False);
  mic->play(words);
  ASSERT_TRUE(mic->waitUntilPlayed());
  // A live pass after the move freezes the text typed so far.
  waitForLineStartingWith(app, kCaretMoved, QDeadlineTimer(kLiveTextTimeoutMs));
  ASSERT_TRUE(stopDictation(app)) << app.report();

  EXPECT_TRUE(testing_x11::typedText(other.collect()).empty()) << app.report();
  EXPECT_EQ(app.lines().filter(kCaretMoved).size(), 1) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// Live: the user clicks into the text typed so far, which moves the caret but not the focus.
// No correction reaches back over the click: the text typed before it is the user's now.
TEST_F(DictationAppTest, ALiveDictationNeverCorrectsAcrossAClickInItsWindow) {
  clickIntoTheTypedText(/*thenOntoTheIndicator=*/false);
}

// The same when the pointer goes on to Quillo's indicator right after the click, before the
// app has read the click: it counts by where it happened, in the window.
TEST_F(DictationAppTest, AClickInItsWindowCountsThoughThePointerMovesOnToTheIndicator) {
  clickIntoTheTypedText(/*thenOntoTheIndicator=*/true);
}

void DictationAppTest::clickIntoTheTypedText(bool thenOntoTheIndicator) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow window;  // at the screen's top left corner, with the focus
  window.recordClicks();
  moveTheCaretMidDictation(app, window, XK_Pointer_Button1, [&](xcb_window_t pill) {
    const auto frame = Screen().geometryOf(pill);
    ASSERT_TRUE(frame);
    constexpr unsigned kLeftButton = 1;
    constexpr int kInside = 10;
    input.press(kLeftButton, kInside, kInside);
    input.release(kLeftButton);
    if (thenOntoTheIndicator) {
      input.moveTo(frame->x + frame->width / 2, frame->y + frame->height / 2);
    }
  });
  EXPECT_TRUE(app.terminate()) << app.report();
}

void DictationAppTest::moveTheCaretMidDictation(
    RunningApp& app, testing_x11::X11TestWindow& window, KeySym seenAs,
    const std::function<void(xcb_window_t pill)>& move) {
  std::u32string typed;
  xcb_window_t pill = XCB_NONE;
  ASSERT_NO_FATAL_FAILURE(dictateUntilTypedInto(app, window, &typed, &pill));
  std::vector<testing_x11::ReceivedKey> keys;  // what the window gets from here on
  const auto read = [&] {
    for (const auto& key : window.take()) keys.push_back(key);
  };
  ASSERT_TRUE(app.waitUntil(
      [&] {
        return mic->waitUntilPlayed(std::chrono::milliseconds(0)) &&
               !testing::afterBackspaces(typed + testing_x11::typedText(keys)).empty();
      },
      read))
      << "the window holds the dictation's text\n"
      << app.report();
  ASSERT_NO_FATAL_FAILURE(move(pill));
  mic->play(words);
  EXPECT_TRUE(waitForLineStartingWith(app, kCaretMoved, QDeadlineTimer(kLiveTextTimeoutMs), read))
      << "a live pass tells the move\n"
      << app.report();
  ASSERT_TRUE(stopDictation(app, read)) << app.report();
  for (const auto& key : window.collect()) keys.push_back(key);

  const auto at = std::find_if(keys.begin(), keys.end(), [&](const testing_x11::ReceivedKey& key) {
    return key.press && key.keysym == seenAs;
  });
  ASSERT_NE(at, keys.end()) << "the window got the move";
  const std::vector<testing_x11::ReceivedKey> after(std::next(at), keys.end());
  EXPECT_FALSE(deletesForeignText(testing_x11::typedText(after)))
      << "a Delete reached back over the move\n"
      << app.report();
  EXPECT_EQ(app.lines().filter(kCaretMoved).size(), 1) << app.report();
}

// Dictations on a desktop with a window manager (Openbox), which frames, places and focuses
// the windows and holds key grabs of its own. Each test has two windows of its own; what
// reaches each is checked key by key.
class DictationUnderAWindowManagerTest : public DictationAppTest {
 protected:
  void SetUp() override {
    DictationAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wm = std::make_unique<testing::WindowManager>();
    if (!wm->running()) GTEST_SKIP() << "needs Openbox (scripts/install-deps installs it)";
  }
  void TearDown() override { wm.reset(); }

  // The words once more, read from `window` as they are typed, until a live pass had time to
  // act on them (the app says `line`, or the words have played and a pass was seen to type),
  // then the stop; answers the keys `window` got.
  std::u32string speakAgainAndStop(RunningApp& app, testing_x11::X11TestWindow& window,
                                   bool windowHasTheFocus) {
    std::u32string keys;
    const auto read = [&] { keys += testing_x11::typedText(window.take()); };
    mic->play(words);
    app.waitUntil([&] { return mic->waitUntilPlayed(std::chrono::milliseconds(0)); }, read);
    QDeadlineTimer pass(kPassTimeoutMs);
    app.waitUntil([&] { return pass.hasExpired(); }, read);
    EXPECT_TRUE(stopDictation(app, read)) << app.report();
    keys += testing_x11::typedText(windowHasTheFocus ? window.collect() : window.take());
    return keys;
  }

  // Long enough for a live pass to transcribe and type after the words, under the sanitizers.
  static constexpr int kPassTimeoutMs = 3000;
  std::unique_ptr<testing::WindowManager> wm;
};

// Another program grabs the keyboard in the middle of the words (a menu, a window switcher):
// no key reaches it, and nothing the window held is deleted once typing goes on after it.
TEST_F(DictationUnderAWindowManagerTest, AKeyboardGrabHeldMidDictationGetsNoKey) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow grabber;
  testing_x11::X11TestWindow window;  // made last: it has the focus
  std::u32string keys;
  ASSERT_NO_FATAL_FAILURE(dictateUntilTypedInto(app, window, &keys));

  ASSERT_EQ(XGrabKeyboard(grabber.display(), grabber.window(), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(grabber.display(), False);
  const auto read = [&] { keys += testing_x11::typedText(window.take()); };
  mic->play(words);
  app.waitUntil([&] { return mic->waitUntilPlayed(std::chrono::milliseconds(0)); }, read);
  QDeadlineTimer held(kPassTimeoutMs);
  app.waitUntil([&] { return held.hasExpired(); }, read);
  const std::u32string grabbed = testing_x11::typedText(grabber.take());
  XUngrabKeyboard(grabber.display(), CurrentTime);
  XSync(grabber.display(), False);
  ASSERT_TRUE(stopDictation(app, read)) << app.report();
  keys += testing_x11::typedText(window.collect());

  EXPECT_TRUE(grabbed.empty()) << "keys went to the grab\n" << app.report();
  EXPECT_FALSE(deletesForeignText(keys)) << app.report();
  EXPECT_FALSE(testing::afterBackspaces(keys).empty());
  EXPECT_TRUE(app.lines().filter(kCaretMoved).isEmpty()) << "a grab moves no caret\n"
                                                         << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// The user presses an arrow key in the middle of the words: the caret moved without a click
// or a change of focus, and no correction reaches back over it.
TEST_F(DictationUnderAWindowManagerTest, AnArrowKeyPressedMidDictationEndsCorrections) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow other;
  testing_x11::X11TestWindow window;  // made last: it has the focus
  moveTheCaretMidDictation(app, window, XK_Left, [&](xcb_window_t) { input.chord({XK_Left}); });
  EXPECT_TRUE(testing_x11::typedText(other.take()).empty());
  EXPECT_TRUE(app.terminate()) << app.report();
}

// A dialog opens and takes the focus by itself right after the shortcut, before any text: it
// gets no key (its focused button would be pressed by each blank), nor does any other window;
// the app says how many words it did not type, and they are on the clipboard.
TEST_F(DictationUnderAWindowManagerTest, ADialogThatTakesTheFocusGetsNoKey) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow window;
  // The random model says nothing now and then, and then there is nothing to hold back.
  for (int attempt = 0; attempt < kAttempts && app.lines().filter(kNotTyped).isEmpty(); ++attempt) {
    SCOPED_TRACE(::testing::Message() << "dictation " << attempt + 1);
    XSetInputFocus(window.display(), window.window(), RevertToPointerRoot, CurrentTime);
    XSync(window.display(), False);
    const xcb_window_t pill = startListening(app);
    ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
    testing_x11::X11TestWindow dialog;  // maps itself and takes the focus
    const std::u32string dialogKeys = speakAgainAndStop(app, dialog, /*windowHasTheFocus=*/true);
    EXPECT_TRUE(dialogKeys.empty()) << app.report();
    EXPECT_TRUE(testing_x11::typedText(window.take()).empty()) << app.report();
  }
  EXPECT_EQ(app.lines().filter(kNotTyped).size(), 1) << app.report();
  const std::optional<std::string> kept = Screen().clipboardText();
  ASSERT_TRUE(kept) << "the words are on the clipboard\n" << app.report();
  EXPECT_FALSE(QString::fromStdString(*kept).trimmed().isEmpty());
  EXPECT_TRUE(app.terminate()) << app.report();
}

// A click on the indicator (to move it out of the way) is no click in the dictation's window:
// its caret stays where it was, and the corrections go on.
TEST_F(DictationUnderAWindowManagerTest, AClickOnTheIndicatorIsNoCaretMove) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow other;
  testing_x11::X11TestWindow window;  // made last: it has the focus
  xcb_window_t pill = XCB_NONE;
  ASSERT_NO_FATAL_FAILURE(dictateUntilTypedInto(app, window, nullptr, &pill));
  Screen screen;
  ASSERT_TRUE(screen.valid());
  const auto frame = screen.geometryOf(pill);
  ASSERT_TRUE(frame);

  constexpr unsigned kLeftButton = 1;
  input.press(kLeftButton, frame->x + frame->width / 2, frame->y + frame->height / 2);
  input.release(kLeftButton);
  speakAgainAndStop(app, window, /*windowHasTheFocus=*/true);

  EXPECT_TRUE(app.lines().filter(kCaretMoved).isEmpty()) << app.report();
  EXPECT_TRUE(testing_x11::typedText(other.take()).empty());
  EXPECT_TRUE(app.terminate()) << app.report();
}

// Live auto-submit into a terminal, and the user goes to another terminal in the middle of the
// words: neither the rest of the words nor a Return reach it (the dictation would run as its
// command), and the first terminal gets no Return either: its line is not the whole dictation.
TEST_F(DictationUnderAWindowManagerTest, LiveAutoSubmitAfterAMoveRunsNothing) {
  const auto started = startReadyApp(QStringLiteral("live"));  // auto-submit on
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow other;
  testing_x11::X11TestWindow window;  // made last: it has the focus
  for (const auto* terminal : {&other, &window}) {
    XClassHint hint{const_cast<char*>("xterm"), const_cast<char*>("XTerm")};
    XSetClassHint(terminal->display(), terminal->window(), &hint);
    XSync(terminal->display(), False);
  }
  std::u32string keys;
  ASSERT_NO_FATAL_FAILURE(dictateUntilTypedInto(app, window, &keys));

  XSetInputFocus(other.display(), other.window(), RevertToPointerRoot, CurrentTime);
  XSync(other.display(), False);
  keys += speakAgainAndStop(app, window, /*windowHasTheFocus=*/false);
  const std::u32string otherKeys = testing_x11::typedText(other.collect());

  EXPECT_TRUE(otherKeys.empty()) << app.report();
  EXPECT_EQ(keys.find(U'\n'), std::u32string::npos) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// Live auto-submit into a terminal as it is used: the user stops speaking and presses the
// shortcut a second and a half later, with no click, key or change of focus. The live loop
// commits the words at the pause, so the stop finds little or nothing left to transcribe; the
// Return follows the words all the same, once, last. A dictation that typed nothing presses
// none.
TEST_F(DictationUnderAWindowManagerTest, LiveAutoSubmitPressesReturnAfterAPauseBeforeTheStop) {
  const auto started = startReadyApp(QStringLiteral("live"));  // auto-submit on
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow terminal;
  XClassHint hint{const_cast<char*>("xterm"), const_cast<char*>("XTerm")};
  XSetClassHint(terminal.display(), terminal.window(), &hint);
  XSync(terminal.display(), False);
  constexpr int kStopAfterWordsMs = 1500;

  std::u32string keys;
  for (int attempt = 0; attempt < kAttempts && testing::afterBackspaces(keys).empty(); ++attempt) {
    SCOPED_TRACE(::testing::Message() << "dictation " << attempt + 1);
    keys.clear();
    const auto read = [&] { keys += testing_x11::typedText(terminal.take()); };
    const xcb_window_t pill = startListening(app);
    ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
    mic->play(words);
    app.waitUntil([&] { return mic->waitUntilPlayed(std::chrono::milliseconds(0)); }, read);
    QDeadlineTimer pause(kStopAfterWordsMs);
    app.waitUntil([&] { return pause.hasExpired(); }, read);
    ASSERT_TRUE(stopDictation(app, read)) << app.report();
    keys += testing_x11::typedText(terminal.collect());
    if (testing::afterBackspaces(keys).empty()) {
      EXPECT_EQ(keys.find(U'\n'), std::u32string::npos) << "no Return after nothing\n"
                                                        << app.report();
    }
  }
  ASSERT_FALSE(testing::afterBackspaces(keys).empty())
      << "the random model writes something for speech\n"
      << app.report();
  EXPECT_EQ(keys.back(), U'\n') << "Return after the words\n" << app.report();
  EXPECT_EQ(keys.find(U'\n'), keys.size() - 1) << "one Return, last";
  EXPECT_TRUE(app.lines().filter(QStringLiteral("Return not pressed")).isEmpty()) << app.report();
  EXPECT_TRUE(app.terminate()) << app.report();
}

// A microphone that hears silence only: nothing is typed, and the app says that no speech was
// heard and from which input device.
TEST_F(DictationAppTest, ADictationOfSilenceSaysNoSpeechWasHeard) {
  const auto started = startReadyApp(QStringLiteral("live"));
  ASSERT_TRUE(started);
  RunningApp& app = *started;
  testing_x11::X11TestWindow front;
  const QString prefix = QStringLiteral("[Quillo] No speech heard (input device: ");

  const xcb_window_t pill = startListening(app);
  ASSERT_NE(pill, static_cast<xcb_window_t>(XCB_NONE)) << "no indicator\n" << app.report();
  constexpr int kSilenceMs = 1500;  // well past the half second a dictation needs
  QDeadlineTimer silence(kSilenceMs);
  app.waitUntil([&] { return silence.hasExpired(); });
  ASSERT_TRUE(stopDictation(app)) << app.report();

  const QStringList said = app.lines().filter(prefix);
  ASSERT_EQ(said.size(), 1) << app.report();
  const QString device = said.front().mid(prefix.size()).chopped(1);
  EXPECT_TRUE(said.front().endsWith(QLatin1Char(')')));
  EXPECT_FALSE(device.isEmpty());
  EXPECT_NE(device, QStringLiteral("unknown")) << "the device has a name";
  EXPECT_TRUE(testing_x11::typedText(front.collect()).empty());
  EXPECT_TRUE(app.terminate()) << app.report();
}

}  // namespace
}  // namespace quillo
