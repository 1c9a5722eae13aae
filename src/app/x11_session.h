#pragma once
// Whether Quillo can start on this desktop, asked before Qt starts.
//
// Quillo hears and types through X11 and places its indicator itself, which Wayland-native
// windows cannot do, so it always runs on an X server (XWayland included). Qt's X11 platform
// ends the process with an abort when the server cannot be reached; this check turns that
// case, and a missing $DISPLAY, into one clear line and an ordinary exit.
//
//   if (auto problem = x11SessionProblem()) { printLine(*problem); return 1; }

#include <optional>
#include <string>

namespace quillo {

// nullopt when the display named by $DISPLAY accepts a connection; otherwise the "[Quillo] "
// line that explains why Quillo cannot run here. Leaves no connection open.
std::optional<std::string> x11SessionProblem();

}  // namespace quillo
