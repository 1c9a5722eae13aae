/*
 * Opens a short-lived display connection, asks it about both extensions and reports the answers in
 * one value.
 */
#include "platform/x11_access.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/x11_display.h"

namespace platform {
namespace internal {
namespace {

// Keyboard listening needs XInput 2.0 or later.
constexpr int kXInputMinor = 0;

bool hasXTest(Display* display) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == True;
}

bool hasXInput2(Display* display) {
  return xinput2Opcode(display, kXInputMinor) >= 0;
}

}  // namespace
}  // namespace internal

X11InputAccess x11InputAccess() {
  internal::DisplayPtr display = internal::openDisplay();
  // The extension queries need a live connection; without one all three answers stay false.
  if (!display) return {};
  // `display` closes the connection on return, after both queries have run.
  return {true, internal::hasXTest(display.get()), internal::hasXInput2(display.get())};
}

}  // namespace platform
