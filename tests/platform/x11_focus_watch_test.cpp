#include "platform/x11_focus_watch.h"

// gtest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <memory>

#include "platform/x11_test_window.h"

namespace platform {
namespace {

using testing_x11::X11TestWindow;

void focus(const X11TestWindow& window) {
  XSetInputFocus(window.display(), window.window(), RevertToPointerRoot, CurrentTime);
  XSync(window.display(), False);
}

TEST(X11FocusWatchTest, TheFocusIsKeptOnlyWhileItNeverLeftTheMarkedWindow) {
  X11TestWindow other;
  X11TestWindow typedInto;  // made last: it has the focus
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->unchanged()) << "nothing marked yet";
  watch->mark();
  EXPECT_TRUE(watch->unchanged());
  EXPECT_TRUE(watch->unchanged()) << "asking changes nothing";

  focus(other);
  EXPECT_FALSE(watch->unchanged());
  focus(typedInto);
  EXPECT_FALSE(watch->unchanged()) << "left and came back: its caret may have moved";

  watch->mark();
  EXPECT_TRUE(watch->unchanged()) << "a new mark starts afresh";
  focus(other);
  focus(typedInto);
  EXPECT_FALSE(watch->unchanged()) << "a departure between two checks counts too";
}

// A click inside the window moves its caret (or pastes) without any change of focus; a turn
// of the wheel scrolls and moves nothing.
TEST(X11FocusWatchTest, AClickIsAChangeAndAScrollIsNot) {
  X11TestWindow typedInto;  // at the screen's top left corner
  Display* display = typedInto.display();
  constexpr int kInside = 10;
  constexpr int kCurrentScreen = -1;
  XTestFakeMotionEvent(display, kCurrentScreen, kInside, kInside, CurrentTime);
  const auto click = [&](unsigned button) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
  };
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  constexpr unsigned kWheelDown = 5;
  constexpr unsigned kLeft = 1;
  watch->mark();
  click(kWheelDown);
  EXPECT_TRUE(watch->unchanged());
  click(kLeft);
  EXPECT_FALSE(watch->unchanged());
  watch->mark();
  EXPECT_TRUE(watch->unchanged()) << "a new mark starts afresh";
  watch->release();
  EXPECT_FALSE(watch->unchanged()) << "released: nothing is marked";
  click(kLeft);
  watch->mark();
  EXPECT_TRUE(watch->unchanged()) << "a click heard while released is dropped";
}

// A global shortcut's key going down grabs the keyboard for a moment, which takes the focus
// from the window and gives it back: that is no change.
TEST(X11FocusWatchTest, AFocusLentToAGrabIsKept) {
  X11TestWindow typedInto;
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  watch->mark();
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(grabber, False);
  EXPECT_TRUE(watch->unchanged());
  XUngrabKeyboard(grabber, CurrentTime);
  XSync(grabber, False);
  EXPECT_TRUE(watch->unchanged());
  XCloseDisplay(grabber);
}

TEST(X11FocusWatchTest, AMarkedWindowThatIsGoneHasNoFocus) {
  auto window = std::make_unique<X11TestWindow>();
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  watch->mark();
  window.reset();
  EXPECT_FALSE(watch->unchanged());
}

// With the focus following the pointer, keys go to the window under it.
TEST(X11FocusWatchTest, AFocusFollowingThePointerIsTheWindowUnderIt) {
  X11TestWindow typedInto;  // at the screen's top left corner
  Display* display = typedInto.display();
  XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  constexpr int kInside = 10;
  constexpr int kOutside = 400;  // the test windows are 64 pixels wide
  constexpr int kCurrentScreen = -1;
  XTestFakeMotionEvent(display, kCurrentScreen, kInside, kInside, CurrentTime);
  XSync(display, False);
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  watch->mark();
  EXPECT_TRUE(watch->unchanged());
  XTestFakeMotionEvent(display, kCurrentScreen, kOutside, kOutside, CurrentTime);
  XSync(display, False);
  EXPECT_FALSE(watch->unchanged());
  XTestFakeMotionEvent(display, kCurrentScreen, kInside, kInside, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(watch->unchanged());
}

}  // namespace
}  // namespace platform
