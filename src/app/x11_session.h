#pragma once
// Whether Quillo can start on this desktop, asked before Qt starts.
//
// Quillo hears and types through X11 and places its indicator itself, which Wayland-native
// windows cannot do, so it always runs on an X server (XWayland included). Qt's X11 platform
// ends the process with an abort when the server cannot be reached; this check turns that
// case, and a missing $DISPLAY, into one clear line and an ordinary exit.
//
//   if (auto problem = x11SessionProblem()) { printLine(*problem); return 1; }

#include <memory>
#include <optional>
#include <string>

namespace quillo {

// nullopt when the display named by $DISPLAY accepts a connection; otherwise the "[Quillo] "
// line that explains why Quillo cannot run here. Leaves no connection open.
std::optional<std::string> x11SessionProblem();

// Quillo's claim to a display: one Quillo per X display, because a second one could grab no
// shortcut (the first holds its keys) and would only dock a second, useless icon. The claim is
// an X selection owned by a connection of its own, so the server drops it when the process
// ends, however it ends.
//
//   std::unique_ptr<InstanceClaim> claim = InstanceClaim::take();
//   if (!claim) { printLine(kAlreadyRunningLine); return 1; }   // hold `claim` until exit
class InstanceClaim {
 public:
  // The claim, or null when another Quillo holds it (or the display cannot be reached).
  static std::unique_ptr<InstanceClaim> take();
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
