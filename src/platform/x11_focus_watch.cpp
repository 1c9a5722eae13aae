#include "platform/x11_focus_watch.h"

#include <X11/Xlib.h>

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

}  // namespace
}  // namespace internal

struct X11FocusWatch::Impl {
  internal::DisplayPtr display;
  Window marked = 0;
  bool watched = false;  // focus events of `marked` are selected
  bool left = false;     // `marked` lost the focus since it was marked

  // Reads the focus events that arrived; notes a departure of the marked window.
  void drainEvents() {
    Display* dpy = display.get();
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (watched && internal::leaves(event, marked)) left = true;
    }
  }
};

std::unique_ptr<X11FocusWatch> X11FocusWatch::open() {
  internal::DisplayPtr display = internal::openDisplay();
  if (!display) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = std::move(display);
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

bool X11FocusWatch::unchanged() {
  if (impl_->marked == 0) return false;
  // The reply of this round trip comes after every event the server sent before it.
  const Window now = internal::keyTarget(impl_->display.get()).window;
  impl_->drainEvents();
  return !impl_->left && now == impl_->marked;
}

}  // namespace platform
