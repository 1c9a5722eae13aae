#include "platform/borrowed_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

using Clock = BorrowedKeys::Clock;
using Key = BorrowedKeys::Key;
using Reach = BorrowedKeys::Reach;
using Symbol = BorrowedKeys::Symbol;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);
constexpr Reach kBoth{};
constexpr Reach kShiftedOnly{{false, true}, 1};  // under a locked Shift

// Symbols 1..n, standing for characters the keyboard lacks.
std::vector<Symbol> symbols(Symbol first, Symbol last) {
  std::vector<Symbol> out;
  for (Symbol s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// Types `symbol` at `at` on the key the pool gives it; the key.
Key press(BorrowedKeys& pool, Symbol symbol, Clock::time_point at, Reach reach = kBoth) {
  const auto key = pool.keyFor(symbol, reach);
  EXPECT_TRUE(key.has_value()) << "no key for " << symbol;
  if (!key) return {};
  pool.notePress(*key, at);
  return *key;
}

TEST(BorrowedKeysTest, AKeyTypesItsSymbolOnALevelTheStateReaches) {
  BorrowedKeys pool({200, 201});
  const Symbol only[] = {7};
  pool.apply(pool.plan(only, {}, kBoth, kStart));
  // A level without a symbol of its own types the other's: either level reaches 7.
  EXPECT_EQ(pool.mapping(200), (std::array<Symbol, 2>{7, 7}));
  EXPECT_EQ(pool.keyFor(7, kBoth), (Key{200, 0}));
  EXPECT_EQ(pool.keyFor(7, Reach{{true, true}, 1}), (Key{200, 1}));
  EXPECT_EQ(pool.keyFor(7, kShiftedOnly), (Key{200, 1}));
  EXPECT_FALSE(pool.keyFor(8, kBoth));
  EXPECT_EQ(pool.carrying(), std::vector<std::uint8_t>{200});

  // Once the shifted level has a symbol of its own, 7 is on the unshifted level alone, which a
  // locked Shift cannot reach: 7 gets a shifted level of another code.
  const Symbol shifted[] = {8};
  pool.apply(pool.plan(shifted, {}, kShiftedOnly, kStart));
  EXPECT_EQ(pool.mapping(200), (std::array<Symbol, 2>{7, 8}));
  EXPECT_FALSE(pool.keyFor(7, kShiftedOnly));
  const auto plan = pool.plan(std::vector<Symbol>{7}, {}, kShiftedOnly, kStart);
  ASSERT_EQ(plan.levels.size(), 1u);
  EXPECT_EQ(plan.levels[0].first, (Key{201, 1}));
}

// While the symbols a text needs fit the levels, they are mapped before its first key, all at
// once, and the map changes only once `kQuiet` has passed since the typist's last key of any
// kind: a window that gets to its keys that late has read them all, and hears of the change with
// nothing queued. A text that does not fit waits only for the levels it changes.
TEST(BorrowedKeysTest, ATextThatFitsChangesTheMapOnceTheKeyboardIsQuiet) {
  BorrowedKeys pool({200, 201, 202});
  auto plan = pool.plan({}, symbols(1, 4), kBoth, kStart);
  EXPECT_EQ(plan.levels.size(), 4u);
  EXPECT_LE(plan.notBefore, kStart) << "nothing was typed or mapped yet";
  pool.apply(plan);
  for (const Symbol s : symbols(1, 4)) press(pool, s, kStart + milliseconds(100 * s));
  const Clock::time_point backspace = kStart + milliseconds(2000);
  pool.noteKey(backspace);  // a key of the keyboard's own, long after the last borrowed one
  struct Case {
    const char* name;
    std::vector<Symbol> text;
    Clock::time_point at;
    Clock::time_point notBefore;
  };
  const Case cases[] = {
      {"a free level, soon after the last key",
       {1, 2, 3, 4, 5},
       backspace + milliseconds(100),
       backspace + BorrowedKeys::kQuiet},
      {"levels long quiet, soon after the last key",
       {1, 2, 5, 6, 7},
       backspace + milliseconds(100),
       backspace + BorrowedKeys::kQuiet},
      {"once the keyboard is quiet",
       {1, 2, 5, 6, 7},
       backspace + BorrowedKeys::kQuiet,
       backspace + BorrowedKeys::kQuiet},
      {"a text that does not fit", symbols(1, 8), backspace + milliseconds(100),
       backspace + milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan = pool.plan({}, c.text, kBoth, c.at);
    EXPECT_FALSE(plan.empty());
    EXPECT_EQ(std::max(plan.notBefore, c.at), c.notBefore);
  }
}

// A text with more symbols than levels changes levels as it goes: a level changes once
// `kSettle` has passed since it was last pressed, and no sooner.
TEST(BorrowedKeysTest, ALargerAlphabetWaitsOnlyForTheLevelsItChanges) {
  BorrowedKeys pool({200, 201});
  const auto text = symbols(1, 10);  // 10 symbols, 4 levels
  pool.apply(pool.plan({}, text, kBoth, kStart));
  // 1..4 typed 40 ms apart: 1 is the only level quiet at +170 ms.
  for (Symbol s = 1; s <= 4; ++s) press(pool, s, kStart + milliseconds(40 * s));
  const Clock::time_point at = kStart + milliseconds(170);
  const std::vector<Symbol> rest = symbols(6, 10);
  auto plan = pool.plan(std::vector<Symbol>{5}, rest, kBoth, at);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.levels.front().second, 5u);
  EXPECT_EQ(pool.mapping(plan.levels.front().first.code)[0], 1u) << "the level quiet now";
  EXPECT_EQ(plan.notBefore, at - milliseconds(170) + milliseconds(40) + BorrowedKeys::kSettle);
  EXPECT_EQ(plan.levels.size(), 1u) << "the other levels are not quiet yet";

  // With no level quiet yet, the one quiet soonest is taken, and waited for.
  plan = pool.plan(std::vector<Symbol>{5}, rest, kBoth, kStart + milliseconds(100));
  ASSERT_EQ(plan.levels.size(), 1u);
  EXPECT_EQ(plan.notBefore, kStart + milliseconds(40) + BorrowedKeys::kSettle);

  // Long after, the character's symbol and the next ones the text needs go in one change.
  plan = pool.plan(std::vector<Symbol>{5}, rest, kBoth, kStart + milliseconds(1000));
  EXPECT_EQ(plan.levels.size(), 4u);
  EXPECT_LE(plan.notBefore, kStart + milliseconds(1000));
}

// The level given up is the one whose symbol the text needs again latest, or never.
TEST(BorrowedKeysTest, TheLevelGivenUpIsTheOneNeededLatest) {
  BorrowedKeys pool({200, 201});
  pool.apply(pool.plan({}, symbols(1, 4), kBoth, kStart));
  for (Symbol s = 1; s <= 4; ++s) press(pool, s, kStart);
  const Clock::time_point later = kStart + std::chrono::seconds(5);
  struct Case {
    const char* name;
    std::vector<Symbol> ahead;
    Symbol givenUp;
  };
  const Case cases[] = {
      {"one never needed again", {1, 2, 4, 1, 2, 4}, 3},
      {"the one needed latest", {4, 3, 1, 2, 9, 10, 11, 12, 13}, 2},
      {"needed in the order typed", {1, 2, 3, 4, 9, 10, 11, 12, 13}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = pool.plan(std::vector<Symbol>{5}, c.ahead, kBoth, later);
    ASSERT_FALSE(plan.empty());
    const Key key = plan.levels.front().first;
    EXPECT_EQ(pool.mapping(key.code)[static_cast<std::size_t>(key.level)], c.givenUp);
  }
}

// A character of several symbols keeps the levels of those it has while the others get levels,
// however soon or late the text needs them again: typing it needs no further change. Only the
// next `kLookAhead` symbols of the text count for which levels it needs.
TEST(BorrowedKeysTest, ACharactersOwnSymbolsKeepTheirLevels) {
  BorrowedKeys pool({200});
  pool.apply(pool.plan({}, symbols(1, 2), kBoth, kStart));
  press(pool, 1, kStart);
  press(pool, 2, kStart + milliseconds(1));
  const Clock::time_point later = kStart + std::chrono::seconds(5);
  std::vector<Symbol> far(BorrowedKeys::kLookAhead, 9);
  far.push_back(1);  // 1 again, beyond what a plan reads: as never, 1 and 2 go least recent first
  struct Case {
    const char* name;
    std::vector<Symbol> character;
    std::vector<Symbol> ahead;
    Symbol givenUp;
  };
  const Case cases[] = {
      {"the character's own symbol is not needed again", {1, 3}, {2, 2}, 2},
      {"the other symbol is needed soon", {3, 2}, {1, 1}, 1},
      {"a use beyond the look-ahead does not count", {3}, far, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = pool.plan(c.character, c.ahead, kBoth, later);
    ASSERT_FALSE(plan.empty());
    const Key key = plan.levels.front().first;
    EXPECT_EQ(plan.levels.front().second, 3u);
    EXPECT_EQ(pool.mapping(key.code)[static_cast<std::size_t>(key.level)], c.givenUp);
  }
}

// A symbol that a level without one of its own types (the code's other level holds it) stays
// with its holder when the character needs a level for another symbol: the empty level takes
// that one, whichever level the keyboard's state reaches without Shift (Caps Lock on with the
// alphabetic type reaches the shifted one).
TEST(BorrowedKeysTest, ASymbolTypedOnAnEmptyLevelKeepsTheLevelThatHoldsIt) {
  struct Case {
    const char* name;
    Reach reach;
  };
  const Case cases[] = {
      {"the plain level holds it", kBoth},
      {"the plain level is the empty one", Reach{{true, true}, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BorrowedKeys pool({200});
    pool.apply(pool.plan(std::vector<Symbol>{7}, {}, kBoth, kStart));
    ASSERT_EQ(pool.mapping(200), (std::array<Symbol, 2>{7, 7}));
    press(pool, 7, kStart, c.reach);
    const Symbol character[] = {7, 8};
    const auto plan = pool.plan(character, {}, c.reach, kStart + std::chrono::seconds(5));
    pool.apply(plan);
    EXPECT_EQ(pool.mapping(200), (std::array<Symbol, 2>{7, 8}));
    EXPECT_EQ(plan.levels.size(), 1u) << "one change types the whole character";
    EXPECT_TRUE(pool.keyFor(7, c.reach));
    EXPECT_TRUE(pool.keyFor(8, c.reach));
  }
}

// Whether the text last prepared for fitted the levels decides how long a later change waits:
// while its symbols fit, for the quiet keyboard, also when the rest of it would fit; once they
// do not, only for the levels it changes to settle.
TEST(BorrowedKeysTest, ThePreparedTextDecidesWhetherChangesWaitForAQuietKeyboard) {
  struct Case {
    const char* name;
    std::vector<Symbol> prepared;
    Clock::time_point notBefore;
  };
  const Clock::time_point lastKey = kStart + milliseconds(160);
  const Clock::time_point at = kStart + milliseconds(300);
  const Case cases[] = {
      {"a text that fits", symbols(1, 4), lastKey + BorrowedKeys::kQuiet},
      {"a text that does not fit", symbols(1, 6), at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BorrowedKeys pool({200, 201});
    pool.apply(pool.prepare(c.prepared, kBoth, kStart));
    for (Symbol s = 1; s <= 4; ++s) press(pool, s, kStart + milliseconds(40 * s));
    const std::vector<Symbol> rest = {6};
    const auto plan = pool.plan(std::vector<Symbol>{5}, rest, kBoth, at);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(std::max(plan.notBefore, at), c.notBefore);
  }
}

// Among levels alike (free, or not needed again, and as long unused), the one that may change at
// once is given before one that must wait for its last key to settle.
TEST(BorrowedKeysTest, ALevelThatMayChangeNowGoesFirst) {
  const Reach unshiftedOnly{{true, false}, 0};
  BorrowedKeys pool({200, 201});
  pool.apply(pool.plan({}, symbols(1, 2), unshiftedOnly, kStart));
  ASSERT_EQ(pool.mapping(200), (std::array<Symbol, 2>{1, 1}));
  ASSERT_EQ(pool.mapping(201), (std::array<Symbol, 2>{2, 2}));
  // Both shifted levels are free and never given; 200's was just pressed (typing 1).
  EXPECT_EQ(press(pool, 1, kStart, kShiftedOnly), (Key{200, 1}));
  pool.prepare(symbols(1, 9), unshiftedOnly, kStart);  // more than the levels: no quiet wait
  const Clock::time_point at = kStart + milliseconds(10);
  const auto plan = pool.plan({}, symbols(1, 3), kBoth, at);
  ASSERT_EQ(plan.levels.size(), 1u);
  EXPECT_EQ(plan.levels.front().first, (Key{201, 1}));
  EXPECT_LE(plan.notBefore, at);
}

// A level without a symbol of its own types the other level's: a key pressed on it is a press
// of that symbol, and giving the level a symbol waits for it as for any other.
TEST(BorrowedKeysTest, AKeyPressedOnALevelWithoutItsOwnSymbolCountsForIt) {
  BorrowedKeys pool({200});
  pool.apply(pool.plan(std::vector<Symbol>{1}, {}, kBoth, kStart));
  EXPECT_EQ(press(pool, 1, kStart, kShiftedOnly), (Key{200, 1}));
  const std::vector<Symbol> ahead = {2, 3, 1};  // more than the two levels
  const auto plan = pool.plan(std::vector<Symbol>{2}, ahead, kBoth, kStart + milliseconds(1));
  ASSERT_EQ(plan.levels.size(), 1u);
  EXPECT_EQ(plan.notBefore, kStart + BorrowedKeys::kSettle);
}

TEST(BorrowedKeysTest, ANamedKeyTakesBothLevelsOfOneCodeOnceTheMapIsQuiet) {
  BorrowedKeys pool({200, 201});
  pool.apply(pool.plan({}, symbols(1, 2), kBoth, kStart));
  press(pool, 1, kStart);
  press(pool, 2, kStart + milliseconds(5));
  auto plan = pool.planNamedKey(99, kStart + milliseconds(10));
  ASSERT_EQ(plan.levels.size(), 2u);
  EXPECT_EQ(plan.notBefore, kStart + milliseconds(5) + BorrowedKeys::kQuiet);
  pool.apply(plan);
  EXPECT_EQ(pool.mapping(plan.levels[0].first.code), (std::array<Symbol, 2>{99, 99}));
  EXPECT_TRUE(pool.planNamedKey(99, kStart).empty()) << "mapped already";
}

TEST(BorrowedKeysTest, CodesAnotherMapEmptiesAreFreeAndCodesItTakesLeave) {
  BorrowedKeys pool({200, 201});
  pool.apply(pool.plan({}, symbols(1, 4), kBoth, kStart));
  pool.clear(200);
  pool.remove(201);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_FALSE(pool.isBorrowed(201));
  EXPECT_TRUE(pool.carrying().empty());
  EXPECT_FALSE(pool.keyFor(1, kBoth));
  const auto plan = pool.plan({}, symbols(5, 6), kBoth, kStart);
  EXPECT_EQ(plan.levels.size(), 2u);
  for (const auto& [key, symbol] : plan.levels) EXPECT_EQ(key.code, 200);
}

}  // namespace
}  // namespace platform
