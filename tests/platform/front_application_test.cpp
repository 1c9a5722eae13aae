#include "platform/front_application.h"

// gtest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/x11_private_server.h"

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

// A bare X server: no window manager publishes an active window, so the front window is the
// one typed keys go to: the focused window's top-level, or with the focus following the
// pointer, the window under it. A window manager's property, once there, decides.
TEST(FrontApplicationTest, WithoutAWindowManagerItIsTheWindowKeysGoTo) {
  testing_x11::PrivateXServer bare({});
  if (!bare.running()) GTEST_SKIP() << "no Xvfb";
  testing_x11::ScopedDisplay use(bare.display());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  constexpr int kSize = 32;  // the server's screen is 64 by 64: two windows side by side
  const auto makeWindow = [&](Window parent, int x, const char* instance, const char* className) {
    const Window w = XCreateSimpleWindow(display, parent, x, 0, kSize, kSize, 0, 0, 0);
    if (instance != nullptr) {
      XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
      XSetClassHint(display, w, &hint);
    }
    XMapWindow(display, w);
    XSync(display, False);
    return w;
  };
  const Window terminal = makeWindow(root, 0, "xterm", "XTerm");
  const Window terminalText = makeWindow(terminal, 0, nullptr, nullptr);  // holds the focus
  const Window editor = makeWindow(root, kSize, "gedit", "Gedit");
  const auto front = [&]() -> std::optional<Window> {
    const auto app = frontApplication();
    if (!app) return std::nullopt;
    return app->window;
  };
  const auto focus = [&](Window w) {
    XSetInputFocus(display, w, RevertToNone, CurrentTime);
    XSync(display, False);
  };
  const auto pointAt = [&](int x) {
    XWarpPointer(display, None, root, 0, 0, 0, 0, x, kSize / 2);
    XSync(display, False);
  };

  focus(terminalText);
  EXPECT_EQ(front(), terminal);
  EXPECT_EQ(frontApplication()->className, "XTerm");
  focus(editor);
  EXPECT_EQ(front(), editor);
  focus(PointerRoot);
  pointAt(kSize / 2);
  EXPECT_EQ(front(), terminal);
  pointAt(kSize + kSize / 2);
  EXPECT_EQ(front(), editor);
  focus(None);
  EXPECT_EQ(front(), std::nullopt);

  focus(terminalText);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const auto publish = [&](unsigned long w) {
    XChangeProperty(display, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
    XSync(display, False);
  };
  publish(editor);
  EXPECT_EQ(front(), editor);
  publish(0);  // the window manager says no window is active
  EXPECT_EQ(front(), std::nullopt);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace platform
