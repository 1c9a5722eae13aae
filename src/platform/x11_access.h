#pragma once
// Whether Quillo may watch the keyboard and type into other applications.
//
// On X11 there is no per-application permission to ask for: a client that can open the display
// can grab keys and, when the server offers the XTest extension, post synthetic key events.
// "Granted" therefore means: the display named by $DISPLAY opens, and both XTest (typing) and
// XInput 2 (keyboard listening) are present. Without a display (Wayland-only session, headless
// run) or without either extension the answer is false; the check never crashes and never
// leaves a connection open.

namespace platform {

// What the display offers. A running X server gains no extension, so only a display that did
// not open may still change its answer.
struct X11InputAccess {
  bool displayOpens = false;
  bool hasXTest = false;
  bool hasXInput2 = false;

  bool granted() const { return displayOpens && hasXTest && hasXInput2; }
};

X11InputAccess x11InputAccess();

}  // namespace platform
