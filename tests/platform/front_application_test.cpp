#include "platform/front_application.h"

// gtest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <stdexcept>
#include <vector>

namespace platform {
namespace {

// A display connection that can publish an active window the way a window manager does.
class FakeWindowManager {
 public:
  FakeWindowManager() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    active_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  }
  ~FakeWindowManager() {
    XDeleteProperty(display_, root(), active_);
    for (Window w : windows_) XDestroyWindow(display_, w);
    XCloseDisplay(display_);
  }

  Window makeWindow(const char* instance, const char* className) {
    Window w = XCreateSimpleWindow(display_, root(), 0, 0, 1, 1, 0, 0, 0);
    if (instance != nullptr) {
      XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
      XSetClassHint(display_, w, &hint);
    }
    windows_.push_back(w);
    XSync(display_, False);
    return w;
  }
  void setActive(Window w) {
    unsigned long value = w;
    XChangeProperty(display_, root(), active_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(display_, False);
  }
  void clearActive() {
    XDeleteProperty(display_, root(), active_);
    XSync(display_, False);
  }

 private:
  Window root() const { return DefaultRootWindow(display_); }
  Display* display_;
  Atom active_;
  std::vector<Window> windows_;
};

TEST(FrontApplicationTest, NamesTheActiveWindowsClass) {
  FakeWindowManager wm;
  Window w = wm.makeWindow("xterm", "XTerm");
  wm.setActive(w);
  auto app = frontApplication();
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->window, w);
  EXPECT_EQ(app->instanceName, "xterm");
  EXPECT_EQ(app->className, "XTerm");
}

TEST(FrontApplicationTest, AbsentWithoutAnActiveWindowOrClass) {
  FakeWindowManager wm;
  wm.clearActive();
  EXPECT_FALSE(frontApplication().has_value());

  wm.setActive(wm.makeWindow(nullptr, nullptr));  // no WM_CLASS
  EXPECT_FALSE(frontApplication().has_value());

  constexpr Window kNoSuchWindow = 0x7ffffff0;  // a stale id: the window is gone
  wm.setActive(kNoSuchWindow);
  EXPECT_FALSE(frontApplication().has_value());
}

}  // namespace
}  // namespace platform
