// Entry point of the tray application: no main window, no taskbar entry, no command line of
// its own (only --help; Qt's own options, such as -platform and -display, are Qt's).
#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWindow>
#include <QtGlobal>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_delegate.h"
#include "app/console.h"
#include "app/termination_signals.h"
#include "app/x11_session.h"
#include "platform/x11_focus_watch.h"

namespace {

// The display is not Quillo's to take (none, unreachable, or another Quillo holds it); the
// line printed tells which.
constexpr int kExitCannotClaimDisplay = 1;

constexpr const char* kUsage =
    "usage: quillo [Qt options]\n"
    "Starts Quillo in the system tray of the X11 session: press the shortcut (F5 by default),\n"
    "speak, press it again, and the speech is typed into the window in front. The tray menu\n"
    "chooses the model, mode, language and shortcut; the choices are kept in\n"
    "~/.config/quillo/quillo.conf ($XDG_CONFIG_HOME/quillo/quillo.conf when set). A model\n"
    "missing from ~/Documents/modelhub ($XDG_DOCUMENTS_DIR in place of ~/Documents when set)\n"
    "is downloaded from the hub at MH_ENDPOINT (default https://modelhub.co). README.md says\n"
    "more. Qt's own options (-platform NAME, -display DISPLAY, -style NAME, ...) are taken as\n"
    "by every Qt program.\n";

// Quillo takes no arguments of its own but --help (answered before the display is touched):
// what Qt does not take as its own options is refused.
constexpr int kExitUsage = 2;

bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

// Qt's options that decide where Quillo runs, read as Qt reads them: -platform NAME, and
// -display NAME (which Qt's X11 platform takes), each also with two dashes; the last one
// counts.
struct QtPlacement {
  std::optional<std::string> platform;
  int platformAt = 0;  // where the platform's name is in argv (0: none)
  std::optional<std::string> display;
};

QtPlacement qtPlacement(int argc, char** argv) {
  QtPlacement placement;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option.starts_with("--")) option.remove_prefix(1);
    if (option == "-platform") {
      // Qt takes the option also when no name follows it.
      if (++i < argc) {
        placement.platform = argv[i];
        placement.platformAt = i;
      }
    } else if (option == "-display" && i + 1 < argc) {
      placement.display = argv[++i];
    }
  }
  return placement;
}

// Qt's messages while it starts and takes its options (such as a note on the runtime
// folder) are held until the arguments are known to be good, so that a refusal is the one
// line printed. A fatal message is never held: the process ends with it.
class HeldQtMessages {
 public:
  HeldQtMessages() { state().previous = qInstallMessageHandler(&hold); }
  ~HeldQtMessages() { release(); }
  HeldQtMessages(const HeldQtMessages&) = delete;
  HeldQtMessages& operator=(const HeldQtMessages&) = delete;

  // Qt's own handling again, after the held messages.
  void release() {
    const QtMessageHandler handler = state().previous.exchange(nullptr);
    if (handler == nullptr) return;
    qInstallMessageHandler(handler);
    replay(handler);
  }
  // Qt's own handling again; the held messages are dropped.
  void drop() {
    take();
    release();
  }

 private:
  struct Message {
    QtMsgType type;
    std::string category;
    QString text;
  };
  struct State {
    std::atomic<QtMessageHandler> previous = nullptr;  // Qt's handler while messages are held
    std::mutex mutex;
    std::vector<Message> held;
  };
  static State& state() {
    static State shared;
    return shared;
  }
  static std::vector<Message> take() {
    std::lock_guard lock(state().mutex);
    return std::exchange(state().held, {});
  }
  // Hands the held messages to `handler`, in the order they came.
  static void replay(QtMessageHandler handler) {
    for (const Message& message : take()) {
      handler(message.type, QMessageLogContext(nullptr, 0, nullptr, message.category.c_str()),
              message.text);
    }
  }
  static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const QtMessageHandler handler = state().previous;
    if (type == QtFatalMsg && handler != nullptr) {
      replay(handler);
      handler(type, context, text);
      return;
    }
    std::lock_guard lock(state().mutex);
    state().held.push_back({type, context.category != nullptr ? context.category : "", text});
  }
};

// Quillo's own windows (the indicator, the tray icon, the menus) get their clicks through Qt;
// the focus watch hears every click raw, and is told these so it does not take them for clicks
// in the window a dictation types into.
class OwnClicks final : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Each press reaches its window first, and then its widgets: noted once.
    if (event->type() == QEvent::MouseButtonPress && qobject_cast<QWindow*>(watched) != nullptr) {
      platform::X11FocusWatch::noteOwnClick(static_cast<QMouseEvent*>(event)->timestamp());
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (asksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Quillo runs on the X server (see x11_session.h), also where the session asks Qt apps for
  // Wayland; only another platform named outright (in the environment or with -platform) is
  // kept (tests choose the offscreen one).
  const QtPlacement placement = qtPlacement(argc, argv);
  const std::string platform =
      placement.platform ? *placement.platform : qgetenv("QT_QPA_PLATFORM").toStdString();
  // What Qt reads: the arguments, with the platform's name as Quillo settles it.
  std::vector<char*> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  static char xcb[] = "xcb";
  std::unique_ptr<quillo::InstanceClaim> claim;  // held until the process ends
  if (platform.empty() || platform.find("xcb") != std::string::npos ||
      platform.find("wayland") != std::string::npos) {
    // Quillo's own connections (the claim, the shortcut, typing) go to the display Qt uses.
    if (placement.display) setenv("DISPLAY", placement.display->c_str(), 1);
    quillo::InstanceClaim::Outcome outcome = quillo::InstanceClaim::take();
    if (!outcome.claim) {
      quillo::printLine(outcome.problem);
      return kExitCannotClaimDisplay;
    }
    claim = std::move(outcome.claim);
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (placement.platformAt > 0) arguments[static_cast<std::size_t>(placement.platformAt)] = xcb;
  }

  // Qt takes its own options out of the arguments; what is left is not Quillo's either.
  int qtArgc = argc;
  HeldQtMessages heldQtMessages;
  QApplication app(qtArgc, arguments.data());
  if (qtArgc > 1) {
    heldQtMessages.drop();
    std::fprintf(
        stderr,
        "quillo: unknown argument '%s': quillo takes no arguments of its own (see quillo --help)\n",
        arguments[1]);
    return kExitUsage;
  }
  heldQtMessages.release();
  // Qt has adopted the environment's locale for the C library; numbers the app and its
  // libraries write and read (files, JSON, logs, messages) keep their "." whatever the
  // user's language. Texts and character classes still follow the user's locale.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("Quillo"));
  // The app lives in the tray: closing the indicator or a menu must not end it.
  app.setQuitOnLastWindowClosed(false);
  OwnClicks ownClicks;
  app.installEventFilter(&ownClicks);

  quillo::AppDelegate delegate(quillo::AppDelegate::defaultDependencies());
  quillo::TerminationSignals quitSignals([&delegate] { delegate.quitApp(); });
  // Runs once the event loop is up, as "launching finished".
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  app.exec();
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds (tests): fontconfig and D-Bus keep caches until exit, and the C library
// keeps the name of a mixed locale (set once, at start-up) where the checker cannot see it;
// not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:__argz_add_sep\n";
}
#endif
