#pragma once
// Synthetic typing on the X display through the XTest extension.
//
// X delivers key codes, and each client turns them into symbols with its own copy of the
// keyboard map. A character the keyboard has is typed on its own key, with Shift pressed or
// lifted around it as the character needs (Caps Lock and the layout taken into account), so
// the keyboard map stays untouched for ordinary text. To type a character the keyboard lacks,
// or any character while the user holds Control, Alt or the like, the typist borrows a spare key
// code (one the map leaves empty), maps it to the character's key symbol, and presses it. Every
// code the map leaves empty is in the pool, reused least-recently-pressed first, and none is given
// another symbol within a second of its last press (typing waits when every code is that recent):
// a client translates a key with the map of when it reads the event, and one that reads its
// events a little late (busy, loaded) still finds the symbol the key had when it was pressed.
// A borrowed key carries its symbol on every level a held Shift or Caps Lock could select, so
// text arrives as written. A borrowed code keeps its symbol until another character needs the
// code, however long that takes. The pool is given back (unmapped) when the typist is
// destroyed. A keyboard map another client loads meanwhile (a layout switched by replacing the
// map) is read again before the next character, and borrowed codes the new map uses leave the
// pool, as does an empty code another client takes before the typist has used it.
//
// The typist shares its connection with the focus watch (platform/x11_focus_watch.h): a check
// of where keys go and the keys it allows are then carried out in order, and `holdServer()`
// keeps every other client's requests (a change of focus, a keyboard grab) out from between
// them.
//
//   auto typist = X11Typist::open();                    // null without a display or XTest
//   typist->typeScalar(U'é');                           // one press/release pair
//   typist->pressKey(XK_Return, /*modifiers=*/0);       // plain Return even if Shift is held
//
// Limit: an X key symbol names one Unicode scalar, so a character made of several scalars
// (a letter with a combining accent, an emoji with a skin-tone modifier) has to be typed as
// one pair per scalar; the receiving application composes them again.
//
// One thread at a time. Every call returns only after the server has taken its events in, so
// events posted later by any client come after them.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

// The X key symbol that types `scalar`: Latin-1 symbols for Latin-1 text, the Unicode symbol
// range (0x01000000 + scalar) above it, Return for a line break and Tab for a tab; 0 for other
// control characters, surrogates and values beyond Unicode.
unsigned long keysymForScalar(char32_t scalar);

class X11Typist {
 public:
  static std::unique_ptr<X11Typist> open();
  ~X11Typist();
  X11Typist(const X11Typist&) = delete;
  X11Typist& operator=(const X11Typist&) = delete;

  // Presses and releases a key that produces `scalar`. Modifiers held by the user stay held
  // (Shift may be lifted for the key's press).
  // False when the scalar has no key symbol or no key could be found for it.
  bool typeScalar(char32_t scalar);
  // Presses and releases the key of `keysym`; modifiers held by the user stay held.
  bool tapKey(unsigned long keysym);
  // Presses and releases the key of `keysym` with exactly `modifiers` (ModifierKey bits) held:
  // modifier keys held beyond those are released for the press and pressed again after it.
  bool pressKey(unsigned long keysym, unsigned modifiers);

  // Holds the server for the typist's connection until the answer is dropped: only requests
  // of this connection (the typist's and the focus watch's) are carried out meanwhile. Keep it
  // to a check and the few keys of one character.
  [[nodiscard]] std::shared_ptr<void> holdServer();
  // Waits, when needed, until `scalars` can be typed without giving a borrowed code pressed
  // within the last second another symbol; returns at once while enough codes are free. Call it
  // before holding the server: a wait under the hold would stop every other client too.
  void makeRoomFor(std::u32string_view scalars);

  // Number of spare key codes the typist may borrow.
  std::size_t spareKeycodeCount() const;

 private:
  struct Impl;
  explicit X11Typist(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
