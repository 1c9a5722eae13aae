#pragma once
// Synthetic typing on the X display through the XTest extension.
//
// X delivers key codes, and each client turns them into symbols with its own copy of the
// keyboard map. A character the keyboard has is typed on its own key, with Shift pressed or
// lifted around it as the character needs (Caps Lock and the layout taken into account), so
// the keyboard map stays untouched for ordinary text. To type a character the keyboard lacks,
// or any character while the user holds Control, Alt or the like, the typist borrows a spare key
// code (one the map leaves empty), maps the character's key symbol to one of its two levels, and
// presses it, with Shift for the level as the keyboard's state needs. Every code the map leaves
// empty is borrowed; which level types a symbol, which levels new symbols take and when the map
// may change is platform/borrowed_keys.h's decision: the symbols a text needs are mapped before
// its first key (`prepareFor()`), and while they fit, the map does not change under the keys.
// `makeRoomFor()` maps the symbols of a larger alphabet as typing goes on, waiting when a level
// it changes was pressed too recently; typing waits too when a character's symbol is not mapped
// yet. The codes are given back (unmapped) when the typist is destroyed, once the keyboard has
// been quiet as long as before a change of the map (`kQuiet`). A keyboard map another
// client loads meanwhile (a layout switched by replacing the map) is read again before the next
// character, and borrowed codes the new map uses leave the pool, as does an empty code another
// client takes before the typist has used it.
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
  // (Shift may be pressed or lifted for the key's press).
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
  // Gives the symbols of `text` that the keyboard lacks borrowed levels, as many as the pool
  // holds (the first to come first), taking free levels and those of symbols the text does not
  // use; waits first, when it maps anything, until no key typed may still be unread on a level
  // it changes. Call it before typing a text, and before holding the server: a wait under the
  // hold would stop every other client too.
  void prepareFor(std::u32string_view text);
  // Gets `scalars` (one character) ready to be typed under the server hold without a wait:
  // maps those of its symbols no borrowed level carries, and with them symbols of the text
  // `ahead`, waiting first as `prepareFor()` does (for a quiet keyboard while the text's symbols
  // fit the levels, else for the levels it changes to settle). Returns at once, without a
  // request, while every symbol is carried. Call it before holding the server.
  void makeRoomFor(std::u32string_view scalars, std::u32string_view ahead = {});

  // Whether `scalars` (one character) can be typed now without a wait for a change of the
  // map, making the change at once when it needs none: asked with the server held, after
  // `makeRoomFor()`, as a modifier the user pressed in between, or a key the user holds down,
  // may call for other keys. The state it reads serves the character's first key.
  bool typesAtOnce(std::u32string_view scalars);

  // Number of spare key codes the typist may borrow.
  std::size_t spareKeycodeCount() const;

 private:
  struct Impl;
  explicit X11Typist(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
