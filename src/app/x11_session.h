#pragma once
// Whether Quillo can start on this desktop, asked before Qt starts.
//
// Quillo hears and types through X11 and places its indicator itself, which Wayland-native
// windows cannot do, so it always runs on an X server (XWayland included). Qt's X11 platform
// ends the process with an abort when the server cannot be reached; the claim below turns
// that case, and a missing $DISPLAY, into one clear line and an ordinary exit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillo {

// Quillo's claim to a display: one Quillo per X display, because a second one could grab no
// shortcut (the first holds its keys) and would only dock a second, useless icon. The claim is
// an X selection owned by a connection of its own, so the server drops it when the process
// ends, however it ends. That connection is the process's first: a connection opened and
// closed before it would leave a server with no other client to reset itself, and the claim
// would meet a server going down.
//
//   InstanceClaim::Outcome outcome = InstanceClaim::take();
//   if (!outcome.claim) { printLine(outcome.problem); return 1; }   // hold the claim until exit
class InstanceClaim {
 public:
  // Why the display is not Quillo's to take.
  enum class Failure {
    none,            // the claim was taken
    noDisplay,       // $DISPLAY is not set
    cannotOpen,      // no X server could be reached there
    connectionLost,  // the server closed the connection on the way
    noScreen,        // the server has no screen
    alreadyRunning,  // another Quillo holds the display
  };
  struct Outcome {
    std::unique_ptr<InstanceClaim> claim;  // null when the display is not Quillo's to take
    Failure failure = Failure::none;
    // Without a claim, the "[Quillo] " line that says why: kAlreadyRunningLine only when
    // another Quillo holds it; no $DISPLAY, a display that cannot be opened or a connection
    // lost on the way are told as such.
    std::string problem;
  };
  // Waits between two tries at a server that closed the connection (see take()).
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // A server whose last client just left resets itself and closes the connections that reach
  // it meanwhile: while something listens at the display, a closed connection is tried again,
  // a few times, `pause` apart (default: sleeping). A display nothing listens on is told at once.
  // All the while, SIGPIPE is held off the calling thread (see platform/sigpipe_hold.h), `pause`
  // included.
  static Outcome take(const Pause& pause = {});
  struct Connection;  // the connection that owns the selection
  explicit InstanceClaim(std::unique_ptr<Connection> connection);
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

 private:
  std::unique_ptr<Connection> connection_;
};

inline constexpr const char* kAlreadyRunningLine =
    "[Quillo] Quillo is already running on this display";

}  // namespace quillo
