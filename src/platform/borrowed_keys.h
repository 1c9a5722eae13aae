#pragma once
// The key codes the typist borrows for symbols the keyboard lacks (codes the keyboard map leaves
// empty), the symbol it gave each of their two levels, and when each level was last pressed:
// which code and level type a symbol, which levels new symbols take, and when the map may
// change. Decisions only, without X; platform/x11_typist.h carries them out.
//
// A window translates a key with its own copy of the keyboard map. Xlib fetches that copy when
// the window looks up its first key, and later brings it up to date when the window reads a key
// after hearing of a change, fetching the changed codes as they are then. So a key is read wrong
// when its level changed after it was pressed and before the window read it; and a window whose
// first key lookup comes with keys already queued fetches the map, and asks for news of its
// changes, only then: it reads every queued key with the map as it is at that moment, on a level
// never pressed as well. Hence:
//  - While the symbols a text needs fit the levels the typist can reach, they are all mapped
//    before its first key (`prepare()`), and the map changes only once the keyboard has been
//    quiet for `kQuiet` since the typist's last key of any kind: exact in a window that gets to
//    its keys up to that late, also one that reads the map for the first time with keys queued.
//    A live dictation's passes come further apart than that (the controller pins it), and a
//    correction's text is prepared for before its deletes, so they do not wait. A window further
//    behind that reads the map for the first time among the keys may read the next change's
//    symbols wrong.
//  - A text that needs more symbols than that, or whose rest comes to need more as it goes (a
//    Control the user holds sends every character to borrowed keys), changes levels as it goes.
//    A level then changes once `kSettle` has passed since a key was last pressed on it: a window
//    that reads its keys as they come has read it by then. A window that reads later may read
//    such a text wrong.
// The level given up: a free one, else one whose symbol the text ahead (its next `kLookAhead`
// symbols) does not need, the least recently typed first, else the one it needs latest; a level
// that may change at once goes before one that must wait, and a character's own symbols keep
// their levels. The symbols the text needs next are mapped in the same change onto free levels
// and levels it does not need that are quiet by then, so a large alphabet costs few changes and
// fewer waits.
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
  // How long the keyboard stays quiet before the map changes while a text's symbols fit, and
  // how long a level stays as it is after a key was pressed on it while they do not.
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kSettle{100};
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
  std::vector<Mapping> apply(const Plan& plan);

  // The typist sent a key (any key, its own, a modifier or a borrowed one) at `when`.
  void noteKey(Clock::time_point when);
  // When the keyboard will have been quiet for `kQuiet` since the typist's last key: a window
  // that reads its keys up to that late has read them all by then.
  Clock::time_point allKeysReadAt() const;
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

  // The level to keep for a symbol that `key` types: the level that holds it, when `key`'s own
  // level is empty (and so free to take another) and `reach` allows the holder.
  Key holder(Key key, Reach reach) const;
  // When the levels of `code` whose mapping the change to `next` alters are all quiet.
  Clock::time_point quietAt(const Code& code, const std::array<Symbol, kLevels>& next,
                            bool whole) const;
  Clock::time_point notBefore(const Plan& plan, bool whole) const;
  // `plan()` as if the text typed did (`textFits`) or did not fit the levels.
  Plan planFor(std::span<const Symbol> now, std::span<const Symbol> ahead, Reach reach,
               Clock::time_point at, bool textFits) const;

  std::vector<Code> codes_;
  std::bitset<256> borrowed_;  // by key code
  std::uint64_t useClock_ = 0;
  std::optional<Clock::time_point> lastKey_;
  bool textFits_ = true;  // the symbols of the text prepared for fit the levels
};

}  // namespace platform
