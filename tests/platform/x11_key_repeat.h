#pragma once
// The X server's key repeat, on and quick, for one scope: a key held a few tenths of a second
// repeats many times over. The rate and the repeat's state before are given back at its end.
//
//   testing_x11::QuickKeyRepeat quick(window.display());
//   window.fakeKey(XK_F5, true); /* 400 ms */ window.fakeKey(XK_F5, false);

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace testing_x11 {

class QuickKeyRepeat {
 public:
  explicit QuickKeyRepeat(Display* display) : display_(display) {
    XKeyboardState state;
    XGetKeyboardControl(display_, &state);
    wasOn_ = state.global_auto_repeat == AutoRepeatModeOn;
    XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay_, &interval_);
    constexpr unsigned kDelayMs = 30;
    constexpr unsigned kIntervalMs = 20;
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, kDelayMs, kIntervalMs);
    XAutoRepeatOn(display_);
    XSync(display_, False);
  }
  ~QuickKeyRepeat() {
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay_, interval_);
    if (!wasOn_) XAutoRepeatOff(display_);
    XSync(display_, False);
  }
  QuickKeyRepeat(const QuickKeyRepeat&) = delete;
  QuickKeyRepeat& operator=(const QuickKeyRepeat&) = delete;

 private:
  Display* display_;
  bool wasOn_ = true;
  unsigned delay_ = 0;
  unsigned interval_ = 0;
};

}  // namespace testing_x11
