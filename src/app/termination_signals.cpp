#include "app/termination_signals.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <array>
#include <csignal>

namespace quillo {
namespace internal {
namespace {

// [0] is written by the handler, [1] read on the main thread. One pair per process.
std::array<int, 2> gSignalSockets{-1, -1};
constexpr std::array<int, 2> kQuitSignals{SIGINT, SIGTERM};

extern "C" void onQuitSignal(int) {
  const char byte = 1;
  // Nothing to do on failure inside a signal handler; a full socket already holds a wake-up.
  [[maybe_unused]] const ssize_t written = ::write(gSignalSockets[0], &byte, sizeof byte);
}

}  // namespace
}  // namespace internal

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  if (internal::gSignalSockets[0] < 0 &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                   internal::gSignalSockets.data()) != 0) {
    return;  // no quit by signal then; the menu still quits
  }
  notifier_ = std::make_unique<QSocketNotifier>(internal::gSignalSockets[1], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
    char buffer[16];
    while (::read(internal::gSignalSockets[1], buffer, sizeof buffer) > 0) {
    }
    if (onSignal_) onSignal_();
  });
  struct sigaction action {};
  action.sa_handler = internal::onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : internal::kQuitSignals) ::sigaction(sig, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  for (int sig : internal::kQuitSignals) std::signal(sig, SIG_DFL);
}

}  // namespace quillo
