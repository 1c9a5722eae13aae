#pragma once
// A key combination another X client holds, as a window manager's binding does: a passive grab
// on the root window, taken first, so a later grab of the same keys fails for real. Held from
// construction until release() or the end of the object.
//
//   HeldKeys altSpace(XK_space, Mod1Mask);   // Alt+Space is someone else's now
//   ...
//   altSpace.release();                      // and free again

#include <X11/Xlib.h>

namespace quillo::testing {

class HeldKeys {
 public:
  HeldKeys(KeySym keysym, unsigned modifiers) : modifiers_(modifiers) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    root_ = DefaultRootWindow(display_);
    keycode_ = XKeysymToKeycode(display_, keysym);
    XGrabKey(display_, keycode_, modifiers_, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
  }
  ~HeldKeys() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  bool valid() const { return display_ != nullptr; }

  void release() {
    if (display_ == nullptr) return;
    XUngrabKey(display_, keycode_, modifiers_, root_);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  Window root_ = 0;
  KeyCode keycode_ = 0;
  unsigned modifiers_ = 0;
};

}  // namespace quillo::testing
