#include "platform/x11_focus_watch.h"

// gtest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_test_window.h"
#include "platform/x11_typist.h"

namespace platform {
namespace {

using testing_x11::X11TestWindow;

constexpr int kCurrentScreen = -1;  // XTest's "the screen the pointer is on"

void focus(const X11TestWindow& window) {
  XSetInputFocus(window.display(), window.window(), RevertToPointerRoot, CurrentTime);
  XSync(window.display(), False);
}

TEST(X11FocusWatchTest, TheFocusIsKeptOnlyWhileItNeverLeftTheMarkedWindow) {
  X11TestWindow other;
  X11TestWindow typedInto;  // made last: it has the focus
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->focusKept()) << "nothing marked yet";
  watch->mark();
  EXPECT_TRUE(watch->focusKept());
  EXPECT_TRUE(watch->focusKept()) << "asking changes nothing";

  focus(other);
  EXPECT_FALSE(watch->focusKept());
  focus(typedInto);
  EXPECT_FALSE(watch->focusKept()) << "left and came back: its caret may have moved";

  watch->mark();
  EXPECT_TRUE(watch->focusKept()) << "a new mark starts afresh";
  focus(other);
  focus(typedInto);
  EXPECT_FALSE(watch->focusKept()) << "a departure between two checks counts too";
}

// A click inside the window moves its caret (or pastes) without any change of focus; a turn
// of the wheel scrolls and moves nothing.
TEST(X11FocusWatchTest, AClickIsAChangeAndAScrollIsNot) {
  X11TestWindow typedInto;  // at the screen's top left corner
  Display* display = typedInto.display();
  constexpr int kInside = 10;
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
  EXPECT_TRUE(watch->focusKept());
  click(kLeft);
  EXPECT_FALSE(watch->focusKept());
  watch->mark();
  EXPECT_TRUE(watch->focusKept()) << "a new mark starts afresh";
  watch->release();
  EXPECT_FALSE(watch->focusKept()) << "released: nothing is marked";
  click(kLeft);
  watch->mark();
  EXPECT_TRUE(watch->focusKept()) << "a click heard while released is dropped";
}

// While another client holds the keyboard (a menu, a switcher, a shortcut's key going down)
// keys go to it: the route says so until the grab ends, also for a grab that began before the
// mark. A focus lent to a grab and given back moves no caret, nor does a key the user types
// into the grab (a launcher's search, the Escape that closes a menu).
TEST(X11FocusWatchTest, AKeyboardGrabOfAnotherClientHoldsTheKeys) {
  X11TestWindow typedInto;
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  const auto grab = [&] {
    ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync,
                            GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(grabber, False);
  };
  const auto ungrab = [&] {
    XUngrabKeyboard(grabber, CurrentTime);
    XSync(grabber, False);
  };
  for (const bool beforeTheMark : {false, true}) {
    SCOPED_TRACE(beforeTheMark);
    if (beforeTheMark) grab();
    watch->mark();
    if (!beforeTheMark) {
      EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
      grab();
    }
    EXPECT_EQ(watch->route(), X11FocusWatch::Route::grabbed);
    typedInto.tap(XK_a);
    EXPECT_EQ(watch->route(), X11FocusWatch::Route::grabbed) << "until it ends";
    ungrab();
    EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
    EXPECT_EQ(watch->moves(), 0u);
    EXPECT_TRUE(watch->focusKept()) << "the key went to the grab";
  }
  XCloseDisplay(grabber);
}

// Whether a grab holds is asked at each mark (and when the focus comes back), while the user
// may be typing: no key is taken from the window meanwhile.
TEST(X11FocusWatchTest, AskingWhetherAGrabHoldsTakesNoKey) {
  X11TestWindow typedInto;
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  std::atomic<bool> typing = true;
  constexpr int kKeys = 300;
  std::thread user([&] {
    Display* keyboard = XOpenDisplay(nullptr);
    const KeyCode a = XKeysymToKeycode(keyboard, XK_a);
    for (int i = 0; i < kKeys; ++i) {
      XTestFakeKeyEvent(keyboard, a, True, CurrentTime);
      XTestFakeKeyEvent(keyboard, a, False, CurrentTime);
      XSync(keyboard, False);
    }
    XCloseDisplay(keyboard);
    typing = false;
  });
  while (typing) watch->mark();
  user.join();
  watch->release();
  int presses = 0;
  for (const auto& key : typedInto.collect()) presses += key.press && key.keysym == XK_a;
  EXPECT_EQ(presses, kKeys);
}

// A key the user presses may move the caret (an arrow, Home) or type at it; keys the typist
// pressed, a modifier key alone and a key that starts a grab (a shortcut) do not count. Here
// both come through the XTest device, as under Xvfb: they are told apart by the keys the
// typist pressed.
TEST(X11FocusWatchTest, AKeyOfTheUsersIsAMoveAndTheTypistsKeysAreNot) {
  X11TestWindow typedInto;
  auto typist = X11Typist::open();
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(typist);
  ASSERT_TRUE(watch);
  watch->mark();
  for (const char32_t c : std::u32string(U"Ab \u0416\u00e9")) ASSERT_TRUE(typist->typeScalar(c));
  ASSERT_TRUE(typist->tapKey(XK_BackSpace));
  ASSERT_TRUE(typist->pressKey(XK_Return, 0));
  EXPECT_TRUE(watch->focusKept()) << "the typist's own keys";
  typedInto.tap(XK_Shift_L);
  EXPECT_EQ(watch->moves(), 0u) << "a modifier key alone moves nothing";
  EXPECT_TRUE(watch->focusKept());

  Display* shortcut = XOpenDisplay(nullptr);
  ASSERT_NE(shortcut, nullptr);
  const KeyCode f8 = XKeysymToKeycode(shortcut, XK_F8);
  XGrabKey(shortcut, f8, AnyModifier, DefaultRootWindow(shortcut), False, GrabModeAsync,
           GrabModeAsync);
  XSync(shortcut, False);
  typedInto.tap(XK_F8);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
  EXPECT_EQ(watch->moves(), 0u) << "a shortcut's key goes to its grab, not to the window";
  XCloseDisplay(shortcut);

  typedInto.tap(XK_Left);
  typist->typeScalar(U'x');
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
  EXPECT_EQ(watch->moves(), 1u);
  EXPECT_FALSE(watch->focusKept());
  watch->mark();
  EXPECT_TRUE(watch->focusKept()) << "a new mark starts afresh";
}

// A tool that types a symbol the keyboard map lacks (xdotool, another typist) puts it on an
// empty code for that one press and empties the code again, often before the watch reads the
// press: by then the code carries no symbol. A lock key pressed that way is no move all the same,
// as it locks a modifier; a character typed that way is one.
TEST(X11FocusWatchTest, AKeyAToolMapsForOnePressCountsByWhatItDid) {
  struct Case {
    const char* name;
    KeySym keysym;
    std::uint64_t moves;
  };
  const Case cases[] = {
      {"Caps Lock", XK_Caps_Lock, 0},
      {"a character", 0x100263A /* U+263A */, 1},
  };
  X11TestWindow typedInto;
  Display* display = typedInto.display();
  const std::vector<KeySym> map = typedInto.keyboardMap();
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  const int perCode = static_cast<int>(map.size()) / (maxCode - minCode + 1);
  KeyCode spare = 0;  // the lowest empty code, as such tools take
  for (int code = minCode; code <= maxCode && spare == 0; ++code) {
    const auto syms = map.begin() + (code - minCode) * perCode;
    if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) spare = code;
  }
  ASSERT_NE(spare, 0) << "no empty key code";
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watch->mark();
    KeySym keysym = c.keysym;
    XChangeKeyboardMapping(display, spare, 1, &keysym, 1);
    XSync(display, False);
    XTestFakeKeyEvent(display, spare, True, CurrentTime);
    XTestFakeKeyEvent(display, spare, False, CurrentTime);
    keysym = NoSymbol;
    XChangeKeyboardMapping(display, spare, 1, &keysym, 1);
    XSync(display, False);
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);  // as before the test
    XSync(display, False);
    EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
    EXPECT_EQ(watch->moves(), c.moves);
  }
  typedInto.collect();  // the character, read before the window goes
}

// A grab that begins while the focus is on another window, and a focus given back to the
// marked window while the grab lasts: keys still go to the grab's client.
TEST(X11FocusWatchTest, AFocusBackDuringAGrabThatBeganElsewhereHoldsTheKeys) {
  X11TestWindow other;
  X11TestWindow typedInto;  // made last: it has the focus
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  watch->mark();
  focus(other);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::elsewhere);
  ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(grabber, False);
  focus(typedInto);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::grabbed);
  XUngrabKeyboard(grabber, CurrentTime);
  XSync(grabber, False);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked) << "the grab has ended";
  XCloseDisplay(grabber);
}

// A key the user typed into the window, and a keyboard grab that another client starts after
// it (an autocompletion popup opened by that very key, a menu, a switcher): the key moved the
// caret all the same. Only a key that itself starts a grab (a shortcut) goes to the grab.
TEST(X11FocusWatchTest, AUsersKeyFollowedByAnotherClientsGrabIsAMove) {
  X11TestWindow typedInto;
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  const int screen = DefaultScreen(grabber);
  XSetWindowAttributes popupAttributes{};
  popupAttributes.override_redirect = True;
  const Window popup =
      XCreateWindow(grabber, RootWindow(grabber, screen), 100, 100, 20, 20, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect, &popupAttributes);
  XMapWindow(grabber, popup);
  XSync(grabber, False);
  struct Case {
    const char* name;
    Window grabWindow;
  };
  for (const Case& c :
       {Case{"a popup's grab", popup}, Case{"a grab on the root", DefaultRootWindow(grabber)}}) {
    SCOPED_TRACE(c.name);
    watch->mark();
    typedInto.tap(XK_End);
    ASSERT_EQ(
        XGrabKeyboard(grabber, c.grabWindow, False, GrabModeAsync, GrabModeAsync, CurrentTime),
        GrabSuccess);
    XSync(grabber, False);
    EXPECT_EQ(watch->route(), X11FocusWatch::Route::grabbed);
    XUngrabKeyboard(grabber, CurrentTime);
    XSync(grabber, False);
    EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
    EXPECT_EQ(watch->moves(), 1u) << "the key reached the window before the grab began";
  }

  // A shortcut is told by the modifiers it was pressed with: Control+F8 is grabbed here, and
  // a plain F8 goes to the window.
  const KeyCode f8 = XKeysymToKeycode(grabber, XK_F8);
  XGrabKey(grabber, f8, ControlMask, DefaultRootWindow(grabber), False, GrabModeAsync,
           GrabModeAsync);
  XSync(grabber, False);
  watch->mark();
  typedInto.fakeKey(XK_Control_L, true);
  typedInto.tap(XK_F8);
  typedInto.fakeKey(XK_Control_L, false);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
  EXPECT_EQ(watch->moves(), 0u) << "Control+F8 went to its grab";
  typedInto.tap(XK_F8);
  XGrabKeyboard(grabber, popup, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XUngrabKeyboard(grabber, CurrentTime);
  XSync(grabber, False);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
  EXPECT_EQ(watch->moves(), 1u) << "a plain F8 reached the window";
  XCloseDisplay(grabber);
}

// A window of this process's own, as its toolkit runs it: it reads the clicks it gets and
// tells the watches of them.
class OwnWindow {
 public:
  explicit OwnWindow(int x) {
    XSelectInput(window_.display(), window_.window(), ButtonPressMask);
    XMoveWindow(window_.display(), window_.window(), x, 0);
    XSync(window_.display(), False);
  }
  Display* display() const { return window_.display(); }
  // Reads the clicks that came; tells the watches of them when `tell` (a window of another
  // program tells nothing).
  void readClicks(bool tell = true) {
    XSync(window_.display(), False);
    while (XPending(window_.display()) > 0) {
      XEvent event;
      XNextEvent(window_.display(), &event);
      if (event.type == ButtonPress && tell) X11FocusWatch::noteOwnClick(event.xbutton.time);
    }
  }

 private:
  X11TestWindow window_;
};

void click(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, kCurrentScreen, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

// A click on one of this process's own windows (its indicator, its tray icon) is no click in
// the window typed into.
TEST(X11FocusWatchTest, AClickOnAWindowOfThisProcessIsNoMove) {
  X11TestWindow typedInto;  // at the screen's top left corner
  OwnWindow own(0);         // over it
  focus(typedInto);
  constexpr int kInside = 10;
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  watch->mark();
  click(own.display(), kInside, kInside);
  own.readClicks();
  EXPECT_TRUE(watch->focusKept());
  click(own.display(), kInside, kInside);
  own.readClicks(/*tell=*/false);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::grabbed) << "keys wait for the click's news";
  std::this_thread::sleep_for(X11FocusWatch::kOwnClickWait);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
  EXPECT_EQ(watch->moves(), 1u) << "another program's window";
}

// Clicks in quick succession (sent in one go here, as a tool clicks) share their server times
// now and then: each is told, and none is taken for a click elsewhere.
TEST(X11FocusWatchTest, RapidClicksOnAWindowOfThisProcessAreNoMove) {
  X11TestWindow typedInto;  // at the screen's top left corner
  OwnWindow own(0);         // over it
  focus(typedInto);
  constexpr int kInside = 10;
  constexpr int kClicks = 8;
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  watch->mark();
  Display* display = own.display();
  XTestFakeMotionEvent(display, kCurrentScreen, kInside, kInside, CurrentTime);
  for (int i = 0; i < kClicks; ++i) {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
  }
  own.readClicks();
  watch->route();  // hears the clicks
  std::this_thread::sleep_for(X11FocusWatch::kOwnClickWait);
  EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
  EXPECT_EQ(watch->moves(), 0u);
}

// The pointer may have moved on by the time a click is read: the click counts by the window
// that got it. A click in the window followed by a move onto this process's window is a move;
// a click on this process's window followed by a move into the window is none.
TEST(X11FocusWatchTest, AClickCountsByTheWindowThatGotIt) {
  X11TestWindow typedInto;  // at the screen's top left corner
  constexpr int kSize = 64;
  OwnWindow own(2 * kSize);  // beside it
  focus(typedInto);
  Display* display = own.display();
  const int inWindow = kSize / 2;
  const int onOwn = 2 * kSize + kSize / 2;
  struct Case {
    const char* name;
    int clickAt, then;
    std::uint64_t moves;
  };
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  for (const Case& c : {Case{"in the window, then onto our own", inWindow, onOwn, 1},
                        Case{"on our own, then into the window", onOwn, inWindow, 0}}) {
    SCOPED_TRACE(c.name);
    watch->mark();
    click(display, c.clickAt, kSize / 2);
    XTestFakeMotionEvent(display, kCurrentScreen, c.then, kSize / 2, CurrentTime);
    XSync(display, False);
    own.readClicks();
    watch->route();  // hears the click
    std::this_thread::sleep_for(X11FocusWatch::kOwnClickWait);
    EXPECT_EQ(watch->route(), X11FocusWatch::Route::marked);
    EXPECT_EQ(watch->moves(), c.moves);
  }
}

TEST(X11FocusWatchTest, AMarkedWindowThatIsGoneHasNoFocus) {
  auto window = std::make_unique<X11TestWindow>();
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  watch->mark();
  window.reset();
  EXPECT_FALSE(watch->focusKept());
}

// With the focus following the pointer, keys go to the window under it.
TEST(X11FocusWatchTest, AFocusFollowingThePointerIsTheWindowUnderIt) {
  X11TestWindow typedInto;  // at the screen's top left corner
  Display* display = typedInto.display();
  XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  constexpr int kInside = 10;
  constexpr int kOutside = 400;  // the test windows are 64 pixels wide
  XTestFakeMotionEvent(display, kCurrentScreen, kInside, kInside, CurrentTime);
  XSync(display, False);
  auto watch = X11FocusWatch::open();
  ASSERT_TRUE(watch);
  watch->mark();
  EXPECT_TRUE(watch->focusKept());
  XTestFakeMotionEvent(display, kCurrentScreen, kOutside, kOutside, CurrentTime);
  XSync(display, False);
  EXPECT_FALSE(watch->focusKept());
  XTestFakeMotionEvent(display, kCurrentScreen, kInside, kInside, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(watch->focusKept());
}

}  // namespace
}  // namespace platform
