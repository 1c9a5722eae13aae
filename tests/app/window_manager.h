#pragma once
// A window manager (Openbox) on the test's X display for the scope of one test, as a desktop
// has one: it frames, places and focuses windows and holds its own key grabs.
//
//   WindowManager wm;
//   if (!wm.running()) GTEST_SKIP() << "no window manager";
//
// Ready once it has announced itself on the root window (_NET_SUPPORTING_WM_CHECK); stopped
// and reaped on destruction, which hands its windows back to the root window.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>

#include "support/child_process.h"

namespace quillo::testing {

class WindowManager {
 public:
  WindowManager() {
    forgetEarlierAnnouncement();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const Atom check = XInternAtom(display, kAnnouncement, False);
    if (process_.start({.arguments = {"openbox", "--sm-disable"}})) {
      // It ends at once when it gives up (another one runs?).
      process_.waitUntil([&] { return announced(display, check); }, kStartTimeout);
    }
    XCloseDisplay(display);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool running() const { return process_.running(); }

 private:
  static constexpr const char* kAnnouncement = "_NET_SUPPORTING_WM_CHECK";
  static constexpr std::chrono::seconds kStartTimeout{20};

  // A window manager that ended may leave its announcement behind.
  static void forgetEarlierAnnouncement() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XDeleteProperty(display, DefaultRootWindow(display),
                    XInternAtom(display, kAnnouncement, False));
    XCloseDisplay(display);
  }
  static bool announced(Display* display, Atom check) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        items == 1;
    if (data != nullptr) XFree(data);
    return found;
  }

  quillo_test::ChildProcess process_;
};

}  // namespace quillo::testing
