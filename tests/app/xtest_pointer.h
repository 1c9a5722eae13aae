#pragma once
// The real pointer of the X display, moved and clicked through XTest, as a user would: the
// server delivers the events with its own grabs and timing, which synthetic events lack.
//
//   XTestPointer pointer;          // connects to $DISPLAY
//   pointer.press(1, 4, 4);        // left button down at (4, 4) on the screen
//   pointer.release(1);

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillo::testing {

class XTestPointer {
 public:
  XTestPointer() {
    // Other tests of this program use Xlib from several threads; the library must be told
    // before its first use, whichever test comes first.
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
  }
  ~XTestPointer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XTestPointer(const XTestPointer&) = delete;
  XTestPointer& operator=(const XTestPointer&) = delete;

  bool valid() const { return display_ != nullptr; }

  void press(unsigned button, int x, int y) {
    XTestFakeMotionEvent(display_, kCurrentScreen, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XSync(display_, False);
  }
  void release(unsigned button) {
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  static constexpr int kCurrentScreen = -1;  // XTest's "the screen the pointer is on"
  Display* display_ = nullptr;
};

}  // namespace quillo::testing
