#pragma once
// The key codes the typist borrows for symbols the keyboard lacks (codes the keyboard map leaves
// empty), the symbol it gave each of their two levels, and when each level was last pressed:
// which code and level type a symbol, which levels new symbols take, and when the map may
// change. Decisions only, without X; platform/x11_typist.h carries them out.
//
// A window translates a key with its own copy of the keyboard map, and a window that heard of a
// change fetches the whole map anew when it next reads a key: a key pressed on a level is read
// wrong if the level changes before the window got to it. So a level changes only once a key
// pressed on it can no longer be unread; a level never pressed (or only long ago) is free at once,
// and the other levels' keys are not affected by its change:
//  - While the symbols a text needs fit the levels the typist can reach, they are all mapped
//    before its first key (`prepare()`), and a level changes only a quiet second
//    (`kQuietSecond`) after a key was last pressed on it: exact in a window that gets to its
//    keys up to a second late, and in one that reads the map for the first time with keys
//    queued that long. A live dictation's passes, each a text of its own, wait only for levels
//    pressed within that second.
//  - A text that needs more symbols than that, or whose rest comes to need more as it goes (a
//    Control the user holds sends every character to borrowed keys), changes levels as it goes.
//    A level then changes once `kSettle` has passed since a key was last pressed on it: a window
//    that reads its keys as they come has read it by then.
// The levels given up: free ones first, then those whose symbol the text ahead (its next
// `kLookAhead` symbols) does not need, the least recently typed first, then the one it needs
// latest; a level that may change at once goes before one that must wait, and a character's
// own symbols keep their levels. The symbols the text needs next are mapped in the same change
// onto free levels and levels it does not need that are quiet by then, so a large alphabet costs
// few changes and fewer waits.
//
//   BorrowedKeys pool({255, 254});
//   auto plan = pool.plan(symbols, ahead, reach, Clock::now());   // or pool.prepare(text, ...)
//   sleep_until(plan.notBefore);
//   for (const auto& [code, levels] : pool.apply(plan)) mapOnServer(code, levels);
//   if (auto key = pool.keyFor(symbol, reach)) { press(*key); pool.notePress(*key, now); }

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace platform {

class BorrowedKeys {
 public:
  using Clock = std::chrono::steady_clock;
  using Symbol = unsigned long;  // an X key symbol; 0: none
  static constexpr int kLevels = 2;
  // How long a level stays as it is after a key was pressed on it, and the map after a change:
  // while the text's symbols fit, and while they do not.
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kSettle{100};
  static constexpr std::chrono::milliseconds kChangeGap{30};
  // How many of the text's symbols ahead `plan()` reads: enough to tell which levels the next
  // symbols need, and a bound on its work however long the text.
  static constexpr std::size_t kLookAhead = 256;

  // The levels of a borrowed code that a key press can reach in the keyboard's state, the one
  // reached without pressing or lifting Shift first.
  struct Reach {
    std::array<bool, kLevels> level{true, true};
    int plain = 0;
  };
  struct Key {
    std::uint8_t code = 0;
    int level = 0;
    bool operator==(const Key&) const = default;
  };
  // Symbols to give levels, not before `notBefore`.
  struct Plan {
    std::vector<std::pair<Key, Symbol>> levels;
    Clock::time_point notBefore{};
    bool fits = true;  // the distinct symbols of the character and the text fit the levels
    bool empty() const { return levels.empty(); }
  };
  // What a code's levels type once changed: a level without a symbol of its own types the
  // other's.
  using Mapping = std::pair<std::uint8_t, std::array<Symbol, kLevels>>;

  explicit BorrowedKeys(std::vector<std::uint8_t> codes);

  std::size_t size() const { return codes_.size(); }
  bool isBorrowed(std::uint8_t code) const;
  // The codes that carry a symbol of the typist's.
  std::vector<std::uint8_t> carrying() const;

  // The key that types `symbol` on a level `reach` allows, the plain level first.
  std::optional<Key> keyFor(Symbol symbol, Reach reach) const;
  // Levels for the symbols of a text about to be typed (the symbols that need borrowed keys, in
  // order, repeats included), as many as the reachable levels hold, the first to come first;
  // notes whether they all fit, which decides how soon a level may change while it is typed.
  Plan prepare(std::span<const Symbol> text, Reach reach, Clock::time_point at);
  // Levels for the symbols of `now` (one character) that no reachable level carries, and for
  // the symbols that `ahead` (the rest of the text, as for `prepare()`; its first `kLookAhead`)
  // lacks, while levels are free or quiet by the time the change may be made. Empty when
  // nothing needs a level.
  Plan plan(std::span<const Symbol> now, std::span<const Symbol> ahead, Reach reach,
            Clock::time_point at) const;
  // A code for a named key that types `symbol` whatever Shift does (both levels); empty when
  // one does already.
  Plan planNamedKey(Symbol symbol, Clock::time_point at) const;
  // Gives the plan's levels their symbols, and answers what each changed code now types.
  std::vector<Mapping> apply(const Plan& plan, Clock::time_point when);

  // The typist sent a key (any key, its own, a modifier or a borrowed one) at `when`.
  void noteKey(Clock::time_point when);
  // The typist pressed `key` at `when`.
  void notePress(Key key, Clock::time_point when);

  // Another keyboard map left `code` empty: its levels are free.
  void clear(std::uint8_t code);
  // Another client mapped `code`: it leaves the pool.
  void remove(std::uint8_t code);

  // What `code`'s levels type.
  std::array<Symbol, kLevels> mapping(std::uint8_t code) const;

 private:
  struct Level {
    Symbol symbol = 0;
    std::uint64_t lastUse = 0;  // 0: never typed or given
    std::optional<Clock::time_point> lastPress;
  };
  struct Code {
    std::uint8_t code = 0;
    std::array<Level, kLevels> levels;
    std::array<Symbol, kLevels> mapped() const;
  };

  // When the levels of `code` whose mapping the change to `next` alters are all quiet.
  Clock::time_point quietAt(const Code& code, const std::array<Symbol, kLevels>& next,
                            bool whole) const;
  Clock::time_point notBefore(const Plan& plan, bool whole) const;
  // When the map may change again after the last change.
  Clock::time_point changeAllowedAt() const;
  // `plan()` as if the text typed did (`textFits`) or did not fit the levels.
  Plan planFor(std::span<const Symbol> now, std::span<const Symbol> ahead, Reach reach,
               Clock::time_point at, bool textFits) const;

  std::vector<Code> codes_;
  std::bitset<256> borrowed_;  // by key code
  std::uint64_t useClock_ = 0;
  std::optional<Clock::time_point> lastKey_;
  std::optional<Clock::time_point> lastChange_;
  bool textFits_ = true;  // the symbols of the text prepared for fit the levels
};

}  // namespace platform
