#pragma once
// Quitting on SIGINT and SIGTERM the way the menu's "Quit Quillo" does, so the shortcut's
// grabs are released when the session ends or the user presses Ctrl+C in a terminal.
//
// The signal handler only writes a byte to a socket pair (async-signal-safe); a socket
// notifier on the main event loop reads it and calls `onSignal` there.
//
//   TerminationSignals quitSignals([&] { delegate.quitApp(); });

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace quillo {

class TerminationSignals {
 public:
  // Installs the handlers (main thread, after the application object exists).
  explicit TerminationSignals(std::function<void()> onSignal);
  // Restores the default handlers.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::function<void()> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillo
