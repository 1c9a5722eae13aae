#include "platform/x11_focus_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/x11_display.h"

namespace platform {
namespace internal {
namespace {

// Where typed keys go now: the focus window, or the top-level window under the pointer when the
// focus follows the pointer; window 0 when they go nowhere.
struct KeyTarget {
  Window window = 0;
  bool followsPointer = false;
};

KeyTarget keyTarget(Display* display) {
  Window focus = None;
  int revertTo = 0;
  XGetInputFocus(display, &focus, &revertTo);
  if (focus == None) return {};
  const Window root = DefaultRootWindow(display);
  if (focus != PointerRoot && focus != root) return {focus, false};
  Window pointerRoot = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned buttons = 0;
  X11ErrorTrap trap(display);
  if (XQueryPointer(display, root, &pointerRoot, &child, &rootX, &rootY, &x, &y, &buttons) ==
          False ||
      trap.failed()) {
    return {};
  }
  return {child, true};
}

// A focus that left `window` for good: not one lent to a grab (a shortcut's key going down, a
// menu) and given back, and not the pointer's share of a focus held elsewhere.
bool leaves(const XEvent& event, Window window) {
  if (event.type != FocusOut || event.xfocus.window != window) return false;
  const XFocusChangeEvent& change = event.xfocus;
  return (change.mode == NotifyNormal || change.mode == NotifyWhileGrabbed) &&
         change.detail != NotifyPointer;
}

// Buttons 1 to 3 set the caret, select or paste where they are pressed; higher ones scroll.
constexpr int kLastCaretButton = 3;

// The XInput opcode, or -1 without XInput 2.2 (whose raw events reach each client that asks,
// beside the window's own).
int xinputOpcode(Display* display) {
  int opcode = 0, firstEvent = 0, firstError = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError)) return -1;
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success) return -1;
  return opcode;
}

// Starts or stops hearing every pointer button pressed on the display, whichever window gets it.
void hearButtonPresses(Display* display, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

// A press of a button that may move the caret or change the text where it points.
bool pressesCaretButton(Display* display, XEvent& event, int opcode) {
  if (event.type != GenericEvent || event.xcookie.extension != opcode) return false;
  if (!XGetEventData(display, &event.xcookie)) return false;
  bool pressed = false;
  if (event.xcookie.evtype == XI_RawButtonPress) {
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    pressed = raw->detail >= 1 && raw->detail <= kLastCaretButton;
  }
  XFreeEventData(display, &event.xcookie);
  return pressed;
}

}  // namespace
}  // namespace internal

struct X11FocusWatch::Impl {
  internal::DisplayPtr display;
  Window marked = 0;
  bool watched = false;  // focus events of `marked` are selected
  bool left = false;     // `marked` lost the focus, or a click came, since it was marked
  int xiOpcode = -1;     // raw button presses are selected under this XInput opcode

  // Reads the events that arrived; notes a departure of the marked window, and a click, which
  // may have moved the caret inside it.
  void drainEvents() {
    Display* dpy = display.get();
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (watched && internal::leaves(event, marked)) left = true;
      if (marked != 0 && internal::pressesCaretButton(dpy, event, xiOpcode)) left = true;
    }
  }
};

std::unique_ptr<X11FocusWatch> X11FocusWatch::open() {
  internal::DisplayPtr display = internal::openDisplay();
  if (!display) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = std::move(display);
  impl->xiOpcode = internal::xinputOpcode(impl->display.get());
  return std::unique_ptr<X11FocusWatch>(new X11FocusWatch(std::move(impl)));
}

X11FocusWatch::X11FocusWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11FocusWatch::~X11FocusWatch() = default;

void X11FocusWatch::mark() {
  Display* dpy = impl_->display.get();
  internal::X11ErrorTrap trap(dpy);
  if (impl_->watched) XSelectInput(dpy, impl_->marked, NoEventMask);  // may be gone: trapped
  impl_->watched = false;
  impl_->left = false;
  if (impl_->xiOpcode >= 0) internal::hearButtonPresses(dpy, true);
  const internal::KeyTarget target = internal::keyTarget(dpy);
  impl_->marked = target.window;
  // A focus that follows the pointer sends no focus events as the pointer moves: there the
  // window under the pointer is compared at every check instead.
  if (target.window != 0 && !target.followsPointer) {
    XSelectInput(dpy, impl_->marked, FocusChangeMask);
    impl_->watched = true;
  }
  if (trap.failed()) {  // the window went away on the way
    impl_->marked = 0;
    impl_->watched = false;
  }
  // Every event so far predates the mark.
  XSync(dpy, True);
}

void X11FocusWatch::release() {
  Display* dpy = impl_->display.get();
  internal::X11ErrorTrap trap(dpy);
  if (impl_->watched) XSelectInput(dpy, impl_->marked, NoEventMask);  // may be gone: trapped
  if (impl_->xiOpcode >= 0) internal::hearButtonPresses(dpy, false);
  impl_->watched = false;
  impl_->left = false;
  impl_->marked = 0;
  XSync(dpy, True);  // what was heard is of no use now
}

bool X11FocusWatch::unchanged() {
  if (impl_->marked == 0) return false;
  // The reply of this round trip comes after every event the server sent before it.
  const Window now = internal::keyTarget(impl_->display.get()).window;
  impl_->drainEvents();
  return !impl_->left && now == impl_->marked;
}

}  // namespace platform
