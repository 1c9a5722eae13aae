/*
 * Maps one key event to fire or pass under the chosen shortcut. Combinations go through
 * matchesCombination and depend on the event alone. Double taps pass isPressOf first, then
 * doubleTap, whose only memory is the caller's lastDoubleTapTime, so the same variable must be
 * handed in for successive events.
 */
#include "app/shortcut_matcher.h"

namespace quillo {
namespace internal {
namespace {

// Modifier sets of the five key combinations.
constexpr std::uint64_t kOptionOnly = kFlagOption;
constexpr std::uint64_t kControlShift = kFlagControl | kFlagShift;
constexpr std::uint64_t kControlOption = kFlagControl | kFlagOption;
constexpr std::uint64_t kOptionShift = kFlagOption | kFlagShift;
constexpr std::uint64_t kNoModifiers = 0;
static_assert(kControlShift == 0x60000 && kControlOption == 0xC0000 && kOptionShift == 0xA0000);

// Equality after masking rejects extra modifiers as well as missing ones: flags 0x90000 mask to
// 0x80000 and match Option alone, while 0xA0000 (Option and Shift) does not.
bool matchesCombination(const KeyEvent& event, std::uint16_t keyCode, std::uint64_t modifiers) {
  return event.type == KeyEventType::keyDown && event.keyCode == keyCode &&
         (event.flags & kShortcutModifierMask) == modifiers;
}

// A press of a right-hand modifier key: its own flag is set while it goes down and clear on
// its release, which never counts.
bool isPressOf(const KeyEvent& event, std::uint16_t keyCode, std::uint64_t flag) {
  return event.type == KeyEventType::flagsChanged && event.keyCode == keyCode &&
         (event.flags & flag) != 0;
}

ShortcutDecision fireIf(bool matched) {
  return matched ? ShortcutDecision::fire : ShortcutDecision::pass;
}

}  // namespace
}  // namespace internal

bool matchOptionSpace(const KeyEvent& event) {
  return internal::matchesCombination(event, kKeyCodeSpace, internal::kOptionOnly);
}
bool matchCtrlShiftSpace(const KeyEvent& event) {
  return internal::matchesCombination(event, kKeyCodeSpace, internal::kControlShift);
}
bool matchCtrlOptionSpace(const KeyEvent& event) {
  return internal::matchesCombination(event, kKeyCodeSpace, internal::kControlOption);
}
bool matchOptionShiftS(const KeyEvent& event) {
  return internal::matchesCombination(event, kKeyCodeS, internal::kOptionShift);
}
bool matchF5(const KeyEvent& event) {
  return internal::matchesCombination(event, kKeyCodeF5, internal::kNoModifiers);
}

// Taps at 10.0 and 10.3 fire and store 0; one at 10.5 is then 10.5 away from 0, so it passes and
// is stored as a first tap. A gap of 0.35 or more also passes, and that late tap becomes the new
// first one.
ShortcutDecision doubleTap(double& lastDoubleTapTime, double now) {
  if (now - lastDoubleTapTime < kDoubleTapThreshold) {
    lastDoubleTapTime = 0;  // a third press starts a new pair
    return ShortcutDecision::fire;
  }
  lastDoubleTapTime = now;
  return ShortcutDecision::pass;
}

ShortcutDecision decideShortcut(ShortcutChoice shortcut, const KeyEvent& event,
                                double& lastDoubleTapTime, const std::function<double()>& uptime) {
  using internal::fireIf;
  switch (shortcut) {
    case ShortcutChoice::optionSpace:
      return fireIf(matchOptionSpace(event));
    case ShortcutChoice::ctrlShiftSpace:
      return fireIf(matchCtrlShiftSpace(event));
    case ShortcutChoice::ctrlOptionSpace:
      return fireIf(matchCtrlOptionSpace(event));
    case ShortcutChoice::optionShiftS:
      return fireIf(matchOptionShiftS(event));
    case ShortcutChoice::f5:
      return fireIf(matchF5(event));
    case ShortcutChoice::doubleRightCmd:
      // Leaving before doubleTap keeps the key's own release, and other keys pressed between the
      // taps, from touching the pending time.
      if (!internal::isPressOf(event, kKeyCodeRightCommand, kFlagCommand)) {
        return ShortcutDecision::pass;
      }
      return doubleTap(lastDoubleTapTime, uptime());
    case ShortcutChoice::doubleRightOption:
      if (!internal::isPressOf(event, kKeyCodeRightOption, kFlagOption)) {
        return ShortcutDecision::pass;
      }
      return doubleTap(lastDoubleTapTime, uptime());
  }
  // Reached only when the value is none of the enumerators; without a default label, compilers can
  // warn about an unhandled choice.
  return ShortcutDecision::pass;
}

}  // namespace quillo
