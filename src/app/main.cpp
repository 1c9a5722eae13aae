// Entry point of the tray application: no main window, no taskbar entry, no command line.
#include <QApplication>
#include <QTimer>
#include <QtGlobal>

#include "app/app_delegate.h"
#include "app/console.h"
#include "app/termination_signals.h"

namespace {

constexpr int kExitNoDisplay = 1;

}  // namespace

int main(int argc, char** argv) {
  // Quillo hears and types through X11, and places its indicator itself, which Wayland-native
  // windows cannot do: run on the X server (XWayland included) unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
      quillo::printLine(
          "[Quillo] No X11 display (DISPLAY is not set): Quillo needs an X11 desktop session; "
          "Wayland-native sessions are not supported.");
      return kExitNoDisplay;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillo"));
  // The app lives in the tray: closing the indicator or a menu must not end it.
  app.setQuitOnLastWindowClosed(false);

  quillo::AppDelegate delegate(quillo::AppDelegate::defaultDependencies());
  quillo::TerminationSignals quitSignals([&delegate] { delegate.quitApp(); });
  // Runs once the event loop is up, as "launching finished".
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  app.exec();
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds (tests): fontconfig and D-Bus keep caches until exit; not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif
