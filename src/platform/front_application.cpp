#include "platform/front_application.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11_display.h"

namespace platform {
namespace internal {
namespace {

// Reads the single WINDOW value of `property` on `window`; 0 when absent or unreadable.
Window windowProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  constexpr long kOneValue = 1;
  constexpr int kWindowFormatBits = 32;
  X11ErrorTrap trap(display);
  const int status = XGetWindowProperty(display, window, property, 0, kOneValue, False, XA_WINDOW,
                                        &type, &format, &count, &after, &data);
  Window result = 0;
  if (status == Success && !trap.failed() && data != nullptr && type == XA_WINDOW &&
      format == kWindowFormatBits && count == 1) {
    // Xlib hands 32-bit properties back as longs.
    result = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return result;
}

// Whether `window` carries the property `property` at all (of any type).
bool hasProperty(Display* display, Window window, Atom property) {
  int count = 0;
  X11ErrorTrap trap(display);
  Atom* properties = XListProperties(display, window, &count);
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = properties[i] == property;
  if (properties != nullptr) XFree(properties);
  return found && !trap.failed();
}

// The top-level window (a child of the root) holding `window`; 0 when it is gone.
Window topLevelOf(Display* display, Window window) {
  const Window root = DefaultRootWindow(display);
  // A window tree is shallow; the bound only guards against a tree changing under us.
  constexpr int kMaxDepth = 64;
  for (int depth = 0; depth < kMaxDepth && window != 0 && window != root; ++depth) {
    Window treeRoot = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    X11ErrorTrap trap(display);
    const Status ok = XQueryTree(display, window, &treeRoot, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    if (ok == 0 || trap.failed()) return 0;
    if (parent == root) return window;
    window = parent;
  }
  return 0;
}

// Where key presses go when no window manager names an active window: the window holding the
// keyboard focus, or, when the focus follows the pointer, the window under the pointer.
Window focusedTopLevel(Display* display) {
  Window focus = 0;
  int revertTo = 0;
  XGetInputFocus(display, &focus, &revertTo);
  const Window root = DefaultRootWindow(display);
  if (focus == PointerRoot || focus == root) {
    Window pointerRoot = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned buttons = 0;
    if (XQueryPointer(display, root, &pointerRoot, &child, &rootX, &rootY, &x, &y, &buttons) ==
        False) {
      return 0;
    }
    return child;  // the root's child under the pointer: a top-level window, or none
  }
  if (focus == None) return 0;
  return topLevelOf(display, focus);
}

// The window whose class names the front application: the window manager's active window,
// else the focused one. A window manager that publishes the property but names no window
// means there is none in front.
Window frontWindow(Display* display) {
  const Window root = DefaultRootWindow(display);
  const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (activeAtom != None && hasProperty(display, root, activeAtom)) {
    return windowProperty(display, root, activeAtom);
  }
  return focusedTopLevel(display);
}

}  // namespace
}  // namespace internal

std::optional<FrontApplication> frontApplication() {
  internal::DisplayPtr display = internal::openDisplay();
  if (!display) return std::nullopt;
  Display* dpy = display.get();
  const Window active = internal::frontWindow(dpy);
  if (active == 0) return std::nullopt;

  XClassHint hint{nullptr, nullptr};
  internal::X11ErrorTrap trap(dpy);
  const Status ok = XGetClassHint(dpy, active, &hint);
  const bool failed = trap.failed();
  std::optional<FrontApplication> result;
  if (ok != 0 && !failed) {
    result = FrontApplication{active, hint.res_name ? hint.res_name : "",
                              hint.res_class ? hint.res_class : ""};
  }
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return result;
}

}  // namespace platform
