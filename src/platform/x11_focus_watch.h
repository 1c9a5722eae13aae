#pragma once
// Watches where typed keys go, relative to one window: the window that held the keyboard focus
// when it was marked.
//
//   auto watch = X11FocusWatch::open();   // null without a display
//   watch->mark();                        // keys go to window A now
//   ... type into A while route() == Route::marked ...
//   if (watch->moves() != seen) ...       // the user moved A's caret (or left A) meanwhile
//   watch->release();                     // done: nothing is watched until the next mark
//
// The window keys go to is the focus window; when the focus follows the pointer (PointerRoot,
// or the root window holding it) it is the top-level window under the pointer.
//
// Route: `marked` while keys go to the marked window; `grabbed` while another client holds an
// active keyboard grab (a menu, a window switcher, a launcher: keys would reach that client
// instead) and for a moment after a click, until it is known whether the click was on one of
// this process's own windows; `elsewhere` while the focus is on another window or on none.
//
// Moves count what may have moved the marked window's caret since the mark: a departure of the
// focus (one that comes back counts too: a click back into the window may have set the caret;
// a focus that follows the pointer comes and goes with it and counts no departure),
// a click (pointer button 1 to 3) anywhere but on this process's own windows (its indicator,
// its tray icon, its menu: the clicks their toolkit reports with `noteOwnClick()`; told by the
// window that received the click, not by where the pointer is when the click is read), and a
// key the user pressed. Key presses are heard raw (XInput 2),
// whichever window gets them. Keys from a device of their own are the user's; keys that come
// through the XTest device, which Quillo types with and which the user shares when other tools (or
// tests) type too, are matched against the keys the typist pressed, in order. Not counted: modifier
// keys alone, repeats, and a key that starts a keyboard grab because some client grabs it, with
// the modifiers it was pressed with, as a shortcut (Quillo's own too): such a key goes to the
// grab's client, not to the window. A key followed by a grab that another client starts on its
// own (a popup the key opened) reached the window and counts; a key pressed while another
// client holds the keyboard went to that client and does not. A focus lent to a grab and handed
// back is no move; a focus handed back during a grab that began elsewhere waits for its end.
// Whether a grab that began unseen (before the mark, or while the focus was away) still holds
// is asked without ever taking the keyboard, so no key of the user's is caught on the way.
//
// One thread at a time, on the connection the typist uses (platform/x11_typist.h). Each
// `route()` is a round trip, so it sees every event the server made before it.

#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

class X11FocusWatch {
 public:
  enum class Route { marked, grabbed, elsewhere };

  static std::unique_ptr<X11FocusWatch> open();
  ~X11FocusWatch();
  X11FocusWatch(const X11FocusWatch&) = delete;
  X11FocusWatch& operator=(const X11FocusWatch&) = delete;

  // Remembers where keys go now, and starts watching that window; the move count starts at 0.
  void mark();
  // Stops watching (until the next mark): nothing heard meanwhile is kept.
  void release();
  // Where typed keys go now; `elsewhere` before any mark.
  Route route();
  // Moves heard since the mark, as of the last route().
  std::uint64_t moves() const;
  // True while keys go to the window marked last and nothing has moved its caret since.
  bool focusKept();

  // Tells the watches of this process that one of its own windows received a button press, at
  // server time `serverTime` (the event's time, as the toolkit that draws the window read it):
  // that click was not in the marked window. A click told after a watch read it counted as a
  // move. Any thread.
  static void noteOwnClick(unsigned long serverTime);
  // How long a click heard waits for its window's toolkit to tell it was this process's; keys
  // wait meanwhile (the route is `grabbed`). Past it, the click counts as a move.
  static constexpr std::chrono::milliseconds kOwnClickWait{250};

 private:
  struct Impl;
  explicit X11FocusWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
