#pragma once
// Watches whether typed keys still go to one window: the window that held the keyboard focus
// when it was marked, without a break since.
//
//   auto watch = X11FocusWatch::open();   // null without a display
//   watch->mark();                        // keys go to window A now
//   ... type into A ...
//   if (watch->unchanged()) correct();    // still A, and A never lost the focus meanwhile
//   watch->release();                     // done: nothing is watched until the next mark
//
// The window keys go to is the focus window; when the focus follows the pointer (PointerRoot,
// or the root window holding it) it is the top-level window under the pointer. A focus that
// left the marked window and came back counts as a change: the user clicked or typed
// elsewhere, and a click back into the window may well have moved its caret. Focus taken by a
// grab (a global shortcut going down, a menu opening) and handed back is no change. A click
// (pointer button 1 to 3, anywhere) is one: inside the window it may have moved the caret, or
// pasted, without any change of focus.
//
// One thread at a time; every call is a round trip to the server, so it sees every focus
// change the server made before it.

#include <memory>

namespace platform {

class X11FocusWatch {
 public:
  static std::unique_ptr<X11FocusWatch> open();
  ~X11FocusWatch();
  X11FocusWatch(const X11FocusWatch&) = delete;
  X11FocusWatch& operator=(const X11FocusWatch&) = delete;

  // Remembers where keys go now, and starts watching that window's focus.
  void mark();
  // Stops watching (until the next mark): nothing heard meanwhile is kept.
  void release();
  // True while keys go to the window marked last and it has held the focus ever since;
  // false before any mark, and when keys go nowhere.
  bool unchanged();

 private:
  struct Impl;
  explicit X11FocusWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
