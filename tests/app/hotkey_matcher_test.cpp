/*
 * Checks the decision made for one keyboard event: whether it fires the chosen shortcut or passes.
 * The tests build key events by hand and give them to decideShortcut with a fake clock, so they
 * need no real keyboard and no waiting. The one piece of state carried between calls is the
 * caller's lastTap, which holds the time of a pending first tap, or 0 when there is none. Key
 * combinations are expected to depend on the event alone, while double taps also depend on lastTap
 * and the clock, so the order of calls matters there.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "app/preferences.h"
#include "app/shortcut_matcher.h"

namespace quillo {
namespace {

// The stored setting is the matcher's own choice: no converter sits between the two lists.
static_assert(std::is_same_v<Preferences::ShortcutChoice, ShortcutChoice>);

constexpr std::uint64_t kCapsLock = 0x10000;     // outside the compared mask
constexpr std::uint64_t kNumericPad = 0x200000;  // outside the compared mask
constexpr std::uint16_t kKeyCodeLeftCommand = 55;
constexpr std::uint16_t kKeyCodeA = 0;

// With the default flags of 0 the key goes down with no modifier held.
KeyEvent down(std::uint16_t key, std::uint64_t flags = 0) {
  return {KeyEventType::keyDown, key, flags};
}
// The flags are the modifiers held after the change, so a press of right Command carries
// kFlagCommand and its release does not.
KeyEvent flagsChanged(std::uint16_t key, std::uint64_t flags) {
  return {KeyEventType::flagsChanged, key, flags};
}

struct CombinationCase {
  const char* name;
  ShortcutChoice shortcut;
  KeyEvent event;
  ShortcutDecision expected;
};

TEST(HotkeyMatcherTest, KeyCombinationsMatchTheirKeyAndExactlyTheirModifiers) {
  using enum ShortcutDecision;
  // A row that fires needs the right event type, the right key and exactly the shortcut's
  // modifiers. Option+Space still fires with kCapsLock added, but passes with kFlagShift added,
  // and a flagsChanged event with the same key and flags passes too.
  const CombinationCase cases[] = {
      {"option space", ShortcutChoice::optionSpace, down(kKeyCodeSpace, kFlagOption), fire},
      {"option space, caps lock on", ShortcutChoice::optionSpace,
       down(kKeyCodeSpace, kFlagOption | kCapsLock), fire},
      {"option shift space", ShortcutChoice::optionSpace,
       down(kKeyCodeSpace, kFlagOption | kFlagShift), pass},
      {"command option space", ShortcutChoice::optionSpace,
       down(kKeyCodeSpace, kFlagOption | kFlagCommand), pass},
      {"plain space", ShortcutChoice::optionSpace, down(kKeyCodeSpace), pass},
      {"option S", ShortcutChoice::optionSpace, down(kKeyCodeS, kFlagOption), pass},
      {"option as a flags change", ShortcutChoice::optionSpace,
       flagsChanged(kKeyCodeSpace, kFlagOption), pass},
      {"control shift space", ShortcutChoice::ctrlShiftSpace,
       down(kKeyCodeSpace, kFlagControl | kFlagShift), fire},
      {"control space", ShortcutChoice::ctrlShiftSpace, down(kKeyCodeSpace, kFlagControl), pass},
      {"control option space", ShortcutChoice::ctrlOptionSpace,
       down(kKeyCodeSpace, kFlagControl | kFlagOption | kNumericPad), fire},
      {"control option shift space", ShortcutChoice::ctrlOptionSpace,
       down(kKeyCodeSpace, kFlagControl | kFlagOption | kFlagShift), pass},
      {"option shift S", ShortcutChoice::optionShiftS, down(kKeyCodeS, kFlagOption | kFlagShift),
       fire},
      {"option shift A", ShortcutChoice::optionShiftS, down(kKeyCodeA, kFlagOption | kFlagShift),
       pass},
      {"F5", ShortcutChoice::f5, down(kKeyCodeF5), fire},
      {"F5, caps lock on", ShortcutChoice::f5, down(kKeyCodeF5, kCapsLock), fire},
      {"shift F5", ShortcutChoice::f5, down(kKeyCodeF5, kFlagShift), pass},
      {"control F5", ShortcutChoice::f5, down(kKeyCodeF5, kFlagControl), pass},
      {"option F5", ShortcutChoice::f5, down(kKeyCodeF5, kFlagOption), pass},
      {"command F5", ShortcutChoice::f5, down(kKeyCodeF5, kFlagCommand), pass},
      {"F5 under a double-tap shortcut", ShortcutChoice::doubleRightCmd, down(kKeyCodeF5), pass},
  };
  for (const auto& c : cases) {
    // Each row starts with no tap pending, so nothing carries over from the row before.
    double lastTap = 0;
    int clockReads = 0;
    // Counts its calls, because a combination must be decided without asking for the time. The
    // value 100.0 should therefore never be used.
    auto clock = [&] {
      ++clockReads;
      return 100.0;
    };
    EXPECT_EQ(decideShortcut(c.shortcut, c.event, lastTap, clock), c.expected) << c.name;
    EXPECT_EQ(clockReads, 0) << c.name;
  }
}

// The matcher does not tell a held key's repeats from its first press: three identical events give
// three fires. A caller that wants one fire per hold has to filter the repeats itself.
TEST(HotkeyMatcherTest, HeldCombinationFiresOnEveryRepeat) {
  double lastTap = 0;
  auto clock = [] { return 0.0; };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(decideShortcut(ShortcutChoice::optionSpace, down(kKeyCodeSpace, kFlagOption), lastTap,
                             clock),
              ShortcutDecision::fire);
  }
}

// Presses of the double-tap key at the given times; returns the decisions.
std::vector<ShortcutDecision> taps(ShortcutChoice shortcut, const KeyEvent& press,
                                   const std::vector<double>& times, double& lastTap) {
  // lastTap belongs to the caller and is updated across the presses, so a sequence can be split
  // over several calls, and a fresh sequence needs it set back to 0 first.
  std::vector<ShortcutDecision> out;
  for (double t : times) {
    out.push_back(decideShortcut(shortcut, press, lastTap, [t] { return t; }));
  }
  return out;
}

TEST(HotkeyMatcherTest, DoubleTapFiresOnTheSecondQuickPressOnly) {
  using enum ShortcutDecision;
  struct Case {
    const char* name;
    std::vector<double> times;
    std::vector<ShortcutDecision> expected;
  };
  const Case cases[] = {
      {"two presses 0.2 s apart", {10.0, 10.2}, {pass, fire}},
      // 0.85 - 0.5 is exactly the double nearest 0.35 (10.35 - 10.0 would fall just short).
      {"two presses 0.35 s apart", {0.5, 0.85}, {pass, pass}},
      {"two presses 1 s apart", {10.0, 11.0}, {pass, pass}},
      {"three quick presses", {10.0, 10.1, 10.2}, {pass, fire, pass}},
      {"four quick presses", {10.0, 10.1, 10.2, 10.3}, {pass, fire, pass, fire}},
      {"a slow pair, then a quick one", {10.0, 10.5, 10.6}, {pass, pass, fire}},
  };
  const KeyEvent rightCommand = flagsChanged(kKeyCodeRightCommand, kFlagCommand);
  const KeyEvent rightOption = flagsChanged(kKeyCodeRightOption, kFlagOption);
  for (const auto& c : cases) {
    double lastTap = 0;
    EXPECT_EQ(taps(ShortcutChoice::doubleRightCmd, rightCommand, c.times, lastTap), c.expected)
        << c.name;
    // Clears what the Command run left behind: after presses at 10.0 and 11.0 a tap at 11.0 is
    // still pending, and the Option run starts again at 10.0.
    lastTap = 0;
    EXPECT_EQ(taps(ShortcutChoice::doubleRightOption, rightOption, c.times, lastTap), c.expected)
        << c.name;
  }
}

TEST(HotkeyMatcherTest, AFiredDoubleTapResetsTheLastTapTime) {
  double lastTap = 0;
  taps(ShortcutChoice::doubleRightCmd, flagsChanged(kKeyCodeRightCommand, kFlagCommand), {5.0},
       lastTap);
  // The first tap stores its own time, which the next press is measured against.
  EXPECT_EQ(lastTap, 5.0);
  taps(ShortcutChoice::doubleRightCmd, flagsChanged(kKeyCodeRightCommand, kFlagCommand), {5.1},
       lastTap);
  // Firing at 5.1 stores 0 rather than 5.1; otherwise a third quick press would pair with the
  // second and fire again.
  EXPECT_EQ(lastTap, 0.0);
}

TEST(HotkeyMatcherTest, OnlyAPressOfTheRightHandKeyCounts) {
  struct Case {
    const char* name;
    ShortcutChoice shortcut;
    KeyEvent event;
  };
  // Both Command keys set the same flag, so only the key code tells left from right. The last row
  // is a release with Shift still held: the flags are not zero, but without kFlagOption it is no
  // press of Option.
  const Case cases[] = {
      {"left command", ShortcutChoice::doubleRightCmd,
       flagsChanged(kKeyCodeLeftCommand, kFlagCommand)},
      {"release of right command", ShortcutChoice::doubleRightCmd,
       flagsChanged(kKeyCodeRightCommand, 0)},
      {"right option under right command", ShortcutChoice::doubleRightCmd,
       flagsChanged(kKeyCodeRightOption, kFlagOption)},
      {"right command as a key-down", ShortcutChoice::doubleRightCmd,
       down(kKeyCodeRightCommand, kFlagCommand)},
      {"right command under right option", ShortcutChoice::doubleRightOption,
       flagsChanged(kKeyCodeRightCommand, kFlagCommand)},
      {"release of right option", ShortcutChoice::doubleRightOption,
       flagsChanged(kKeyCodeRightOption, kFlagShift)},
  };
  for (const auto& c : cases) {
    // The clock would say 10.0, only 0.1 s after this tap, so an event wrongly taken for a press
    // of the key would fire and fail the test.
    double lastTap = 9.9;  // a first tap is pending
    int clockReads = 0;
    auto clock = [&] {
      ++clockReads;
      return 10.0;
    };
    EXPECT_EQ(decideShortcut(c.shortcut, c.event, lastTap, clock), ShortcutDecision::pass)
        << c.name;
    // An event that does not count must also leave the pending tap alone, neither clearing it nor
    // moving its time.
    EXPECT_EQ(lastTap, 9.9) << c.name;
    EXPECT_EQ(clockReads, 0) << c.name;
  }
}

TEST(HotkeyMatcherTest, KeysPressedBetweenTheTwoTapsDoNotMatter) {
  double lastTap = 0;
  // Makes a clock that stands still at t, so each call below happens at a chosen time.
  auto at = [](double t) { return [t] { return t; }; };
  const KeyEvent rightCommand = flagsChanged(kKeyCodeRightCommand, kFlagCommand);
  EXPECT_EQ(decideShortcut(ShortcutChoice::doubleRightCmd, rightCommand, lastTap, at(1.0)),
            ShortcutDecision::pass);
  // Neither event in between may touch the tap stored at 1.0, so the press at 1.2 still comes 0.2
  // s after it and fires. Left Command at 1.15 is the closer trap, as it carries the same flag as
  // the right key.
  decideShortcut(ShortcutChoice::doubleRightCmd, down(kKeyCodeA), lastTap, at(1.1));
  decideShortcut(ShortcutChoice::doubleRightCmd, flagsChanged(kKeyCodeLeftCommand, kFlagCommand),
                 lastTap, at(1.15));
  EXPECT_EQ(decideShortcut(ShortcutChoice::doubleRightCmd, rightCommand, lastTap, at(1.2)),
            ShortcutDecision::fire);
}

}  // namespace
}  // namespace quillo
