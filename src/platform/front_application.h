#pragma once
// Which application is in front: the window the window manager names as active
// (_NET_ACTIVE_WINDOW on the root window) and the WM_CLASS of that window. The class name
// ("XTerm", "kitty", "Gnome-terminal") identifies the program the way a bundle identifier
// does elsewhere; the instance name is the program's own resource name ("xterm").
//
//   if (auto app = platform::frontApplication()) use(app->className);
//
// Without a window manager publishing the active window (a bare X server), the front window is
// the top-level window holding the keyboard focus, or the one under the pointer when the focus
// follows the pointer: where typed keys go.
//
// Absent when there is no display, no front window, or the window carries no class; a window
// that vanishes while being asked is absent too, never an error.

#include <optional>
#include <string>

namespace platform {

struct FrontApplication {
  unsigned long window = 0;  // the X window id of the active window
  std::string instanceName;  // first WM_CLASS string
  std::string className;     // second WM_CLASS string
};

std::optional<FrontApplication> frontApplication();

}  // namespace platform
