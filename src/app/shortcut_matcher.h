#pragma once
// The rules that decide whether one key event is the user's dictation shortcut.
//
// Pure logic, free of any window system: the X11 layer translates each key press it grabbed
// into a `KeyEvent` in the keyboard vocabulary below (fixed virtual key codes and modifier
// flags, the values the shortcut table is written in), and the answer says whether the press
// toggles dictation (and is swallowed) or passes on to the front application.
//
//   KeyEvent e{KeyEventType::keyDown, kKeyCodeSpace, kFlagOption};
//   decideShortcut(ShortcutChoice::optionSpace, e, lastTap, clock) == ShortcutDecision::fire
//
// Invariants: the five combination matchers compare only the four modifier flags in
// `kShortcutModifierMask` (Caps Lock, NumLock and the like never matter); the double-tap rule
// reads the clock only for a press of its own key and resets `lastDoubleTapTime` to 0 after a
// toggle, so a third quick press starts a new pair.

#include <cstdint>
#include <functional>

namespace quillo {

// Event kinds the shortcut looks at: a key going down, and a modifier key changing state.
enum class KeyEventType : std::uint32_t { keyDown = 10, flagsChanged = 12 };

// Modifier flags, as bits of `KeyEvent::flags`.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kShortcutModifierMask =
    kFlagShift | kFlagControl | kFlagOption | kFlagCommand;
static_assert(kShortcutModifierMask == 0x1E0000);

// Virtual key codes of the keys the shortcuts use.
inline constexpr std::uint16_t kKeyCodeS = 1;
inline constexpr std::uint16_t kKeyCodeSpace = 49;
inline constexpr std::uint16_t kKeyCodeRightCommand = 54;
inline constexpr std::uint16_t kKeyCodeRightOption = 61;
inline constexpr std::uint16_t kKeyCodeF5 = 96;

struct KeyEvent {
  KeyEventType type = KeyEventType::keyDown;
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;  // modifiers held, including the key's own for a modifier press
};

// The seven shortcuts a user can choose, in menu order; stored as a setting under its raw
// value (see Preferences::ShortcutChoice).
enum class ShortcutChoice {
  optionSpace,
  doubleRightCmd,
  ctrlShiftSpace,
  doubleRightOption,
  ctrlOptionSpace,
  optionShiftS,
  f5,
};

enum class ShortcutDecision { pass, fire };

// Longest gap between the two taps of a double tap, in seconds.
inline constexpr double kDoubleTapThreshold = 0.35;

// The key-combination matchers: true when the event is a key-down of the matcher's key with
// exactly its modifiers among the four that count.
bool matchOptionSpace(const KeyEvent& event);
bool matchCtrlShiftSpace(const KeyEvent& event);
bool matchCtrlOptionSpace(const KeyEvent& event);
bool matchOptionShiftS(const KeyEvent& event);
bool matchF5(const KeyEvent& event);

// One press of the double-tap key at `now` (seconds on a monotonic clock): fires when the
// previous single tap is less than `kDoubleTapThreshold` ago.
ShortcutDecision doubleTap(double& lastDoubleTapTime, double now);

// Decides one event under `shortcut`. `uptime` is asked for the time only when the event is a
// press of the shortcut's double-tap key.
ShortcutDecision decideShortcut(ShortcutChoice shortcut, const KeyEvent& event,
                                double& lastDoubleTapTime, const std::function<double()>& uptime);

}  // namespace quillo
