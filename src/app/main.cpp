// Entry point of the tray application: no main window, no taskbar entry, no command line
// (only --help).
#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QTimer>
#include <QWindow>
#include <QtGlobal>
#include <clocale>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    "usage: quillo\n"
    "Starts Quillo in the system tray of the X11 session: press the shortcut (F5 by default),\n"
    "speak, press it again, and the speech is typed into the window in front. The tray menu\n"
    "chooses the model, mode, language and shortcut; the choices are kept in\n"
    "~/.config/quillo/quillo.conf ($XDG_CONFIG_HOME/quillo/quillo.conf when set). A model\n"
    "missing from ~/Documents/modelhub ($XDG_DOCUMENTS_DIR in place of ~/Documents when set)\n"
    "is downloaded from the hub at MH_ENDPOINT (default https://modelhub.co). README.md says\n"
    "more.\n";

// Quillo takes no arguments but --help: anything else is refused before the display is touched.
constexpr int kExitUsage = 2;

bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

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
  if (argc > 1) {
    std::fprintf(stderr, "quillo: unknown argument '%s': quillo takes none (see quillo --help)\n",
                 argv[1]);
    return kExitUsage;
  }
  // Quillo runs on the X server (see x11_session.h), also where the session asks Qt apps for
  // Wayland; only another platform named outright is kept (tests choose the offscreen one).
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  std::unique_ptr<quillo::InstanceClaim> claim;  // held until the process ends
  if (platform.isEmpty() || platform.contains("xcb") || platform.contains("wayland")) {
    quillo::InstanceClaim::Outcome outcome = quillo::InstanceClaim::take();
    if (!outcome.claim) {
      quillo::printLine(outcome.problem);
      return kExitCannotClaimDisplay;
    }
    claim = std::move(outcome.claim);
    qputenv("QT_QPA_PLATFORM", "xcb");
  }

  QApplication app(argc, argv);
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
