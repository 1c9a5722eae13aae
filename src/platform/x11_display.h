#pragma once
// Shared plumbing of the X11 services (key grabs, typing, front application, access check):
// an owning display connection, a scoped trap for protocol errors, and the server's modifier
// layout. Not meant for callers outside the platform layer.
//
// Xlib's default error handler ends the process on any protocol error, such as a window that
// vanished between two requests or a key another client already grabbed. `openDisplay()`
// replaces it once per process with one that records the error for the thread that made the
// request, so each service can check its requests with an `X11ErrorTrap`:
//
//   auto display = internal::openDisplay();          // null without $DISPLAY or a server
//   internal::X11ErrorTrap trap(display.get());
//   XGrabKey(display.get(), ...);
//   if (trap.failed()) ...                            // syncs, then reports errors since the trap
//
// A Display is used by one thread at a time; the error records are per thread to match.
// Xlib's own headers stay out of this header (their macros clash with other code).

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct _XDisplay;
union _XEvent;

namespace platform::internal {

struct DisplayCloser {
  void operator()(_XDisplay* display) const;
};
using DisplayPtr = std::unique_ptr<_XDisplay, DisplayCloser>;

// A new connection to the display named by $DISPLAY, or null.
DisplayPtr openDisplay();

// The XInput opcode when the server offers XInput 2.`minor` or later, else -1. A connection
// keeps the version it announced first: ask once per connection.
int xinput2Opcode(_XDisplay* display, int minor);

// The connection that typing and the focus watch share (main thread). On one connection the
// check of where keys go and the keys it allows reach the server in the order they were made,
// and a server grab can hold both together. The keys typed while the watch listens are noted,
// so that it can tell them from the user's own among the key presses it hears.
struct KeyboardConnection {
  DisplayPtr display;
  bool noteKeys = false;                 // the watch listens: note each key pressed
  std::deque<std::uint8_t> pressedKeys;  // key codes pressed, oldest first, not yet heard back
  int serverGrabs = 0;                   // nesting depth of ServerHold
  // The XInput opcode (-1 without XInput 2.2) and the XTest keyboards, asked once: the server
  // does not change them, and the library keeps what each query answers until the end.
  int xinputOpcode = kNotAskedYet;
  std::vector<int> xtestKeyboards;
  static constexpr int kNotAskedYet = -2;
  // The key codes the typist maps itself, and whether the symbols of any other code changed
  // since the typist last read the keyboard map (noted wherever a mapping change is read).
  std::vector<std::uint8_t> borrowedCodes;
  bool keymapChanged = false;
  // The keyboard extension's event type on this connection once its news of map changes is
  // asked for (`hearMapChanges()`); -1 without the extension.
  int xkbEventType = kNotAskedYet;
  void hearMapChanges();
  // Notes the change of the keyboard map that `event` reports (a mapping event of the core
  // protocol or of the keyboard extension) and brings Xlib's copy of the map up to date; false
  // for any other event.
  bool noteMappingEvent(_XEvent& event);
  // Whether `event` is one `noteMappingEvent()` takes.
  bool isMappingEvent(const _XEvent& event) const;

 private:
  // Notes a change of the symbols of `count` codes from `firstCode`; false when all of them
  // are borrowed codes.
  bool noteMappingChange(int firstCode, int count);
};
// The shared connection while anyone holds it, or a new one; null without a display.
std::shared_ptr<KeyboardConnection> keyboardConnection();

// Holds the server for this connection alone while in scope: no other client's request (a
// change of focus, a keyboard grab) is carried out meanwhile. Nests; keep it short.
class ServerHold {
 public:
  explicit ServerHold(KeyboardConnection& connection);
  ~ServerHold();
  ServerHold(const ServerHold&) = delete;
  ServerHold& operator=(const ServerHold&) = delete;

 private:
  KeyboardConnection& connection_;
};

class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(_XDisplay* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits until the server has handled every request so far; true when any of those made
  // since the trap was set (or last checked) failed. Resets the record.
  bool failed();
  // Error code of the latest failure seen by the last `failed()` (0 when none).
  int errorCode() const { return errorCode_; }

 private:
  _XDisplay* display_;
  unsigned long errorsBefore_;
  int errorCode_ = 0;
};

// Core modifier masks (ShiftMask, Mod1Mask, ...) of the modifiers Quillo speaks of, looked up
// in the server's modifier map; standard masks where a key is not mapped.
struct ModifierMasks {
  unsigned shift = 0;
  unsigned control = 0;
  unsigned alt = 0;
  unsigned super = 0;
  unsigned numLock = 0;
  unsigned capsLock = 0;
};
ModifierMasks modifierMasks(_XDisplay* display);

}  // namespace platform::internal
