#pragma once
// The real pointer and keyboard of the X display, worked through XTest as a user would: the
// server delivers the events with its own grabs and timing, which synthetic events lack.
//
//   XTestInput input;                          // connects to $DISPLAY
//   input.press(1, 4, 4);                      // left button down at (4, 4) on the screen
//   input.release(1);
//   input.moveTo(40, 40);                      // the pointer moves on
//   input.chord({XK_Control_L, XK_q});         // Control+Q

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <iterator>

namespace quillo::testing {

class XTestInput {
 public:
  XTestInput() {
    // Other tests of this program use Xlib from several threads; the library must be told
    // before its first use, whichever test comes first.
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
  }
  ~XTestInput() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  bool valid() const { return display_ != nullptr; }

  void press(unsigned button, int x, int y) {
    XTestFakeMotionEvent(display_, kCurrentScreen, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XSync(display_, False);
  }
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, kCurrentScreen, x, y, CurrentTime);
    XSync(display_, False);
  }
  void release(unsigned button) {
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
  }

  // Presses the keys in order and releases them in reverse order.
  void chord(std::initializer_list<KeySym> keys) {
    for (KeySym key : keys) fakeKey(key, True);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) fakeKey(*it, False);
    XSync(display_, False);
  }

 private:
  void fakeKey(KeySym key, Bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), down, CurrentTime);
  }

  static constexpr int kCurrentScreen = -1;  // XTest's "the screen the pointer is on"
  Display* display_ = nullptr;
};

}  // namespace quillo::testing
