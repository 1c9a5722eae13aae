#pragma once
// Types text into the front application as synthetic key presses, as if the user typed it:
// no clipboard, no accessibility text insertion.
//
//   TextInjector::shared().typeText("Hi 👋🏽");   // one key pair per scalar, 2 ms apart
//   TextInjector::shared().deleteCharacters(3);   // three BackSpace presses
//   TextInjector::shared().pressEnter();          // plain Return, even under a held Shift
//
// Key codes and modifier flags are the shortcut vocabulary of app/shortcut_matcher.h; code 51
// is the backward delete (X's BackSpace) and 36 is Return.
//
// Main thread only; every call blocks for its pauses. The X connection and the spare key codes
// it borrows for characters the keyboard lacks are kept until `giveBackKeys()` (at the app's
// end). A borrowed code keeps its character until another character needs it, and while the
// characters of a text fit the borrowed codes, the map changes only before the text and after
// the keyboard was quiet for `platform::BorrowedKeys::kQuiet`: a receiver that reads its keys
// up to that late still reads them right. A text with more such characters changes the map as
// it goes, which a receiver that reads its keys as they come follows. Without a display or the
// XTest extension every call does nothing.
//
// A caller's KeepGoing is asked before each key with the X server held for Quillo's keyboard
// connection, and the key follows under the same hold: no other client can move the focus or
// grab the keyboard between the answer and the key.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/keep_going.h"

namespace quillo {

namespace internal {
struct TypistHolder;
}

class TextInjector {
 public:
  // Virtual key codes the app presses.
  static constexpr std::uint16_t kKeyCodeCarrier = 0;  // "A" position; carries typed text
  static constexpr std::uint16_t kKeyCodeReturn = 36;
  static constexpr std::uint16_t kKeyCodeDelete = 51;  // backward delete
  // Pause after each key pair, so receivers keep up.
  static constexpr std::chrono::microseconds kKeystrokePause{2000};

  static TextInjector& shared();

  TextInjector();
  ~TextInjector();
  TextInjector(const TextInjector&) = delete;
  TextInjector& operator=(const TextInjector&) = delete;

  // Asked before each character or delete; false stops the keys there (the window meant to
  // get them no longer has the focus). Empty: every key goes out.

  // Types `text` (UTF-8) character by character, and answers what went out: `text` less the
  // characters (or scalars of a character) no key could type, such as control characters,
  // and less everything from where `keepGoing` said no; empty without a display.
  std::string typeText(std::string_view text, const KeepGoing& keepGoing = {});
  // Gets keys ready for `text` (UTF-8) ahead of other keys, so that any wait for the keyboard
  // map comes before those: `typeText(text)` right after them then starts at once.
  void prepareFor(std::string_view text);
  // Presses backward delete `count` times (nothing for 0 or less), while `keepGoing` allows;
  // answers the presses that went out.
  std::int64_t deleteCharacters(std::int64_t count, const KeepGoing& keepGoing = {});
  // Presses Return with no modifiers, when `keepGoing` allows; answers whether it went out.
  bool pressEnter(const KeepGoing& keepGoing = {});
  // Presses and releases `keyCode` with exactly `modifiers` (shortcut modifier flags) held.
  // A key code the app does not know presses nothing.
  void simulateKeyPress(std::uint16_t keyCode, std::uint64_t modifiers);
  // Gives the borrowed key codes back and closes the connection (the app's end); a later call
  // opens it again. Waits first, at most `platform::BorrowedKeys::kQuiet`, until the keyboard
  // has been quiet that long: a window that reads its keys late still reads the last ones.
  void giveBackKeys();

 private:
  std::shared_ptr<internal::TypistHolder> holder_;
};

}  // namespace quillo
